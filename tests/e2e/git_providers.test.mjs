// Browser test of the Git page's pull requests on GitLab and a Bitbucket Server, against a real
// panel process and loopback fakes of both APIs (tests/services/gitlab_bitbucket_fakes.mjs): a
// merge request squash-merged (rebase refused before anything is sent), and a Bitbucket Server
// pull request that already exists shown as already open, with its link.
//
//   node tests/e2e/git_providers.test.mjs <path to the velmora binary>
//
// Screenshots go to e2e-screenshots/ in the build folder.
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { startFakeBitbucketServer, startFakeGitLab } from '../services/gitlab_bitbucket_fakes.mjs';
import {
  addUser,
  check,
  launchBrowser,
  runTest,
  startPanel,
  tempDir,
  watchProblems,
} from './harness.mjs';

runTest('git providers', 240_000, async (t) => {
  const shots = path.resolve(path.dirname(t.binary), '../../e2e-screenshots');
  mkdirSync(shots, { recursive: true });
  const gl = await startFakeGitLab({ project: 'grp/sub/app' });
  const bs = await startFakeBitbucketServer();
  try {
    gl.addMR({
      iid: 4,
      title: 'Cache the widgets',
      author: 'carol',
      diffs: [{ old_path: 'a.js', new_path: 'a.js', diff: '@@ -1 +1 @@\n-a\n+b\n' }],
    });
    bs.addPR({ id: 7, title: 'Older work', author: 'dave', vetoes: ['Needs 2 approvals'] });

    const dataDir = tempDir('velmora-e2e-gitproviders-');
    mkdirSync(path.join(dataDir, 'config'), { recursive: true });
    const repo = (id, name, provider, project, apiBase) => ({
      id,
      name,
      provider,
      project,
      apiBase,
      tokenRef: 'env:VL_E2E_GIT_TOKEN',
    });
    writeFileSync(
      path.join(dataDir, 'config', 'git-repos.json'),
      JSON.stringify([
        repo('gl', 'Lab app', 'gitlab', 'grp/sub/app', gl.base),
        repo('bs', 'Server app', 'bitbucket-server', 'proj/app', bs.base),
      ]),
    );
    const password = addUser(t.binary, dataDir, 'alice', 'admin');
    const panel = await startPanel(t.binary, dataDir, { VL_E2E_GIT_TOKEN: 'shared-token' });
    t.panels.push(panel);

    const browser = await launchBrowser();
    const ctx = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    ctx.setDefaultTimeout(20_000);
    const page = await ctx.newPage();
    const problems = [];
    watchProblems(page, problems);
    const shoot = (name) =>
      page.screenshot({ path: path.join(shots, `git-providers-${name}.png`), fullPage: true });

    await page.goto(`${panel.base}/git`, { waitUntil: 'load' });
    await page.getByRole('heading', { level: 1, name: 'Sign in' }).waitFor();
    await page.getByLabel('User name').fill('alice');
    await page.getByLabel('Password').fill(password);
    await page.getByRole('button', { name: 'Sign in', exact: true }).click();
    await page.getByRole('heading', { level: 1, name: 'Git' }).waitFor();

    // GitLab: the list, then the merge request; rebase is refused on the page.
    await page.getByRole('tab', { name: 'Pull requests' }).click();
    await page.locator('select[name="pr-repo"]').selectOption('gl');
    const row = page.locator('tr[data-pr="4"]');
    await row.waitFor();
    await row.getByRole('link').click();
    const pull = page.locator('[data-k="pull"]');
    await pull.locator('[data-k="title"]').filter({ hasText: '#4 Cache the widgets' }).waitFor();
    await pull.locator('[data-k="mergeable"]').filter({ hasText: 'yes' }).waitFor();
    await pull.locator('select[name="method"]').selectOption('rebase');
    await pull.locator('[data-k="merge-refused"]').waitFor();
    check(
      await pull.getByRole('button', { name: 'Merge', exact: true }).isDisabled(),
      'rebase could be sent to GitLab',
    );
    await shoot('gitlab-rebase');
    await pull.locator('select[name="method"]').selectOption('squash');
    await pull.locator('input[name="message"]').fill('Widget cache');
    await pull.getByRole('button', { name: 'Merge', exact: true }).click();
    let dialog = page.getByRole('dialog');
    await dialog.getByText('feature-4 will be merged into main (squash)').waitFor();
    await dialog.getByRole('button', { name: 'Merge', exact: true }).click();
    await dialog.waitFor({ state: 'detached' });
    await page.locator('.vl-badge', { hasText: 'merged' }).first().waitFor();
    const merge = gl.mrs.get(4).merge;
    check(
      merge?.squash === true && merge?.squash_commit_message === 'Widget cache',
      `merge body ${JSON.stringify(merge)}`,
    );
    check(
      gl.requests.some((r) => r.path === '/api/v4/projects/grp%2Fsub%2Fapp/merge_requests/4'),
      'the project did not travel as one segment',
    );
    check(
      gl.requests.every((r) => r.headers['private-token'] === 'shared-token'),
      'a GitLab request without PRIVATE-TOKEN',
    );
    await shoot('gitlab-merged');

    // Bitbucket Server: a pull request for branches that already have one.
    await pull.getByRole('button', { name: 'Back to the list' }).click();
    await page.locator('select[name="pr-repo"]').selectOption('bs');
    await page.locator('tr[data-pr="7"]').waitFor();
    await page.getByRole('button', { name: 'New pull request' }).click();
    dialog = page.getByRole('dialog');
    await dialog.locator('input[name="base"]').fill('main');
    await dialog.locator('input[name="head"]').fill('feature-7');
    await dialog.locator('input[name="title"]').fill('Same work again');
    await dialog.getByRole('button', { name: 'Open pull request' }).click();
    const created = dialog.locator('[data-k="created"]');
    await created
      .filter({ hasText: 'Pull request #7 for these branches was already open' })
      .waitFor();
    const link = created.locator('[data-k="created-link"]');
    check(
      (await link.getAttribute('href')) ===
        'https://bitbucket.example/projects/PROJ/repos/app/pull-requests/7',
      'no link to the open pull request',
    );
    await shoot('bitbucket-server-already-open');
    check(bs.prs.size === 1, 'a second pull request was made');
    await dialog.getByRole('button', { name: 'Close', exact: true }).last().click();
    await dialog.waitFor({ state: 'detached' });

    // Merge vetoes are listed apart from the build checks.
    await page.locator('tr[data-pr="7"]').getByRole('link').click();
    await pull.locator('[data-k="vetoes"] [data-veto="Needs 2 approvals"]').waitFor();
    await pull.locator('[data-check="Build"]').waitFor();
    check(
      (await pull.locator('[data-k="vetoes"] [data-check]').count()) === 0 &&
        (await pull.locator('[data-check="Needs 2 approvals"]').count()) === 0,
      'a veto was listed among the checks',
    );
    await pull.locator('[data-k="mergeable"]').filter({ hasText: 'no' }).waitFor();
    await shoot('bitbucket-server-vetoes');

    // The repository form names what a Bitbucket Server needs.
    await pull.getByRole('button', { name: 'Back to the list' }).click();
    await page.getByRole('tab', { name: 'Repositories' }).click();
    await page.getByRole('button', { name: 'Add a repository' }).click();
    dialog = page.getByRole('dialog');
    await dialog.locator('select[name="provider"]').selectOption('bitbucket-server');
    await dialog
      .getByText("Required: the server's address, e.g. https://bitbucket.example.com")
      .waitFor();
    await dialog.getByText('PROJECT/repo, the two parts of /scm/PROJECT/repo').waitFor();
    await dialog.locator('select[name="provider"]').selectOption('gitlab');
    await dialog.getByText('group/name, with any subgroups between').waitFor();
    await shoot('repository-form');
    check(problems.length === 0, `page problems:\n${problems.join('\n')}`);
  } finally {
    await gl.close();
    await bs.close();
  }
});
