// Browser test of the export dialog of an admin held to some environments, against a real panel
// process:
//
//   node tests/e2e/export_left_out.test.mjs <path to the velmora binary>
//
// pete is an admin and a viewer on staging; prod and staging have saved passwords. His export
// dialog offers prod's password and names staging's as one he cannot export, with the panel's
// reason; after an export with the passwords the dialog's result names staging's password as
// left out, and the file holds prod's alone. With every offered password unticked the file holds
// none. Screenshots go to e2e-screenshots/ in the build folder.
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import {
  addUser,
  check,
  launchBrowser,
  runTest,
  setEnvRoles,
  signInAt,
  startPanel,
  tempDir,
  watchProblems,
  saveCredential,
} from './harness.mjs';

const kPassphrase = 'a long passphrase';
const kWhy = 'your account is restricted to viewer on environment staging';

async function signIn(browser, base, user, password) {
  const ctx = await browser.newContext({
    viewport: { width: 1280, height: 1000 },
    acceptDownloads: true,
  });
  ctx.setDefaultTimeout(20_000);
  const page = await ctx.newPage();
  await signInAt(page, `${base}/settings-backup`, user, password);
  await page.getByRole('heading', { level: 1, name: 'Backup' }).waitFor();
  return page;
}

// Exports through the open dialog and gives the file as read back.
async function exportFile(page, dialog, file) {
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    dialog.getByRole('button', { name: 'Export', exact: true }).click(),
  ]);
  await download.saveAs(file);
  return JSON.parse(readFileSync(file, 'utf8'));
}

await runTest('export left out', 180_000, async (t) => {
  const shots = path.resolve(path.dirname(t.binary), '../../e2e-screenshots');
  mkdirSync(shots, { recursive: true });
  const data = tempDir('velmora-e2e-export-left-out-');
  mkdirSync(path.join(data, 'config'), { recursive: true });
  writeFileSync(
    path.join(data, 'config', 'environments.json'),
    JSON.stringify([
      { id: 'staging', name: 'Staging', type: 'linux', host: 'staging.invalid' },
      { id: 'prod', name: 'Prod', type: 'linux', host: 'prod.invalid' },
    ]),
  );
  const adaPassword = addUser(t.binary, data, 'ada', 'admin');
  const petePassword = addUser(t.binary, data, 'pete', 'admin');
  setEnvRoles(t.binary, data, 'pete', 'staging=viewer');
  const panel = await startPanel(t.binary, data);
  t.panels.push(panel);
  const browser = await launchBrowser();
  const problems = [];

  // ada, who may change every environment, saves both passwords.
  const ada = await signIn(browser, panel.base, 'ada', adaPassword);
  watchProblems(ada, problems);
  for (const [envId, username, pw] of [
    ['staging', 'deploy', 'staging-pw'],
    ['prod', 'root', 'prod-pw'],
  ]) {
    const status = await saveCredential(ada, envId, username, pw);
    check(status === 200, `saving the ${envId} password answered ${status}`);
  }

  const pete = await signIn(browser, panel.base, 'pete', petePassword);
  watchProblems(pete, problems);
  await pete.getByRole('button', { name: 'Export settings…' }).click();
  const dialog = pete.getByRole('dialog', { name: 'Export settings' });
  // The tick box of a saved password on offer, by the environment's name.
  const offered = (name) =>
    dialog.locator('label.vl-check', { hasText: new RegExp(`^${name}`) }).locator('input');
  const held = dialog.getByTestId('export-passwords-held');
  await held.waitFor();
  const heldText = (await held.innerText()).replace(/\s+/g, ' ');
  check(heldText.includes(`Staging: ${kWhy}`), `the dialog says of staging: ${heldText}`);
  check(!heldText.includes('Prod'), `the dialog holds prod back: ${heldText}`);
  await dialog.getByLabel('Include saved passwords').check();
  await offered('Prod').waitFor();
  check((await offered('Staging').count()) === 0, 'the dialog offers staging');
  await dialog.getByLabel('Passphrase').fill(kPassphrase);
  await pete.screenshot({ path: path.join(shots, 'export-held-back.png'), fullPage: true });

  const bundle = await exportFile(pete, dialog, path.join(data, 'export-pete.json'));
  check(bundle.credentials && bundle.credentials.count === 1, 'one sealed password expected');
  check(
    JSON.stringify(bundle.passwordsLeftOut) === JSON.stringify([{ id: 'staging', reason: kWhy }]),
    `the file names as left out: ${JSON.stringify(bundle.passwordsLeftOut)}`,
  );
  const note = dialog.getByTestId('export-left-out');
  await note.waitFor();
  const noteText = (await note.innerText()).replace(/\s+/g, ' ');
  check(
    noteText.includes(`saved password: staging: ${kWhy}`),
    `the result lacks staging's password:\n${noteText}`,
  );
  await pete.screenshot({ path: path.join(shots, 'export-left-out-result.png'), fullPage: true });
  await dialog.getByRole('button', { name: 'Cancel' }).click();

  // Every offered password unticked: none goes into the file.
  await pete.getByRole('button', { name: 'Export settings…' }).click();
  await dialog.getByLabel('Include saved passwords').check();
  await offered('Prod').uncheck();
  const none = await exportFile(pete, dialog, path.join(data, 'export-none.json'));
  check(!('credentials' in none), 'a file with every password unticked holds passwords');

  check(problems.length === 0, `problems:\n${problems.join('\n')}`);
  await browser.close();
});
