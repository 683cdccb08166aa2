// Browser test of the audit-forwarding headers on Settings → General against a real panel.
//
//   node tests/e2e/settings_headers.test.mjs <path to the velmora binary>
//
// A saved header shows by name as saved, like the other secrets, never as "[REDACTED]"; a header
// typed below is added beside it on save, a saved one is removed with its button, and typing into
// a saved one replaces its value. Screenshots go to e2e-screenshots/ in the build folder.
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import {
  addUser,
  check,
  launchBrowser,
  runTest,
  signInAt,
  startPanel,
  tempDir,
  watchProblems,
} from './harness.mjs';

const kToken = 'tok-secret-7719';

await runTest('settings headers', 180_000, async (t) => {
  const shots = path.resolve(path.dirname(t.binary), '../../e2e-screenshots');
  mkdirSync(shots, { recursive: true });
  const data = tempDir('velmora-e2e-headers-');
  mkdirSync(path.join(data, 'config'), { recursive: true });
  const configFile = path.join(data, 'config', 'config.json');
  writeFileSync(
    configFile,
    JSON.stringify({
      appTitle: 'Velmora',
      auditForward: {
        enabled: false,
        type: 'webhook',
        url: 'http://127.0.0.1:9/in',
        headers: { 'X-Token': kToken },
      },
    }),
  );
  const password = addUser(t.binary, data, 'ada', 'admin');
  const panel = await startPanel(t.binary, data, { VL_UPDATES: '0' });
  t.panels.push(panel);
  const headers = () => JSON.parse(readFileSync(configFile, 'utf8')).auditForward.headers;

  const browser = await launchBrowser();
  const ctx = await browser.newContext({ viewport: { width: 1366, height: 768 } });
  ctx.setDefaultTimeout(20_000);
  const page = await ctx.newPage();
  const problems = [];
  watchProblems(page, problems);
  await signInAt(page, `${panel.base}/settings-general`, 'ada', password);
  const save = async () => {
    await page.getByRole('button', { name: 'Save settings' }).click();
    await page.getByRole('status').filter({ hasText: 'Settings saved.' }).waitFor();
  };

  // The saved header: its name, "saved", and nothing of the marker in any field.
  const token = page.getByLabel('Header X-Token');
  await token.waitFor();
  await page.locator('.vl-secret', { has: token }).getByText('saved', { exact: true }).waitFor();
  const shown = await page.evaluate(() =>
    [...document.querySelectorAll('input, textarea')].map((el) => el.value).join('\n'),
  );
  check(!shown.includes('[REDACTED]') && !shown.includes(kToken), `the fields hold: ${shown}`);
  await page.screenshot({ path: path.join(shots, 'settings-headers-saved.png'), fullPage: true });

  // A header typed below is added beside the saved one.
  await page.getByLabel('More headers (one Name: value per line)').fill('X-Team: ops');
  await save();
  let h = headers();
  check(h['X-Token'] === kToken && h['X-Team'] === 'ops', `saved headers: ${JSON.stringify(h)}`);

  // Both are saved now; one goes with its button, the other takes a new value.
  await page.reload({ waitUntil: 'load' });
  await page.getByLabel('Header X-Team').waitFor();
  await page.getByRole('button', { name: 'Remove X-Team' }).click();
  await page.getByLabel('Header X-Token').fill('tok-new');
  await save();
  h = headers();
  check(
    JSON.stringify(h) === JSON.stringify({ 'X-Token': 'tok-new' }),
    `saved headers: ${JSON.stringify(h)}`,
  );
  check(problems.length === 0, `the page reported problems: ${problems.join('; ')}`);
});
