// Browser test of the custom actions page against a real panel process and a real sshd.
//
//   node tests/e2e/custom_actions.test.mjs <path to the velmora binary>
//
// Starts OpenSSH's sshd on 127.0.0.2 (needs root and CI or VL_TEST_SYSTEM_USER), writes an
// environment on it and two actions into a fresh data directory, then drives the system's
// Chromium: the list, a live run over SSH whose first line shows before the command ends, the
// hidden metric lines counted, the snapshot link (served to the signed-in user only), a run on
// the panel host, and the editor trying a draft before saving it and deleting an action. An
// operator then runs two actions one after the other (each keeps its own output and result),
// sees the action above their role marked, and on coming back to the page learns that a run
// is still going. Screenshots go to e2e-screenshots/ in the build folder.
import { chmodSync, mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import {
  addUser,
  check,
  launchBrowser,
  runTest,
  sshdPassword,
  sshdUser,
  startPanel,
  startSshd,
  tempDir,
  watchProblems,
} from './harness.mjs';

runTest('custom actions page', 240_000, async (t) => {
  const shots = path.resolve(path.dirname(t.binary), '../../e2e-screenshots');
  mkdirSync(shots, { recursive: true });
  const sshd = await startSshd('127.0.0.2');
  const dataDir = tempDir('velmora-e2e-actions-');
  mkdirSync(path.join(dataDir, 'config'), { recursive: true });
  // The remote user waits for this file, so its folder is open to every user.
  const gateDir = tempDir('velmora-e2e-gate-');
  chmodSync(gateDir, 0o777);
  const gate = path.join(gateDir, 'gate');
  const longGate = path.join(gateDir, 'long-gate');
  writeFileSync(
    path.join(dataDir, 'config', 'environments.json'),
    JSON.stringify([
      {
        id: 'lab',
        name: 'Lab',
        type: 'linux',
        host: sshd.host,
        port: sshd.port,
        username: sshdUser,
        password: sshdPassword,
      },
    ]),
  );
  writeFileSync(
    path.join(dataDir, 'config', 'custom_actions.json'),
    JSON.stringify([
      {
        id: 'lab-health',
        name: 'Lab health',
        command: `echo checking lab; echo '#METRIC lab_up 1'; echo '#METRIC queue{name="jobs"} 4'; i=0; while [ ! -e ${gate} ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done; echo lab is fine`,
        target: 'lab',
        timeoutSec: 30,
      },
      { id: 'panel-date', name: 'Panel date', command: 'echo panel says hi', timeoutSec: 10 },
      {
        id: 'long-run',
        name: 'Long run',
        command: `echo long started; i=0; while [ ! -e ${longGate} ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i+1)); done; echo long done`,
        target: 'lab',
        timeoutSec: 25,
      },
      {
        id: 'failing',
        name: 'Failing command',
        command: 'echo failing now; exit 3',
        target: 'lab',
        timeoutSec: 10,
      },
      { id: 'admin-only', name: 'Admin only', command: 'echo admin', minRole: 'admin' },
    ]),
  );
  // A scheduled run of Lab health failed earlier: the audit trail the page reads says so.
  mkdirSync(path.join(dataDir, 'logs'), { recursive: true });
  writeFileSync(
    path.join(dataDir, 'logs', 'audit.log'),
    `${JSON.stringify({
      time: new Date(Date.now() - 3_600_000).toISOString().replace(/\.\d+Z$/, 'Z'),
      user: 'scheduler',
      role: 'system',
      action: 'custom_action.run',
      target: 'lab-health',
      detail: 'cron */5 * * * *',
      result: 'error: remote command failed: exit status 2 ()',
    })}\n`,
  );
  const password = addUser(t.binary, dataDir, 'alice', 'admin');
  const opPassword = addUser(t.binary, dataDir, 'oscar', 'operator');
  const panel = await startPanel(t.binary, dataDir);
  t.panels.push(panel);

  const browser = await launchBrowser();
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  ctx.setDefaultTimeout(20_000);
  const page = await ctx.newPage();
  const problems = [];
  watchProblems(page, problems);
  const shoot = (name) =>
    page.screenshot({ path: path.join(shots, `custom-actions-${name}.png`), fullPage: true });

  await page.goto(`${panel.base}/custom-actions`, { waitUntil: 'load' });
  await page.getByRole('heading', { level: 1, name: 'Sign in' }).waitFor();
  await page.getByLabel('User name').fill('alice');
  await page.getByLabel('Password').fill(password);
  await page.getByRole('button', { name: 'Sign in', exact: true }).click();
  await page.getByRole('heading', { level: 1, name: 'Custom actions' }).waitFor();
  const table = page.getByRole('table', { name: 'Custom actions' });
  await table.getByRole('row', { name: /Lab health/ }).waitFor();
  await table.getByRole('row', { name: /Panel date/ }).waitFor();
  await table
    .getByRole('row', { name: /Lab health/ })
    .locator('[data-test="schedule-failed"]', { hasText: 'exit status 2' })
    .waitFor();
  await shoot('list');

  // A live run over SSH: the first line arrives while the command still waits for the gate.
  await page.getByLabel('Save a snapshot of the output').check();
  await table
    .getByRole('row', { name: /Lab health/ })
    .getByRole('button', { name: 'Run' })
    .click();
  const live = page.getByLabel('Live output');
  await live.filter({ hasText: 'checking lab' }).waitFor();
  check(
    !(await live.textContent()).includes('lab is fine'),
    'the run ended before the gate opened',
  );
  await shoot('live');
  writeFileSync(gate, '');
  await live.filter({ hasText: 'lab is fine' }).waitFor();
  const ms = Number((await page.getByText(/^\d+ ms$/).textContent()).split(' ')[0]);
  check(ms < 9_000, `the run waited ${ms} ms: the gate was not seen`);
  const out = await live.textContent();
  check(!out.includes('#METRIC'), `metric lines reached the page: ${out}`);
  await page.getByText('2 metric lines hidden').waitFor();
  const link = page.getByRole('link', { name: 'Snapshot' });
  await link.waitFor();
  const href = await link.getAttribute('href');
  check(
    /^\/static\/snapshots\/action_lab-health_lab_\d+\.txt$/.test(href),
    `snapshot link ${href}`,
  );
  const snap = await page.request.get(`${panel.base}${href}`);
  check(snap.status() === 200, `the snapshot answered ${snap.status()}`);
  check(
    (await snap.text()).includes('#METRIC queue{name="jobs"} 4'),
    'the snapshot lost the metric lines',
  );
  const anon = await fetch(`${panel.base}${href}`);
  check(anon.status === 401, `the snapshot answered ${anon.status} without sign-in`);
  await shoot('finished');

  // The panel host.
  await table
    .getByRole('row', { name: /Panel date/ })
    .getByRole('button', { name: 'Run' })
    .click();
  await live.filter({ hasText: 'panel says hi' }).waitFor();

  // The editor: a draft is tried before it is saved, then saved.
  await page.getByRole('button', { name: 'New action' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.locator('input[name="name"]').fill('Kernel');
  await dialog.locator('textarea[name="command"]').fill('echo draft output; uname -s');
  await dialog.getByRole('button', { name: 'Try' }).click();
  await dialog.getByLabel('Live output').filter({ hasText: 'Linux' }).waitFor();
  await dialog.getByLabel('Live output').filter({ hasText: 'draft output' }).waitFor();
  await dialog.locator('[data-run="draft"] .vl-badge', { hasText: 'exit 0' }).waitFor();
  // The trial's output is brought into the dialog's view.
  check(
    await dialog.locator('[data-run="draft"]').evaluate((el) => {
      const box = el.closest('.vl-dialog-body').getBoundingClientRect();
      const r = el.getBoundingClientRect();
      return r.top < box.bottom && r.bottom <= box.bottom + 1;
    }),
    "the trial's output opened below the visible part of the dialog",
  );
  await shoot('try');
  await dialog.getByRole('button', { name: 'Save' }).click();
  await table.getByRole('row', { name: /Kernel/ }).waitFor();
  await shoot('saved');

  // The editor deletes an action: the whole list is saved without it.
  await table
    .getByRole('row', { name: /Kernel/ })
    .getByRole('button', { name: 'Edit' })
    .click();
  await page.getByRole('dialog').getByRole('button', { name: 'Delete…' }).click();
  const sure = page.getByRole('dialog', { name: 'Delete Kernel?' });
  await sure.waitFor();
  check(
    (await page.evaluate(() => document.activeElement?.textContent.trim())) === 'Cancel',
    'deleting an action does not start on Cancel',
  );
  await sure.getByRole('button', { name: 'Delete', exact: true }).click();
  await sure.waitFor({ state: 'detached' });
  await page.getByRole('dialog', { name: 'Edit Kernel' }).waitFor({ state: 'detached' });
  await table.getByRole('row', { name: /Kernel/ }).waitFor({ state: 'detached' });
  check(problems.length === 0, `problems in the page:\n${problems.join('\n')}`);
  await ctx.close();

  // An operator: two runs started one after the other keep their own output and result.
  const opCtx = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  opCtx.setDefaultTimeout(20_000);
  const op = await opCtx.newPage();
  watchProblems(op, problems);
  await op.goto(`${panel.base}/custom-actions`, { waitUntil: 'load' });
  await op.getByLabel('User name').fill('oscar');
  await op.getByLabel('Password').fill(opPassword);
  await op.getByRole('button', { name: 'Sign in', exact: true }).click();
  const opTable = op.getByRole('table', { name: 'Custom actions' });
  const adminRow = opTable.getByRole('row', { name: /Admin only/ });
  await adminRow.getByText('needs admin').waitFor();
  check(
    await adminRow.getByRole('button', { name: 'Run' }).isDisabled(),
    'an action above the operator role can be pressed',
  );
  const longRow = opTable.getByRole('row', { name: /Long run/ });
  await longRow.getByRole('button', { name: 'Run' }).click();
  const longPane = op.getByRole('region', { name: 'Run of Long run' });
  await longPane.getByLabel('Live output').filter({ hasText: 'long started' }).waitFor({
    timeout: 30_000,
  });
  await opTable
    .getByRole('row', { name: /Failing command/ })
    .getByRole('button', { name: 'Run' })
    .click();
  const failPane = op.getByRole('region', { name: 'Run of Failing command' });
  await failPane.getByText('failed', { exact: true }).waitFor({ timeout: 30_000 });
  const failText = await failPane.textContent();
  check(failText.includes('failing now'), `the failing run's pane: ${failText}`);
  check(failText.includes('exit status 3'), `the failing run's result: ${failText}`);
  check(!failText.includes('long started'), 'the failing run shows the long run output');
  check(
    (await longRow.getByRole('button', { name: 'Run' }).getAttribute('aria-busy')) === 'true',
    'the long run stopped looking busy when the second one ended',
  );
  check(
    (await longPane.textContent()).includes('running'),
    'the long run does not say it is still running',
  );
  // On a phone the list stays inside the window while a run is busy.
  await op.setViewportSize({ width: 390, height: 844 });
  const wide = await op.evaluate(() => document.documentElement.scrollWidth);
  check(wide <= 390, `the page is ${wide} px wide at 390 px while a run is busy`);
  await op.screenshot({
    path: path.join(shots, 'custom-actions-two-runs-390.png'),
    fullPage: true,
  });
  await op.setViewportSize({ width: 1280, height: 860 });
  await op.screenshot({ path: path.join(shots, 'custom-actions-two-runs.png'), fullPage: true });

  // Back on the page while the run goes on: it says so, and stops saying so once it ended.
  await op
    .getByRole('navigation', { name: 'Main' })
    .getByRole('link', { name: 'Overview' })
    .click();
  await op.getByRole('heading', { level: 1, name: 'Overview' }).waitFor();
  await op
    .getByRole('navigation', { name: 'Main' })
    .getByRole('link', { name: 'Custom actions' })
    .click();
  const going = op.getByRole('status').filter({ hasText: 'is still running on the server' });
  await going.filter({ hasText: 'Long run' }).waitFor();
  writeFileSync(longGate, '');
  await going.waitFor({ state: 'detached', timeout: 30_000 });
  check(problems.length === 0, `problems in the operator's page:\n${problems.join('\n')}`);
  await opCtx.close();
});
