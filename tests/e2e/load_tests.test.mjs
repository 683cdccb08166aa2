// Browser test of the Load tests page against a real panel, nginx on loopback as the target and
// the fake jmeter of tests/services as JMeter.
//
//   node tests/e2e/load_tests.test.mjs <path to the velmora binary>
//
// An administrator adds the example suite, points it at nginx and saves it, imports a HAR
// recording (its notes show), runs the suite with a changed load and stops it while the live
// chips count, runs it to the end, sets that run as the baseline, downloads its HTML, ZIP and
// PDF exports (the PDF printed by Debian's chromium as an unprivileged account), opens the
// comparison, runs a JMeter plan and follows its console; a viewer sees no "Set as baseline".
// Screenshots go to e2e-screenshots/ in the build folder.
import { execFileSync } from 'node:child_process';
import { cpSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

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

const here = path.dirname(fileURLToPath(import.meta.url));
const services = path.resolve(here, '../services');

async function signIn(browser, base, user, password) {
  const ctx = await browser.newContext({
    viewport: { width: 1280, height: 1000 },
    acceptDownloads: true,
  });
  ctx.setDefaultTimeout(30_000);
  const page = await ctx.newPage();
  await signInAt(page, `${base}/load-tests`, user, password);
  await page.getByRole('heading', { level: 1, name: 'Load tests' }).waitFor();
  return page;
}

runTest('load tests page', 300_000, async (t) => {
  const shots = path.resolve(path.dirname(t.binary), '../../e2e-screenshots');
  mkdirSync(shots, { recursive: true });
  const nginxDir = tempDir('velmora-e2e-nginx-');
  const ports = execFileSync(path.join(services, 'nginx.sh'), ['start', nginxDir], {
    encoding: 'utf8',
  });
  const target = `http://127.0.0.1:${ports.trim().split(/\s+/)[0]}`;
  try {
    const dataDir = tempDir('velmora-e2e-loadtests-');
    mkdirSync(path.join(dataDir, 'tests', 'jmeter'), { recursive: true });
    writeFileSync(
      path.join(dataDir, 'tests', 'jmeter', 'a.jmx'),
      '<jmeterTestPlan><!-- fake: sleep=2 --></jmeterTestPlan>\n',
    );
    // A saved API-client request whose folder gives it a bearer token from the globals.
    mkdirSync(path.join(dataDir, 'config'), { recursive: true });
    writeFileSync(
      path.join(dataDir, 'config', 'api_collections.json'),
      JSON.stringify([
        {
          id: 'c1',
          name: 'Shop',
          requests: [
            {
              name: 'List orders',
              folder: 'Shop / Orders',
              method: 'get',
              url: '{{base}}/200',
              headers: 'Accept: application/json',
              auth: { type: 'inherit' },
            },
          ],
          folders: [
            {
              path: 'Shop',
              auth: { type: 'bearer', bearer: [{ key: 'token', value: '{{token}}' }] },
            },
          ],
        },
        // A request made on the API client page: no folder, listed under its collection.
        {
          id: 'c2',
          name: 'Billing',
          requests: [{ id: 'r2', name: 'Invoices', method: 'GET', url: '{{base}}/200' }],
        },
      ]),
    );
    writeFileSync(
      path.join(dataDir, 'config', 'api_globals.json'),
      JSON.stringify([
        { key: 'token', value: 't-123', enabled: true },
        { key: 'base', value: target, enabled: true },
      ]),
    );
    writeFileSync(
      path.join(dataDir, 'config', 'api_envs.json'),
      JSON.stringify([
        { name: 'staging', variables: [{ key: 'region', value: 'eu-{{token}}', enabled: true }] },
      ]),
    );
    const adminPw = addUser(t.binary, dataDir, 'alice', 'admin', 'devops');
    const viewerPw = addUser(t.binary, dataDir, 'vera', 'viewer', 'qa');
    const panel = await startPanel(t.binary, dataDir, {
      VL_JMETER: path.join(services, 'jmeter-fake.sh'),
      VL_PDF_BROWSER: path.join(services, 'chromium-unprivileged.sh'),
    });
    t.panels.push(panel);
    const browser = await launchBrowser();
    const page = await signIn(browser, panel.base, 'alice', adminPw);
    const problems = [];
    watchProblems(page, problems);
    const shoot = (p, name) =>
      p.screenshot({ path: path.join(shots, `load-tests-${name}.png`), fullPage: true });

    // The example suite, pointed at nginx and saved.
    await page.getByRole('tab', { name: 'Suites' }).click();
    await page.getByRole('button', { name: 'Add example' }).click();
    await page.getByText('Added “Example suite” — read it through, then press Save.').waitFor();
    const editor = page.getByLabel('Suites (JSON)');
    // The example's login and orders need a real shop: nginx's /200 stands in.
    const list = JSON.parse(await editor.inputValue());
    Object.assign(list[0], {
      baseUrl: target,
      steps: [{ name: 'Home', method: 'GET', url: '/200' }],
      load: { users: 2, loops: 5 },
      criteria: [{ metric: 'errorPct', max: 1 }],
    });
    delete list[0].data;
    await editor.fill(JSON.stringify(list, null, 2));
    await page.getByRole('button', { name: 'Save' }).click();
    await page.getByText('Saved 1 suite(s).').waitFor();
    await shoot(page, 'editor');

    // A single object is refused in the page.
    await editor.fill('{"name": "one"}');
    await page.getByRole('button', { name: 'Save' }).click();
    await page
      .getByText('The document has to be an array of suites, even if there is only one.')
      .waitFor();
    await editor.fill(JSON.stringify(list, null, 2));

    // Saved API-client requests, with the folder's bearer token.
    await page.getByRole('button', { name: 'Import from the API client' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByLabel('Billing / Invoices', { exact: true }).waitFor();
    await dialog.getByLabel('Shop / Orders / List orders', { exact: true }).check();
    await dialog.getByRole('button', { name: 'Add suite' }).click();
    await page.getByText('Imported 1 request(s) as steps, in the order ticked.').waitFor();
    const imported = JSON.parse(await editor.inputValue()).find((s) => s.name === 'Shop / Orders');
    check(imported, 'the API-client suite is in the editor');
    check(
      JSON.stringify(imported.steps[0].headers).includes('"Bearer ${token}"') &&
        imported.variables.token === 't-123' &&
        imported.steps[0].url === '${base}/200',
      `the imported suite: ${JSON.stringify(imported)}`,
    );
    await shoot(page, 'api-client-import');

    // A HAR recording becomes a suite with notes.
    const har = path.join(dataDir, 'shop.har');
    writeFileSync(
      har,
      JSON.stringify({
        log: {
          entries: [
            {
              startedDateTime: '2025-01-01T00:00:00Z',
              time: 5,
              request: { method: 'GET', url: `${target}/200`, headers: [] },
              response: { status: 200, headers: [], content: { mimeType: 'text/html' } },
            },
            {
              startedDateTime: '2025-01-01T00:00:01Z',
              time: 5,
              request: { method: 'GET', url: `${target}/logo.png`, headers: [] },
              response: { status: 200, headers: [], content: { mimeType: 'image/png' } },
            },
          ],
        },
      }),
    );
    await page.locator('input[type="file"]').setInputFiles(har);
    // The API client's import left notes of its own on the page: the HAR's are in once the
    // editor says it added the suite.
    await page.getByText('Added “shop” — read it through, then press Save.').waitFor();
    check((await editor.inputValue()).includes('"name": "shop"'), 'the HAR suite is in the editor');
    await shoot(page, 'har-import');
    await page.getByRole('button', { name: 'Save' }).click();
    await page.getByText('Saved 3 suite(s).').waitFor();

    // A run with a changed load, watched live and stopped.
    await page.getByRole('tab', { name: 'Run' }).click();
    await page.getByLabel('Suite').selectOption('Example suite');
    await page.getByLabel('Environment').selectOption('staging');
    await page.getByLabel('Users for this run').fill('1');
    await page.getByLabel('Duration for this run (s)').fill('60');
    const sent = page.waitForRequest((r) => r.url().endsWith('/api/loadtest/run'));
    await page.getByRole('button', { name: 'Start' }).click();
    const runBody = JSON.parse((await sent).postData());
    check(
      runBody.variables?.region === 'eu-t-123' && runBody.override?.users === 1,
      `the run request: ${JSON.stringify(runBody)}`,
    );
    check(
      (await page.evaluate(() => localStorage.getItem('vl.loadtest.env'))) === 'staging',
      'the environment choice is kept in the browser',
    );
    await page.getByTestId('live-chips').waitFor();
    await page.getByTestId('chip-users').getByText('1').waitFor();
    await shoot(page, 'live');
    // Stop asks first, naming the run and starting on Cancel; Cancel keeps it running.
    const liveTitle = await page.getByTestId('live-run').getByRole('heading').textContent();
    const runId = liveTitle.replace(/^Run /, '');
    await page.getByTestId('live-run').getByRole('button', { name: 'Stop' }).click();
    const ask = page.getByRole('dialog', { name: `Stop run ${runId}?` });
    await ask.waitFor();
    const focused = await page.evaluate(() => document.activeElement.textContent.trim());
    check(focused === 'Cancel', `the question starts on ${focused}`);
    await shoot(page, 'stop-ask');
    await page.keyboard.press('Enter');
    await ask.waitFor({ state: 'detached' });
    await page.getByTestId('live-run').getByText('running', { exact: true }).waitFor();
    await page.getByTestId('live-run').getByRole('button', { name: 'Stop' }).click();
    await ask.getByRole('button', { name: 'Stop', exact: true }).click();
    await page.getByTestId('run-result').getByText('stopped').waitFor();
    await shoot(page, 'stopped');

    // The suite's own load and values to the end, then set as the baseline.
    await page.getByLabel('Environment').selectOption('-');
    await page.getByLabel('Users for this run').fill('');
    await page.getByLabel('Duration for this run (s)').fill('');
    await page.getByRole('button', { name: 'Start' }).click();
    await page
      .getByTestId('run-result')
      .getByText('completed, passed')
      .waitFor({ timeout: 60_000 });
    const runs = page.getByTestId('past-runs');
    await runs.locator('tr[data-run]').nth(1).waitFor();
    const newest = await runs.locator('tr[data-run]').first().getAttribute('data-run');
    const row = runs.locator(`tr[data-run="${newest}"]`);
    await row.getByRole('button', { name: 'Set as baseline' }).click();
    await row.getByText('baseline', { exact: true }).waitFor();
    await shoot(page, 'past-runs');

    // Exports.
    const htmlDl = page.waitForEvent('download');
    await row.getByRole('link', { name: 'HTML' }).click();
    check((await htmlDl).suggestedFilename() === `${newest}.html`, 'the HTML export name');
    const zipDl = page.waitForEvent('download');
    await row.getByRole('link', { name: 'ZIP' }).click();
    const zipPath = path.join(dataDir, 'report.zip');
    await (await zipDl).saveAs(zipPath);
    const listing = execFileSync('unzip', ['-Z1', zipPath], { encoding: 'utf8' });
    check(listing.includes(`${newest}-report/index.html`), `the zip listing:\n${listing}`);
    const pdfDl = page.waitForEvent('download', { timeout: 90_000 });
    await row.getByRole('button', { name: 'PDF' }).click();
    const pdfPath = path.join(dataDir, 'report.pdf');
    await (await pdfDl).saveAs(pdfPath);
    const pdf = readFileSync(pdfPath, 'latin1');
    check(pdf.startsWith('%PDF') && pdf.trimEnd().endsWith('%%EOF'), 'the PDF export is a PDF');

    // Compare the two runs.
    const ids = await runs
      .locator('tr[data-run]')
      .evaluateAll((rs) => rs.map((r) => r.dataset.run));
    await runs.getByLabel(`Compare ${ids[0]}`).check();
    await runs.getByLabel(`Compare ${ids[1]}`).check();
    const href = await page.getByTestId('compare-link').getAttribute('href');
    const compare = await page.request.get(`${panel.base}${href}`);
    check(compare.status() === 200, `compare answered ${compare.status()}`);
    await shoot(page, 'compare');

    // A JMeter plan with the fake, its console followed.
    await page.getByRole('tab', { name: 'JMeter' }).click();
    await page.getByLabel('Plan', { exact: true }).selectOption('a.jmx');
    await page.getByLabel('Threads').fill('2');
    await page.getByRole('button', { name: 'Run JMeter' }).click();
    await page.getByTestId('jmeter-console').getByText('summary +').waitFor();
    await page
      .getByTestId('jmeter-console')
      .getByText('RUN COMPLETED SUCCESSFULLY')
      .waitFor({ timeout: 60_000 });
    await shoot(page, 'jmeter');

    // A load template, then a plan generated from the saved API-client request.
    await page.getByLabel('Threads').fill('3');
    await page.getByLabel('Ramp-up (s)').fill('1');
    await page.getByLabel('Loops').fill('2');
    await page.getByLabel('Template name').fill('Smoke');
    await page.getByRole('button', { name: 'Save as load template' }).click();
    await page.getByText('Saved 1 JMeter load template(s).').waitFor();
    await page.getByRole('radio', { name: 'A saved request' }).check();
    await page.getByRole('button', { name: 'Run JMeter' }).click();
    await page.getByText('Please select an API and a Template').waitFor();
    await page
      .getByLabel('Load template', { exact: true })
      .selectOption({ label: 'Smoke  (3u / 1s / x2)' });
    await page
      .getByLabel('Saved request', { exact: true })
      .selectOption({ label: 'Shop / Orders / List orders' });
    await page.getByRole('button', { name: 'Run JMeter' }).click();
    await page.getByRole('heading', { name: /^Console of dynamic_/ }).waitFor();
    await page
      .getByTestId('jmeter-console')
      .getByText('RUN COMPLETED SUCCESSFULLY')
      .waitFor({ timeout: 60_000 });
    await shoot(page, 'jmeter-generated');
    check(problems.length === 0, `problems on the page:\n${problems.join('\n')}`);

    // A viewer sees the runs but cannot set a baseline.
    const viewer = await signIn(browser, panel.base, 'vera', viewerPw);
    await viewer.getByTestId('past-runs').waitFor();
    check(
      (await viewer.getByRole('button', { name: 'Set as baseline' }).count()) === 0,
      'a viewer was offered "Set as baseline"',
    );
    await shoot(viewer, 'viewer');

    // Without a browser on the server the PDF is printed by the user's browser.
    const copy = tempDir('velmora-e2e-loadtests-nopdf-');
    cpSync(path.join(dataDir, 'config'), path.join(copy, 'config'), { recursive: true });
    cpSync(path.join(dataDir, 'tests'), path.join(copy, 'tests'), { recursive: true });
    const bare = await startPanel(t.binary, copy, { VL_PDF_BROWSER: 'no-such-browser-here' });
    t.panels.push(bare);
    const other = await signIn(browser, bare.base, 'alice', adminPw);
    const first = other.getByTestId('past-runs').locator('tr[data-run^="Example_suite"]').first();
    await first.waitFor();
    await first.getByRole('button', { name: 'PDF' }).click();
    const note = other.getByTestId('print-here');
    await note.waitFor();
    const printHref = await note
      .getByRole('link', { name: 'Open the report' })
      .getAttribute('href');
    check(/\/report\/index\.html$/.test(printHref), `the report to print: ${printHref}`);
    await shoot(other, 'print-here');
  } finally {
    execFileSync(path.join(services, 'nginx.sh'), ['stop', nginxDir]);
  }
});
