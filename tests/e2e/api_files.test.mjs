// Browser test of the API client's collections kept in git clones, against a real panel process
// and real clones.
//
//   node tests/e2e/api_files.test.mjs <path to the velmora binary>
//
// Links a folder of a registered clone that holds a .bru collection, edits and saves a request
// and sees git's "M" mark, then meets the conflict dialog after a commit pulled from a second
// clone, and overwrites; keeps a secret environment variable out of the file. Screenshots go to e2e-screenshots/ in the build folder.
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import {
  addUser,
  check,
  launchBrowser,
  runTest,
  startPanel,
  tempDir,
  watchProblems,
} from './harness.mjs';

const gitEnv = {
  ...process.env,
  GIT_AUTHOR_NAME: 'Ada Tester',
  GIT_AUTHOR_EMAIL: 'ada@example.com',
  GIT_COMMITTER_NAME: 'Ada Tester',
  GIT_COMMITTER_EMAIL: 'ada@example.com',
  GIT_CONFIG_GLOBAL: '/dev/null',
  GIT_CONFIG_NOSYSTEM: '1',
};
const sh = (cwd, script) =>
  execFileSync('/bin/sh', ['-ec', script], { cwd, env: gitEnv, encoding: 'utf8' });

const request = (name, seq, url) =>
  `meta {\n  name: ${name}\n  type: http\n  seq: ${seq}\n}\n\nget {\n  url: ${url}\n  body: none\n  auth: none\n}\n`;

runTest('api client file collections', 240_000, async (t) => {
  const shots = path.resolve(path.dirname(t.binary), '../../e2e-screenshots');
  mkdirSync(shots, { recursive: true });
  const work = tempDir('velmora-e2e-apifiles-');
  sh(
    work,
    `git init -q --bare -b main remote.git
     git clone -q remote.git web 2>/dev/null
     cd web && mkdir -p api/users
     printf '{"name":"Shop API","version":"1"}\\n' > api/bruno.json
     git add . && git commit -qm first && git push -q origin main 2>/dev/null
     cd .. && git clone -q remote.git other`,
  );
  const web = path.join(work, 'web');
  writeFileSync(
    path.join(web, 'api/users/list.bru'),
    request('List users', 1, 'https://x.test/users'),
  );
  sh(web, 'git add . && git commit -qm users && git push -q origin main 2>/dev/null');

  const dataDir = tempDir('velmora-e2e-apifiles-data-');
  mkdirSync(path.join(dataDir, 'config'), { recursive: true });
  writeFileSync(
    path.join(dataDir, 'config', 'git-repos.json'),
    JSON.stringify([{ id: 'web', name: 'Web', path: web }]),
  );
  const password = addUser(t.binary, dataDir, 'alice', 'admin');
  const panel = await startPanel(t.binary, dataDir);
  t.panels.push(panel);

  const browser = await launchBrowser();
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 1000 } });
  ctx.setDefaultTimeout(20_000);
  const page = await ctx.newPage();
  const problems = [];
  // The save over the pulled change is answered 409 on purpose.
  watchProblems(page, problems, [{ path: '/api/apiclient/files/item', status: 409 }]);
  const shoot = (name) =>
    page.screenshot({ path: path.join(shots, `api-files-${name}.png`), fullPage: true });

  await page.goto(`${panel.base}/api-client`, { waitUntil: 'load' });
  await page.getByRole('heading', { level: 1, name: 'Sign in' }).waitFor();
  await page.getByLabel('User name').fill('alice');
  await page.getByLabel('Password').fill(password);
  await page.getByRole('button', { name: 'Sign in', exact: true }).click();
  await page.getByRole('heading', { level: 1, name: 'API client' }).waitFor();
  const files = page.getByRole('region', { name: 'Collections in git clones' });
  await files.getByText('No linked folders').waitFor();

  // Link the folder: the marker names the collection.
  await files.getByRole('button', { name: 'Link a folder…' }).click();
  const dialog = page.getByRole('dialog', { name: 'Link a collection folder' });
  await dialog.getByLabel('Folder').fill('api');
  await shoot('link-dialog');
  await dialog.getByRole('button', { name: 'Link', exact: true }).click();
  await dialog.waitFor({ state: 'detached' });
  const tree = page.getByRole('navigation', { name: 'Files of Shop API' });
  await tree.getByRole('button', { name: /GET List users/ }).click();
  await tree.getByText('main', { exact: true }).waitFor();

  // Edit and save: the file changes and git marks it.
  const editor = page.getByLabel('File request');
  await editor.getByLabel('Request URL').fill('https://x.test/v2/users');
  await editor.getByRole('button', { name: 'Save to file' }).click();
  await tree.locator('.vl-api-mark[data-mark="M"]').waitFor();
  const onDisk = readFileSync(path.join(web, 'api/users/list.bru'), 'utf8');
  check(onDisk.includes('https://x.test/v2/users'), `the file was not saved: ${onDisk}`);
  check(onDisk.includes('name: List users'), `the name was lost: ${onDisk}`);
  await shoot('saved-marked');

  // A commit made in a second clone is pulled beside the panel; the next save meets it.
  sh(web, 'git commit -qam mine && git push -q origin main 2>/dev/null');
  sh(
    path.join(work, 'other'),
    `git pull -q origin main 2>/dev/null
     sed -i 's#x.test/v2#x.test/v3#' api/users/list.bru
     git commit -qam theirs && git push -q origin main 2>/dev/null`,
  );
  sh(web, 'git pull -q origin main 2>/dev/null');
  await editor.getByLabel('Request URL').fill('https://x.test/mine');
  await editor.getByRole('button', { name: 'Save to file' }).click();
  const conflict = page.getByRole('dialog', { name: 'The file changed on disk' });
  await conflict.getByText(/api\/users\/list\.bru|users\/list\.bru changed on disk/).waitFor();
  await shoot('conflict');
  await conflict.getByRole('button', { name: 'Overwrite with mine' }).click();
  await conflict.waitFor({ state: 'detached' });
  // The mark can still stand from the first save (the tree is not read again after the pull),
  // so wait for the file itself.
  let after = '';
  for (const end = Date.now() + 15000; Date.now() < end;) {
    after = readFileSync(path.join(web, 'api/users/list.bru'), 'utf8');
    if (after.includes('https://x.test/mine')) break;
    await new Promise((done) => setTimeout(done, 50));
  }
  check(after.includes('https://x.test/mine'), `the overwrite did not land: ${after}`);
  await tree.locator('.vl-api-mark[data-mark="M"]').waitFor();
  await shoot('after-conflict');

  // An environment with a secret variable: the value stays out of the file.
  page.once('dialog', (d) => d.accept('dev'));
  await tree.getByRole('button', { name: 'New environment' }).click();
  const env = page.getByLabel('Environment dev');
  await env.getByRole('button', { name: 'Add variable' }).click();
  await env.getByLabel('Variable name').fill('token');
  await env.getByLabel('Value of token').fill('s3cret-e2e');
  await env.getByLabel('token is secret').check();
  await env.getByRole('button', { name: 'Save environment' }).click();
  await tree.getByRole('button', { name: /^dev/ }).waitFor();
  await page.waitForFunction(
    () => document.querySelector('input[aria-label="Value of token"]')?.type === 'password',
  );
  const shown = await page.getByLabel('Value of token').inputValue();
  check(shown === 's3cret-e2e', `the vault's value is not shown after the reload: ${shown}`);
  const envFile = readFileSync(path.join(web, 'api/environments/dev.bru'), 'utf8');
  check(
    envFile.includes('token') && !envFile.includes('s3cret-e2e'),
    `secret in the file: ${envFile}`,
  );
  await shoot('environment');

  // Opening another item of the tree asks before the editor's unsaved edits go; No keeps them.
  await tree.getByRole('button', { name: /GET List users/ }).click();
  await editor.getByLabel('Request URL').fill('https://x.test/unsaved');
  const asked = [];
  page.once('dialog', (d) => {
    asked.push(d.message());
    d.dismiss();
  });
  await tree.getByRole('button', { name: 'Collection settings' }).click();
  check(asked.length === 1, `opening another item asked ${asked.length} questions`);
  const kept = await editor.getByLabel('Request URL').inputValue();
  check(kept === 'https://x.test/unsaved', `the unsaved edit became ${kept}`);

  check(problems.length === 0, `page problems: ${problems.join('; ')}`);
  await browser.close();
});
