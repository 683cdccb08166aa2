// Browser test of a recorded journey end to end: Playwright records a HAR file with Debian's
// chromium on a small shop served by nginx on loopback, the Load tests page imports it, the
// suite runs green against the same shop, and the run's report is shown in the light and the
// dark scheme.
//
//   node tests/e2e/load_har.test.mjs <path to the velmora binary>
//
// Screenshots go to e2e-screenshots/ in the build folder.
import { execFileSync } from 'node:child_process';
import { chmodSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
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
const kBackground = { light: 'rgb(248, 250, 252)', dark: 'rgb(15, 23, 42)' };

// The shop: a home page with a style sheet and a picture, a catalog whose script fetches the
// items, and a sign-in form whose POST answers 302 to the account page.
function writeShop(dir) {
  const page = (title, body) =>
    `<!doctype html><html><head><meta charset="utf-8"><title>${title}</title>` +
    `<link rel="icon" href="data:,"><link rel="stylesheet" href="/shop/shop.css"></head>` +
    `<body><h1>${title}</h1>${body}</body></html>\n`;
  mkdirSync(path.join(dir, 'api'), { recursive: true });
  writeFileSync(
    path.join(dir, 'index.html'),
    page('Shop', '<img src="/shop/logo.svg" alt="logo"><a href="/shop/catalog.html">Catalog</a>'),
  );
  writeFileSync(
    path.join(dir, 'catalog.html'),
    page(
      'Catalog',
      '<ul id="items"></ul>' +
        '<form method="post" action="/shop/login"><label>User <input name="user"></label>' +
        '<label>Password <input name="password" type="password"></label>' +
        '<button type="submit">Sign in</button></form>' +
        '<script>fetch("/shop/api/items.json").then((r) => r.json()).then((items) => {' +
        'for (const i of items) { const li = document.createElement("li");' +
        ' li.textContent = i.name; document.getElementById("items").append(li); } });</script>',
    ),
  );
  writeFileSync(path.join(dir, 'account.html'), page('Account', '<p>Signed in.</p>'));
  writeFileSync(path.join(dir, 'api', 'items.json'), '[{"name":"Tea"},{"name":"Cups"}]\n');
  writeFileSync(path.join(dir, 'shop.css'), 'body { font-family: sans-serif; }\n');
  writeFileSync(
    path.join(dir, 'logo.svg'),
    '<svg xmlns="http://www.w3.org/2000/svg" width="40" height="20"><rect width="40" height="20"/></svg>\n',
  );
}

async function signIn(browser, base, user, password) {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 1000 } });
  ctx.setDefaultTimeout(30_000);
  const page = await ctx.newPage();
  await signInAt(page, `${base}/load-tests`, user, password);
  await page.getByRole('heading', { level: 1, name: 'Load tests' }).waitFor();
  return page;
}

runTest('a recorded journey imported and run', 300_000, async (t) => {
  const shots = path.resolve(path.dirname(t.binary), '../../e2e-screenshots');
  mkdirSync(shots, { recursive: true });
  const work = tempDir('velmora-e2e-har-');
  chmodSync(work, 0o755); // nginx's workers read the shop as another account
  const site = path.join(work, 'site');
  writeShop(site);
  const extra = path.join(work, 'shop.conf');
  writeFileSync(
    extra,
    `location /shop/ { alias ${site}/; }\nlocation = /shop/login { return 302 /shop/account.html; }\n`,
  );
  const nginxDir = path.join(work, 'nginx');
  const ports = execFileSync(path.join(services, 'nginx.sh'), ['start', nginxDir, extra], {
    encoding: 'utf8',
  });
  const shop = `http://127.0.0.1:${ports.trim().split(/\s+/)[0]}`;
  try {
    const browser = await launchBrowser();

    // The journey, recorded.
    const har = path.join(work, 'journey.har');
    const rec = await browser.newContext({ recordHar: { path: har } });
    rec.setDefaultTimeout(30_000);
    const visit = await rec.newPage();
    await visit.goto(`${shop}/shop/index.html`, { waitUntil: 'load' });
    await visit.getByRole('link', { name: 'Catalog' }).click();
    await visit.getByText('Cups').waitFor();
    await visit.getByLabel('User').fill('ann');
    await visit.getByLabel('Password').fill('s3cret word');
    await visit.getByRole('button', { name: 'Sign in' }).click();
    await visit.getByRole('heading', { name: 'Account' }).waitFor();
    await rec.close();
    const recorded = JSON.parse(readFileSync(har, 'utf8')).log.entries;
    check(
      recorded.some((e) => e.request.method === 'POST' && e.response.status === 302),
      `the recording has the sign-in POST: ${recorded.map((e) => e.request.url).join(' ')}`,
    );

    // Imported on the page, checked, saved with a criterion.
    const dataDir = tempDir('velmora-e2e-har-panel-');
    const adminPw = addUser(t.binary, dataDir, 'alice', 'admin', 'devops');
    const panel = await startPanel(t.binary, dataDir, {});
    t.panels.push(panel);
    const page = await signIn(browser, panel.base, 'alice', adminPw);
    const problems = [];
    watchProblems(page, problems);
    await page.getByRole('tab', { name: 'Suites' }).click();
    await page.locator('input[type="file"]').setInputFiles(har);
    const notes = page.getByTestId('import-notes');
    await notes.getByText(`Imported 4 request(s) from ${shop}.`).waitFor();
    const left = await notes.getByText(/^Left out: /).innerText();
    check(
      left.includes('static asset') && left.includes('followed a redirect'),
      `the note of what was left out: ${left}`,
    );
    await page.screenshot({ path: path.join(shots, 'load-har-import.png'), fullPage: true });
    const editor = page.getByLabel('Suites (JSON)');
    const list = JSON.parse(await editor.inputValue());
    const suite = list.find((s) => s.name === 'journey');
    check(suite, `the imported suite is in the editor: ${await editor.inputValue()}`);
    const steps = suite.steps.map((s) => `${s.method} ${s.url}`);
    check(
      JSON.stringify(steps) ===
        JSON.stringify([
          'GET /shop/index.html',
          'GET /shop/catalog.html',
          'GET /shop/api/items.json',
          'POST /shop/login',
        ]),
      `the imported steps: ${JSON.stringify(steps)}`,
    );
    check(
      /(^|&)user=ann(&|$)/.test(suite.steps[3].body) &&
        /(^|&)password=s3cret(\+|%20)word(&|$)/.test(suite.steps[3].body),
      `the form body: ${suite.steps[3].body}`,
    );
    suite.criteria = [{ metric: 'errorPct', max: 0 }];
    await editor.fill(JSON.stringify(list, null, 2));
    await page.getByRole('button', { name: 'Save' }).click();
    await page.getByText('Saved 1 suite(s).').waitFor();

    // Run against the same shop, to a passed verdict.
    await page.getByRole('tab', { name: 'Run' }).click();
    await page.getByLabel('Suite').selectOption('journey');
    await page.getByRole('button', { name: 'Start' }).click();
    await page
      .getByTestId('run-result')
      .getByText('completed, passed')
      .waitFor({ timeout: 90_000 });
    await page.screenshot({ path: path.join(shots, 'load-har-run.png'), fullPage: true });
    const runs = page.getByTestId('past-runs');
    const id = await runs.locator('tr[data-run^="journey-"]').first().getAttribute('data-run');
    const reportUrl = `${panel.base}/api/jmeter/report-files/${encodeURIComponent(id)}/report/`;
    const stats = await page.request.get(`${reportUrl}statistics.json`);
    check(stats.status() === 200, `statistics.json answered ${stats.status()}`);
    const st = await stats.json();
    check(
      st.total.samples === 4 && st.total.errors === 0 && st.labels.length === 4,
      `the run's statistics: ${JSON.stringify(st.total)}`,
    );
    check(problems.length === 0, `problems on the page:\n${problems.join('\n')}`);

    // The run's report in both schemes.
    for (const scheme of ['light', 'dark']) {
      const view = await page.context().newPage();
      const viewProblems = [];
      watchProblems(view, viewProblems);
      await view.emulateMedia({ colorScheme: scheme });
      const resp = await view.goto(`${reportUrl}index.html`, { waitUntil: 'load' });
      check(resp.ok(), `the report answered ${resp.status()}`);
      await view.getByText('journey', { exact: false }).first().waitFor();
      const bg = await view.evaluate(() => getComputedStyle(document.body).backgroundColor);
      check(bg === kBackground[scheme], `report ${scheme}: background ${bg}`);
      check((await view.locator('figure.chart svg').count()) > 0, 'the report draws charts');
      await view.screenshot({
        path: path.join(shots, `load-har-report-${scheme}.png`),
        fullPage: true,
      });
      check(viewProblems.length === 0, `problems on the report:\n${viewProblems.join('\n')}`);
      await view.close();
    }
  } finally {
    execFileSync(path.join(services, 'nginx.sh'), ['stop', nginxDir]);
  }
});
