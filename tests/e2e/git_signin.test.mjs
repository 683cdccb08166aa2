// Browser test of signing in at the git provider, against the test panel whose GitHub OAuth
// endpoints point at a loopback fake of GitHub (tests/services/git_fakes.mjs with its OAuth
// side): an admin registers the sign-in app, a person connects through the fake's authorize
// page and comes back to the outcome, then signs in again with a code typed at the "provider".
// The sign-in cookie follows the forwarded scheme of a trusted proxy.
//
//   node tests/e2e/git_signin.test.mjs <path to the vl_git_panel binary>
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

runTest('git provider sign-in', 240_000, async (t) => {
  const shots = path.resolve(path.dirname(t.binary), '../e2e-screenshots');
  mkdirSync(shots, { recursive: true });
  const gh = await startFakeGitHub({
    tokens: { 'shared-token': 'bot' },
    oauth: { clientId: 'Iv1.app', clientSecret: 'app-secret', login: 'alice-gh' },
  });
  try {
    const dataDir = tempDir('velmora-e2e-gitsignin-');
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
    const panel = await startPanel(t.binary, dataDir, {
      VL_E2E_GH_TOKEN: 'shared-token',
      VL_TEST_GITHUB_OAUTH: gh.root,
      VL_TRUSTED_PROXIES: '127.0.0.1/32',
    });
    t.panels.push(panel);

    const browser = await launchBrowser();
    const ctx = await browser.newContext({ viewport: { width: 1280, height: 1000 } });
    ctx.setDefaultTimeout(20_000);
    const page = await ctx.newPage();
    const problems = [];
    watchProblems(page, problems, [
      { path: '/favicon.ico', status: 401 },
      { path: '/api/git/accounts/apps', status: 400 },
    ]);
    const shoot = (name) =>
      page.screenshot({ path: path.join(shots, `git-signin-${name}.png`), fullPage: true });

    await page.goto(`${panel.base}/git`, { waitUntil: 'load' });
    await page.getByRole('heading', { level: 1, name: 'Sign in' }).waitFor();
    await page.getByLabel('User name').fill('alice');
    await page.getByLabel('Password').fill(password);
    await page.getByRole('button', { name: 'Sign in', exact: true }).click();
    await page.getByRole('heading', { level: 1, name: 'Git' }).waitFor();

    // The admin registers the GitHub app; the callback address to give GitHub is shown.
    const apps = page.locator('[data-k="signin-apps"]');
    await apps
      .locator('[data-k="callback"]')
      .filter({ hasText: `${panel.base}/api/git/accounts/oauth/callback` })
      .waitFor();
    const app = apps.locator('[data-app="github"]');
    await app.locator('input[name="github-client-id"]').fill('alice@example.com');
    await app.getByRole('button', { name: 'Save' }).click();
    await app.getByText('that is not a client ID').waitFor();
    check(
      (await app.locator('input[name="github-client-id"]').inputValue()) === 'alice@example.com',
      'the typed client ID was lost on a refusal',
    );
    await app.locator('input[name="github-client-id"]').fill('Iv1.app');
    await app.locator('input[name="github-client-secret"]').fill('app-secret');
    await app.getByText('Offer sign-in by code').click();
    await app.getByRole('button', { name: 'Save' }).click();
    await apps.locator('[data-app="github"]').getByText('A secret is set').waitFor();
    await shoot('apps');

    // Connect: the provider's page, and back to the outcome, shown once.
    await page.reload({ waitUntil: 'load' });
    const accounts = page.locator('[data-k="accounts"]');
    await accounts.getByRole('button', { name: 'Connect GitHub' }).click();
    await page.waitForURL((u) => u.href.startsWith(`${gh.root}/login/oauth/authorize?`));
    check((await page.locator('#scope').innerText()) === 'repo read:user', 'the scope asked for');
    await shoot('authorize');
    await page.locator('#authorize').click();
    await page.waitForURL((u) => u.href.startsWith(`${panel.base}/git`));
    await accounts
      .locator('[data-k="connect-outcome"]')
      .filter({ hasText: 'Your GitHub account is connected.' })
      .waitFor();
    // The page takes the outcome out of the address once it has shown it.
    const cleared = await page
      .waitForURL((u) => !u.search.includes('git_connected'), { timeout: 10000 })
      .then(() => true)
      .catch(() => false);
    check(cleared, `the outcome stayed in the address: ${page.url()}`);
    await accounts
      .locator(`tr[data-account="${gh.host}"]`)
      .filter({ hasText: 'alice-gh' })
      .waitFor();
    const exchange = gh.oauth.grants.find((g) => g.form.grant_type === 'authorization_code');
    check(exchange?.form.code_verifier, 'the code went without its PKCE verifier');
    await shoot('connected');

    // Sign in by code: the code and the provider's page; the page polls until it is done.
    await accounts.getByRole('button', { name: 'Sign in to GitHub with a code' }).click();
    const flow = accounts.locator('[data-k="device-flow"]');
    const code = (await flow.locator('[data-k="device-code"]').innerText()).trim();
    check(/^\d{4}-WXYZ$/.test(code), `the code shown: ${code}`);
    check(
      (await flow.locator('[data-k="device-link"]').getAttribute('href')) ===
        'https://github.example/login/device',
      'the link to the provider page',
    );
    await flow.getByText('Waiting for GitHub…').waitFor();
    await shoot('code');
    const devicePolls = () =>
      gh.oauth.grants.filter((g) => g.form.grant_type?.endsWith(':device_code')).length;
    while (devicePolls() === 0) await new Promise((r) => setTimeout(r, 200));
    gh.oauth.device.approve(code, 'alice-code');
    await flow.getByText('Your GitHub account is connected.').waitFor({ timeout: 30_000 });
    await accounts
      .locator(`tr[data-account="${gh.host}"]`)
      .filter({ hasText: 'alice-code' })
      .waitFor();
    await shoot('code-done');

    // The cookie is Secure when a trusted proxy says the browser spoke https.
    for (const [proto, secure] of [
      ['', false],
      ['https', true],
    ]) {
      const res = await page.request.post(`${panel.base}/api/git/accounts/oauth/start`, {
        data: { provider: 'github' },
        headers: { Origin: panel.base, ...(proto ? { 'X-Forwarded-Proto': proto } : {}) },
      });
      check(res.status() === 200, `start answered ${res.status()}: ${await res.text()}`);
      const cookie = res.headers()['set-cookie'] || '';
      check(cookie.includes('HttpOnly') && cookie.includes('SameSite=Lax'), cookie);
      check(cookie.includes('Secure') === secure, `Secure with "${proto}": ${cookie}`);
    }

    check(problems.length === 0, `problems on the page:\n${problems.join('\n')}`);
  } finally {
    await gh.close();
  }
});
