// Browser test of the database client against a real panel process and a SQLite file in the
// panel's data folder.
//
//   node tests/e2e/db_client.test.mjs <path to the velmora binary>
//
// Saves a SQLite connection and one with a password, opens a session, creates and fills a table
// through the editor, browses the schema tree, previews the table, edits a cell and applies it,
// then turns the read-only switch on, sees no cell open for editing, reads beside the switch what
// it covers and runs a typed DELETE all the same. A second panel
// whose dbclient.yaml cannot be read warns and leaves /api/dbclient/ unmounted. Screenshots go to
// e2e-screenshots/.
import { mkdirSync } from 'node:fs';
import path from 'node:path';

import { saveConnection } from './dbclient_page.mjs';
import { check, launchBrowser, runTest, startPanel, tempDir, watchProblems } from './harness.mjs';

const kSecret = 'hunter2-not-for-the-page';

await runTest('database client', 240_000, async (t) => {
  const dataDir = tempDir('velmora-e2e-dbclient-');
  const panel = await startPanel(t.binary, dataDir);
  t.panels.push(panel);
  const shotDir = path.join(path.dirname(t.binary), '..', '..', 'e2e-screenshots');
  mkdirSync(shotDir, { recursive: true });
  const browser = await launchBrowser();
  const problems = [];
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  ctx.setDefaultTimeout(30_000);
  const page = await ctx.newPage();
  watchProblems(page, problems);

  // The shell's navigation offers the section.
  await page.goto(`${panel.base}/databases`, { waitUntil: 'load' });
  await page.getByRole('heading', { name: 'Databases', exact: true }).waitFor();
  await page.getByRole('link', { name: 'Databases' }).first().waitFor();

  // The client's own page.
  await page.goto(`${panel.base}/dbclient/`, { waitUntil: 'load' });
  await page.getByRole('heading', { name: 'New connection' }).waitFor();
  const form = page.getByRole('form', { name: 'New connection' });
  await saveConnection(page, 'shop', 'sqlite', path.join(dataDir, 'shop.db'));
  // The catalog's fields make the connection string.
  await form.getByLabel('Name').fill('warehouse');
  await form.getByLabel('Engine').selectOption('postgres');
  await form.getByLabel('Host', { exact: true }).fill('127.0.0.1');
  await form.getByLabel('Port', { exact: true }).fill('1');
  await form.getByLabel('User', { exact: true }).fill('app');
  await form.getByLabel('Password', { exact: true }).fill(kSecret);
  await form.getByLabel('Database', { exact: true }).fill('stock');
  const composed = await form.getByLabel('Connection string').inputValue();
  check(composed === `postgres://app:${kSecret}@127.0.0.1:1/stock`, `the form made ${composed}`);
  await form.getByRole('button', { name: 'Save connection' }).click();
  await page.locator('tr[data-connection="warehouse"]').waitFor();
  const masked = await page.locator('tr[data-connection="warehouse"] code').textContent();
  check(masked === 'postgres://app:****@127.0.0.1:1/stock', `the saved string shows as ${masked}`);
  await page.screenshot({ path: path.join(shotDir, 'dbclient-connections.png'), fullPage: true });

  // A session on the SQLite file: make a table through the editor.
  await page.locator('tr[data-connection="shop"]').getByRole('button', { name: 'Open' }).click();
  await page.getByRole('tab', { name: 'shop' }).waitFor();
  const editor = page.getByRole('textbox', { name: 'Query', exact: true });
  await editor.fill(
    'CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, price REAL);' +
      "INSERT INTO items VALUES (1, 'Widget', 2.5), (2, 'Gadget', 10), (3, 'Doohickey', 7)",
  );
  await page.getByRole('button', { name: 'Run', exact: true }).click();
  await page.getByRole('heading', { name: 'Query result' }).waitFor();
  await editor.fill('SELECT name, price FROM items ORDER BY price DESC');
  await page.getByRole('button', { name: 'Run', exact: true }).click();
  await page.locator('.vl-dbc-foot', { hasText: '3 rows' }).waitFor();
  const first = await page.locator('.vl-dbc-grid tbody tr').first().textContent();
  check(first.includes('Gadget') && first.includes('10'), `the first row reads ${first}`);
  await page.screenshot({ path: path.join(shotDir, 'dbclient-query.png'), fullPage: true });

  // The tree lists the table; picking it previews it.
  const tree = page.getByRole('navigation', { name: 'Schema' });
  await tree.getByRole('button', { name: 'Refresh' }).click();
  await tree.getByRole('button', { name: 'items' }).click();
  await page.getByRole('heading', { name: 'Preview of items' }).waitFor();
  await page.screenshot({ path: path.join(shotDir, 'dbclient-preview.png'), fullPage: true });

  // Edit a cell, apply, and read the change back from the database.
  const gadget = page.locator('.vl-dbc-grid tbody tr').nth(1).locator('td').nth(2);
  check((await gadget.textContent()) === 'Gadget', 'the second row is Gadget');
  await gadget.dblclick();
  await page.getByLabel('Edit name').fill('Gadget Pro');
  await page.getByLabel('Edit name').press('Enter');
  await page.getByRole('button', { name: 'Apply (1)' }).click();
  await page.getByText('Applied 1 change.').waitFor();
  await page.locator('.vl-dbc-grid td', { hasText: 'Gadget Pro' }).waitFor();
  await page.screenshot({ path: path.join(shotDir, 'dbclient-applied.png'), fullPage: true });

  // Read-only: the grid opens no cell for editing and offers nothing to apply.
  await page.getByLabel('Read-only').check();
  await page.getByLabel('Read-only').isChecked();
  await page.getByText('This connection is read-only: its rows cannot be edited here.').waitFor();
  const widget = page.locator('.vl-dbc-grid tbody tr').first().locator('td').nth(2);
  await widget.dblclick();
  check((await page.getByLabel('Edit name').count()) === 0, 'a read-only cell opened for editing');
  check(
    (await page.getByRole('button', { name: /^Apply/ }).count()) === 0,
    'Apply is offered on a read-only connection',
  );
  // The page says beside the switch what it covers, and a statement typed in the box still runs.
  const note = page
    .locator('.vl-toolbar')
    .filter({ has: page.getByLabel('Read-only') })
    .getByText(
      'Read-only stops grid edits and copies into this connection; statements typed in the query box still run',
      { exact: true },
    );
  check(await note.isVisible(), 'no note beside the read-only switch');
  await editor.fill('DELETE FROM items WHERE id = 3');
  await page.getByRole('button', { name: 'Run', exact: true }).click();
  await page.getByText('1 rows affected').waitFor();
  await page.screenshot({ path: path.join(shotDir, 'dbclient-readonly.png'), fullPage: true });

  const stored = await (
    await fetch(`${panel.base}/api/dbclient/connections`, {
      headers: { Accept: 'application/json' },
    })
  ).text();
  check(!stored.includes(kSecret), 'the connection list carries the password');
  check(!(await page.content()).includes(kSecret), 'the password reached the page');
  // The client's own page is served as it is, without build numbers, and the refused apply
  // answers 403 on purpose.
  const real = problems.filter(
    (p) =>
      !p.startsWith('unversioned request: ') &&
      !/^HTTP 403 for \/api\/dbclient\/sessions\/[0-9a-f]+\/edits$/.test(p),
  );
  check(real.length === 0, `page problems:\n${real.join('\n')}`);

  // A settings file that cannot be read: a warning, and nothing mounted under /api/dbclient/.
  const brokenDir = tempDir('velmora-e2e-dbclient-broken-');
  mkdirSync(path.join(brokenDir, 'config', 'dbclient.yaml'), { recursive: true });
  const broken = await startPanel(t.binary, brokenDir);
  t.panels.push(broken);
  const res = await fetch(`${broken.base}/api/dbclient/engines`);
  const body = await res.json();
  check(res.status === 404, `an unmounted client answered ${res.status}`);
  check(body.error === 'no such endpoint: /api/dbclient/engines', `the answer was ${body.error}`);
  check(
    broken.child.output.includes(
      'WARNING: Failed to load dbclient config: failed to read config file:',
    ),
    `no warning in:\n${broken.child.output}`,
  );
});
