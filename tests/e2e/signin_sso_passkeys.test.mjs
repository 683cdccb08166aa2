// Browser test of single sign-on and passkeys against a real panel process.
//
//   node tests/e2e/signin_sso_passkeys.test.mjs <path to the velmora binary>
//
// Single sign-on goes through a real OpenID Connect provider (npm oidc-provider, started from
// tests/services/) and its own login page; passkeys use Chromium's virtual authenticators
// (built in with user verification, and a USB key without). Browsers refuse an IP address as
// the relying party, so the page is opened as http://localhost:<port>. Screenshots go to
// e2e-screenshots/. With VL_RECORD_WEBAUTHN=<folder> the browser's ceremonies are written
// there as JSON for the relying party's replay tests.
import { spawnSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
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

function startProvider(redirect) {
  const dir = tempDir('velmora-oidc-');
  const script = path.join(kServices, 'oidc_provider.sh');
  const r = spawnSync(script, ['start', dir, redirect], { encoding: 'utf8', timeout: 30_000 });
  check(r.status === 0, `oidc provider did not start: ${r.stdout}${r.stderr}`);
  return {
    issuer: `http://127.0.0.1:${r.stdout.trim()}`,
    stop: () => spawnSync(script, ['stop', dir]),
  };
}

await runTest('signin_sso_passkeys', 240_000, async (t) => {
  const port = await freePort();
  const base = `http://localhost:${port}`;
  const provider = startProvider(`${base}/api/auth/oidc/callback`);
  try {
    const data = tempDir('velmora-e2e-data-');
    mkdirSync(path.join(data, 'config'), { recursive: true });
    writeFileSync(
      path.join(data, 'config', 'config.json'),
      JSON.stringify({
        oidc: {
          enabled: true,
          issuer: provider.issuer,
          clientId: 'velmora',
          clientSecret: 'velmora-secret',
          redirectUrl: `${base}/api/auth/oidc/callback`,
          roleClaim: 'groups',
          roleMap: { 'panel-admins': 'admin', 'panel-ops': 'operator' },
        },
      }),
    );
    const password = addUser(t.binary, data, 'ada', 'admin');
    const panel = await startPanel(t.binary, data, {}, { port });
    t.panels.push(panel);

    const shotDir = path.join(path.dirname(t.binary), '..', '..', 'e2e-screenshots');
    mkdirSync(shotDir, { recursive: true });
    const browser = await launchBrowser();
    const problems = [];
    const ctx = await browser.newContext({
      viewport: { width: 1280, height: 800 },
      colorScheme: 'light',
    });
    ctx.setDefaultTimeout(20_000);
    const page = await ctx.newPage();
    watchProblems(page, problems);
    const session = () => page.evaluate(() => fetch('/api/session').then((r) => r.json()));

    // Single sign-on through the provider's own login page, back to "/" with the mapped role.
    await page.goto(`${base}/`);
    const sso = page.getByRole('link', { name: 'Sign in with Single sign-on' });
    await sso.waitFor();
    await sso.click();
    await page.waitForURL(/127\.0\.0\.1:\d+\/interaction\//);
    await page.locator('input[name=login]').fill('alice');
    await page.locator('input[name=password]').fill('anything');
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.waitForURL(`${base}/`);
    await page.locator('.vl-user-name').waitFor();
    check(
      (await page.locator('.vl-user-name').textContent()) === 'alice@example.test',
      'SSO user not shown',
    );
    check((await page.locator('.vl-user-role').textContent()) === 'admin', 'SSO role is not admin');
    const s1 = await session();
    check(
      s1.username === 'alice@example.test' && s1.role === 'admin',
      `session after SSO: ${JSON.stringify(s1)}`,
    );
    await page.screenshot({ path: path.join(shotDir, 'sso-signed-in.png'), fullPage: true });
    await page.getByRole('button', { name: 'Sign out' }).click();

    // An account whose groups map to no role comes back with the reason as text. The provider
    // forgets alice first, so that its login page is shown again.
    await ctx.clearCookies({ domain: '127.0.0.1' });
    await page.getByRole('link', { name: 'Sign in with Single sign-on' }).click();
    await page.locator('input[name=login]').fill('ursula');
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.waitForURL(`${base}/?sso_error=your+account+is+not+authorized+for+this+panel`);
    const note = page.locator('.vl-sso-error');
    await note.waitFor();
    check(
      (await note.textContent()) === 'your account is not authorized for this panel',
      `sso error shown as ${await note.textContent()}`,
    );
    await page.screenshot({ path: path.join(shotDir, 'sso-not-authorized.png'), fullPage: true });

    // Passkeys: a built-in authenticator with user verification.
    const cdp = await ctx.newCDPSession(page);
    await cdp.send('WebAuthn.enable');
    const { authenticatorId: internal } = await cdp.send('WebAuthn.addVirtualAuthenticator', {
      options: {
        protocol: 'ctap2',
        transport: 'internal',
        hasResidentKey: true,
        hasUserVerification: true,
        isUserVerified: true,
        automaticPresenceSimulation: true,
      },
    });
    const recorded = {};
    const record = (name) => async (res) => {
      const url = new URL(res.url());
      if (url.pathname !== `/api/webauthn/${name}`) return;
      const key = name.replace('/', '_');
      (recorded[key] ||= []).push({
        request: res.request().postData(),
        status: res.status(),
        answer: await res.text(),
      });
    };
    for (const n of ['register/begin', 'register/finish', 'login/begin', 'login/finish'])
      page.on('response', record(n));

    await page.goto(`${base}/`);
    await page.locator('input[name=username]').fill('ada');
    await page.locator('input[name=password]').fill(password);
    await page.locator('form.vl-signin-form button[type=submit]').click();
    await page.locator('.vl-user-name').waitFor();
    await page.goto(`${base}/passkeys`);
    await page.getByRole('heading', { name: 'Passkeys', level: 1 }).waitFor();
    await page.locator('input[name=label]').fill('Work laptop');
    await page.locator('select[name=kind]').selectOption('device');
    await page.getByRole('button', { name: 'Add passkey' }).click();
    const row = page.locator('table.vl-passkeys tbody tr');
    await row.first().waitFor();
    check((await row.count()) === 1, 'one passkey expected after registering');
    check((await row.first().locator('strong').textContent()) === 'Work laptop', 'passkey label');
    check(
      (await row.first().locator('.vl-passkey-kind').textContent()) === 'This device',
      'passkey kind',
    );
    const listed = await page.evaluate(() =>
      fetch('/api/webauthn/credentials').then((r) => r.json()),
    );
    check(listed.passkeys[0].kind === 'device', `kind ${listed.passkeys[0].kind}`);
    await page.screenshot({ path: path.join(shotDir, 'passkeys-registered.png'), fullPage: true });

    // Sign out, then in again with the passkey alone.
    await page.getByRole('button', { name: 'Sign out' }).click();
    const passkeyButton = page.getByRole('button', { name: 'Sign in with a passkey' });
    await passkeyButton.waitFor();
    await page.screenshot({ path: path.join(shotDir, 'signin-passkey-door.png'), fullPage: true });
    await passkeyButton.click();
    await page.locator('.vl-user-name').waitFor();
    check((await page.locator('.vl-user-name').textContent()) === 'ada', 'passkey sign-in user');
    const s2 = await session();
    check(
      s2.username === 'ada' && s2.role === 'admin',
      `session after passkey: ${JSON.stringify(s2)}`,
    );

    // A USB key without user verification, registered as a security key.
    await cdp.send('WebAuthn.removeVirtualAuthenticator', { authenticatorId: internal });
    await cdp.send('WebAuthn.addVirtualAuthenticator', {
      options: {
        protocol: 'ctap2',
        transport: 'usb',
        hasResidentKey: true,
        hasUserVerification: false,
        automaticPresenceSimulation: true,
      },
    });
    await page.goto(`${base}/passkeys`);
    await page.locator('input[name=label]').fill('Desk key');
    await page.locator('select[name=kind]').selectOption('security-key');
    await page.getByRole('button', { name: 'Add passkey' }).click();
    await page.locator('table.vl-passkeys tbody tr:nth-child(2)').waitFor();
    check(
      (await row.nth(1).locator('.vl-passkey-kind').textContent()) === 'Security key',
      'second passkey kind',
    );

    // Delete both; the list ends empty.
    for (const label of ['Work laptop', 'Desk key']) {
      await page
        .locator('table.vl-passkeys tbody tr', { hasText: label })
        .getByRole('button', { name: 'Delete…' })
        .click();
      await page.getByRole('dialog').getByRole('button', { name: 'Delete' }).click();
      await page
        .locator('table.vl-passkeys tbody tr', { hasText: label })
        .waitFor({ state: 'detached' });
    }
    await page.getByText('No passkeys').waitFor();
    await page.screenshot({ path: path.join(shotDir, 'passkeys-deleted.png'), fullPage: true });

    if (process.env.VL_RECORD_WEBAUTHN) {
      mkdirSync(process.env.VL_RECORD_WEBAUTHN, { recursive: true });
      writeFileSync(
        path.join(process.env.VL_RECORD_WEBAUTHN, 'chromium_ceremonies.json'),
        `${JSON.stringify({ origin: base, rpId: 'localhost', ...recorded }, null, 2)}\n`,
      );
    }
    check(problems.length === 0, `page problems:\n${problems.join('\n')}`);
  } finally {
    provider.stop();
  }
});
