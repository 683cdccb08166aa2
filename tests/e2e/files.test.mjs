// Browser test of the File explorer against a real panel process and OpenSSH's sshd on loopback.
//
//   node tests/e2e/files.test.mjs <path to the velmora binary>
//
// An administrator uploads a small file (one request) and a 40 MiB one (parallel chunks) to the
// SSH environment, downloads both back unchanged, browses the folder (a name with '"' and ':'
// shown as it is), renames, changes a mode and deletes after a dialog that names the path. No
// Browse button is offered: this platform has no folder dialog. Screenshots go to
// e2e-screenshots/ in the build folder.
import { chmodSync, existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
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

await runTest('file explorer', 300_000, async (t) => {
  const shots = path.resolve(path.dirname(t.binary), '../../e2e-screenshots');
  mkdirSync(shots, { recursive: true });
  const remote = tempDir('velmora-e2e-files-remote-');
  chmodSync(remote, 0o777);
  const sshd = await startSshd('127.0.0.2', { setEnv: 'PATH=/usr/bin:/bin' });
  const dataDir = tempDir('velmora-e2e-files-');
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
  const viewerPassword = addUser(t.binary, dataDir, 'vera', 'viewer');
  const panel = await startPanel(t.binary, dataDir);
  t.panels.push(panel);

  const browser = await launchBrowser();
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  ctx.setDefaultTimeout(120_000);
  const page = await ctx.newPage();
  const problems = [];
  // The download of a missing file is refused on purpose; this machine's listing starts at the
  // home folder of the account running the test, which lies outside the panel's allowed roots.
  const homeRefused = { path: '/api/fs/list', status: 403 };
  watchProblems(page, problems, [{ path: '/api/files/download', status: 404 }, homeRefused]);
  const shoot = (name) =>
    page.screenshot({ path: path.join(shots, `files-${name}.png`), fullPage: true });

  await page.goto(`${panel.base}/files`, { waitUntil: 'load' });
  await page.getByRole('heading', { level: 1, name: 'Sign in' }).waitFor();
  await page.getByLabel('User name').fill('alice');
  await page.getByLabel('Password').fill(password);
  await page.getByRole('button', { name: 'Sign in', exact: true }).click();
  await page.getByRole('heading', { level: 1, name: 'File explorer' }).waitFor();
  await page.getByTestId('files-upload').waitFor();
  check((await page.getByRole('button', { name: 'Browse' }).count()) === 0, 'a Browse button');

  await page.getByTestId('files-env').selectOption('lab');
  await page.getByTestId('files-browser').waitFor();

  const small = Buffer.from('hello from the browser\n');
  const big = randomBytes(40 * 1048576);
  for (const [name, data] of [
    ['small.txt', small],
    ['big.bin', big],
  ]) {
    await page
      .getByTestId('files-upload-input')
      .setInputFiles({ name, mimeType: 'application/octet-stream', buffer: data });
    await page.getByTestId('files-upload-dest').fill(path.join(remote, name));
    await page.getByTestId('files-upload-send').click();
    await page
      .getByTestId('files-upload-done')
      .filter({ hasText: path.join(remote, name) })
      .waitFor();
    check(readFileSync(path.join(remote, name)).equals(data), `${name} arrived changed`);
    const back = await ctx.request.get(
      `${panel.base}/api/files/download?env=lab&path=${encodeURIComponent(path.join(remote, name))}`,
    );
    check(back.status() === 200, `download of ${name}: ${back.status()}`);
    check((await back.body()).equals(data), `${name} came back changed`);
  }
  await shoot('uploaded');

  const odd = 'we"ird:name.txt';
  writeFileSync(path.join(remote, odd), 'odd');
  chmodSync(path.join(remote, odd), 0o666);
  await page.getByTestId('files-path').fill(remote);
  await page.getByRole('button', { name: 'Open', exact: true }).click();
  const rows = page.getByTestId('files-rows');
  await rows.locator('tr', { hasText: odd }).waitFor();
  await rows.locator('tr', { hasText: 'big.bin' }).filter({ hasText: '40.0 MB' }).waitFor();
  await shoot('browse');

  // Rename, then change the mode, then delete after the dialog that names the path.
  const smallRow = rows.locator('tr', { hasText: 'small.txt' });
  await smallRow.getByRole('button', { name: 'Rename' }).click();
  await page.getByTestId('files-dialog-input').fill(path.join(remote, 'renamed.txt'));
  await page.getByTestId('files-dialog-ok').click();
  const renamed = rows.locator('tr', { hasText: 'renamed.txt' });
  await renamed.waitFor();
  check(existsSync(path.join(remote, 'renamed.txt')), 'the rename did not happen');

  await renamed.getByRole('button', { name: 'Mode' }).click();
  await page.getByTestId('files-dialog-input').fill('600');
  await page.getByTestId('files-dialog-ok').click();
  await page.getByTestId('files-dialog-input').waitFor({ state: 'detached' });
  check(
    (statSync(path.join(remote, 'renamed.txt')).mode & 0o777) === 0o600,
    'the mode did not change',
  );

  // The editor asks before Escape drops typed text; No keeps the dialog open.
  const asked = [];
  let yes = false;
  page.on('dialog', (d) => {
    asked.push(d.message());
    return yes ? d.accept() : d.dismiss();
  });
  // Nothing can be typed before the file is read: the typing would replace a content never shown.
  let releaseRead;
  const readHeld = new Promise((r) => {
    releaseRead = r;
  });
  await page.route('**/api/ssh/fs', async (route) => {
    if ((route.request().postData() || '').includes('"read"')) await readHeld;
    await route.continue();
  });
  await renamed.getByRole('button', { name: 'Open' }).click();
  const content = page.getByTestId('files-content');
  await content.waitFor();
  check(!(await content.isEditable()), 'the editor took typing before the file was read');
  releaseRead();
  await page.waitForFunction(() =>
    document.querySelector('[data-testid="files-content"]').value.startsWith('hello from'),
  );
  await page.unroute('**/api/ssh/fs');
  await content.fill('typed, not saved');
  await page.keyboard.press('Escape');
  check(asked.length === 1, `Escape asked ${asked.length} questions`);
  check((await content.inputValue()) === 'typed, not saved', 'Escape dropped the typed text');
  yes = true;
  await page.keyboard.press('Escape');
  await content.waitFor({ state: 'detached' });
  check(
    readFileSync(path.join(remote, 'renamed.txt'), 'utf8') === small.toString(),
    'it was saved',
  );

  // A refused download says why on the page.
  await page.getByTestId('files-download-path').fill(path.join(remote, 'missing.txt'));
  await page.getByTestId('files-download-link').click();
  await page.getByTestId('files-download-card').getByRole('alert').waitFor();

  await renamed.getByRole('button', { name: 'Delete' }).click();
  const dialog = page.getByRole('dialog');
  await dialog
    .getByTestId('files-delete-path')
    .filter({ hasText: path.join(remote, 'renamed.txt') })
    .waitFor();
  const question = await dialog.locator('.vl-dialog-body').textContent();
  check(!question.includes('everything in it'), `deleting a file asks: ${question}`);
  await shoot('delete-confirm');
  await dialog.getByRole('button', { name: 'Delete' }).click();
  await renamed.waitFor({ state: 'detached' });
  check(!existsSync(path.join(remote, 'renamed.txt')), 'the delete did not happen');
  await shoot('deleted');

  // A viewer reads and downloads, and is offered nothing that changes files.
  const vctx = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  vctx.setDefaultTimeout(120_000);
  const viewer = await vctx.newPage();
  watchProblems(viewer, problems, [homeRefused]);
  await viewer.goto(`${panel.base}/files`, { waitUntil: 'load' });
  await viewer.getByLabel('User name').fill('vera');
  await viewer.getByLabel('Password').fill(viewerPassword);
  await viewer.getByRole('button', { name: 'Sign in', exact: true }).click();
  await viewer.getByRole('heading', { level: 1, name: 'File explorer' }).waitFor();
  await viewer.getByTestId('files-env').selectOption('lab');
  await viewer.getByTestId('files-path').fill(remote);
  await viewer.getByRole('button', { name: 'Open', exact: true }).click();
  const vrows = viewer.getByTestId('files-rows');
  await vrows.locator('tr', { hasText: 'big.bin' }).waitFor();
  for (const name of ['Rename', 'Mode', 'Delete', 'Upload'])
    check(
      (await viewer.getByRole('button', { name }).count()) === 0,
      `a viewer is offered ${name}`,
    );
  await vrows.locator('tr', { hasText: odd }).getByRole('button', { name: 'Open' }).click();
  await viewer.getByTestId('files-content').waitFor();
  check((await viewer.getByTestId('files-save').count()) === 0, 'a viewer is offered Save');
  await shoot('viewer');

  check(problems.length === 0, `page problems:\n${problems.join('\n')}`);
});
