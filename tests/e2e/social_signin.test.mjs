// Browser test of social sign-in against the panel built with its providers at loopback peers.
//
//   node tests/e2e/social_signin.test.mjs <path to the vl_social_panel binary>
//
// Google goes through a real OpenID Connect provider (npm oidc-provider) and its login page;
// Facebook and Apple through the loopback fakes of tests/services/social_fakes.mjs. Screenshots
// go to e2e-screenshots/.
import { spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  addUser,
  check,
  freePort,
  launchBrowser,
  runTest,
  startPanel,
  tempDir,
  watchProblems,
} from './harness.mjs';

const kServices = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'services');

function startService(name, arg) {
  const dir = tempDir(`velmora-${name}-`);
  const script = path.join(kServices, `${name}.sh`);
  const r = spawnSync(script, ['start', dir, arg], { encoding: 'utf8', timeout: 30_000 });
  check(r.status === 0, `${name} did not start: ${r.stdout}${r.stderr}`);
  return {
    base: `http://127.0.0.1:${r.stdout.trim()}`,
    stop: () => spawnSync(script, ['stop', dir]),
  };
}

await runTest('social_signin', 240_000, async (t) => {
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const data = tempDir('velmora-e2e-data-');
  const p8 = path.join(data, 'apple.p8');
  const made = spawnSync(
    'openssl',
    ['genpkey', '-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-256', '-out', p8],
    { encoding: 'utf8' },
  );
  check(made.status === 0, `openssl: ${made.stderr}`);
  const idp = startService(
    'oidc_provider',
    `${base}/api/auth/social/google/callback,${base}/api/auth/social/microsoft/callback`,
  );
  const fakes = startService('social_fakes', p8);
  try {
    mkdirSync(path.join(data, 'config'), { recursive: true });
    writeFileSync(
      path.join(data, 'config', 'config.json'),
      JSON.stringify({
        social: {
          google: { clientId: 'velmora', clientSecret: 'velmora-secret' },
          facebook: { clientId: 'fb-app', clientSecret: 'fb-secret' },
          apple: {
            servicesId: 'app.velmora.web',
            teamId: 'TEAMID1234',
            keyId: 'KEYID56789',
            privateKey: readFileSync(p8, 'utf8'),
          },
          registration: { mode: 'domains', domains: ['corp.test', '@Relay.test'] },
        },
      }),
    );
    const password = addUser(t.binary, data, 'ada', 'admin');
    // The address is typed into users.json, never proven.
    const usersFile = path.join(data, 'config', 'users.json');
    const users = JSON.parse(readFileSync(usersFile, 'utf8'));
    users.users.find((u) => u.username === 'ada').email = 'ada@example.test';
    writeFileSync(usersFile, JSON.stringify(users));
    const panel = await startPanel(
      t.binary,
      data,
      { VL_TEST_OIDC_ISSUER: idp.base, VL_TEST_SOCIAL_FAKES: fakes.base },
      { port },
    );
    t.panels.push(panel);

    const shotDir = path.join(path.dirname(t.binary), '..', '..', 'e2e-screenshots');
    mkdirSync(shotDir, { recursive: true });
    const browser = await launchBrowser();
    const problems = [];
    const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    ctx.setDefaultTimeout(20_000);
    const page = await ctx.newPage();
    // The refused removal and the wrong password are answered so on purpose.
    watchProblems(page, problems, [
      { path: '/api/auth/social/unlink', status: 400 },
      { path: '/api/auth/social/link', status: 401 },
    ]);
    const session = () => page.evaluate(() => fetch('/api/session').then((r) => r.json()));
    const signOut = async () => {
      await page.getByRole('button', { name: 'Sign out' }).click();
      await page.getByRole('heading', { name: 'Sign in' }).waitFor();
    };

    // Google registers a verified address of an allowed domain and signs in.
    await page.goto(`${base}/`);
    await page.getByRole('link', { name: 'Sign in with Google' }).click();
    await page.waitForURL(/127\.0\.0\.1:\d+\/interaction\//);
    await page.locator('input[name=login]').fill('gwen');
    await page.locator('input[name=password]').fill('anything');
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.waitForURL(`${base}/`);
    await page.locator('.vl-user-name').waitFor();
    const s1 = await session();
    check(s1.username === 'gwen' && s1.role === 'viewer', `after Google: ${JSON.stringify(s1)}`);
    await page.screenshot({ path: path.join(shotDir, 'social-google-registered.png') });

    // Its only way in cannot be removed.
    await page.goto(`${base}/identities`);
    await page.locator('.vl-identities').getByText('Google').waitFor();
    await page.getByRole('button', { name: 'Remove…' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Remove' }).click();
    await page
      .getByText(
        'this is the only way into the account; set a password or link another sign-in first',
      )
      .waitFor();
    await page.screenshot({ path: path.join(shotDir, 'social-only-way-in.png') });
    await page.getByRole('dialog').getByRole('button', { name: 'Cancel' }).click();
    await signOut();

    // Facebook carries the address of ada, who has a password: the link page asks for it once.
    await page.getByRole('link', { name: 'Sign in with Facebook' }).click();
    await page.getByRole('link', { name: 'fb-ada' }).click();
    await page.waitForURL(/\/api\/auth\/social\/link\?t=/);
    await page.getByRole('heading', { name: 'Link your Facebook sign-in' }).waitFor();
    await page.screenshot({ path: path.join(shotDir, 'social-link-page.png') });
    await page.getByLabel('Password for ada').fill('wrong password');
    await page.getByRole('button', { name: 'Link and sign in' }).click();
    await page.getByText('That password is not right.').waitFor();
    await page.getByLabel('Password for ada').fill(password);
    await page.getByRole('button', { name: 'Link and sign in' }).click();
    await page.waitForURL(`${base}/`);
    await page.locator('.vl-user-name').waitFor();
    check((await session()).username === 'ada', 'not signed in as ada after linking');

    // Listed, then removed (ada still has her password).
    await page.goto(`${base}/identities`);
    await page.locator('.vl-identities').getByText('Facebook').waitFor();
    await page.screenshot({ path: path.join(shotDir, 'social-identities.png') });
    await page.getByRole('button', { name: 'Remove…' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Remove' }).click();
    await page.getByText('No linked sign-ins').waitFor();
    await signOut();

    // Apple answers by form post.
    await page.getByRole('link', { name: 'Sign in with Apple' }).click();
    const posted = page.waitForRequest(
      (req) => req.method() === 'POST' && req.url() === `${base}/api/auth/social/apple/callback`,
    );
    await page.getByRole('link', { name: 'amy' }).click();
    await posted;
    await page.waitForURL(`${base}/`);
    await page.locator('.vl-user-name').waitFor();
    const s3 = await session();
    check(s3.username === 'amy', `after Apple: ${JSON.stringify(s3)}`);
    await page.screenshot({ path: path.join(shotDir, 'social-apple-signed-in.png') });
    check(problems.length === 0, `page problems:\n${problems.join('\n')}`);
  } finally {
    idp.stop();
    fakes.stop();
  }
});
