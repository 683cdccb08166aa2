// Steps of the database client's page that several browser tests share.

// Saves a connection through the New connection form and waits for its row.
export async function saveConnection(page, name, engine, dsn) {
  const form = page.getByRole('form', { name: 'New connection' });
  await form.getByLabel('Name').fill(name);
  await form.getByLabel('Engine').selectOption(engine);
  await form.getByLabel('Connection string').fill(dsn);
  await form.getByRole('button', { name: 'Save connection' }).click();
  await page.locator(`tr[data-connection="${name}"]`).waitFor();
}

// Saves a SQLite connection for each [name, file] and opens a session on it; ends on the
// Connections tab.
export async function openSqliteSessions(page, entries) {
  for (const [name, file] of entries) {
    await saveConnection(page, name, 'sqlite', file);
    await page
      .locator(`tr[data-connection="${name}"]`)
      .getByRole('button', { name: 'Open' })
      .click();
    await page.getByRole('tab', { name }).waitFor();
    await page.getByRole('tab', { name: 'Connections' }).click();
  }
}
