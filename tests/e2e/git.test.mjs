// Browser test of the Git page against a real panel process, real clones and a smart HTTP git
// server on loopback that demands Basic credentials (tests/services/git_http.sh).
//
//   node tests/e2e/git.test.mjs <path to the velmora binary>
//
// Registers a clone by Detect (its origin names a Bitbucket Server project on the loopback
// server), compares two branches and opens one file's patch, updates the clone after a push
// made elsewhere (through the stored token), meets the detached-HEAD refusal in place and adds
// a clone found by a folder scan.
// Screenshots go to e2e-screenshots/ in the build folder.
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  addUser,
  check,
  launchBrowser,
  runTest,
  startPanel,
  tempDir,
  watchProblems,
} from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const gitHTTP = path.join(here, '..', 'services', 'git_http.sh');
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

runTest('git page', 240_000, async (t) => {
  const shots = path.resolve(path.dirname(t.binary), '../../e2e-screenshots');
  mkdirSync(shots, { recursive: true });
  const work = tempDir('velmora-e2e-git-');
  sh(
    work,
    `mkdir -p root/scm/PROJ clones
     git init -q --bare -b main root/scm/PROJ/web.git
     git clone -q root/scm/PROJ/web.git seed 2>/dev/null
     cd seed
     printf 'one\\n' > app.txt && git add app.txt && git commit -qm 'first <b>commit</b>'
     git push -q origin main
     git checkout -qb feature
     printf 'one\\nfeature line <script>alert(1)</script>\\n' > app.txt
     printf 'new\\n' > 'notes with space.md'
     git add . && git commit -qm 'feature work' && git push -q origin feature
     git checkout -q main
     cd ..
     git clone -q root/scm/PROJ/web.git clones/web`,
  );
  const state = path.join(work, 'http');
  const port = sh(
    work,
    `${gitHTTP} start ${state} ${path.join(work, 'root')} ada:s3cret-token`,
  ).trim();
  try {
    const origin = `http://127.0.0.1:${port}/scm/PROJ/web.git`;
    const clone = path.join(work, 'clones', 'web');
    sh(clone, `git remote set-url origin ${origin}`);

    const dataDir = tempDir('velmora-e2e-gitdata-');
    const password = addUser(t.binary, dataDir, 'alice', 'admin');
    const panel = await startPanel(t.binary, dataDir);
    t.panels.push(panel);

    const browser = await launchBrowser();
    const ctx = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    ctx.setDefaultTimeout(20_000);
    const page = await ctx.newPage();
    const problems = [];
    watchProblems(page, problems, [{ path: '/api/git/update', status: 409 }]);
    const shoot = (name) =>
      page.screenshot({ path: path.join(shots, `git-${name}.png`), fullPage: true });

    await page.goto(`${panel.base}/git`, { waitUntil: 'load' });
    await page.getByRole('heading', { level: 1, name: 'Sign in' }).waitFor();
    await page.getByLabel('User name').fill('alice');
    await page.getByLabel('Password').fill(password);
    await page.getByRole('button', { name: 'Sign in', exact: true }).click();
    await page.getByRole('heading', { level: 1, name: 'Git' }).waitFor();
    await page.getByRole('link', { name: 'Git' }).first().waitFor();

    // Register the clone by Detect, with a token for its server.
    await page.getByRole('button', { name: 'Add a repository' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.locator('input[name="id"]').fill('web');
    await dialog.locator('input[name="name"]').fill('Web');
    await dialog.locator('input[name="path"]').fill(clone);
    await dialog.locator('input[name="username"]').fill('ada');
    await dialog.locator('input[name="token"]').fill('s3cret-token');
    await dialog.getByRole('button', { name: 'Detect and save' }).click();
    await dialog.waitFor({ state: 'detached' });
    const row = page.locator('tr[data-repo="web"]');
    await row.filter({ hasText: 'bitbucket-server' }).waitFor();
    await row.filter({ hasText: 'PROJ/web' }).waitFor();
    await page.locator(`section[data-folder="${path.join(work, 'clones')}"]`).waitFor();
    await page
      .locator('tr[data-host]')
      .filter({ hasText: `127.0.0.1:${port}` })
      .waitFor();
    await shoot('repositories');

    // Compare two branches and open one file's patch.
    await page.getByRole('tab', { name: 'Compare' }).click();
    await page.locator('select[name="repo"]').selectOption('web');
    // Base and Head suggest the clone's ref names.
    for (const field of ['base', 'head']) {
      const list = await page.locator(`input[name="${field}"]`).getAttribute('list');
      const options = page.locator(`datalist[id="${list}"] option`);
      await options.first().waitFor({ state: 'attached' });
      const names = await options.evaluateAll((os) => os.map((o) => o.value));
      check(
        names.includes('main') && names.includes('origin/feature'),
        `${field} suggests ${names.join(', ')}`,
      );
    }
    await page.locator('input[name="base"]').fill('main');
    await page.locator('input[name="head"]').fill('origin/feature');
    await page.getByRole('button', { name: 'Compare', exact: true }).click();
    const result = page.locator('[data-k="result"]');
    await result.waitFor();
    check((await result.locator('[data-k="ahead"]').textContent()) === '1', 'ahead is not 1');
    await result.locator('tr[data-file="notes with space.md"]').waitFor();
    await result.getByText('feature work').waitFor();
    const fileRow = result.locator('tr[data-file="app.txt"]');
    await fileRow.getByRole('button', { name: 'Show patch' }).click();
    const patch = fileRow.locator('[data-k="patch"]');
    await patch.waitFor();
    const patchText = await patch.textContent();
    check(patchText.includes('+feature line <script>alert(1)</script>'), `patch: ${patchText}`);
    check((await patch.locator('script').count()) === 0, 'the patch was rendered as HTML');
    await shoot('compare');

    // A push made elsewhere, then Update through the stored token.
    sh(
      work,
      'cd seed && printf "two\\n" >> app.txt && git commit -qam second && git push -q origin main',
    );
    await page.getByRole('tab', { name: 'Repositories' }).click();
    await row.getByRole('button', { name: 'Update' }).click();
    await row
      .locator('[data-k="note"]')
      .filter({ hasText: 'main moved 1 commit(s) forward.' })
      .waitFor();
    check(sh(clone, 'git log -1 --format=%s').trim() === 'second', 'the clone did not move');
    const seen = sh(state, 'cat requests.log');
    check(seen.includes('auth=yes'), `the server never saw the token: ${seen}`);
    await shoot('updated');

    // The refusal in place.
    sh(clone, 'git checkout -q --detach');
    await row.getByRole('button', { name: 'Update' }).click();
    await row
      .getByRole('alert')
      .filter({ hasText: 'HEAD is detached — check out a branch to pull into' })
      .waitFor();
    await shoot('refusal');

    // A folder scan offers the clones in it to tick.
    sh(work, 'git clone -q root/scm/PROJ/web.git clones/api');
    await page.getByRole('button', { name: 'Scan a folder' }).click();
    const scan = page.getByRole('dialog');
    await scan.locator('input[name="folder"]').fill(path.join(work, 'clones'));
    await scan.getByRole('button', { name: 'Scan', exact: true }).click();
    await scan.getByText(`api — ${path.join(work, 'clones', 'api')}`).click();
    await shoot('scan');
    await scan.getByRole('button', { name: 'Add the ticked clones' }).click();
    await scan.waitFor({ state: 'detached' });
    await page.locator('tr[data-repo="api"]').waitFor();

    check(problems.length === 0, `page problems:\n${problems.join('\n')}`);
  } finally {
    sh(work, `${gitHTTP} stop ${state}`);
  }
});
