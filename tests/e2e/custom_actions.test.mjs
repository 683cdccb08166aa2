// Browser test of the custom actions page against a real panel process and a real sshd.
//
//   node tests/e2e/custom_actions.test.mjs <path to the velmora binary>
//
// Starts OpenSSH's sshd on 127.0.0.2 (needs root and CI or VL_TEST_SYSTEM_USER), writes an
// environment on it and two actions into a fresh data directory, then drives the system's
// Chromium: the list, a live run over SSH whose first line shows before the command ends, the
// hidden metric lines counted, the snapshot link (served to the signed-in user only), a run on
// the panel host, and the editor trying a draft before saving it. Screenshots go to
// e2e-screenshots/ in the build folder.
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
    ]),
  );
  const password = addUser(t.binary, dataDir, 'alice', 'admin');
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
  await shoot('try');
  await dialog.getByRole('button', { name: 'Save' }).click();
  await table.getByRole('row', { name: /Kernel/ }).waitFor();
  await shoot('saved');
  check(problems.length === 0, `problems in the page:\n${problems.join('\n')}`);
  await ctx.close();
});
