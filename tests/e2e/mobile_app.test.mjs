// Browser test of the Mobile app settings page against a real panel process.
//
//   node tests/e2e/mobile_app.test.mjs <path to the velmora binary>
//
// There is no phone app here: curl redeems the pairing code the page shows, as the app would.
// The page shows the code and its QR picture, warns that 127.0.0.1 cannot be reached from a
// phone and starts again with the address given, notices the new phone without a reload, and
// removes it after a confirmation that names it. The phone's secret never reaches the page.
// Screenshots go to e2e-screenshots/ in the build folder.
import { spawnSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import path from 'node:path';

import {
  addUser,
  check,
  launchBrowser,
  runTest,
  startPanel,
  tempDir,
  watchProblems,
} from './harness.mjs';

function curl(method, url, { body, bearer } = {}) {
  const args = ['-s', '-o', '-', '-w', '\n%{http_code}', '-X', method, url];
  if (body !== undefined) args.push('-H', 'Content-Type: application/json', '-d', body);
  if (bearer) args.push('-H', `Authorization: Bearer ${bearer}`);
  const r = spawnSync('curl', args, { encoding: 'utf8', timeout: 20_000 });
  check(r.status === 0, `curl failed: ${r.stderr}`);
  const at = r.stdout.lastIndexOf('\n');
  return { status: Number(r.stdout.slice(at + 1)), body: r.stdout.slice(0, at) };
}

await runTest('mobile_app', 240_000, async (t) => {
  const shots = path.resolve(path.dirname(t.binary), '../../e2e-screenshots');
  mkdirSync(shots, { recursive: true });
  const data = tempDir('velmora-e2e-mobile-');
  const password = addUser(t.binary, data, 'ada', 'admin');
  const panel = await startPanel(t.binary, data);
  t.panels.push(panel);

  const browser = await launchBrowser();
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  ctx.setDefaultTimeout(20_000);
  const page = await ctx.newPage();
  const problems = [];
  watchProblems(page, problems);
  const seen = []; // every answer the page received
  page.on('response', async (r) => {
    try {
      seen.push(await r.text());
    } catch {
      // bodies of redirects and aborted loads
    }
  });
  const shoot = (name) =>
    page.screenshot({ path: path.join(shots, `mobile-app-${name}.png`), fullPage: true });

  await page.goto(`${panel.base}/mobile-app`, { waitUntil: 'load' });
  await page.getByRole('heading', { level: 1, name: 'Sign in' }).waitFor();
  await page.getByLabel('User name').fill('ada');
  await page.getByLabel('Password').fill(password);
  await page.getByRole('button', { name: 'Sign in', exact: true }).click();
  await page.getByRole('heading', { level: 1, name: 'Mobile app' }).waitFor();
  await page.getByText('No paired phones').waitFor();
  await page.getByTestId('push-state').getByText('not set up to send push alerts').waitFor();

  // A code and its picture; the panel's own address is loopback, so the page asks for another.
  await page.getByRole('button', { name: 'Pair a phone' }).click();
  const dialog = page.getByRole('dialog', { name: 'Pair a phone' });
  await dialog.getByTestId('pair-qr').waitFor();
  const firstLink = await dialog.getByTestId('pair-link').textContent();
  check(
    firstLink.includes(`server=${encodeURIComponent(panel.base)}`),
    `link without the panel's address: ${firstLink}`,
  );
  const groups = await dialog.locator('.vl-mobile-code-group').allTextContents();
  check(groups.length === 2 && groups.every((g) => g.length === 4), `code groups: ${groups}`);
  await dialog
    .getByTestId('pair-countdown')
    .getByText(/Valid for [45]:\d\d/)
    .waitFor();
  await dialog.getByTestId('pair-loopback').waitFor();
  await shoot('code');

  await dialog.getByLabel('Panel address').fill('https://velmora.example.com');
  await dialog.getByRole('button', { name: 'Use this address' }).click();
  await dialog
    .getByTestId('pair-link')
    .getByText('server=https%3A%2F%2Fvelmora.example.com')
    .waitFor();
  await dialog.getByTestId('pair-loopback').waitFor({ state: 'detached' });
  const code = (await dialog.locator('.vl-mobile-code-group').allTextContents()).join('-');
  check(!firstLink.includes(code), 'the new address did not bring a new code');
  await shoot('address');

  // The phone redeems the code; the page sees it arrive without a reload.
  const paired = curl('POST', `${panel.base}/api/mobile/pair/complete`, {
    body: JSON.stringify({ code, device: { name: 'Pixel 8', platform: 'android' } }),
  });
  check(paired.status === 200, `pairing: ${paired.status} ${paired.body}`);
  const secret = JSON.parse(paired.body).token;
  check(secret && secret.length > 40, 'no device secret');
  await dialog.waitFor({ state: 'detached' });
  await page.getByTestId('paired-note').getByText('Pixel 8 is now paired.').waitFor();
  const row = page.getByTestId('phone-row').filter({ hasText: 'Pixel 8' });
  await row.waitFor();
  await shoot('paired');
  check(curl('GET', `${panel.base}/api/mobile/me`, { bearer: secret }).status === 200, 'me');

  // Removal asks first, naming the phone.
  await row.getByRole('button', { name: 'Remove' }).click();
  const confirm = page.getByRole('dialog', { name: 'Remove Pixel 8?' });
  await confirm.getByText('Pixel 8 (android) of ada').waitFor();
  await shoot('revoke');
  await confirm.getByRole('button', { name: 'Remove' }).click();
  await page.getByText('No paired phones').waitFor();
  const after = curl('GET', `${panel.base}/api/mobile/me`, { bearer: secret });
  check(after.status === 401, `a removed phone still signs in: ${after.status}`);

  const html = await page.content();
  const stored = await page.evaluate(() => JSON.stringify({ ...localStorage, ...sessionStorage }));
  check(!html.includes(secret) && !stored.includes(secret), 'the secret reached the page');
  check(!seen.some((b) => b.includes(secret)), 'the secret was sent to the browser');
  check(problems.length === 0, `page problems:\n${problems.join('\n')}`);
  await browser.close();
});
