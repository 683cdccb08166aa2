// Browser test of the Databases page holding unsaved work and asking before it destroys, against a
// real panel process and SQLite files in its data folder.
//
//   node tests/e2e/db_client_edits.test.mjs <path to the velmora binary>
//
// Typing into the query box while a cell editor is open changes only the query box; a pending
// grid edit survives a table pick, a tab switch and a navigation link unless the user lets it go;
// an emptied cell of a nullable column is stored as NULL and shown apart from empty text; a row
// delete, a connection saved over another and a copy that drops tables ask first with Cancel
// focused; a wide table scrolls inside its card at 1366 and 800 pixels; two sessions of one
// connection have tabs of their own; the copy form starts on two connections; a long query can
// be cancelled. Screenshots go to e2e-screenshots/.
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import path from 'node:path';

import { saveConnection } from './dbclient_page.mjs';
import { check, launchBrowser, runTest, startPanel, tempDir, watchProblems } from './harness.mjs';

const sql = (file, text) => execFileSync('sqlite3', [file, text]).toString().trim();

// The element that has the focus, by its text.
const focusedText = (page) =>
  page.evaluate(() => (document.activeElement ? document.activeElement.textContent.trim() : ''));

const sidewaysScroll = (page) =>
  page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);

await runTest('database client edits', 240_000, async (t) => {
  const dataDir = tempDir('velmora-e2e-dbedits-');
  const shop = path.join(dataDir, 'shop.db');
  const other = path.join(dataDir, 'other.db');
  const wideCols = Array.from({ length: 60 }, (_, i) => `a_rather_long_column_name_${i} TEXT`);
  sql(
    shop,
    'CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, qty INTEGER);' +
      "INSERT INTO items VALUES (1, 'Widget', 4), (2, '', 7);" +
      'CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT);' +
      `CREATE TABLE wide (id INTEGER PRIMARY KEY, ${wideCols.join(', ')});` +
      `INSERT INTO wide (id, a_rather_long_column_name_0) VALUES (1, '${'x'.repeat(80)}');`,
  );
  sql(other, 'CREATE TABLE t (id INTEGER PRIMARY KEY);');
  const panel = await startPanel(t.binary, dataDir);
  t.panels.push(panel);
  const shotDir = path.join(path.dirname(t.binary), '..', '..', 'e2e-screenshots');
  mkdirSync(shotDir, { recursive: true });
  const browser = await launchBrowser();
  const problems = [];
  const ctx = await browser.newContext({ viewport: { width: 1366, height: 768 } });
  ctx.setDefaultTimeout(30_000);
  const page = await ctx.newPage();
  watchProblems(page, problems);
  // Every browser question is recorded and answered as the test says.
  const asked = [];
  let answer = false;
  page.on('dialog', (d) => {
    asked.push(d.message());
    if (answer) d.accept();
    else d.dismiss();
  });

  await page.goto(`${panel.base}/databases`, { waitUntil: 'load' });
  await page.getByRole('heading', { name: 'New connection' }).waitFor();
  await saveConnection(page, 'shop', 'sqlite', shop);
  await saveConnection(page, 'other', 'sqlite', other);
  await page.locator('tr[data-connection="shop"]').getByRole('button', { name: 'Open' }).click();
  await page.getByRole('tab', { name: 'shop', exact: true }).waitFor();
  const tree = page.getByRole('navigation', { name: 'Schema' });
  await tree.getByRole('button', { name: 'items' }).click();
  await page.getByRole('heading', { name: 'Preview of items' }).waitFor();
  const rows = page.locator('.vl-dbc-grid tbody tr');

  // An empty text and a NULL read differently.
  check((await rows.nth(1).locator('td').nth(2).textContent()) === '', 'the empty name shows text');
  check((await page.locator('.vl-dbc-null').count()) === 0, 'a NULL where there is none');

  // A cell editor stays open while the user types into the query box.
  await rows.first().locator('td').nth(2).dblclick();
  const cellEditor = page.getByLabel('Edit name');
  await cellEditor.waitFor();
  const editor = page.getByRole('textbox', { name: 'Query', exact: true });
  await editor.click();
  await page.keyboard.type('SELECT 1');
  check(
    (await editor.inputValue()) === 'SELECT 1',
    `the query box holds ${await editor.inputValue()}`,
  );
  check(
    (await cellEditor.inputValue()) === 'Widget',
    `the cell became ${await cellEditor.inputValue()}`,
  );
  await cellEditor.press('Escape');

  // Emptying a nullable number cell makes a pending NULL.
  await rows.nth(1).locator('td').nth(3).dblclick();
  await page.getByLabel('Edit qty').fill('');
  await page.getByLabel('Edit qty').press('Enter');
  await page.getByRole('button', { name: 'Apply (1)' }).waitFor();

  // Picking another table asks; the answer No keeps the edit.
  await tree.getByRole('button', { name: 'notes' }).click();
  check(asked.length === 1, `a table pick asked ${asked.length} questions`);
  await page.getByRole('heading', { name: 'Preview of items' }).waitFor();
  // A tab switch keeps both the query text and the pending edit.
  await page.getByRole('tab', { name: 'Connections' }).click();
  await page.getByRole('tab', { name: 'shop', exact: true }).click();
  check((await editor.inputValue()) === 'SELECT 1', 'the query text went with the tab switch');
  await page.getByRole('button', { name: 'Apply (1)' }).waitFor();
  // A navigation link asks too.
  await page.getByRole('link', { name: 'Overview' }).first().click();
  check(asked.length === 2, `a navigation link asked ${asked.length - 1} questions`);
  check(new URL(page.url()).pathname === '/databases', `the page left for ${page.url()}`);

  await page.getByRole('button', { name: 'Apply (1)' }).click();
  await page.getByText('Applied 1 change.').waitFor();
  check(sql(shop, 'SELECT typeof(qty) FROM items WHERE id = 2') === 'null', 'qty is not NULL');
  check((await rows.nth(1).locator('.vl-dbc-null').count()) === 1, 'the NULL is not shown as NULL');
  await page.screenshot({ path: path.join(shotDir, 'dbedits-null.png'), fullPage: true });

  // A row delete asks on Apply, starting on Cancel.
  await rows.first().getByRole('button', { name: 'Delete row 1' }).click();
  await page.getByRole('button', { name: 'Apply (1)' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByText('Delete 1 row from items?').waitFor();
  check(
    (await focusedText(page)) === 'Cancel',
    `the question starts on ${await focusedText(page)}`,
  );
  await page.screenshot({ path: path.join(shotDir, 'dbedits-delete-ask.png'), fullPage: true });
  await page.keyboard.press('Enter');
  await dialog.waitFor({ state: 'detached' });
  check(sql(shop, 'SELECT count(*) FROM items') === '2', 'Cancel deleted the row');
  await page.getByRole('button', { name: 'Apply (1)' }).click();
  await dialog.getByRole('button', { name: 'Apply' }).click();
  await page.getByText('Applied 1 change.').waitFor();
  check(sql(shop, 'SELECT count(*) FROM items') === '1', 'the confirmed delete did not happen');

  // A wide table scrolls inside its card; the session's controls stay on screen.
  await tree.getByRole('button', { name: 'wide' }).click();
  await page.getByRole('heading', { name: 'Preview of wide' }).waitFor();
  for (const [width, height] of [
    [1366, 768],
    [800, 900],
  ]) {
    await page.setViewportSize({ width, height });
    await page.waitForTimeout(200);
    const over = await sidewaysScroll(page);
    check(over <= 0, `at ${width} px the page scrolls sideways by ${over} px`);
    const box = await page.getByRole('button', { name: 'Disconnect' }).boundingBox();
    check(box && box.x + box.width <= width, `at ${width} px Disconnect is off screen`);
    await page.screenshot({
      path: path.join(shotDir, `databases-${width}x${height}.png`),
      fullPage: true,
    });
  }
  await page.setViewportSize({ width: 1366, height: 768 });

  // Saving under a name already saved asks, starting on Cancel; Cancel keeps the saved one.
  await page.getByRole('tab', { name: 'Connections' }).click();
  const form = page.getByRole('form', { name: 'New connection' });
  await form.getByLabel('Name').fill('shop');
  await form.getByLabel('Engine').selectOption('postgres');
  await form.getByLabel('Connection string').fill('postgres://app@127.0.0.1:1/stock');
  await form.getByRole('button', { name: 'Save connection' }).click();
  await dialog.getByText('Replace the saved connection shop?').waitFor();
  check(
    (await focusedText(page)) === 'Cancel',
    `the question starts on ${await focusedText(page)}`,
  );
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  await dialog.waitFor({ state: 'detached' });
  const kept = await page.locator('tr[data-connection="shop"] td').nth(1).textContent();
  check(kept === 'sqlite', `the saved shop is now ${kept}`);

  // A second session of one connection has a tab of its own; the copy form starts on two
  // connections.
  await page.locator('tr[data-connection="shop"]').getByRole('button', { name: 'Open' }).click();
  await page.getByRole('tab', { name: 'shop (2)' }).waitFor();
  await page.getByRole('tab', { name: 'Connections' }).click();
  await page.locator('tr[data-connection="other"]').getByRole('button', { name: 'Open' }).click();
  await page.getByRole('tab', { name: 'other' }).waitFor();
  await page.getByRole('tab', { name: 'Connections' }).click();
  const copy = page.getByRole('region', { name: 'Copy tables' });
  const fromLabel = await copy.getByLabel('From').evaluate((s) => s.selectedOptions[0].text);
  const toLabel = await copy.getByLabel('To').evaluate((s) => s.selectedOptions[0].text);
  check(
    fromLabel === 'shop (sqlite)' && toLabel === 'other (sqlite)',
    `copy ${fromLabel} → ${toLabel}`,
  );

  // A copy that drops tables asks first, starting on Cancel.
  await copy.getByLabel('When a table exists').selectOption('drop');
  await copy.getByRole('button', { name: 'Start copy' }).click();
  await dialog.getByText('Drop and recreate tables in other?').waitFor();
  check(
    (await focusedText(page)) === 'Cancel',
    `the question starts on ${await focusedText(page)}`,
  );
  await page.screenshot({ path: path.join(shotDir, 'dbedits-drop-ask.png'), fullPage: true });
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  check((await copy.locator('tr[data-job]').count()) === 0, 'the copy started without an answer');

  // A long query offers Cancel, which ends it in place.
  await page.getByRole('tab', { name: 'other' }).click();
  const otherEditor = page
    .getByRole('textbox', { name: 'Query', exact: true })
    .locator('visible=true');
  await otherEditor.fill(
    'WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 400000000) SELECT count(*) FROM c',
  );
  await page.getByRole('button', { name: 'Run', exact: true }).locator('visible=true').click();
  await page.getByRole('button', { name: 'Cancel', exact: true }).locator('visible=true').click();
  await page.getByText('The query was cancelled.').waitFor();

  check(problems.length === 0, `page problems:\n${problems.join('\n')}`);
});
