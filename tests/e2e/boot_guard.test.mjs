// Browser test of the page's start-up guard against a real panel process.
//
//   node tests/e2e/boot_guard.test.mjs <path to the velmora binary>
//
// With the application's entry script blocked the page reloads itself twice, then shows what
// failed, and the panel's server log holds one line per load. A load that works after one
// blocked attempt is reported as started after 1 reload. Sign-in is off, so the reports come
// from the local administrator. Screenshots go to e2e-screenshots/ in the build folder.
import { mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';

import { check, launchBrowser, runTest, startPanel, tempDir } from './harness.mjs';

function serverLog(data) {
  try {
    return readFileSync(path.join(data, 'logs', 'server.log'), 'utf8');
  } catch {
    return '';
  }
}

async function waitForLog(data, pattern) {
  const deadline = Date.now() + 15_000;
  while (Date.now() < deadline) {
    const lines = serverLog(data)
      .split('\n')
      .filter((l) => pattern.test(l));
    if (lines.length > 0) return lines;
    await new Promise((r) => setTimeout(r, 200));
  }
  throw new Error(
    `the server log has no line matching ${pattern}:\n${serverLog(data).slice(-3000)}`,
  );
}

await runTest('boot_guard', 180_000, async (t) => {
  const shots = path.resolve(path.dirname(t.binary), '../../e2e-screenshots');
  mkdirSync(shots, { recursive: true });
  const data = tempDir('velmora-e2e-boot-');
  const panel = await startPanel(t.binary, data);
  t.panels.push(panel);

  const browser = await launchBrowser();
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  ctx.setDefaultTimeout(30_000);
  const page = await ctx.newPage();
  let loads = 0;
  page.on('load', () => loads++);

  // Every load of the entry script fails.
  await page.route('**/static/shell/app.js*', (route) => route.abort('blockedbyclient'));
  await page.goto(`${panel.base}/`, { waitUntil: 'load' });
  const box = page.locator('#vl-boot-failed');
  await box.waitFor();
  const text = await box.innerText();
  check(
    /Did not load \/static\/shell\/app\.js\?v=/.test(text),
    `the panel names the file:\n${text}`,
  );
  check(
    text.includes('The application did not build its page'),
    `the panel names the shell:\n${text}`,
  );
  check(loads === 3, `loads before giving up: ${loads}`);
  await page.screenshot({ path: path.join(shots, 'boot-guard-failed.png'), fullPage: true });

  const failed =
    /Page start-up: did not finish \(attempt (\d), (reloading|gave up and is showing what failed)\): did not load \/static\/shell\/app\.js\?v=\w+; the shell was not built \(local\)$/;
  const lines = await waitForLog(data, /gave up and is showing what failed/);
  const all = serverLog(data)
    .split('\n')
    .filter((l) => l.includes('Page start-up: '));
  check(all.length === 3, `one line per load:\n${all.join('\n')}`);
  const attempts = all.map((l) => {
    const m = failed.exec(l);
    check(m, `unexpected line: ${l}`);
    return `${m[1]} ${m[2]}`;
  });
  check(
    attempts.join(',') === '1 reloading,2 reloading,3 gave up and is showing what failed',
    `attempts: ${attempts}`,
  );
  check(lines.length === 1, 'one line gave up');

  // Blocked once, then the shell starts: the recovery is reported too.
  await page.unroute('**/static/shell/app.js*');
  let blocked = 0;
  await page.route('**/static/shell/app.js*', (route) =>
    blocked++ === 0 ? route.abort('blockedbyclient') : route.continue(),
  );
  await box.getByRole('button', { name: 'Try again' }).click();
  await page.locator('.vl-shell').waitFor();
  await waitForLog(data, /Page start-up: started after 1 reload \(local\)$/);
  check(!(await box.isVisible()), 'the failure panel stayed over the started page');
  await page.screenshot({ path: path.join(shots, 'boot-guard-recovered.png'), fullPage: true });
});
