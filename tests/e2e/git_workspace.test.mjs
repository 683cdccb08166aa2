// Browser test of the Git page's Workspace tool against a real panel process, real clones, the
// smart HTTP git server on loopback (tests/services/git_http.sh, which wants the shared
// sign-in's token) and a loopback fake of GitHub's API (tests/services/git_fakes.mjs): make a
// workspace, read its table, switch a branch, push, clone a sibling into it and decline a pull
// request from its pull-request view.
//
//   node tests/e2e/git_workspace.test.mjs <path to the velmora binary>
//
// Screenshots go to e2e-screenshots/ in the build folder.
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { startFakeGitHub } from '../services/git_fakes.mjs';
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

runTest('git workspace', 240_000, async (t) => {
  const shots = path.resolve(path.dirname(t.binary), '../../e2e-screenshots');
  mkdirSync(shots, { recursive: true });
  const work = tempDir('velmora-e2e-gitws-');
  sh(
    work,
    `mkdir -p root/acme clones
     git init -q --bare -b main root/acme/widgets.git
     git init -q --bare -b main root/acme/tools.git
     git clone -q root/acme/widgets.git seed 2>/dev/null
     cd seed
     printf 'one\\n' > app.txt && git add app.txt && git commit -qm 'first <b>commit</b>'
     git push -q origin main
     git checkout -qb feature && printf 'f\\n' > f.txt && git add f.txt && git commit -qm feature
     git push -q origin feature
     git remote set-url origin ../root/acme/tools.git && git checkout -q main && git push -q origin main
     cd ..
     git clone -q root/acme/widgets.git clones/widgets`,
  );
  const state = path.join(work, 'http');
  const port = sh(
    work,
    `${gitHTTP} start ${state} ${path.join(work, 'root')} x-access-token:shared-token`,
  ).trim();
  const url = (name) => `http://127.0.0.1:${port}/acme/${name}.git`;
  const clone = path.join(work, 'clones', 'widgets');
  sh(clone, `git remote set-url origin ${url('widgets')}`);
  const gh = await startFakeGitHub({
    tokens: { 'shared-token': 'bot' },
    siblings: [
      { name: 'tools', clone_url: url('tools') },
      { name: 'widgets', clone_url: url('widgets') },
    ],
  });
  try {
    gh.addPull({ number: 1, title: 'Stale <b>idea</b>', author: 'carol' });
    const dataDir = tempDir('velmora-e2e-gitwsdata-');
    mkdirSync(path.join(dataDir, 'config'), { recursive: true });
    writeFileSync(
      path.join(dataDir, 'config', 'git-repos.json'),
      JSON.stringify([
        {
          id: 'widgets',
          name: 'Widgets',
          path: clone,
          provider: 'github',
          project: 'acme/widgets',
          apiBase: gh.base,
          tokenRef: 'env:VL_E2E_GH_TOKEN',
        },
      ]),
    );
    const password = addUser(t.binary, dataDir, 'alice', 'admin');
    const panel = await startPanel(t.binary, dataDir, { VL_E2E_GH_TOKEN: 'shared-token' });
    t.panels.push(panel);

    const browser = await launchBrowser();
    const ctx = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    ctx.setDefaultTimeout(30_000);
    const page = await ctx.newPage();
    const problems = [];
    watchProblems(page, problems);
    const shoot = (name) =>
      page.screenshot({ path: path.join(shots, `git-workspace-${name}.png`), fullPage: true });

    await page.goto(`${panel.base}/git`, { waitUntil: 'load' });
    await page.getByRole('heading', { level: 1, name: 'Sign in' }).waitFor();
    await page.getByLabel('User name').fill('alice');
    await page.getByLabel('Password').fill(password);
    await page.getByRole('button', { name: 'Sign in', exact: true }).click();
    await page.getByRole('heading', { level: 1, name: 'Git' }).waitFor();

    // Make a workspace of the one registered clone.
    await page.getByRole('tab', { name: 'Workspace' }).click();
    await page.getByRole('button', { name: 'New workspace' }).click();
    let dialog = page.getByRole('dialog');
    await dialog.locator('input[name="ws-name"]').fill('Team Alpha!');
    await dialog.getByText('Widgets').click();
    await dialog.getByRole('button', { name: 'Save' }).click();
    await dialog.waitFor({ state: 'detached' });
    await page
      .locator('select[name="workspace"] option[value="team-alpha"]')
      .waitFor({ state: 'attached' });

    // Its table.
    const row = page.locator('tr[data-row="widgets"]');
    await row.locator('[data-k="branch"]').filter({ hasText: 'main' }).waitFor();
    await row.getByText('first <b>commit</b>').waitFor();
    check((await row.locator('b').count()) === 0, 'a commit message was rendered as HTML');
    await shoot('table');

    // Switch to a branch that exists only on the remote.
    await row.getByRole('button', { name: 'Checkout' }).click();
    dialog = page.getByRole('dialog');
    await dialog
      .locator('#git-ws-branches option[value*="feature"]')
      .waitFor({ state: 'attached' });
    await dialog.locator('input[name="checkout-branch"]').fill('feature');
    await dialog.getByRole('button', { name: 'Switch' }).click();
    await dialog.waitFor({ state: 'detached' });
    await row.locator('[data-k="row-note"]').filter({ hasText: 'Switched to feature' }).waitFor();
    await row.locator('[data-k="branch"]').filter({ hasText: 'feature' }).waitFor();
    check(sh(clone, 'git branch --show-current').trim() === 'feature', 'the clone did not switch');

    // Push a commit made in the clone.
    sh(clone, "printf 'more\\n' >> f.txt && git commit -qam 'more work'");
    await page.getByRole('button', { name: 'Reload' }).click();
    await row.locator('[data-k="ahead-behind"]').filter({ hasText: '↑1' }).waitFor();
    await row.getByRole('button', { name: 'Push' }).click();
    dialog = page.getByRole('dialog');
    await dialog.getByRole('button', { name: 'Push' }).click();
    await dialog.waitFor({ state: 'detached' });
    await row
      .locator('[data-k="row-note"]')
      .filter({ hasText: 'Pushed 1 commit(s) to origin/feature.' })
      .waitFor();
    check(
      sh(path.join(work, 'root/acme/widgets.git'), 'git log -1 --format=%s feature').trim() ===
        'more work',
      'the remote did not get the commit',
    );
    check(sh(state, 'cat requests.log').includes('auth=yes'), 'the push carried no sign-in');
    await shoot('pushed');

    // Clone the sibling beside the clone, into this workspace.
    await page.getByRole('button', { name: 'Clone beside' }).click();
    dialog = page.getByRole('dialog');
    const tools = dialog.locator('li[data-sibling="tools"]');
    await dialog.locator('li[data-sibling="widgets"]').getByText('cloned').waitFor();
    await tools.getByRole('button', { name: 'Clone' }).click();
    const confirm = page
      .getByRole('dialog')
      .filter({ hasText: 'Clone acme/tools onto this machine?' });
    await confirm.getByRole('button', { name: 'Clone' }).click();
    await confirm.waitFor({ state: 'detached' });
    await dialog
      .locator('[data-k="clone-done"]')
      .filter({ hasText: 'registered as tools' })
      .waitFor();
    await tools.getByText('cloned').waitFor();
    await shoot('cloned');
    await dialog.getByRole('button', { name: 'Close' }).last().click();
    await page
      .locator('tr[data-row="tools"] [data-k="branch"]')
      .filter({ hasText: 'main' })
      .waitFor();
    check(
      sh(path.join(work, 'clones', 'tools'), 'git log -1 --format=%s').trim() ===
        'first <b>commit</b>',
      'the sibling was not cloned beside',
    );

    // Decline from the workspace's pull requests.
    await page.locator('input[name="ws-view"]').nth(1).check();
    const pr = page.locator('tr[data-pr="widgets#1"]');
    await pr.locator('[data-k="pr-status"]').waitFor();
    check((await pr.locator('b').count()) === 0, 'a title was rendered as HTML');
    await pr.getByRole('checkbox').check();
    await page.getByRole('button', { name: 'Decline' }).click();
    dialog = page.getByRole('dialog');
    await dialog.getByRole('button', { name: 'Decline' }).click();
    await dialog.waitFor({ state: 'detached' });
    await page.getByText('No open pull requests').waitFor();
    check(gh.pulls.get(1).state === 'closed', 'the pull request was not declined');
    await shoot('declined');

    // The new pull request form's reviewer picker searches the provider's users.
    await page.getByRole('tab', { name: 'Pull requests' }).click();
    await page.locator('select[name="pr-repo"]').selectOption('widgets');
    await page.getByRole('button', { name: 'New pull request' }).click();
    dialog = page.getByRole('dialog');
    await dialog.locator('input[name="reviewers"]').fill('carol, bo');
    await dialog.locator('#git-pr-users option[value="carol, bot"]').waitFor({ state: 'attached' });
    await dialog.getByRole('button', { name: 'Cancel' }).click();

    check(problems.length === 0, `page problems:\n${problems.join('\n')}`);
  } finally {
    await gh.close();
    sh(work, `${gitHTTP} stop ${state}`);
  }
});
