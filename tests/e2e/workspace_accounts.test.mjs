// Browser test of workspace accounts against a real panel in workspace mode, on a throwaway
// PostgreSQL cluster and an aiosmtpd mail server (both from tests/services/):
//
//   node tests/e2e/workspace_accounts.test.mjs <path to the velmora binary>
//
// Sign up, follow the mailed link, sign in, turn on the second factor with a code that
// oathtool makes from the shown key, sign out and back in through the second-factor page, and
// use a recovery code typed in capitals without its dash (once). Screenshots go to
// e2e-screenshots/.
import { execFileSync, spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { check, launchBrowser, runTest, startPanel, tempDir, watchProblems } from './harness.mjs';

const kServices = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'services');
const kPassword = 'correct horse battery';

function service(name, dir, args = []) {
  const script = path.join(kServices, name);
  const r = spawnSync(script, ['start', dir, ...args], { encoding: 'utf8', timeout: 90_000 });
  check(r.status === 0, `${name} did not start: ${r.stdout}${r.stderr}`);
  return { out: r.stdout.trim(), stop: () => spawnSync(script, ['stop', dir]) };
}

function oath(secret, offsetSeconds = 0) {
  const args = ['--totp', '-b', secret];
  if (offsetSeconds) args.push('-N', `@${Math.floor(Date.now() / 1000) + offsetSeconds}`);
  return execFileSync('oathtool', args, { encoding: 'utf8' }).trim();
}

// The confirmation link of the newest mail to `to`.
async function mailedLink(mailDir, to, kind) {
  const deadline = Date.now() + 20_000;
  while (Date.now() < deadline) {
    const files = existsSync(mailDir) ? readdirSync(mailDir).sort() : [];
    for (const f of files.reverse()) {
      const text = readFileSync(path.join(mailDir, f), 'utf8');
      if (!text.includes(`To: ${to}`)) continue;
      const m = new RegExp(`https?://\\S+/account/${kind}\\?token=[A-Za-z0-9_-]+`).exec(text);
      if (m) return m[0];
    }
    await new Promise((r) => setTimeout(r, 200));
  }
  throw new Error(`no ${kind} mail reached ${to}`);
}

await runTest('workspace_accounts', 300_000, async (t) => {
  const pgDir = tempDir('velmora-pg-');
  chmodSync(pgDir, 0o755); // the cluster runs as the postgres account under root
  const pg = service('postgres.sh', pgDir, [String(process.pid)]);
  const mailDir = tempDir('velmora-smtp-');
  const smtp = service('smtpd.sh', mailDir);
  try {
    const [pgPort, pgPassword] = pg.out.split(/\s+/);
    const plainPort = smtp.out.split(/\s+/)[1];
    const data = tempDir('velmora-e2e-data-');
    const panel = await startPanel(t.binary, data, {
      VL_MODE: '',
      CONTROL_PLANE_DSN: `host=127.0.0.1 port=${pgPort} user=postgres password=${pgPassword} dbname=postgres sslmode=disable`,
      VL_MASTER_KEY: Buffer.alloc(32, 'e').toString('base64'),
      SMTP_HOST: '127.0.0.1',
      SMTP_PORT: plainPort,
      SMTP_AUTH: 'false',
      SMTP_STARTTLS: 'false',
      SMTP_FROM: 'Velmora <no-reply@example.org>',
    });
    t.panels.push(panel);
    const base = panel.base;

    const shotDir = path.join(path.dirname(t.binary), '..', '..', 'e2e-screenshots');
    mkdirSync(shotDir, { recursive: true });
    const shot = (page, name) =>
      page.screenshot({ path: path.join(shotDir, `workspace-${name}.png`), fullPage: true });
    const browser = await launchBrowser();
    const problems = [];
    const ctx = await browser.newContext({ viewport: { width: 1100, height: 800 } });
    ctx.setDefaultTimeout(20_000);
    const page = await ctx.newPage();
    watchProblems(page, problems, ['401', 'Failed to load resource']);
    const accountSession = () =>
      page.evaluate(() => fetch('/api/account/session').then((r) => r.json()));
    const signOut = () =>
      page.evaluate(() => fetch('/api/account/logout', { method: 'POST' }).then((r) => r.json()));
    const signIn = async () => {
      // A shell page that notices the sign-out sends itself to /login, which can cut this
      // navigation (or that one) short: go again until a navigation to the login page ends.
      for (let attempt = 1; ; attempt++) {
        try {
          await page.goto(`${base}/login`);
          break;
        } catch (err) {
          const cut = /ERR_ABORTED|interrupted by another navigation/.test(String(err));
          if (!cut || attempt === 5) throw err;
        }
      }
      await page.fill('#name', 'ada@example.org');
      await page.fill('#pw', kPassword);
      await page.click('#go');
    };

    // Sign up.
    await page.goto(`${base}/signup`);
    await page.fill('#org', 'Acme');
    await page.fill('#email', 'ada@example.org');
    await page.fill('#pw', kPassword);
    await shot(page, '1-signup');
    await page.click('#go');
    await page.getByText('Check ada@example.org').waitFor();
    await shot(page, '2-check-email');

    // The mailed link confirms the address.
    const link = await mailedLink(path.join(mailDir, 'mail'), 'ada@example.org', 'verify');
    check(link.startsWith(base), `the link ${link} does not lead to ${base}`);
    await page.goto(link);
    await page.getByRole('heading', { name: 'Email confirmed' }).waitFor();
    await shot(page, '3-email-confirmed');

    // Sign in; without a second factor the enrolment page comes next.
    await signIn();
    await page.waitForURL(`${base}/account/2fa/setup`);
    const secret = (await page.locator('code').innerText()).trim();
    check(/^[A-Z2-7]{32}$/.test(secret), `enrolment key ${secret}`);
    await shot(page, '4-2fa-setup');
    await page.fill('#code', oath(secret)); // six digits submit by themselves
    await page.locator('#step2').waitFor({ state: 'visible' });
    const codes = (await page.locator('#codes').innerText()).trim().split(/\s+/);
    check(codes.length === 10, `recovery codes: ${codes.join(' ')}`);
    await shot(page, '5-recovery-codes');
    check((await accountSession()).twoFactor === true, 'second factor is on');

    // Out and back in through the second-factor page (the next step's code: the current one
    // was spent by the enrolment).
    await signOut();
    await signIn();
    await page.waitForURL(`${base}/login/2fa`);
    await shot(page, '6-2fa-code');
    await page.fill('#code', oath(secret, 30));
    await page.waitForURL(`${base}/`);
    check((await accountSession()).state === 'active', 'signed in after the code');
    await shot(page, '7-signed-in');

    // A recovery code in capitals without its dash works once.
    const shouted = codes[0].replace('-', '').toUpperCase();
    for (const round of [1, 2]) {
      await signOut();
      await signIn();
      await page.waitForURL(`${base}/login/2fa`);
      await page.check('#rec');
      await page.fill('#code', shouted);
      await page.click('#go');
      if (round === 1) {
        await page.waitForURL(`${base}/`);
        check((await accountSession()).recoveryCodesLeft === 9, 'nine recovery codes left');
      } else {
        await page.getByText('That code was not accepted.').waitFor();
        await shot(page, '8-recovery-code-spent');
      }
    }
    // The account page of the shell, and a signed-out shell sends the browser to /login.
    await signOut();
    await signIn();
    await page.waitForURL(`${base}/login/2fa`);
    await page.check('#rec');
    await page.fill('#code', codes[1]);
    await page.click('#go');
    await page.waitForURL(`${base}/`);
    await page.goto(`${base}/account`);
    await page.getByRole('heading', { name: 'Account' }).waitFor();
    await page.getByText('Two-step verification').first().waitFor();
    await shot(page, '9-account');
    await page.locator('.vl-signout-btn').click(); // the shell's own sign-out
    await page.waitForURL(`${base}/login`);
    await page.goto(`${base}/`);
    await page.waitForURL(`${base}/login`);
    const scriptErrors = problems.filter((p) => p.startsWith('script error'));
    check(scriptErrors.length === 0, scriptErrors.join('\n'));
    await browser.close();
  } finally {
    smtp.stop();
    pg.stop();
  }
});
