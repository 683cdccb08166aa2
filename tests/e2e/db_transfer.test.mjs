// Browser test of copying tables between two database client sessions against a real panel
// process and SQLite files in the panel's data folder.
//
//   node tests/e2e/db_transfer.test.mjs <path to the velmora binary>
//
// Opens two sessions, asks for the plan (an existing table under "Empty, then load" is marked as
// destroying data; a view and a trigger are planned with it), copies to "done" and reads the rows,
// the view and the trigger back, then starts a slow copy and cancels it. Screenshots go to e2e-screenshots/.
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import path from 'node:path';

import { openSqliteSessions } from './dbclient_page.mjs';
import { check, launchBrowser, runTest, startPanel, tempDir, watchProblems } from './harness.mjs';

await runTest('database client transfers', 240_000, async (t) => {
  const dataDir = tempDir('velmora-e2e-dbtransfer-');
  const from = path.join(dataDir, 'from.db');
  const to = path.join(dataDir, 'to.db');
  execFileSync('sqlite3', [
    from,
    'CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT);' +
      "INSERT INTO items VALUES (1, 'Widget'), (2, 'Gadget');" +
      'CREATE VIEW item_names AS SELECT name FROM items;' +
      "CREATE TRIGGER items_named AFTER INSERT ON items BEGIN UPDATE items SET name = upper(name) WHERE id = NEW.id AND name = 'lower'; END;" +
      'CREATE TABLE big (id INTEGER PRIMARY KEY, v TEXT);' +
      'WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1500000) ' +
      "INSERT INTO big SELECT x, 'row ' || x FROM c;",
  ]);
  execFileSync('sqlite3', [
    to,
    'CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, note TEXT);',
  ]);

  const panel = await startPanel(t.binary, dataDir);
  t.panels.push(panel);
  const shotDir = path.join(path.dirname(t.binary), '..', '..', 'e2e-screenshots');
  mkdirSync(shotDir, { recursive: true });
  const browser = await launchBrowser();
  const problems = [];
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 1000 } });
  ctx.setDefaultTimeout(30_000);
  const page = await ctx.newPage();
  watchProblems(page, problems);

  await page.goto(`${panel.base}/dbclient/`, { waitUntil: 'load' });
  await openSqliteSessions(page, [
    ['from', from],
    ['to', to],
  ]);

  const copy = page.getByRole('region', { name: 'Copy tables' });
  await copy.waitFor();
  await copy.getByLabel('From').selectOption({ label: 'from (sqlite)' });
  await copy.getByLabel('To').selectOption({ label: 'to (sqlite)' });
  await copy.getByLabel('Tables').fill('items, item_names');
  await copy.getByLabel('When a table exists').selectOption('truncate');
  await copy.getByLabel('Views, routines, triggers, sequences and types').check();
  await copy.getByRole('button', { name: 'Show plan' }).click();
  const planned = page.locator('tr[data-plan="items"]');
  await planned.waitFor();
  const planText = await planned.textContent();
  check(
    planText.includes('empty, then load') && planText.includes('destroys data'),
    `the plan reads ${planText}`,
  );
  // The view chosen by its name and the trigger of the chosen table are planned beside it.
  const objects = page.getByRole('table', { name: /Schema objects/ });
  const objectsText = await objects.textContent();
  check(
    objectsText.includes('1 view, 1 trigger to create') &&
      (await page.locator('tr[data-plan-object="item_names"]').textContent()).includes('create') &&
      (await page.locator('tr[data-plan-object="items_named on items"]').count()) === 1,
    `the schema objects read ${objectsText}`,
  );
  check(
    (await page.locator('tr[data-plan="item_names"]').count()) === 0,
    'the view is planned as a table',
  );
  await page.screenshot({ path: path.join(shotDir, 'dbtransfer-plan.png'), fullPage: true });

  await copy.getByRole('button', { name: 'Start copy' }).click();
  await page.locator('tr[data-job][data-state="done"]').waitFor();
  const rows = execFileSync('sqlite3', [to, 'SELECT group_concat(name) FROM items ORDER BY id'])
    .toString()
    .trim();
  check(rows === 'Widget,Gadget', `the target holds ${rows}`);
  const viewed = execFileSync('sqlite3', [
    to,
    "SELECT (SELECT count(*) FROM item_names) || ',' || (SELECT count(*) FROM sqlite_master WHERE type = 'trigger')",
  ])
    .toString()
    .trim();
  check(viewed === '2,1', `the target's view and triggers read ${viewed}`);
  await page.screenshot({ path: path.join(shotDir, 'dbtransfer-done.png'), fullPage: true });

  // A slow copy, cancelled while it runs.
  await copy.getByLabel('Tables').fill('big');
  await copy.getByRole('button', { name: 'Start copy' }).click();
  const running = page.locator('tr[data-job][data-state="running"]');
  await running.waitFor();
  await running.getByRole('button', { name: 'Cancel' }).click();
  await page.locator('tr[data-job][data-state="cancelled"]').waitFor();
  await page.screenshot({ path: path.join(shotDir, 'dbtransfer-cancelled.png'), fullPage: true });

  // The client's own page is served without build numbers.
  const real = problems.filter((p) => !p.startsWith('unversioned request: '));
  check(real.length === 0, `page problems:\n${real.join('\n')}`);
});
