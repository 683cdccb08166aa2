// Browser test of code actions and language runtimes against a real panel process and a real
// sshd.
//
//   node tests/e2e/code_actions.test.mjs <path to the velmora binary>
//
// Starts OpenSSH's sshd on 127.0.0.2 (needs root and CI or VL_TEST_SYSTEM_USER) whose sessions,
// like the panel, see only the Debian toolchains in /usr/bin. On Settings > Language runtimes
// it detects the installations of the environment, pins Python and clears the pin again; then
// the custom actions editor writes a Python program, tries it on the environment, saves it and
// runs it from the list. Screenshots go to e2e-screenshots/ in the
// build folder.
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

runTest('code actions and language runtimes', 300_000, async (t) => {
  const shots = path.resolve(path.dirname(t.binary), '../../e2e-screenshots');
  mkdirSync(shots, { recursive: true });
  const remoteHome = tempDir('velmora-e2e-code-home-');
  chmodSync(remoteHome, 0o777);
  const sshd = await startSshd('127.0.0.2', {
    setEnv: `PATH=/usr/bin:/bin HOME=${remoteHome}`,
  });
  const dataDir = tempDir('velmora-e2e-code-');
  const panelHome = tempDir('velmora-e2e-code-panel-home-');
  mkdirSync(path.join(dataDir, 'config'), { recursive: true });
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
  const password = addUser(t.binary, dataDir, 'alice', 'admin');
  const panel = await startPanel(t.binary, dataDir, { PATH: '/usr/bin:/bin', HOME: panelHome });
  t.panels.push(panel);

  const browser = await launchBrowser();
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  ctx.setDefaultTimeout(30_000);
  const page = await ctx.newPage();
  const problems = [];
  // A refused pin answers 400 on purpose.
  watchProblems(page, problems, [
    { path: '/api/custom-actions/toolchains/save', status: 400, body: /nothing-here/ },
  ]);
  const shoot = (name) =>
    page.screenshot({ path: path.join(shots, `code-actions-${name}.png`), fullPage: true });

  await page.goto(`${panel.base}/language-runtimes`, { waitUntil: 'load' });
  await page.getByRole('heading', { level: 1, name: 'Sign in' }).waitFor();
  await page.getByLabel('User name').fill('alice');
  await page.getByLabel('Password').fill(password);
  await page.getByRole('button', { name: 'Sign in', exact: true }).click();
  await page.getByRole('heading', { level: 1, name: 'Language runtimes' }).waitFor();
  await page.getByText('Pins for the panel host').waitFor();

  // Detect on the environment over SSH, then pin its Python.
  await page.locator('select[name="target"]').selectOption('lab');
  await page.getByText('Pins for Lab').waitFor();
  await page.getByRole('button', { name: 'Detect installations' }).click();
  const python = page.getByRole('region', { name: 'Python runtime' });
  const pyTable = python.getByRole('table', { name: 'Python installations' });
  const row = pyTable.locator('tr[data-path="/usr/bin/python3"]');
  await row.waitFor();
  check((await row.textContent()).includes('usable'), 'python3 is not usable');
  for (const lang of ['Go', 'Java', 'Node.js', 'Rust']) {
    await page
      .getByRole('region', { name: `${lang} runtime` })
      .getByRole('table', { name: `${lang} installations` })
      .locator('tr[data-path^="/usr/bin/"]')
      .first()
      .waitFor();
  }
  await shoot('detected');
  await row.getByRole('button', { name: 'Pin' }).click();
  await python.getByText('Pinned: /usr/bin/python3').waitFor();
  await row.getByText('pinned', { exact: true }).waitFor();
  await shoot('pinned');

  // A path where nothing answers is refused in place, and what was typed stays.
  const input = python.locator('input[name="path-python"]');
  await input.fill('/usr/bin/nothing-here');
  await python.getByRole('button', { name: 'Check and pin' }).click();
  await python
    .getByRole('alert')
    .filter({ hasText: 'there is no program at /usr/bin/nothing-here on Lab' })
    .waitFor();
  check((await input.inputValue()) === '/usr/bin/nothing-here', 'the typed path was lost');
  await python.getByRole('button', { name: 'Clear pin' }).click();
  await python.getByText('Code actions use python from PATH').waitFor();
  await shoot('cleared');

  // The editor: a Python program tried on the environment, then saved and run.
  await page.goto(`${panel.base}/custom-actions`, { waitUntil: 'load' });
  await page.getByRole('heading', { level: 1, name: 'Custom actions' }).waitFor();
  await page
    .locator('label.vl-inline-field:has(span:text-is("Environment")) select')
    .selectOption('lab');
  await page.getByRole('button', { name: 'New action' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.locator('input[name="name"]').fill('Hello Python');
  await dialog.locator('select[name="kind"]').selectOption('code');
  await dialog.locator('select[name="language"]').selectOption('python');
  await dialog
    .locator('textarea[name="code"]')
    .fill('import sys\nprint("hello from", sys.version.split()[0])\nprint("it\'s $HOME")\n');
  await dialog.locator('input[name="target"]').fill('env');
  await dialog.getByRole('button', { name: 'Try' }).click();
  const trialOut = dialog.getByLabel('Live output');
  await trialOut.filter({ hasText: "it's $HOME" }).waitFor();
  const shown = await trialOut.textContent();
  check(shown.startsWith('$ /usr/bin/python3 main.py'), `the first line is not the step: ${shown}`);
  check(!shown.includes('VLRUN-'), `a marker line reached the page: ${shown}`);
  check(shown.includes('hello from 3.'), `no greeting: ${shown}`);
  await shoot('tried');
  await dialog.getByRole('button', { name: 'Save' }).click();
  const table = page.getByRole('table', { name: 'Custom actions' });
  await table.getByRole('row', { name: /Hello Python/ }).waitFor();
  await table
    .getByRole('row', { name: /Hello Python/ })
    .getByRole('button', { name: 'Run' })
    .click();
  const live = page.getByLabel('Live output');
  await live.filter({ hasText: "it's $HOME" }).waitFor();
  await page.getByText('exit 0').waitFor();
  await shoot('ran');
  check(problems.length === 0, `problems in the page:\n${problems.join('\n')}`);
  await ctx.close();
});
