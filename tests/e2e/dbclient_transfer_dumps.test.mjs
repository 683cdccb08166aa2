// Browser test of dumps and imports in the database client against a real panel process and
// SQLite files in the panel's data folder.
//
//   node tests/e2e/dbclient_transfer_dumps.test.mjs <path to the velmora binary>
//
// Opens two sessions, downloads a table of the first as JSON Lines through the page's plain
// download link, uploads that file into the second with the upload form, and waits for the
// import job to end "done" with its rows, which are then read back from the target file.
// Screenshots go to e2e-screenshots/.
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { openSqliteSessions } from './dbclient_page.mjs';
import { check, launchBrowser, runTest, startPanel, tempDir, watchProblems } from './harness.mjs';

await runTest('database client dumps and imports', 240_000, async (t) => {
  const dataDir = tempDir('velmora-e2e-dbdumps-');
  const from = path.join(dataDir, 'from.db');
  const to = path.join(dataDir, 'to.db');
  execFileSync('sqlite3', [
    from,
    'CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, big INTEGER, photo BLOB);' +
      "INSERT INTO items VALUES (1, 'Widget', 9007199254740993, x'00ff'), " +
      "(2, 'Gadget', 2, NULL), (3, 'line\nbreak', 3, x'');",
  ]);
  execFileSync('sqlite3', [to, 'CREATE TABLE other (id INTEGER PRIMARY KEY);']);

  const panel = await startPanel(t.binary, dataDir);
  t.panels.push(panel);
  const shotDir = path.join(path.dirname(t.binary), '..', '..', 'e2e-screenshots');
  mkdirSync(shotDir, { recursive: true });
  const browser = await launchBrowser();
  const problems = [];
  const ctx = await browser.newContext({
    viewport: { width: 1280, height: 1100 },
    acceptDownloads: true,
  });
  ctx.setDefaultTimeout(30_000);
  const page = await ctx.newPage();
  watchProblems(page, problems);

  await page.goto(`${panel.base}/dbclient/`, { waitUntil: 'load' });
  await openSqliteSessions(page, [
    ['from', from],
    ['to', to],
  ]);

  const dumps = page.getByRole('region', { name: 'Dumps and imports' });
  await dumps.waitFor();
  await dumps.getByLabel('Session').selectOption({ label: 'from (sqlite)' });
  await dumps.getByLabel('Export format').selectOption('jsonl');
  await dumps.getByLabel('Export tables').fill('items');
  await dumps.getByLabel('Download name').fill('items');
  const link = dumps.getByRole('link', { name: 'Download dump' });
  const href = await link.getAttribute('href');
  check(href.startsWith('/api/dbclient/transfer/download?'), `the link is ${href}`);
  const [download] = await Promise.all([page.waitForEvent('download'), link.click()]);
  const saved = path.join(dataDir, 'items.jsonl');
  await download.saveAs(saved);
  check(
    download.suggestedFilename().startsWith('items-') &&
      download.suggestedFilename().endsWith('.jsonl'),
    `the download is named ${download.suggestedFilename()}`,
  );
  const text = readFileSync(saved, 'utf8');
  check(text.startsWith('{"kind":"manifest"'), `the dump starts ${text.slice(0, 80)}`);
  check(text.includes('9007199254740993'), 'the dump keeps the big integer exactly');
  await page.screenshot({ path: path.join(shotDir, 'dbdumps-export.png'), fullPage: true });

  await dumps.getByLabel('Session').selectOption({ label: 'to (sqlite)' });
  await dumps.getByLabel('Import format').selectOption('jsonl');
  await dumps.getByLabel('File to upload').setInputFiles(saved);
  await dumps.getByRole('button', { name: 'Upload and import' }).click();
  const done = dumps.locator('tr[data-job][data-state="done"]');
  await done.waitFor();
  const rows = (await done.locator('td[data-rows]').textContent()).trim();
  check(rows === '3', `the import job shows ${rows} rows`);
  const label = await done.locator('td').first().textContent();
  check(label.includes('import an uploaded dump'), `the job is labelled ${label}`);
  await page.screenshot({ path: path.join(shotDir, 'dbdumps-imported.png'), fullPage: true });

  const back = execFileSync('sqlite3', [
    to,
    "SELECT group_concat(id || ':' || name || ':' || big || ':' || hex(photo), '|') FROM (SELECT * FROM items ORDER BY id)",
  ])
    .toString()
    .trim();
  check(
    back === '1:Widget:9007199254740993:00FF|2:Gadget:2:|3:line\nbreak:3:',
    `the target holds ${back}`,
  );

  // A SQL script counts its statements, not rows: the job names them instead of showing 0 rows.
  const script = path.join(dataDir, 'more.sql');
  writeFileSync(
    script,
    'CREATE TABLE more (id INTEGER);\nINSERT INTO more VALUES (1);\nINSERT INTO more VALUES (2);\n',
  );
  await dumps.getByLabel('Import format').selectOption('sql');
  await dumps.getByLabel('File to upload').setInputFiles(script);
  await dumps.getByRole('button', { name: 'Upload and import' }).click();
  const sqlJob = dumps.locator('tr[data-job][data-state="done"]', {
    hasText: '(SQL script: 3 of 3 statement(s))',
  });
  await sqlJob.waitFor();
  const sqlRows = (await sqlJob.locator('td[data-rows]').textContent()).trim();
  check(sqlRows === '—', `the SQL import shows ${sqlRows} rows`);

  // The client's own page is served without build numbers.
  const real = problems.filter((p) => !p.startsWith('unversioned request: '));
  check(real.length === 0, `page problems:\n${real.join('\n')}`);
});
