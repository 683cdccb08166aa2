// Browser test of the load-test live card of a run shorter than a second, against a real panel
// process that is also the run's target:
//
//   node tests/e2e/loadtest_short_run.test.mjs <path to the velmora binary>
//
// 2 users × 10 loops on the panel's /api/ping end before the second live poll: the card keeps
// the figures of the poll made once the status shows the end (20 samples, no errors, as the
// result says), with the note that they are the final ones, instead of the empty first poll's.
// Screenshots go to e2e-screenshots/ in the build folder.
import { mkdirSync, writeFileSync } from 'node:fs';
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

await runTest('load test short run', 180_000, async (t) => {
  const shots = path.resolve(path.dirname(t.binary), '../../e2e-screenshots');
  mkdirSync(shots, { recursive: true });
  const data = tempDir('velmora-e2e-short-run-');
  const password = addUser(t.binary, data, 'alice', 'admin');
  const panel = await startPanel(t.binary, data);
  t.panels.push(panel);
  writeFileSync(
    path.join(data, 'config', 'loadtest-suites.json'),
    JSON.stringify([
      {
        name: 'Ping',
        baseUrl: panel.base,
        steps: [{ name: 'Ping', method: 'GET', url: '/api/ping' }],
        load: { users: 2, rampUpSec: 0, loops: 10, timeoutSec: 10 },
      },
    ]),
  );
  const browser = await launchBrowser();
  const problems = [];
  const ctx = await browser.newContext({ viewport: { width: 1366, height: 768 } });
  ctx.setDefaultTimeout(30_000);
  const page = await ctx.newPage();
  watchProblems(page, problems);
  await signInAt(page, `${panel.base}/load-tests`, 'alice', password);
  await page.getByRole('heading', { level: 1, name: 'Load tests' }).waitFor();

  await page.getByLabel('Suite', { exact: true }).selectOption('Ping');
  await page.getByRole('button', { name: 'Start', exact: true }).click();
  const result = page.getByTestId('result-summary');
  await result.waitFor();
  check(
    (await result.innerText()).startsWith('20 samples, 0.00% errors'),
    `the result says ${await result.innerText()}`,
  );
  const live = page.getByTestId('live-run');
  await live.getByTestId('live-final').waitFor();
  const chip = async (id) => (await live.getByTestId(id).innerText()).replace(/\s+/g, ' ');
  check(
    (await chip('chip-samples')) === 'Samples: 20',
    `the live card: ${await chip('chip-samples')}`,
  );
  check((await chip('chip-errors')) === 'Errors: 0', `the live card: ${await chip('chip-errors')}`);
  await page.screenshot({ path: path.join(shots, 'loadtest-short-run.png'), fullPage: true });

  await ctx.close();
  check(problems.length === 0, `page problems:\n${problems.join('\n')}`);
});
