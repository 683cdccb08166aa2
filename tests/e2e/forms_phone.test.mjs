// Browser test of half-typed forms and of a phone's width against a real panel process:
//
//   node tests/e2e/forms_phone.test.mjs <path to the velmora binary>
//
// At 1366×768, 800×900 and 390×844 a new database connection and a new API token with only a
// name typed ask before a navigation link leaves them; Cancel keeps the page and the name, OK
// leaves. A connection typed before edits of a result grid is still asked about once the edits
// are applied; once a token is made, leaving asks nothing.
// At 390×844, with a panel address long enough that the Git page's sign-in callback has no room
// on one line, no page of the navigation (nor a tab of the Git page) is wider than the window.
// Screenshots go to e2e-screenshots/ in the build folder.
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import path from 'node:path';

import { saveConnection } from './dbclient_page.mjs';
import {
  addUser,
  check,
  clickNav,
  launchBrowser,
  runTest,
  sideways,
  signInAt,
  startPanel,
  tempDir,
  watchProblems,
} from './harness.mjs';

const kSizes = [
  { name: '1366', width: 1366, height: 768 },
  { name: '800', width: 800, height: 900 },
  { name: '390', width: 390, height: 844 },
];

// The address the panel is reached at, as a reverse proxy would give it.
const kBaseURL = 'https://velmora-deployment-panel.operations.platform-team.example.internal:8443';

// The two forms, where to find them and what they ask.
const kForms = [
  {
    path: '/databases',
    name: (page) => page.getByRole('form', { name: 'New connection' }).getByLabel('Name'),
    question: 'Leave this page? The new connection you started is not saved and will be lost.',
  },
  {
    path: '/tokens',
    name: (page) => page.locator('input[name="name"]'),
    question: 'Leave this page? The new token you started is not created and will be lost.',
  },
];

// What pages of a fresh installation are refused while they are looked at: a reading of an
// environment whose services do not answer, the disk map and duplicates before any scan, and the
// File explorer's first folder on this machine.
const kRefusals = [
  { path: '/api/actions/run', status: 503 },
  { path: '/api/diskmap/tree', status: 409 },
  { path: '/api/diskmap/largest', status: 409 },
  { path: '/api/dupfind/results', status: 409 },
  { path: '/api/fs/list', status: 403 },
];

// Waits until the page has its heading and nothing says it is loading.
async function settle(page) {
  await page.locator('h1').first().waitFor();
  await page
    .waitForFunction(() => !document.querySelector('.vl-loading, [aria-busy="true"]'), null, {
      timeout: 8_000,
    })
    .catch(() => {});
}

await runTest('forms and a phone', 360_000, async (t) => {
  const shots = path.resolve(path.dirname(t.binary), '../../e2e-screenshots');
  mkdirSync(shots, { recursive: true });
  const data = tempDir('velmora-e2e-forms-');
  const password = addUser(t.binary, data, 'ada', 'admin');
  const shop = path.join(data, 'shop.db');
  execFileSync('sqlite3', [
    shop,
    "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT); INSERT INTO items VALUES (1, 'Widget');",
  ]);
  const panel = await startPanel(t.binary, data, { VL_BASE_URL: kBaseURL, VL_UPDATES: '0' });
  t.panels.push(panel);
  const browser = await launchBrowser();
  const problems = [];

  for (const size of kSizes) {
    const ctx = await browser.newContext({ viewport: { width: size.width, height: size.height } });
    ctx.setDefaultTimeout(30_000);
    const page = await ctx.newPage();
    watchProblems(page, problems, kRefusals);
    // Every question of the page is recorded and answered as `answer` says.
    const asked = [];
    let answer = false;
    page.on('dialog', (d) => {
      asked.push(d.message());
      return answer ? d.accept() : d.dismiss();
    });
    await signInAt(page, `${panel.base}/`, 'ada', password);
    await page.getByRole('heading', { level: 1, name: 'Overview' }).waitFor();

    for (const form of kForms) {
      const where = `${form.path} at ${size.name} px`;
      await clickNav(page, form.path === '/databases' ? 'Databases' : 'API tokens');
      const name = form.name(page);
      await name.fill('half typed');
      asked.length = 0;
      answer = false;
      await clickNav(page, 'Overview');
      check(
        JSON.stringify(asked) === JSON.stringify([form.question]),
        `${where}: leaving asked ${JSON.stringify(asked)}`,
      );
      check(new URL(page.url()).pathname === form.path, `${where}: Cancel left for ${page.url()}`);
      check((await name.inputValue()) === 'half typed', `${where}: Cancel dropped the name`);
      // The navigation opened for the link is closed again by its menu button.
      const close = page.getByRole('button', { name: 'Close navigation' });
      if (await close.isVisible()) await close.click();
      await page.screenshot({
        path: path.join(shots, `forms-${form.path.slice(1)}-${size.name}.png`),
      });
      answer = true;
      await clickNav(page, 'Overview');
      await page.getByRole('heading', { level: 1, name: 'Overview' }).waitFor();
      check(asked.length === 2, `${where}: OK asked ${asked.length - 1} more questions`);
    }

    // A new connection typed before grid edits: applying the edits leaves its question standing.
    if (size === kSizes[0]) {
      await clickNav(page, 'Databases');
      await saveConnection(page, 'shop', 'sqlite', shop);
      const name = kForms[0].name(page);
      await name.fill('half typed');
      await page
        .locator('tr[data-connection="shop"]')
        .getByRole('button', { name: 'Open' })
        .click();
      await page
        .getByRole('navigation', { name: 'Schema' })
        .getByRole('button', { name: 'items' })
        .click();
      await page.getByRole('heading', { name: 'Preview of items' }).waitFor();
      await page.locator('.vl-dbc-grid tbody tr').first().locator('td').nth(2).dblclick();
      await page.getByLabel('Edit name').fill('Gadget');
      await page.getByLabel('Edit name').press('Enter');
      await page.getByRole('button', { name: 'Apply (1)' }).click();
      await page.getByText('Applied 1 change.').waitFor();
      asked.length = 0;
      answer = false;
      await clickNav(page, 'Overview');
      check(
        JSON.stringify(asked) === JSON.stringify([kForms[0].question]),
        `leaving after the grid edits were applied asked ${JSON.stringify(asked)}`,
      );
      await page.getByRole('tab', { name: 'Connections' }).click();
      check((await name.inputValue()) === 'half typed', 'the typed name went');
      answer = true;
      await clickNav(page, 'Overview');
      await page.getByRole('heading', { level: 1, name: 'Overview' }).waitFor();
    }

    // Once the token is made, nothing typed is left to ask about.
    if (size === kSizes[0]) {
      await clickNav(page, 'API tokens');
      await page.locator('input[name="name"]').fill('ci-reader');
      await page.locator('select[name="role"]').selectOption('operator');
      await page.getByRole('button', { name: 'Create token' }).click();
      await page.getByRole('button', { name: 'Done' }).click();
      await page.locator('input[name="name"]').waitFor();
      asked.length = 0;
      await clickNav(page, 'Overview');
      await page.getByRole('heading', { level: 1, name: 'Overview' }).waitFor();
      check(asked.length === 0, `an untouched token form asked ${JSON.stringify(asked)}`);
    }
    await ctx.close();
  }

  // A phone: no page wider than its window, the Git page with its long callback address.
  const ctx = await browser.newContext({ viewport: { width: 390, height: 844 } });
  ctx.setDefaultTimeout(30_000);
  const page = await ctx.newPage();
  watchProblems(page, problems, kRefusals);
  await signInAt(page, `${panel.base}/`, 'ada', password);
  await page.getByRole('heading', { level: 1, name: 'Overview' }).waitFor();
  const wide = [];
  const measure = async (what) => {
    const extra = await sideways(page);
    if (extra > 0) wide.push(`${what} is wider than the window by ${extra} px`);
  };
  await page.goto(`${panel.base}/git`, { waitUntil: 'load' });
  const callback = page.locator('code[data-k="callback"]');
  await callback.waitFor();
  check(
    (await callback.textContent()) === `${kBaseURL}/api/git/accounts/oauth/callback`,
    `the callback address reads ${await callback.textContent()}`,
  );
  await settle(page);
  await page.screenshot({ path: path.join(shots, 'phone-git.png'), fullPage: true });
  for (const tab of ['Repositories', 'Pull requests', 'Compare', 'Workspace']) {
    await page.getByRole('tab', { name: tab }).click();
    await settle(page);
    await measure(`/git (${tab})`);
  }
  const links = await page
    .locator('#vl-nav a.vl-nav-link')
    .evaluateAll((as) => as.map((a) => a.getAttribute('href')));
  check(links.length >= 25, `the navigation has only ${links.length} links`);
  for (const href of links) {
    await page.goto(`${panel.base}${href}`, { waitUntil: 'load' });
    await settle(page);
    await measure(href);
    const name = href === '/' ? 'overview' : href.slice(1).replace(/\//g, '-');
    await page.screenshot({ path: path.join(shots, `phone-page-${name}.png`), fullPage: true });
  }
  check(wide.length === 0, wide.join('\n'));
  check(problems.length === 0, `page problems:\n${problems.join('\n')}`);
});
