// Browser test of the Disk cleanup page against a real panel process on a fresh data directory.
//
//   node tests/e2e/disk_cleanup.test.mjs <path to the velmora binary>
//
// An administrator scans every category, cleans two after a dialog that names them (Cancel
// focused) while the progress line follows the run, and adds, saves and runs a measuring
// schedule; an operator then sees the admin-only categories as locked rows. Screenshots go to
// e2e-screenshots/ in the build folder.
import { existsSync, mkdirSync, utimesSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import {
  addUser,
  check,
  launchBrowser,
  runTest,
  signInAt,
  startPanel,
  tempDir,
  watchProblems,
} from './harness.mjs';

// The page's other tabs read the disk map and the duplicates, which answer 409 until something
// has been analysed or searched.
const kNotYetRead = ['/api/diskmap/tree', '/api/diskmap/largest', '/api/dupfind/results'].map(
  (p) => ({ path: p, status: 409 }),
);
const kOld = new Date('2001-01-01T00:00:00Z');

function putOld(file, data) {
  mkdirSync(path.dirname(file), { recursive: true });
  writeFileSync(file, data);
  utimesSync(file, kOld, kOld);
}

async function signIn(browser, base, user, password) {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  ctx.setDefaultTimeout(30_000);
  const page = await ctx.newPage();
  await signInAt(page, `${base}/disk-cleanup`, user, password);
  await page.getByRole('heading', { level: 1, name: 'Disk cleanup' }).waitFor();
  return page;
}

runTest('disk cleanup page', 240_000, async (t) => {
  const shots = path.resolve(path.dirname(t.binary), '../../e2e-screenshots');
  mkdirSync(shots, { recursive: true });
  const dataDir = tempDir('velmora-e2e-diskclean-');
  putOld(path.join(dataDir, 'logs', 'server.log.1'), 'x'.repeat(2048));
  // Enough scratch files that the clean takes a moment and its progress can be seen.
  for (let i = 0; i < 3000; i++) putOld(path.join(dataDir, 'temp', `d${i % 30}`, `f${i}`), 'data');
  const adminPw = addUser(t.binary, dataDir, 'alice', 'admin', 'devops');
  const operatorPw = addUser(t.binary, dataDir, 'oscar', 'operator', 'devops');
  const panel = await startPanel(t.binary, dataDir);
  t.panels.push(panel);

  const browser = await launchBrowser();
  const page = await signIn(browser, panel.base, 'alice', adminPw);
  const problems = [];
  watchProblems(page, problems, kNotYetRead);
  const shoot = (p, name) =>
    p.screenshot({ path: path.join(shots, `disk-cleanup-${name}.png`), fullPage: true });
  await page.getByRole('link', { name: 'Disk cleanup' }).first().waitFor();

  // Scan everything.
  await page.getByRole('button', { name: 'Scan all' }).click();
  await page.getByTestId('hostclean-summary').filter({ hasText: 'would free' }).waitFor();
  const logsRow = page.locator('tr[data-category="rotated-logs"]');
  await logsRow.filter({ hasText: '2.0 KB' }).waitFor();
  await page.locator('tr[data-category="panel-temp"]').filter({ hasText: '3000 files' }).waitFor();
  await shoot(page, 'scan');

  // Clean two categories after the dialog that names them.
  await page.getByLabel('Choose Rotated log files').check();
  await page.getByLabel('Choose Panel scratch files').check();
  await page.getByRole('button', { name: 'Clean selected…' }).click();
  const dialog = page.getByRole('dialog');
  const listed = await dialog.getByTestId('hostclean-confirm-list').textContent();
  check(
    listed.includes('Rotated log files') && listed.includes('Panel scratch files'),
    `the dialog names ${listed}`,
  );
  const focused = await page.evaluate(() => document.activeElement?.textContent?.trim());
  check(focused === 'Cancel', `the dialog starts on ${focused}, not Cancel`);
  await shoot(page, 'confirm');
  await dialog.getByRole('button', { name: 'Clean', exact: true }).click();
  let sawProgress = false;
  try {
    await page.getByTestId('hostclean-progress').waitFor({ timeout: 5_000 });
    sawProgress = true;
    await shoot(page, 'progress');
  } catch {
    // a fast machine finishes before the first poll
  }
  await page.getByTestId('hostclean-summary').filter({ hasText: 'freed' }).waitFor();
  await dialog.waitFor({ state: 'detached' });
  await shoot(page, 'cleaned');
  check(!existsSync(path.join(dataDir, 'logs', 'server.log.1')), 'the rotated log is still there');
  check(!existsSync(path.join(dataDir, 'temp', 'd0', 'f0')), 'the scratch files are still there');
  check(existsSync(path.join(dataDir, 'temp')), 'the scratch folder itself went');
  if (!sawProgress) console.log('note: the clean ended before its progress was shown');

  // Add, save and run a measuring schedule.
  await page.getByRole('tab', { name: 'Schedules' }).click();
  await page.getByRole('button', { name: 'Add schedule' }).click();
  const card = page.locator('fieldset[data-schedule="new"]');
  check((await card.getByLabel('Cron expression').inputValue()) === '0 3 * * *', 'default cron');
  check(!(await card.getByLabel('Enabled').isChecked()), 'a new schedule starts enabled');
  check(await card.getByLabel('Measure only (no deletion)').isChecked(), 'a new one deletes');
  await card.getByLabel('Name').fill('Nightly measure');
  await card.getByLabel('Enabled').check();
  await card.getByLabel('Panel scratch files').check();
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  const saved = page.locator('fieldset[data-schedule="nightly-measure"]');
  await saved.waitFor();
  await saved.getByText('Next run').waitFor();
  await shoot(page, 'schedule-saved');
  await page.getByRole('button', { name: 'Run Nightly measure now' }).click();
  await page.getByTestId('schedule-outcome').filter({ hasText: 'Nightly measure: ok' }).waitFor();
  await saved.getByTestId('schedule-history').filter({ hasText: 'measured' }).waitFor();
  await shoot(page, 'schedule-run');
  check(problems.length === 0, `problems on the admin's page:\n${problems.join('\n')}`);

  // An operator sees the admin-only categories locked: the account's temporary files are the
  // host's own when the panel runs as root.
  const op = await signIn(browser, panel.base, 'oscar', operatorPw);
  const opProblems = [];
  watchProblems(op, opProblems, kNotYetRead);
  await op.locator('tr[data-category="user-temp"]').waitFor();
  const root = process.getuid() === 0;
  check(
    (await op.getByLabel('Choose Temporary files').isDisabled()) === root,
    `an operator ${root ? 'may' : 'may not'} choose the temporary files of a ${root ? 'root' : 'plain'} panel`,
  );
  check(!(await op.getByLabel('Choose Panel scratch files').isDisabled()), 'panel rows are locked');
  await shoot(op, 'operator-locked');
  check(opProblems.length === 0, `problems on the operator's page:\n${opProblems.join('\n')}`);
});
