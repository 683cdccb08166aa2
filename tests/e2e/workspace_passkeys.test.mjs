// Browser test of workspace passkeys against a real panel in workspace mode on a throwaway
// PostgreSQL cluster.
//
//   node tests/e2e/workspace_passkeys.test.mjs <path to the velmora binary>
//
// Two accounts sign up and confirm their address; one registers a built-in passkey that
// verifies the user and signs in with it alone, the other has an authenticator app and a USB
// key without user verification, so its passkey sign-in still owes the second factor. The page
// is opened as http://localhost:<port> (browsers refuse an IP address as the relying party).
// Screenshots go to e2e-screenshots/.
import { spawnSync } from 'node:child_process';
import { createHmac, randomBytes } from 'node:crypto';
import { chmodSync, mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { check, freePort, launchBrowser, runTest, startPanel, tempDir } from './harness.mjs';

const kServices = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'services');
const kPassword = 'correct horse battery staple';

function startPostgres() {
  const dir = tempDir('velmora-pg-');
  chmodSync(dir, 0o755); // the cluster may run as the postgres account
  const script = path.join(kServices, 'postgres.sh');
  const r = spawnSync(script, ['start', dir, String(process.pid)], {
    encoding: 'utf8',
    timeout: 90_000,
  });
  check(r.status === 0, `postgres did not start: ${r.stdout}${r.stderr}`);
  const [port, password] = r.stdout.trim().split(/\s+/);
  return {
    dsn: `postgres://postgres:${password}@127.0.0.1:${port}/postgres?sslmode=disable`,
    stop: () => spawnSync(script, ['stop', dir]),
  };
}

// The current six-digit code of a base32 TOTP secret.
function totp(secret) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  let bits = '';
  for (const ch of secret.replace(/=+$/, '').toUpperCase()) {
    bits += alphabet.indexOf(ch).toString(2).padStart(5, '0');
  }
  const key = Buffer.from(bits.match(/.{8}/g).map((b) => parseInt(b, 2)));
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(Date.now() / 1000 / 30)));
  const mac = createHmac('sha1', key).update(counter).digest();
  const off = mac[mac.length - 1] & 0xf;
  const n = (mac.readUInt32BE(off) & 0x7fffffff) % 1_000_000;
  return String(n).padStart(6, '0');
}

await runTest('workspace_passkeys', 240_000, async (t) => {
  const pg = startPostgres();
  try {
    const port = await freePort();
    const base = `http://localhost:${port}`;
    const data = tempDir('velmora-e2e-ws-');
    const panel = await startPanel(
      t.binary,
      data,
      {
        VL_MODE: 'saas',
        CONTROL_PLANE_DSN: pg.dsn,
        VL_MASTER_KEY: randomBytes(32).toString('base64'),
        VL_BASE_URL: base,
      },
      { port },
    );
    t.panels.push(panel);
    const shotDir = path.join(path.dirname(t.binary), '..', '..', 'e2e-screenshots');
    mkdirSync(shotDir, { recursive: true });

    // The newest verification link mailed to the address (no SMTP: written to a file).
    const verifyLink = (email) => {
      const text = readFileSync(path.join(data, 'logs', 'mail-links.log'), 'utf8');
      let found = '';
      for (const line of text.split('\n')) {
        const mark = `[mail] verification for ${email}: `;
        const at = line.indexOf(mark);
        if (at >= 0) found = line.slice(at + mark.length).trim();
      }
      check(found !== '', `no verification link for ${email}`);
      return new URL(found).pathname + new URL(found).search;
    };

    const browser = await launchBrowser();
    const call = (page, method, url, body) =>
      page.evaluate(
        async ([m, u, b]) => {
          const res = await fetch(u, {
            method: m,
            headers: b === undefined ? {} : { 'Content-Type': 'application/json' },
            body: b === undefined ? undefined : JSON.stringify(b),
            credentials: 'same-origin',
          });
          let json = null;
          try {
            json = await res.json();
          } catch {
            // not JSON
          }
          return { status: res.status, json };
        },
        [method, url, body],
      );
    const register = (page, body) =>
      page.evaluate(async (b) => {
        const post = (u, x) =>
          fetch(u, {
            method: 'POST',
            headers: { 'Content-Type': 'application/json' },
            body: JSON.stringify(x),
          });
        const begun = await (await post('/api/account/webauthn/register/begin', b)).json();
        const publicKey = PublicKeyCredential.parseCreationOptionsFromJSON(begun.publicKey);
        const cred = await navigator.credentials.create({ publicKey });
        const res = await post('/api/account/webauthn/register/finish', cred.toJSON());
        return { status: res.status, json: await res.json() };
      }, body);

    // Signs up, confirms the address and signs in with the password on /login.
    const account = async (page, email) => {
      await page.goto(`${base}/login`);
      const up = await call(page, 'POST', '/api/account/signup', {
        organization: email.split('@')[0],
        email,
        password: kPassword,
      });
      check(up.status === 202, `sign-up answered ${up.status} ${JSON.stringify(up.json)}`);
      await page.goto(`${base}${verifyLink(email)}`);
      await page.goto(`${base}/login`);
      await page.locator('#name').fill(email);
      await page.locator('#pw').fill(kPassword);
      await page.locator('#go').click();
      await page.waitForURL((u) => u.pathname !== '/login');
      const s = await call(page, 'GET', '/api/account/session');
      check(s.json.state === 'active', `session after password: ${JSON.stringify(s.json)}`);
    };
    // Clicks the passkey button; gives the finish answer (read on its way to the page, which
    // navigates away at once) once the page reached `expectPath`.
    const passkeySignIn = async (page, expectPath) => {
      const button = page.getByRole('button', { name: 'Sign in with a passkey' });
      await button.waitFor();
      let answer = null;
      await page.route('**/api/account/webauthn/login/finish', async (route) => {
        const res = await route.fetch();
        answer = await res.json();
        await route.fulfill({ response: res });
      });
      await button.click();
      await page.waitForURL((u) => u.pathname === expectPath);
      return answer;
    };

    // A built-in authenticator that verifies the user.
    {
      const ctx = await browser.newContext({ viewport: { width: 1100, height: 760 } });
      ctx.setDefaultTimeout(20_000);
      const page = await ctx.newPage();
      const cdp = await ctx.newCDPSession(page);
      await cdp.send('WebAuthn.enable');
      await cdp.send('WebAuthn.addVirtualAuthenticator', {
        options: {
          protocol: 'ctap2',
          transport: 'internal',
          hasResidentKey: true,
          hasUserVerification: true,
          isUserVerified: true,
          automaticPresenceSimulation: true,
        },
      });
      await account(page, 'ann@acme.example');
      const reg = await register(page, { label: 'Work laptop', kind: 'device' });
      check(reg.status === 200, `registration answered ${reg.status} ${JSON.stringify(reg.json)}`);
      check(
        reg.json.passkeys.length === 1 && reg.json.passkeys[0].kind === 'device',
        `passkeys after registering: ${JSON.stringify(reg.json)}`,
      );
      await call(page, 'POST', '/api/account/logout', {});
      await page.goto(`${base}/login`);
      await page.getByRole('button', { name: 'Sign in with a passkey' }).waitFor();
      await page.screenshot({ path: path.join(shotDir, 'workspace-login-passkey.png') });
      const answer = await passkeySignIn(page, '/');
      check(
        answer.status === 'active' && answer.email === 'ann@acme.example',
        `passkey sign-in answered ${JSON.stringify(answer)}`,
      );
      const s = await call(page, 'GET', '/api/account/session');
      check(s.json.state === 'active', `session after passkey: ${JSON.stringify(s.json)}`);
      await page.screenshot({ path: path.join(shotDir, 'workspace-passkey-active.png') });
      await ctx.close();
    }

    // An account with an authenticator app and a USB key that does not verify the user.
    {
      const ctx = await browser.newContext({ viewport: { width: 1100, height: 760 } });
      ctx.setDefaultTimeout(20_000);
      const page = await ctx.newPage();
      const cdp = await ctx.newCDPSession(page);
      await cdp.send('WebAuthn.enable');
      await cdp.send('WebAuthn.addVirtualAuthenticator', {
        options: {
          protocol: 'ctap2',
          transport: 'usb',
          hasResidentKey: false,
          hasUserVerification: false,
          automaticPresenceSimulation: true,
        },
      });
      await account(page, 'tom@tools.example');
      const enrol = await call(page, 'POST', '/api/account/2fa/enroll', {});
      check(enrol.status === 200, `enrolment answered ${enrol.status}`);
      const confirmed = await call(page, 'POST', '/api/account/2fa/confirm', {
        code: totp(enrol.json.secret),
      });
      check(confirmed.status === 200, `confirmation answered ${JSON.stringify(confirmed.json)}`);
      const reg = await register(page, { label: 'Desk key', kind: 'security-key' });
      check(reg.status === 200, `registration answered ${reg.status} ${JSON.stringify(reg.json)}`);
      check(reg.json.passkeys[0].kind === 'security-key', 'usb key kind');
      await call(page, 'POST', '/api/account/logout', {});
      await page.goto(`${base}/login`);
      await page.locator('#name').fill('tom@tools.example');
      const answer = await passkeySignIn(page, '/login/2fa');
      check(answer.status === 'pending_2fa', `passkey sign-in answered ${JSON.stringify(answer)}`);
      const s = await call(page, 'GET', '/api/account/session');
      check(s.json.state === 'pending_2fa', `session after passkey: ${JSON.stringify(s.json)}`);
      await page.screenshot({ path: path.join(shotDir, 'workspace-passkey-pending-2fa.png') });
      await ctx.close();
    }
    await browser.close();
  } finally {
    pg.stop();
  }
});
