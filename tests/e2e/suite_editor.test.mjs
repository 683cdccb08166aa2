// Browser test of the load-test suite editor's examples and imports against a real panel, with
// nginx on loopback as the target.
//
//   node tests/e2e/suite_editor.test.mjs <path to the velmora binary>
//
// Each shape example is appended under a free name and the server takes them all, while its
// refusal of a bad list is an error line of the panel's console, shown as text; saved
// API-client requests whose scripts cannot be read or do more than store reply fields are
// counted in the notes and never run; "Import & run" from the run card makes the provider of
// the token its first step with an extract by JSON path, saves the suite into the list as read
// again just before (keeping a suite saved meanwhile; nothing is saved when that read fails),
// and starts the run.
// Screenshots go to e2e-screenshots/ in the build folder.
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  addUser,
  check,
  launchBrowser,
  runTest,
  startPanel,
  tempDir,
  watchProblems,
} from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const services = path.resolve(here, '../services');

runTest('suite editor', 240_000, async (t) => {
  const shots = path.resolve(path.dirname(t.binary), '../../e2e-screenshots');
  mkdirSync(shots, { recursive: true });
  const shoot = (p, name) =>
    p.screenshot({ path: path.join(shots, `suite-editor-${name}.png`), fullPage: true });
  const nginxDir = tempDir('velmora-e2e-suites-nginx-');
  const ports = execFileSync(path.join(services, 'nginx.sh'), ['start', nginxDir], {
    encoding: 'utf8',
  });
  const target = `http://127.0.0.1:${ports.trim().split(/\s+/)[0]}`;
  const browser = await launchBrowser();
  try {
    const dataDir = tempDir('velmora-e2e-suites-');
    mkdirSync(path.join(dataDir, 'config'), { recursive: true });
    const request = (name, folder, extra) => ({
      name,
      folder,
      method: 'get',
      url: '{{base}}/200',
      auth: { type: 'none' },
      ...extra,
    });
    writeFileSync(
      path.join(dataDir, 'config', 'api_collections.json'),
      JSON.stringify([
        {
          id: 'c1',
          name: 'Shop',
          requests: [
            request('Login', 'Shop', {
              method: 'post',
              postScript:
                "const json = pm.response.json();\npm.environment.set('token', json.data.token);",
            }),
            request('Orders', 'Shop / Orders', { headers: 'Authorization: Bearer {{token}}' }),
            request('Broken', 'Shop', {
              postScript: "window.__scriptRan = 1;\npm.environment.set('x', json.data.x",
            }),
            request('Audit', 'Shop', {
              preScript: 'window.__scriptRan = 2;',
              postScript:
                "window.__scriptRan = 3;\npm.globals.set('id', pm.response.json().items[0].id);",
            }),
          ],
          folders: [],
        },
      ]),
    );
    writeFileSync(
      path.join(dataDir, 'config', 'api_globals.json'),
      JSON.stringify([{ key: 'base', value: target, enabled: true }]),
    );
    const password = addUser(t.binary, dataDir, 'alice', 'admin', 'devops');
    const panel = await startPanel(t.binary, dataDir);
    t.panels.push(panel);
    const ctx = await browser.newContext({ viewport: { width: 1280, height: 1000 } });
    ctx.setDefaultTimeout(30_000);
    const page = await ctx.newPage();
    const problems = [];
    watchProblems(page, problems, [
      { path: '/api/loadtest/suites', status: 400 },
      { path: '/api/loadtest/suites', status: 503 },
    ]);
    await page.goto(`${panel.base}/load-tests`, { waitUntil: 'load' });
    await page.getByLabel('User name').fill('alice');
    await page.getByLabel('Password').fill(password);
    await page.getByRole('button', { name: 'Sign in', exact: true }).click();
    await page.getByRole('heading', { level: 1, name: 'Load tests' }).waitFor();
    const savedSuites = () =>
      page.evaluate(async () => (await fetch('/api/loadtest/suites')).json());

    // The examples, one of them twice: the second copy takes the next free name.
    await page.getByRole('tab', { name: 'Suites' }).click();
    const editor = page.getByLabel('Suites (JSON)');
    const status = page.getByTestId('editor-status');
    for (const [button, name] of [
      ['Add example', 'Example suite'],
      ['Add “Ramp, hold and spike”', 'Ramp, hold and spike'],
      ['Add “Shop at 30 visits a second”', 'Shop at 30 visits a second'],
      ['Add “Ramp, hold and spike”', 'Ramp, hold and spike 2'],
    ]) {
      await page.getByRole('button', { name: button, exact: true }).click();
      await status.getByText(`Added “${name}” — read it through, then press Save.`).waitFor();
    }
    const names = JSON.parse(await editor.inputValue()).map((s) => s.name);
    check(
      JSON.stringify(names) ===
        JSON.stringify([
          'Example suite',
          'Ramp, hold and spike',
          'Shop at 30 visits a second',
          'Ramp, hold and spike 2',
        ]),
      `the editor's suites: ${names}`,
    );
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await status.getByText('Saved 4 suite(s).').waitFor();
    const stored = await savedSuites();
    const staged = stored.find((s) => s.name === 'Ramp, hold and spike');
    const open = stored.find((s) => s.name === 'Shop at 30 visits a second');
    check(
      staged.load.stages.length === 7 &&
        staged.load.stages.map((s) => s.users).join(',') === '20,20,100,100,20,20,0' &&
        open.load.arrivalRate === 30 &&
        open.scenarios.map((s) => `${s.name}:${s.weight}`).join(',') ===
          'Browse:70,Search:20,Checkout:10' &&
        open.criteria.some((c) => c.metric === 'droppedIterations' && c.max === 0),
      `the stored shape examples: ${JSON.stringify([staged.load, open.load, open.criteria])}`,
    );
    await shoot(page, 'examples');

    // The server's refusal goes to the console as an error line, shown as text.
    const examples = await editor.inputValue();
    await editor.fill(
      JSON.stringify([{ name: '<img src=x onerror="window.__pwned=1">', load: {} }]),
    );
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    const refusal = page
      .getByTestId('panel-console')
      .locator('[data-level="err"]', { hasText: 'Could not save the suites: ' });
    await refusal.waitFor();
    check(
      (await refusal.textContent()).includes('<img src=x') &&
        (await page.getByTestId('panel-console').locator('img').count()) === 0 &&
        !(await page.evaluate(() => window.__pwned)),
      `the refusal line: ${await refusal.textContent()}`,
    );
    await editor.fill(examples);

    // Scripts that cannot be read, or do more than store reply fields, are counted, not run.
    await page.getByRole('button', { name: 'Import from the API client' }).click();
    let dialog = page.getByRole('dialog');
    await dialog.getByLabel('Shop / Broken').check();
    await dialog.getByLabel('Shop / Audit').check();
    await dialog.getByRole('button', { name: 'Add suite' }).click();
    const notes = page.getByTestId('import-notes');
    await notes.getByText('Turned 1 post-response script into extracts of id.').waitFor();
    await notes
      .getByText(
        'Not run: 1 pre-request script, 1 post-response script doing more than storing reply fields, 1 post-response script that could not be read.',
      )
      .waitFor();
    const shop = JSON.parse(await editor.inputValue()).find((s) => s.name === 'Shop');
    check(
      JSON.stringify(shop.steps.map((s) => [s.name, s.extract || null])) ===
        JSON.stringify([
          ['Broken', null],
          ['Audit', [{ var: 'id', jsonPath: 'items.0.id' }]],
        ]),
      `the imported steps: ${JSON.stringify(shop.steps)}`,
    );
    check((await page.evaluate(() => window.__scriptRan)) === undefined, 'a script was run');
    await shoot(page, 'script-notes');
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await status.getByText('Saved 5 suite(s).').waitFor();

    // A suite saved elsewhere after this page read the list.
    await page.getByRole('tab', { name: 'Run' }).click();
    await page.getByLabel('Suite', { exact: true }).waitFor();
    await page.evaluate(async (base) => {
      const list = await (await fetch('/api/loadtest/suites')).json();
      list.push({
        name: 'Elsewhere',
        baseUrl: base,
        steps: [{ name: 'Home', method: 'GET', url: '/200' }],
        load: { users: 1, loops: 1 },
      });
      await fetch('/api/loadtest/suites', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(list),
      });
    }, target);

    // The list cannot be read again just before saving: nothing is saved.
    let postedWhileDown = 0;
    await page.route('**/api/loadtest/suites', (route) => {
      if (route.request().method() === 'GET')
        return route.fulfill({ status: 503, contentType: 'text/plain', body: 'down' });
      postedWhileDown++;
      return route.continue();
    });
    await page.getByRole('button', { name: 'Save suite' }).click();
    await page.getByRole('dialog').getByLabel('Shop / Orders / Orders').check();
    await page.getByRole('dialog').getByRole('button', { name: 'Save suite' }).click();
    await page
      .getByRole('alert')
      .getByText('Could not read the saved suites (HTTP 503), so nothing was saved.')
      .waitFor();
    await page.unroute('**/api/loadtest/suites');
    check(postedWhileDown === 0, 'a list was posted although it could not be read first');

    // Import & run: the token's provider goes first, with its extract.
    await page.getByRole('button', { name: 'Import & run' }).click();
    dialog = page.getByRole('dialog');
    await dialog.getByLabel('Shop / Orders / Orders').check();
    await dialog.getByLabel('Suite name').fill('Orders run');
    // The list as posted (a read masks the headers that carry credentials).
    const posting = page.waitForRequest(
      (r) => r.method() === 'POST' && r.url().endsWith('/api/loadtest/suites'),
    );
    await dialog.getByRole('button', { name: 'Import & run' }).click();
    const posted = JSON.parse((await posting).postData());
    await page
      .getByTestId('card-notes')
      .getByText('Added “Login” first: it sets {{token}}, which the others send.')
      .waitFor();
    const console_ = page.getByTestId('panel-console');
    await console_
      .locator('[data-level="ok"]')
      .getByText(
        /Load test started: Orders_run-\d{8}-\d{9} \(native engine, the suite's own values\)/,
      )
      .waitFor();
    await page.getByTestId('live-run').waitFor();
    await shoot(page, 'import-run');
    const made = posted.find((s) => s.name === 'Orders run');
    check(
      posted.some((s) => s.name === 'Elsewhere') && posted.length === 7,
      `the saved list lost a suite: ${posted.map((s) => s.name)}`,
    );
    check(
      (await savedSuites()).some((s) => s.name === 'Orders run'),
      'the imported suite was not saved',
    );
    check(
      made &&
        made.steps.map((s) => s.name).join(',') === 'Login,Orders' &&
        JSON.stringify(made.steps[0].extract) ===
          JSON.stringify([{ var: 'token', jsonPath: 'data.token' }]) &&
        made.steps[1].headers.some((h) => h.value === 'Bearer ${token}') &&
        !(made.variables && 'token' in made.variables),
      `the imported suite: ${JSON.stringify(made)}`,
    );
    check(
      (await page.getByLabel('Suite', { exact: true }).inputValue()) === 'Orders run',
      'the card did not select the new suite',
    );
    check(problems.length === 0, `problems on the page:\n${problems.join('\n')}`);
  } finally {
    await browser.close();
    execFileSync(path.join(services, 'nginx.sh'), ['stop', nginxDir]);
  }
});
