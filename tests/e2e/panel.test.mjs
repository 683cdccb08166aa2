// Browser test of the panel's pages against a real panel process and a real sshd.
//
//   node tests/e2e/panel.test.mjs <path to the velmora binary>
//
// Starts OpenSSH's sshd on loopback (needs root), the binary with a fresh data directory and
// users made with its own -adduser, and drives the system's Chromium: sign-in, an environment
// pointing at the sshd, host figures, a terminal, the log viewer, deployments (with a CI
// webhook and a session that ends midway), a port forward, API tokens and what a persona may
// see. Screenshots of the main pages go to e2e-screenshots/ in the build
// folder (two levels above the binary's folder). Needs no network beyond loopback.
import { createHmac } from 'node:crypto';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import {
  addUser, check, launchBrowser, runTest, sshdPassword, sshdUser, startPanel, startSshd, tempDir, watchProblems,
} from './harness.mjs';

const kTestTimeoutMs = 300_000;
const kSlowMs = 45_000; // commands over SSH under sanitizers
const kCISecret = 'e2e-ci-secret';

async function signIn(page, base, user, password) {
  await page.goto(`${base}/`, { waitUntil: 'load' });
  await page.getByRole('heading', { level: 1, name: 'Sign in' }).waitFor();
  await page.getByLabel('User name').fill(user);
  await page.getByLabel('Password').fill(password);
  await page.getByRole('button', { name: 'Sign in', exact: true }).click();
  await page.getByRole('heading', { level: 1, name: 'Overview' }).waitFor();
}

async function openPage(page, label) {
  await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: label, exact: true }).click();
  await page.getByRole('heading', { level: 1, name: label }).waitFor();
}

async function shot(page, dir, name) {
  await page.screenshot({ path: path.join(dir, `${name}.png`), fullPage: true });
}

// Wrong password first: the server's sentence shows and the user name stays typed.
async function signInFlow(page, base, password, shots) {
  await page.goto(`${base}/services`, { waitUntil: 'load' });
  await page.getByRole('heading', { level: 1, name: 'Sign in' }).waitFor();
  await shot(page, shots, 'sign-in');
  await page.getByLabel('User name').fill('alice');
  await page.getByLabel('Password').fill('not-the-password');
  await page.getByRole('button', { name: 'Sign in', exact: true }).click();
  await page.getByRole('alert').filter({ hasText: 'invalid username or password' }).waitFor();
  check((await page.getByLabel('User name').inputValue()) === 'alice', 'a failed sign-in lost the user name');
  await page.getByLabel('Password').fill(password);
  await page.getByRole('button', { name: 'Sign in', exact: true }).click();
  // The address asked for is kept: the page behind the sign-in opens.
  await page.getByRole('heading', { level: 1, name: 'Services' }).waitFor();
  check((await page.locator('.vl-user-name').textContent()) === 'alice', 'the top bar does not name the signed-in user');
}

async function environmentFlow(page, sshd, shots) {
  await openPage(page, 'Environments');
  await page.getByRole('button', { name: 'Add environment' }).click();
  const editor = page.locator('.vl-env-editor');
  await editor.locator('input[name="id"]').fill('lab');
  await editor.locator('input[name="name"]').fill('Lab');
  await editor.locator('select[name="type"]').selectOption('linux');
  await editor.locator('input[name="host"]').fill(sshd.host);
  await editor.locator('input[name="targetUser"]').fill(sshdUser);
  await editor.locator('input[name="port"]').fill(String(sshd.port));
  await editor.locator('select[name="auth"]').selectOption('password');
  await editor.locator('input[name="password"]').fill(sshdPassword);

  // The typed connection is tested before it is saved.
  await editor.getByRole('button', { name: 'Test the connection' }).click();
  await editor.locator('.vl-env-test .vl-badge').waitFor({ timeout: kSlowMs });
  const badge = await editor.locator('.vl-env-test .vl-badge').textContent();
  const why = await editor.locator('.vl-env-test').textContent();
  check(badge.includes('connected'), `the connection test failed: ${why}`);
  check((await editor.locator('.vl-env-test pre').textContent()).includes('OK'), 'the connection test shows no output of the host');

  await page.getByRole('button', { name: 'Save changes' }).click();
  await page.getByRole('status').filter({ hasText: /^Saved \d+ environments?\.$/ }).waitFor();
  // Read back from the panel: saved, its id fixed, the password kept out of the page.
  await page.reload({ waitUntil: 'load' });
  const labItem = page.getByRole('button', { name: /^Lab/ });
  // Reachability is probed for the saved list: the sshd answers.
  await labItem.locator('.vl-badge', { hasText: /\d+ ms/ }).waitFor({ timeout: kSlowMs });
  await labItem.click();
  check(await editor.locator('input[name="id"]').evaluate((el) => el.readOnly), 'a saved environment id can still be edited');
  check((await editor.locator('input[name="password"]').inputValue()) === '', 'a saved password came back to the page');
  check((await editor.locator('input[name="password"]').getAttribute('placeholder')).includes('saved'), 'the saved password is not marked as saved');
  await shot(page, shots, 'environments');
}

async function servicesFlow(page, shots) {
  await page.goto(new URL('/services?env=lab', page.url()).href, { waitUntil: 'load' });
  await page.getByRole('heading', { level: 1, name: 'Services' }).waitFor();
  // The container listing ends in a table, an empty state or the server's error in place.
  await page.locator('.vl-services, .vl-empty-state, .vl-card .vl-error').first().waitFor({ timeout: kSlowMs });

  const metrics = page.locator('.vl-host-metrics');
  await metrics.getByRole('button', { name: 'Read CPU, memory and disk' }).click();
  await metrics.locator('.vl-figures').waitFor({ timeout: kSlowMs });
  const labels = await metrics.locator('.vl-figure-label').allTextContents();
  for (const want of ['CPU', 'Memory', 'Disk /', 'Load']) check(labels.includes(want), `host figures lack ${want}: ${labels.join(', ')}`);
  const mem = await metrics.locator('.vl-figure', { hasText: 'Memory' }).locator('.vl-figure-value').textContent();
  check(/^\d+ %$/.test(mem.trim()), `memory figure is not a percentage: ${mem}`);
  await metrics.locator('summary', { hasText: 'Output' }).click();
  check((await metrics.locator('pre').textContent()).includes('Mem:'), 'system.metrics output holds no free -m table');
  await shot(page, shots, 'services');

  // Phone-sized: the page reflows instead of scrolling sideways.
  await page.setViewportSize({ width: 390, height: 844 });
  check(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), 'the services page scrolls sideways at 390 px');
  await shot(page, shots, 'services-390');
  await page.setViewportSize({ width: 1280, height: 800 });
}

async function terminalFlow(page, shots) {
  await openPage(page, 'Terminal');
  await page.locator('.vl-toolbar select').first().selectOption('lab');
  await page.getByRole('button', { name: 'Open terminal' }).click();
  const box = page.locator('.vl-term-box[data-state="open"]');
  await box.waitFor({ timeout: kSlowMs });
  // The shell prompt arrives before typing.
  await page.waitForFunction(() => (document.querySelector('.vl-term-box .xterm-rows')?.textContent || '').trim() !== '', null, { timeout: kSlowMs });
  await box.click();
  await page.keyboard.type('echo vl-$((6*7))');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => (document.querySelector('.vl-term-box .xterm-rows')?.textContent || '').includes('vl-42'), null, { timeout: kSlowMs });
  await shot(page, shots, 'terminal');
  // Ending the shell ends the session and offers to connect again.
  await page.keyboard.type('exit');
  await page.keyboard.press('Enter');
  await page.locator('.vl-term-box[data-state="ended"]').getByRole('button', { name: 'Connect again' }).waitFor({ timeout: kSlowMs });
}

async function logsFlow(page, shots) {
  await page.goto(new URL('/logs?env=lab&service=web', page.url()).href, { waitUntil: 'load' });
  await page.getByRole('heading', { level: 1, name: 'Logs' }).waitFor();
  // There is no container web on the host: the host's own answer reaches the viewer and the
  // stream ends.
  await page.getByRole('button', { name: 'Follow again' }).waitFor({ timeout: kSlowMs });
  const text = await page.locator('.vl-log-box .xterm-rows').textContent();
  check(text.trim() !== '', 'the log viewer shows nothing of what the host answered');
  await shot(page, shots, 'logs');
}

async function deploymentsFlow(page, base, password, shots) {
  await page.goto(`${base}/deployments?env=lab`, { waitUntil: 'load' });
  await page.getByRole('heading', { level: 1, name: 'Deployments' }).waitFor();
  await page.getByText('No deployments recorded').waitFor();
  await page.getByRole('button', { name: 'Record a deployment…' }).click();

  // The session ends while the form is filled in: the page asks to sign in again over the form,
  // which keeps what was typed.
  await page.locator('input[name="build"]').fill('0.9.0');
  await page.context().clearCookies();
  await page.getByRole('button', { name: 'Record deployment' }).click();
  const again = page.getByRole('dialog', { name: 'Your session has ended' });
  await again.waitFor();
  await again.getByLabel('User name').fill('alice');
  await again.getByLabel('Password').fill(password);
  await again.getByRole('button', { name: 'Sign in', exact: true }).click();
  await again.waitFor({ state: 'hidden' });
  check((await page.locator('input[name="build"]').inputValue()) === '0.9.0', 'signing in again lost the typed build');
  await page.locator('input[name="build"]').fill('');

  for (const build of ['1.0.0', '1.0.1']) {
    await page.locator('input[name="build"]').fill(build);
    await page.locator('input[name="source"]').fill('jenkins');
    await page.locator('input[name="services"]').fill('web, api');
    await page.getByRole('button', { name: 'Record deployment' }).click();
    await page.locator('.vl-history td.vl-mono', { hasText: build }).waitFor();
  }
  await page.locator('.vl-current', { hasText: '1.0.1' }).waitFor();
  await page.locator('.vl-rollback-target', { hasText: '1.0.0' }).waitFor();

  await page.getByRole('button', { name: 'Roll back…' }).click();
  const dialog = page.getByRole('dialog', { name: 'Roll back Lab' });
  await dialog.getByText('1.0.0').waitFor();
  await dialog.getByRole('button', { name: 'Record the rollback' }).click();
  await dialog.waitFor({ state: 'hidden' });
  await page.locator('.vl-history tbody tr').first().filter({ hasText: 'rollback' }).waitFor();
  await page.locator('.vl-current', { hasText: '1.0.0' }).waitFor();
  check((await page.locator('.vl-history tbody tr').count()) === 3, 'the history does not hold the three records');

  // A deployment reported by CI reaches the open page through the events socket.
  const body = JSON.stringify({ envId: 'lab', build: '2.0.0', source: 'CI', services: ['web'] });
  const sig = createHmac('sha256', kCISecret).update(body).digest('hex');
  const res = await fetch(`${base}/api/webhooks/ci`, { method: 'POST', body, headers: { 'Content-Type': 'application/json', 'X-VL-Signature': `sha256=${sig}` } });
  check(res.ok, `the CI webhook answered ${res.status}: ${await res.text()}`);
  await page.locator('.vl-current', { hasText: '2.0.0' }).waitFor();
  await page.locator('.vl-history tbody tr').first().filter({ hasText: 'ci-webhook' }).waitFor();
  await shot(page, shots, 'deployments');
}

// A host forward of the panel's own port, carried over SSH through the lab host's loopback:
// the forwarded address answers /api/ping.
async function forwardFlow(page, panelPort, shots) {
  await openPage(page, 'Port forwards');
  await page.getByText('No forwards open').waitFor();
  await page.getByRole('button', { name: 'Open a forward…' }).click();
  const form = page.locator('form', { has: page.getByRole('button', { name: 'Open forward' }) });
  await form.getByLabel('Environment').selectOption('lab');
  await form.getByLabel('Service', { exact: true }).fill('panel');
  await form.getByLabel('Port of the service').fill(String(panelPort));
  await form.getByRole('button', { name: 'Open forward' }).click();
  const link = form.locator('.vl-success a');
  await link.waitFor({ timeout: kSlowMs });
  const url = await link.getAttribute('href');
  check(/^http:\/\/localhost:\d+$/.test(url), `the forward's address looks wrong: ${url}`);
  const ping = await fetch(`${url.replace('localhost', '127.0.0.1')}/api/ping`, { signal: AbortSignal.timeout(kSlowMs) });
  check(ping.ok && (await ping.json()).app === 'velmora', 'the forwarded port does not lead to the panel');
  const row = page.locator('tbody tr', { hasText: 'panel' });
  await row.locator('.vl-badge', { hasText: 'forwarding' }).waitFor();
  await shot(page, shots, 'forwards');
  await row.getByRole('button', { name: 'Stop' }).click();
  await page.getByText('No forwards open').waitFor();
}

async function tokensFlow(page, shots) {
  await openPage(page, 'API tokens');
  await page.getByText('No tokens', { exact: true }).waitFor();
  await page.locator('input[name="name"]').fill('deploy-script');
  await page.locator('select[name="role"]').selectOption('deployer');
  await page.getByRole('button', { name: 'Create token' }).click();
  const secret = (await page.locator('.vl-new-token .vl-secret').textContent()).trim();
  check(/^[a-z]+_[0-9a-f]{48}$/.test(secret), `the new token's secret looks wrong: ${secret}`);
  const row = page.locator('.vl-tokens tbody tr', { hasText: 'deploy-script' });
  await row.waitFor();
  check((await row.textContent()).includes('deployer'), 'the token list does not show the role');
  await shot(page, shots, 'tokens');
  await page.getByRole('button', { name: 'Done' }).click();
  check(!(await page.content()).includes(secret), 'the secret is still on the page after Done');
  await row.getByRole('button', { name: 'Revoke…' }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Revoke', exact: true }).click();
  await page.getByText('No tokens', { exact: true }).waitFor();
}

// A viewer with the manager persona sees the pages of its features and role only.
async function personaFlow(browser, base, problems, password, shots) {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 }, colorScheme: 'dark' });
  const page = await ctx.newPage();
  watchProblems(page, problems);
  await signIn(page, base, 'mia', password);
  // The overview lists the environments with what the panel reaches now.
  await page.locator('tbody tr', { hasText: 'Lab' }).locator('.vl-badge', { hasText: 'reachable' }).waitFor({ timeout: kSlowMs });
  check((await page.evaluate(() => document.documentElement.dataset.theme)) === 'dark', 'a dark system preference does not give the dark theme');
  await shot(page, shots, 'overview-dark');
  const nav = page.getByRole('navigation', { name: 'Main' });
  const links = (await nav.getByRole('link').allTextContents()).map((s) => s.trim());
  for (const want of ['Overview', 'Services', 'Environments']) check(links.includes(want), `a manager does not see ${want}: ${links.join(', ')}`);
  for (const hidden of ['Terminal', 'Logs', 'Deployments', 'API tokens']) check(!links.includes(hidden), `a manager viewer sees ${hidden}`);
  await page.goto(`${base}/terminal`, { waitUntil: 'load' });
  await page.getByText('This page needs the admin role').waitFor();
  await page.getByRole('button', { name: 'Sign out' }).click();
  await page.getByRole('heading', { level: 1, name: 'Sign in' }).waitFor();
  await ctx.close();
}

runTest('panel pages', kTestTimeoutMs, async (t) => {
  const shots = path.resolve(path.dirname(t.binary), '../../e2e-screenshots');
  mkdirSync(shots, { recursive: true });
  const sshd = await startSshd();
  const dataDir = tempDir('velmora-e2e-panel-');
  const alicePassword = addUser(t.binary, dataDir, 'alice', 'admin');
  const miaPassword = addUser(t.binary, dataDir, 'mia', 'viewer', 'manager');
  const panel = await startPanel(t.binary, dataDir, { VL_CI_WEBHOOK_SECRET: kCISecret });
  t.panels.push(panel);
  console.log(`panel ${panel.version} on ${panel.base}, sshd on ${sshd.host}:${sshd.port}`);

  const browser = await launchBrowser();
  const problems = [];
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 }, colorScheme: 'light' });
  ctx.setDefaultTimeout(20_000);
  const page = await ctx.newPage();
  // The wrong password is answered 401 on purpose; the lab host may have no Docker daemon, so
  // its container listing may fail with the host's own message.
  // The session is ended on purpose once (401 for the call made then).
  watchProblems(page, problems, [
    { path: '/api/login', status: 401 },
    { path: '/api/actions/run', status: 500 },
    { path: '/api/deploy/record', status: 401 },
  ]);

  await signInFlow(page, panel.base, alicePassword, shots);
  await environmentFlow(page, sshd, shots);
  await servicesFlow(page, shots);
  await terminalFlow(page, shots);
  await logsFlow(page, shots);
  await deploymentsFlow(page, panel.base, alicePassword, shots);
  await forwardFlow(page, new URL(panel.base).port, shots);
  await tokensFlow(page, shots);
  await ctx.close();
  await personaFlow(browser, panel.base, problems, miaPassword, shots);

  check(problems.length === 0, `the pages reported problems:\n  ${problems.join('\n  ')}`);
  console.log(`screenshots: ${shots}`);
});
