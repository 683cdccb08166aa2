// Browser test of the Git page's pull requests against a real panel process and a loopback fake
// of GitHub's API (tests/services/git_fakes.mjs): list, open, comment, approve, merge through
// the shared sign-in; then add one's own account and see the marks and the approve rule change.
//
//   node tests/e2e/git_pulls.test.mjs <path to the velmora binary>
//
// Screenshots go to e2e-screenshots/ in the build folder.
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';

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

runTest('git pull requests', 240_000, async (t) => {
  const shots = path.resolve(path.dirname(t.binary), '../../e2e-screenshots');
  mkdirSync(shots, { recursive: true });
  const gh = await startFakeGitHub({
    tokens: { 'shared-token': 'bot', 'alice-token': 'alice-gh' },
  });
  try {
    gh.addPull({
      number: 1,
      title: 'Add the <b>widget</b> cache',
      author: 'carol',
      body: 'Caches widgets.\n<script>alert(1)</script>',
      files: [
        {
          filename: 'cache.js',
          status: 'modified',
          additions: 1,
          deletions: 0,
          patch: '@@ -1 +1,2 @@\n a\n+<img src=x onerror=alert(1)>',
        },
      ],
    });
    gh.addPull({ number: 2, title: 'Alice fixes the build', author: 'alice-gh' });
    gh.addPull({
      number: 3,
      title: 'Dave needs a review',
      author: 'dave',
      requested_reviewers: ['alice-gh'],
    });

    const dataDir = tempDir('velmora-e2e-gitpulls-');
    mkdirSync(path.join(dataDir, 'config'), { recursive: true });
    writeFileSync(
      path.join(dataDir, 'config', 'git-repos.json'),
      JSON.stringify([
        {
          id: 'w',
          name: 'Widgets',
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
    ctx.setDefaultTimeout(20_000);
    const page = await ctx.newPage();
    const problems = [];
    watchProblems(page, problems, [{ path: '/api/git/accounts', status: 400 }]);
    const shoot = (name) =>
      page.screenshot({ path: path.join(shots, `git-pulls-${name}.png`), fullPage: true });

    await page.goto(`${panel.base}/git`, { waitUntil: 'load' });
    await page.getByRole('heading', { level: 1, name: 'Sign in' }).waitFor();
    await page.getByLabel('User name').fill('alice');
    await page.getByLabel('Password').fill(password);
    await page.getByRole('button', { name: 'Sign in', exact: true }).click();
    await page.getByRole('heading', { level: 1, name: 'Git' }).waitFor();

    // The list through the shared sign-in: no marks for alice yet.
    await page.getByRole('tab', { name: 'Pull requests' }).click();
    await page.locator('select[name="pr-repo"]').selectOption('w');
    const row1 = page.locator('tr[data-pr="1"]');
    await row1.waitFor();
    check((await row1.locator('b').count()) === 0, 'a title was rendered as HTML');
    check((await page.locator('[data-mark]').count()) === 0, 'marks before an own account');
    await shoot('list');

    // Open #1: description, files and checks as text; an unsafe check link stays plain.
    await row1.getByRole('link').click();
    const pull = page.locator('[data-k="pull"]');
    await pull
      .locator('[data-k="title"]')
      .filter({ hasText: '#1 Add the <b>widget</b> cache' })
      .waitFor();
    check(
      (await pull.locator('[data-k="body"] script').count()) === 0,
      'the description ran as HTML',
    );
    await pull.locator('[data-check="ci/build"] a[href="https://ci.example/build/1"]').waitFor();
    check(
      (await pull.locator('[data-check="tests"] a').count()) === 0,
      'a javascript: link was made',
    );

    // Comment: asked first, then shown in the discussion; the text box is emptied.
    await pull.locator('textarea[name="comment"]').fill('Looks <i>good</i> to me');
    await pull.getByRole('button', { name: 'Comment', exact: true }).click();
    let dialog = page.getByRole('dialog');
    await dialog.getByText('Your comment goes on pull request #1 of Widgets').waitFor();
    await dialog.getByRole('button', { name: 'Post comment' }).click();
    await dialog.waitFor({ state: 'detached' });
    await pull
      .locator('[data-kind="comment"]')
      .filter({ hasText: 'Looks <i>good</i> to me' })
      .waitFor();

    // Approve (alice is an admin, so the shared sign-in may approve).
    await pull.getByRole('button', { name: 'Approve', exact: true }).click();
    dialog = page.getByRole('dialog');
    await dialog.getByRole('button', { name: 'Approve', exact: true }).click();
    await dialog.waitFor({ state: 'detached' });
    await pull.locator('[data-kind="review"]').filter({ hasText: 'bot' }).waitFor();

    // Merge with squash; a second merge is refused in place with the provider's sentence.
    await pull.locator('select[name="method"]').selectOption('squash');
    await pull.locator('input[name="message"]').fill('Widget cache');
    gh.setDelay(400);
    await pull.getByRole('button', { name: 'Merge', exact: true }).click();
    dialog = page.getByRole('dialog');
    await dialog.getByText('feature-1 will be merged into main (squash)').waitFor();
    await dialog.getByRole('button', { name: 'Merge', exact: true }).click();
    await dialog.waitFor({ state: 'detached' });
    gh.setDelay(0);
    await pull.locator('[data-k="title"]').waitFor();
    await page.locator('.vl-badge', { hasText: 'merged' }).first().waitFor();
    check(gh.pulls.get(1).merge?.merge_method === 'squash', 'merge method not sent');
    await shoot('merged');

    // Add an own account under Repositories → Your accounts.
    await pull.getByRole('button', { name: 'Back to the list' }).click();
    await page.getByRole('tab', { name: 'Repositories' }).click();
    const accounts = page.locator('[data-k="accounts"]');
    await accounts.locator('select[name="acct-host"]').selectOption(gh.host);
    await accounts.locator('input[name="acct-token"]').fill('wrong-token');
    await accounts.getByRole('button', { name: 'Add account' }).click();
    dialog = page.getByRole('dialog');
    await dialog.getByRole('button', { name: 'Add account' }).click();
    await dialog.getByRole('alert').filter({ hasText: 'did not accept that token' }).waitFor();
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    check(
      (await accounts.locator('input[name="acct-token"]').inputValue()) === 'wrong-token',
      'the typed token was lost',
    );
    await accounts.locator('input[name="acct-token"]').fill('alice-token');
    await accounts.getByRole('button', { name: 'Add account' }).click();
    dialog = page.getByRole('dialog');
    await dialog.getByRole('button', { name: 'Add account' }).click();
    await dialog.waitFor({ state: 'detached' });
    await accounts
      .locator(`tr[data-account="${gh.host}"]`)
      .filter({ hasText: 'alice-gh' })
      .waitFor();
    await shoot('account');

    // The marks now follow alice's own account.
    await page.getByRole('tab', { name: 'Pull requests' }).click();
    await page.locator('select[name="pr-repo"]').selectOption('w');
    await page.locator('tr[data-pr="2"]').waitFor();
    await page.locator('tr[data-pr="2"] [data-mark="mine"]').waitFor();
    await page.locator('tr[data-pr="3"] [data-mark="review"]').waitFor();
    await page
      .locator('[data-k="viewer"]')
      .filter({ hasText: 'Acting as alice-gh (your own account)' })
      .waitFor();
    await shoot('marks');

    // Her own pull request cannot be approved by her, and the page says why.
    await page.locator('tr[data-pr="2"]').getByRole('link').click();
    await pull
      .locator('[data-k="reason"]')
      .filter({ hasText: 'You opened this pull request.' })
      .waitFor();
    check(
      await pull.getByRole('button', { name: 'Approve', exact: true }).isDisabled(),
      'approve not off',
    );
    await shoot('reason');

    const comment = gh.requests.find(
      (r) => r.method === 'POST' && r.path.endsWith('/issues/1/comments'),
    );
    check(
      comment && comment.headers.authorization === 'Bearer shared-token',
      'the comment did not use the shared sign-in',
    );
    const ua = gh.requests.every((r) => r.headers['user-agent'] === 'velmora-git');
    check(ua, 'a request without the velmora-git user agent');
    check(problems.length === 0, `page problems:\n${problems.join('\n')}`);
  } finally {
    await gh.close();
  }
});
