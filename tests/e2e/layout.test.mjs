// Browser test of the shell's layout at 1366×768 and 800×900 against a real panel process: what
// the shell adds to every page (the getting-started welcome and checklist, the Capture button)
// covers no control of the page, every stop of the tour says what its section is for, and no page
// of the navigation scrolls sideways (nor the overview on a phone).
//
//   node tests/e2e/layout.test.mjs <path to the velmora binary>
//
// A new administrator per size meets the welcome, then the checklist, on Load tests (a running
// JMeter run's Stop, run by the fake jmeter of tests/services), Databases (a cell of a SQLite
// result grid), Phone import (the fake adb's phone: Wi-Fi Pair and Disconnect) and the overview
// (Read again); takes the tour to its end; then every page of the navigation is opened. The File
// explorer lists this machine once although config/environments.json defines "local".
// Screenshots go to e2e-screenshots/ in the build folder.
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { saveConnection } from './dbclient_page.mjs';
import {
  addUser,
  check,
  launchBrowser,
  runTest,
  sideways,
  signInAt,
  showOnboarding,
  startPanel,
  tempDir,
  watchProblems,
} from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const services = path.resolve(here, '../services');
const fakeADB = path.resolve(here, '../fixtures/fake_adb/adb');

const kSizes = [
  { name: 'wide', width: 1366, height: 768, user: 'ada' },
  { name: 'narrow', width: 800, height: 900, user: 'ben' },
];

// What each stop of the tour says, by the label it outlines.
const kTourTexts = {
  Overview: 'The state of every environment at a glance.',
  Services: 'Services of each environment: status, actions, logs, terminals and forwards.',
  Deployments: 'Deploys, their history and rollbacks.',
  'Monitoring and reports': 'Uptime checks, alerts and reports.',
  Actions: 'Commands you run on your environments.',
  Databases: 'Query the databases your services use.',
  'API client': 'Send requests to your APIs and keep them as collections.',
  Git: 'Repositories, branches and pull requests.',
  Memory: 'Processes, heap dumps and memory over time.',
  'Load tests': 'Load tests and their results.',
  Assistant: 'Ask the assistant about what you see.',
  'Disk and files': 'Disk usage, duplicates and files.',
  Phone: 'Import photos, videos and contacts from a phone attached to this machine.',
  Settings: 'Environments, accounts and the panel itself.',
};

// What pages of a fresh installation are refused while they look around: a reading of the
// environment whose host does not answer, the disk map and duplicates before any scan, and the
// File explorer's first folder on this machine.
const kRefusals = [
  { path: '/api/actions/run', status: 503 },
  { path: '/api/diskmap/tree', status: 409 },
  { path: '/api/diskmap/largest', status: 409 },
  { path: '/api/dupfind/results', status: 409 },
  // This machine's folder list starts at the home folder of the account running the test,
  // outside the panel's allowed roots.
  { path: '/api/fs/list', status: 403 },
];

// The parts the shell puts beside every page.
const kShellParts = '.vl-aid, .vl-capture-launch, .vl-assistant-launch';

// Controls of the page and of the navigation that one of the shell's parts lies over, with the
// page at its top (scrolled down, the page passes under the top bar, as it should).
function coveredControls(page) {
  return page.evaluate((parts) => {
    window.scrollTo(0, 0);
    const mine = [...document.querySelectorAll(parts)];
    const controls = [
      ...document.querySelectorAll(
        '#vl-main a, #vl-main button, #vl-main input, #vl-main select, #vl-main textarea, #vl-main td, #vl-nav a',
      ),
    ].filter((el) => !mine.some((m) => m.contains(el)));
    const out = [];
    for (const m of mine) {
      const a = m.getBoundingClientRect();
      for (const c of controls) {
        const b = c.getBoundingClientRect();
        if (b.width === 0 || b.height === 0) continue;
        if (a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom)
          out.push(`${m.className} over ${c.tagName} "${c.textContent.trim().slice(0, 40)}"`);
      }
    }
    return out;
  }, kShellParts);
}

// The control is where a click lands on it: its middle and corners are its own.
async function reachable(locator, what) {
  await locator.scrollIntoViewIfNeeded();
  const hits = await locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    const points = [
      [r.left + r.width / 2, r.top + r.height / 2],
      [r.left + 2, r.top + 2],
      [r.right - 2, r.bottom - 2],
    ];
    return points.map(([x, y]) => {
      const hit = document.elementFromPoint(x, y);
      return hit && (hit === el || el.contains(hit)) ? '' : hit ? hit.outerHTML.slice(0, 80) : '?';
    });
  });
  const over = hits.filter(Boolean);
  check(over.length === 0, `${what} is covered by ${over.join(' | ')}`);
}

// Cards whose content reaches out past their edge (a card that scrolls inside is fine).
function overflowingCards(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll('#vl-main .vl-card')]
      .filter(
        (c) =>
          getComputedStyle(c).overflowX === 'visible' &&
          c.scrollWidth > c.clientWidth + 1 &&
          c.getClientRects().length > 0,
      )
      .map(
        (c) =>
          `"${(c.querySelector('h2, h3, legend') || c).textContent.trim().slice(0, 40)}" by ${c.scrollWidth - c.clientWidth} px`,
      ),
  );
}

// Waits until the page has a heading and nothing says it is loading (or 8 s have gone).
async function settle(page) {
  await page.locator('h1').first().waitFor();
  await page
    .waitForFunction(() => !document.querySelector('.vl-loading, [aria-busy="true"]'), null, {
      timeout: 8_000,
    })
    .catch(() => {});
  await page.waitForTimeout(300);
}

runTest('layout', 480_000, async (t) => {
  const shots = path.resolve(path.dirname(t.binary), '../../e2e-screenshots');
  mkdirSync(shots, { recursive: true });
  const dataDir = tempDir('velmora-e2e-layout-');
  const phone = tempDir('velmora-e2e-layout-phone-');
  mkdirSync(path.join(phone, 'DCIM'), { recursive: true });
  mkdirSync(path.join(dataDir, 'tests', 'jmeter'), { recursive: true });
  writeFileSync(
    path.join(dataDir, 'tests', 'jmeter', 'long.jmx'),
    '<jmeterTestPlan><!-- fake: sleep=600 --></jmeterTestPlan>\n',
  );
  const passwords = {};
  for (const s of kSizes) {
    passwords[s.user] = addUser(t.binary, dataDir, s.user, 'admin');
    showOnboarding(dataDir, s.user);
  }
  const panel = await startPanel(t.binary, dataDir, {
    VL_JMETER: path.join(services, 'jmeter-fake.sh'),
    VL_ADB_PATH: fakeADB,
    FAKE_ADB_ROOT: phone,
    VL_UPDATES: '0', // the release feed is on the Internet
  });
  t.panels.push(panel);
  // Beside the seeded "local", an SSH host, so Environments shows its editor and the File
  // explorer has two machines to offer.
  const envFile = path.join(dataDir, 'config', 'environments.json');
  const seeded = JSON.parse(readFileSync(envFile, 'utf8'));
  check(
    seeded.some((e) => e.id === 'local'),
    `the seeded environments: ${JSON.stringify(seeded)}`,
  );
  writeFileSync(
    envFile,
    JSON.stringify([
      ...seeded,
      // A loopback address the panel does not take for itself, where no SSH server answers.
      { id: 'prod', name: 'Production', type: 'linux', host: '127.0.0.2', port: 1, user: 'deploy' },
    ]),
  );
  const sqlite = path.join(tempDir('velmora-e2e-layout-db-'), 'shop.db');

  const signIn = (page, user) => signInAt(page, `${panel.base}/`, user, passwords[user]);
  const browser = await launchBrowser();
  const sideFailures = [];
  for (const size of kSizes) {
    const ctx = await browser.newContext({ viewport: { width: size.width, height: size.height } });
    ctx.setDefaultTimeout(30_000);
    const page = await ctx.newPage();
    const problems = [];
    watchProblems(page, problems, kRefusals);
    const shoot = (name) =>
      page.screenshot({ path: path.join(shots, `layout-${size.name}-${name}.png`) });
    const coversNothing = async (where) => {
      const over = await coveredControls(page);
      check(over.length === 0, `${size.name}, ${where}: ${over.join('; ')}`);
    };
    const go = async (href) => {
      await page.goto(`${panel.base}${href}`, { waitUntil: 'load' });
      await settle(page);
    };

    await signIn(page, size.user);
    const welcome = page.getByRole('complementary', { name: 'Welcome to Velmora' });
    await welcome.waitFor();

    // The four pages with the welcome, then (after the tour) with the checklist.
    const visit = async (aid) => {
      await go('/load-tests');
      await page.getByRole('tab', { name: 'JMeter' }).click();
      await page.getByTestId('jmeter-memory').waitFor(); // the runs are listed from here on
      const running = page.locator('[data-testid="jmeter-runs"] tr', { hasText: 'running' });
      if ((await running.count()) === 0) {
        await page.getByLabel('Plan', { exact: true }).selectOption('long.jmx');
        await page.getByRole('button', { name: 'Run JMeter' }).click();
      }
      const stop = running.first().getByRole('button', { name: 'Stop', exact: true });
      await stop.waitFor();
      await reachable(stop, `${size.name}: a running load test's Stop`);
      await shoot(`${aid}-load-tests`);
      await coversNothing('Load tests');

      await go('/databases');
      if ((await page.locator('tr[data-connection="shop"]').count()) === 0)
        await saveConnection(page, 'shop', 'sqlite', sqlite);
      // A session opened earlier is still there after the page is loaded again.
      const tab = page.getByRole('tab', { name: 'shop', exact: true });
      if ((await tab.count()) === 0)
        await page
          .locator('tr[data-connection="shop"]')
          .getByRole('button', { name: 'Open' })
          .click();
      await tab.click();
      await page
        .getByRole('textbox', { name: 'Query', exact: true })
        .fill("SELECT 12345 AS n, 'first' AS label");
      await page.getByRole('button', { name: 'Run', exact: true }).click();
      const cell = page.locator('.vl-dbc-grid tbody td', { hasText: '12345' }).first();
      await cell.waitFor();
      await reachable(cell, `${size.name}: a cell of the Databases grid`);
      await shoot(`${aid}-databases`);
      await coversNothing('Databases');

      await go('/phone-import');
      const wifi = page.getByTestId('phone-network');
      for (const name of ['Pair', 'Disconnect']) {
        await reachable(
          wifi.getByRole('button', { name, exact: true }),
          `${size.name}: Phone import's ${name}`,
        );
      }
      await shoot(`${aid}-phone-import`);
      await coversNothing('Phone import');

      await go('/');
      await reachable(
        page.getByRole('button', { name: 'Read again' }),
        `${size.name}: the overview's Read again`,
      );
      await coversNothing('the overview');
      await shoot(`${aid}-overview`);
    };
    await visit('welcome');
    check(await welcome.isVisible(), 'the welcome went away before it was answered');

    // The tour: every stop with its own text, its outline free of the shell's buttons.
    await welcome.getByRole('button', { name: 'Show me around' }).click();
    const seen = [];
    for (;;) {
      const dialog = page.getByRole('dialog', { name: /^Tour: / });
      await dialog.waitFor();
      const title = await dialog.locator('.vl-dialog-title').textContent();
      const m = /^Tour: (.*) \((\d+) of (\d+)\)$/.exec(title);
      check(m, `the tour's title: ${title}`);
      const text = (await dialog.locator('.vl-dialog-body').innerText()).trim();
      check(text === kTourTexts[m[1]], `the tour stop "${m[1]}" says "${text}"`);
      const outlined = await page.evaluate(() => {
        const el = [...document.querySelectorAll('#vl-nav .vl-nav-group')].find(
          (g) => g.style.outline !== '',
        );
        const cap = document.querySelector('.vl-capture-launch');
        if (!el || !cap) return 'nothing outlined, or no Capture button';
        const a = el.getBoundingClientRect();
        const b = cap.getBoundingClientRect();
        return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom
          ? 'the Capture button lies over the outlined group'
          : '';
      });
      check(outlined === '', `${size.name}, tour stop "${m[1]}": ${outlined}`);
      seen.push(m[1]);
      if (m[1] === 'Phone' || m[2] === '1' || m[2] === m[3]) await shoot(`tour-${m[2]}`);
      const last = m[2] === m[3];
      await dialog.getByRole('button', { name: last ? 'Done' : 'Next' }).click();
      if (last) break;
      await page.getByRole('dialog', { name: new RegExp(`\\(${Number(m[2]) + 1} of `) }).waitFor();
    }
    check(
      JSON.stringify(seen) === JSON.stringify(Object.keys(kTourTexts)),
      `the tour's stops: ${seen.join(', ')}`,
    );
    const list = page.getByRole('complementary', { name: /Getting started/ });
    await list.waitFor();
    await visit('checklist');

    // The File explorer: this machine once, its upload card there.
    await go('/files');
    const values = await page
      .getByTestId('files-env')
      .locator('option')
      .evaluateAll((os) => os.map((o) => o.value));
    check(
      JSON.stringify(values) === JSON.stringify(['local', 'prod']),
      `the File explorer offers ${values.join(', ')}`,
    );
    await page.getByTestId('files-upload').waitFor();

    // Every page of the navigation: none wider than the window.
    const links = await page
      .locator('#vl-nav a.vl-nav-link')
      .evaluateAll((as) => as.map((a) => a.getAttribute('href')));
    check(links.length >= 25, `the navigation has only ${links.length} links`);
    for (const href of links) {
      await go(href);
      const extra = await sideways(page);
      const name = href === '/' ? 'overview' : href.slice(1).replace(/\//g, '-');
      if (extra > 0) sideFailures.push(`${size.name} ${href} scrolls sideways by ${extra} px`);
      console.log(`${size.name} ${href}: ${extra > 0 ? `${extra} px too wide` : 'fits'}`);
      const poking = await overflowingCards(page);
      if (poking.length > 0)
        sideFailures.push(`${size.name} ${href}: cards too narrow for their content: ${poking}`);
      await coversNothing(href);
      await page.screenshot({
        path: path.join(shots, `layout-${size.name}-page-${name}.png`),
        fullPage: true,
      });
    }
    // The Load tests tabs and the Environments editor, which are wider than their first view.
    await go('/load-tests');
    for (const tab of ['Suites', 'JMeter']) {
      await page.getByRole('tab', { name: tab }).click();
      await page.waitForTimeout(500);
      const extra = await sideways(page);
      if (extra > 0)
        sideFailures.push(`${size.name} /load-tests (${tab}) scrolls sideways by ${extra} px`);
    }
    await page.screenshot({
      path: path.join(shots, `layout-${size.name}-load-tests-jmeter.png`),
      fullPage: true,
    });

    // The run stops from its row.
    const row = page.locator('[data-testid="jmeter-runs"] tr', { hasText: 'running' }).first();
    await row.getByRole('button', { name: 'Stop', exact: true }).click();
    await page
      .getByRole('dialog', { name: /^Stop run / })
      .getByRole('button', { name: 'Stop' })
      .click();
    await page
      .locator('[data-testid="jmeter-runs"] tr', { hasText: 'running' })
      .waitFor({ state: 'detached' });
    // The stopped run among the past runs.
    await page.getByRole('tab', { name: 'Run' }).click();
    await settle(page);
    const extra = await sideways(page);
    if (extra > 0)
      sideFailures.push(`${size.name} /load-tests (Run) scrolls sideways by ${extra} px`);
    await page.screenshot({
      path: path.join(shots, `layout-${size.name}-load-tests-runs.png`),
      fullPage: true,
    });
    if (problems.length > 0)
      sideFailures.push(`${size.name}: the pages reported problems: ${problems.join('; ')}`);
    await ctx.close();
  }
  // On a phone the top bar's buttons keep their icons, and still their names.
  const phoneCtx = await browser.newContext({ viewport: { width: 390, height: 844 } });
  const phonePage = await phoneCtx.newPage();
  await signIn(phonePage, kSizes[0].user);
  await settle(phonePage);
  await phonePage.getByRole('button', { name: 'Capture' }).waitFor();
  await phonePage.getByRole('button', { name: 'Sign out' }).waitFor();
  const phoneExtra = await sideways(phonePage);
  if (phoneExtra > 0) sideFailures.push(`a phone's overview scrolls sideways by ${phoneExtra} px`);
  await phonePage.screenshot({ path: path.join(shots, 'layout-phone-overview.png') });
  await phoneCtx.close();
  check(sideFailures.length === 0, sideFailures.join('\n'));
});
