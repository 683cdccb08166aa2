// Browser test of backup schedules in the database client against a real panel process, a
// SQLite file in the panel's data folder and a transfer folder beside it.
//
//   node tests/e2e/dbclient_schedules.test.mjs <path to the velmora binary>
//
// Saves a SQLite connection, writes a schedule for it in the editor and reads the live preview
// of its next runs, saves it, runs it now and waits for its job, then finds the dump in the
// transfer folder's file list of the dumps card and on disk. Screenshots go to
// e2e-screenshots/.
import { execFileSync } from 'node:child_process';
import { mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { saveConnection } from './dbclient_page.mjs';
import { check, launchBrowser, runTest, startPanel, tempDir, watchProblems } from './harness.mjs';

await runTest('database client backup schedules', 240_000, async (t) => {
  const dataDir = tempDir('velmora-e2e-dbschedules-');
  const db = path.join(dataDir, 'shop.db');
  execFileSync('sqlite3', [
    db,
    "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT); INSERT INTO items VALUES (1, 'Widget'), (2, 'Gadget');",
  ]);
  const dumps = path.join(dataDir, 'dumps');
  mkdirSync(dumps, { recursive: true });
  mkdirSync(path.join(dataDir, 'config'), { recursive: true });
  writeFileSync(
    path.join(dataDir, 'config', 'dbclient.yaml'),
    `defaults:\n  transfer_dir: ${JSON.stringify(dumps)}\n`,
  );

  const panel = await startPanel(t.binary, dataDir);
  t.panels.push(panel);
  const shotDir = path.join(path.dirname(t.binary), '..', '..', 'e2e-screenshots');
  mkdirSync(shotDir, { recursive: true });
  const browser = await launchBrowser();
  const problems = [];
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 1200 } });
  ctx.setDefaultTimeout(30_000);
  const page = await ctx.newPage();
  watchProblems(page, problems);

  await page.goto(`${panel.base}/dbclient/`, { waitUntil: 'load' });
  await saveConnection(page, 'shop', 'sqlite', db);

  const card = page.getByRole('region', { name: 'Backup schedules' });
  await card.getByText('No backup schedules').waitFor();
  await card.getByRole('button', { name: 'New schedule' }).click();
  const editor = card.getByRole('form', { name: 'New schedule' });
  await editor.getByLabel('Schedule name').fill('shop nightly');
  await editor.getByLabel('Saved connection').selectOption('shop');
  await editor.getByLabel('Cron').fill('*/15 * * * *');

  // The preview follows the text as it is typed: five times, each on a quarter hour.
  const next = editor.getByRole('region', { name: 'Next runs' }).locator('li[data-next]');
  await page.waitForFunction(() => {
    const t = [...document.querySelectorAll('li[data-next]')].map(
      (li) => new Date(li.dataset.next),
    );
    return t.length === 5 && t.every((d, i) => i === 0 || d - t[i - 1] === 15 * 60_000);
  });
  const times = await next.evaluateAll((els) => els.map((e) => e.dataset.next));
  for (let i = 1; i < times.length; i++) {
    const gap = new Date(times[i]) - new Date(times[i - 1]);
    check(gap === 15 * 60_000, `the preview steps by 15 minutes: ${times.join(', ')}`);
  }
  await page.screenshot({ path: path.join(shotDir, 'dbschedules-editor.png'), fullPage: true });

  // An expression that never fires says so instead of listing times.
  await editor.getByLabel('Cron').fill('0 0 30 2 *');
  await editor.getByText('This expression never fires.').waitFor();
  await editor.getByLabel('Cron').fill('*/15 * * * *');
  await next.nth(4).waitFor();

  await editor.getByRole('button', { name: 'Save schedule' }).click();
  const row = card.locator('tr[data-schedule="shop nightly"]');
  await row.waitFor();
  const nextRun = (await row.locator('td[data-next-run]').textContent()).trim();
  check(nextRun !== '' && nextRun !== 'never', `the list shows the next run: ${nextRun}`);
  check((await row.textContent()).includes('never ran'), 'a new schedule has not run');

  await row.getByRole('button', { name: 'Run now' }).click();
  const job = row.locator('[data-run-job][data-state="done"]');
  await job.waitFor();
  check(
    (await job.textContent()).includes('manual run of backup shop nightly'),
    `the job is labelled ${await job.textContent()}`,
  );
  await row.locator('.vl-badge', { hasText: 'ok' }).waitFor();
  const shown = (await row.locator('code').last().textContent()).trim();
  check(/^shop-nightly-[A-Za-z0-9_-]{12}-\d{8}-\d{6}\.sql$/.test(shown), `the dump is ${shown}`);
  await page.screenshot({ path: path.join(shotDir, 'dbschedules-ran.png'), fullPage: true });

  // The dump is in the transfer folder's file list (the dumps card shows it to an open session).
  await page.locator('tr[data-connection="shop"]').getByRole('button', { name: 'Open' }).click();
  await page.getByRole('tab', { name: 'shop' }).waitFor();
  await page.reload({ waitUntil: 'load' });
  const dumpsCard = page.getByRole('region', { name: 'Dumps and imports' });
  await dumpsCard.waitFor();
  const listed = dumpsCard.getByLabel('Import from the transfer folder').locator('option', {
    hasText: shown,
  });
  await listed.waitFor({ state: 'attached' });
  await page.screenshot({ path: path.join(shotDir, 'dbschedules-files.png'), fullPage: true });

  const files = readdirSync(dumps);
  check(files.length === 1 && files[0] === shown, `the transfer folder holds ${files.join(', ')}`);
  const file = path.join(dumps, shown);
  check((statSync(file).mode & 0o777) === 0o600, 'the dump is readable by the panel only');
  const text = readFileSync(file, 'utf8');
  check(text.includes('CREATE TABLE') && text.includes('Gadget'), `the dump holds ${text}`);

  // Switched off, it has no next run.
  await card.locator('tr[data-schedule="shop nightly"]').getByLabel('On').click();
  await card
    .locator('tr[data-schedule="shop nightly"] td[data-next-run]', { hasText: 'off' })
    .waitFor();

  const real = problems.filter((p) => !p.startsWith('unversioned request: '));
  check(real.length === 0, `page problems:\n${real.join('\n')}`);
});
