// Browser test of what the pages say about this machine and offer to each role, at 1366×768 and
// 800×900, against a real panel process on a fresh data directory.
//
//   node tests/e2e/machine_words.test.mjs <path to the velmora binary>
//
// An administrator sets the database client's transfer folder on the Databases page (a folder
// that does not exist is refused in place and stays typed); a read-only connection opens no cell
// and offers no Apply, and a failed query marks the grid as the previous result; testing the
// local environment and the Disk cleanup list speak of this machine without Windows places; Start
// all is off with no host service listed. A viewer is offered no connection test. Screenshots go
// to e2e-screenshots/ in the build folder.
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { saveConnection } from './dbclient_page.mjs';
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

const kSizes = [
  { name: 'wide', width: 1366, height: 768 },
  { name: 'narrow', width: 800, height: 900 },
];
const kWindowsWords = /Windows|Recycle Bin|%TEMP%|C:\\/;

// The other tabs of Disk cleanup read results that do not exist until something was analysed.
const kNotYetRead = ['/api/diskmap/tree', '/api/diskmap/largest', '/api/dupfind/results'].map(
  (p) => ({ path: p, status: 409 }),
);

async function signIn(browser, size, base, where, user, password, heading) {
  const ctx = await browser.newContext({ viewport: { width: size.width, height: size.height } });
  ctx.setDefaultTimeout(30_000);
  const page = await ctx.newPage();
  await signInAt(page, `${base}${where}`, user, password);
  await page.getByRole('heading', { level: 1, name: heading }).waitFor();
  return page;
}

runTest('this machine in the pages', 300_000, async (t) => {
  const shots = path.resolve(path.dirname(t.binary), '../../e2e-screenshots');
  mkdirSync(shots, { recursive: true });
  const dataDir = tempDir('velmora-e2e-machine-');
  const transfer = tempDir('velmora-e2e-transfer-');
  mkdirSync(path.join(dataDir, 'config'), { recursive: true });
  writeFileSync(
    path.join(dataDir, 'config', 'environments.json'),
    JSON.stringify([{ id: 'local', name: 'This machine', type: 'linux', host: 'localhost' }]),
  );
  const shop = path.join(dataDir, 'shop.db');
  execFileSync('sqlite3', [
    shop,
    "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT); INSERT INTO items VALUES (1, 'Widget');",
  ]);
  const adminPw = addUser(t.binary, dataDir, 'ada', 'admin');
  const viewerPw = addUser(t.binary, dataDir, 'vic', 'viewer');
  const panel = await startPanel(t.binary, dataDir);
  t.panels.push(panel);
  const browser = await launchBrowser();
  const tempFolder =
    process.env.TMPDIR && path.isAbsolute(process.env.TMPDIR)
      ? path.resolve(process.env.TMPDIR)
      : '/tmp';

  for (const size of kSizes) {
    const shoot = (p, name) =>
      p.screenshot({ path: path.join(shots, `machine-${size.name}-${name}.png`), fullPage: true });
    const page = await signIn(browser, size, panel.base, '/databases', 'ada', adminPw, 'Databases');
    const problems = [];
    // The refusals the test provokes: a folder that does not exist, and a query of no table
    // (whose session id is known only later, so its line is dropped at the end).
    // The services page's container list fails on a machine without Docker (500) or without its
    // daemon (503), as it would for anyone.
    watchProblems(page, problems, [
      { path: '/api/dbclient/settings/transferdir', status: 400 },
      { path: '/api/actions/run', status: 500 },
      { path: '/api/actions/run', status: 503 },
      ...kNotYetRead,
    ]);
    const unexpected = () =>
      problems.filter((p) => !/^HTTP 400 for \/api\/dbclient\/sessions\/[^/]+\/query$/.test(p));

    // The transfer folder starts unset (the previous size set it back), and is set here.
    const folder = page.getByRole('form', { name: 'Transfer folder' });
    await folder.getByText('No transfer folder is configured, so backups cannot run.').waitFor();
    check(
      (await page.getByText('defaults.transfer_dir').count()) === 0,
      'the hint still names a setting no page has',
    );
    const missing = path.join(transfer, 'not-made-yet');
    await folder.getByLabel('Transfer folder').fill(missing);
    await folder.getByRole('button', { name: 'Set transfer folder' }).click();
    await folder.getByRole('alert').waitFor();
    check(
      (await folder.getByLabel('Transfer folder').inputValue()) === missing,
      'the refused folder is no longer typed in',
    );
    await folder.getByLabel('Transfer folder').fill(transfer);
    await folder.getByRole('button', { name: 'Set transfer folder' }).click();
    await folder.getByRole('status').filter({ hasText: transfer }).waitFor();
    await page.locator('form[data-transfer-folder="set"]').waitFor();
    // Every card that spoke of the missing folder (the dumps of an open session too) reads again.
    for (
      let i = 0;
      i < 50 && (await page.getByText('No transfer folder is configured').count());
      i++
    )
      await page.waitForTimeout(200);
    check(
      (await page.getByText('No transfer folder is configured').count()) === 0,
      'the page still says no transfer folder is configured',
    );
    await shoot(page, 'transfer-folder');

    // A read-only connection opens no cell and offers no Apply.
    const conn = `shop-${size.name}`;
    await saveConnection(page, conn, 'sqlite', shop);
    await page
      .locator(`tr[data-connection="${conn}"]`)
      .getByRole('button', { name: 'Open' })
      .click();
    await page.getByRole('tab', { name: conn }).waitFor();
    const session = page.locator('.vl-dbc-session:not([hidden])');
    await session.getByRole('button', { name: 'items', exact: true }).click();
    const grid = session.getByRole('table', { name: 'Result' });
    await grid.getByText('Widget').waitFor();
    await session.getByLabel('Read-only').check();
    await session.locator('[data-grid-readonly]').waitFor();
    await grid.getByText('Widget').dblclick();
    await page.waitForTimeout(300);
    check((await session.getByLabel('Edit name').count()) === 0, 'a read-only grid opened a cell');
    check(
      (await session.getByRole('button', { name: /^Apply/ }).count()) === 0,
      'a read-only grid offers Apply',
    );
    check(
      (await session.getByRole('button', { name: 'Add row' }).count()) === 0,
      'a read-only grid offers Add row',
    );
    await shoot(page, 'read-only');
    await session.getByLabel('Read-only').uncheck();
    await grid.getByText('Widget').dblclick();
    await session.getByLabel('Edit name').waitFor();
    await session.getByLabel('Edit name').press('Escape');

    // A failed query leaves the rows before it marked as the previous result.
    await session.getByLabel('Query', { exact: true }).fill('SELECT * FROM no_such_table');
    await session.getByRole('button', { name: 'Run', exact: true }).click();
    await session.getByRole('form', { name: 'Query editor' }).getByRole('alert').waitFor();
    await session.getByRole('heading', { name: 'Previous result: Preview of items' }).waitFor();
    check(
      (await session.locator('section[data-stale="true"]').count()) === 1,
      'the old rows are not marked as the previous result',
    );
    await session.getByLabel('Query', { exact: true }).fill('SELECT name FROM items');
    await session.getByRole('button', { name: 'Run', exact: true }).click();
    await session.getByRole('heading', { name: 'Query result', exact: true }).waitFor();
    await shoot(page, 'query-after-error');

    // Testing the local environment names this machine.
    await page.goto(`${panel.base}/environments`, { waitUntil: 'load' });
    await page.getByRole('heading', { level: 1, name: 'Environments' }).waitFor();
    await page.getByRole('button', { name: /This machine/ }).click();
    await page.getByRole('button', { name: 'Test the connection' }).click();
    const output = page.locator('.vl-env-test .vl-output');
    await output.waitFor();
    const said = (await output.textContent()).trim();
    check(said === 'this machine (localhost)', `the local test answers ${JSON.stringify(said)}`);
    await shoot(page, 'local-test');

    // Disk cleanup lists only this platform's places, with the real temporary folder.
    await page.goto(`${panel.base}/disk-cleanup`, { waitUntil: 'load' });
    const table = page.getByTestId('hostclean-categories');
    await table.locator('tr[data-category]').first().waitFor();
    const rows = await table
      .locator('tr[data-category]')
      .evaluateAll((trs) => trs.map((tr) => ({ id: tr.dataset.category, text: tr.textContent })));
    const windowsRows = rows.filter((r) => kWindowsWords.test(r.text));
    check(windowsRows.length === 0, `Windows places listed: ${windowsRows.map((r) => r.id)}`);
    const userTemp = rows.find((r) => r.id === 'user-temp');
    check(
      userTemp && userTemp.text.includes(`(${tempFolder})`),
      `the temporary files row names ${userTemp ? userTemp.text : 'nothing'}`,
    );
    await shoot(page, 'cleanup-list');

    // With no host service listed, there is nothing for Start all to start.
    await page.goto(`${panel.base}/services?env=local`, { waitUntil: 'load' });
    await page.locator('[data-no-host-services]').waitFor();
    for (const name of ['Start all services', 'Stop all services', 'Restart all services']) {
      check(
        await page.getByRole('button', { name, exact: true }).isDisabled(),
        `${name} is offered`,
      );
    }
    await shoot(page, 'host-services-empty');
    check(unexpected().length === 0, `problems on the admin's pages:\n${unexpected().join('\n')}`);

    // Back to no transfer folder for the next size.
    const reset = await page.request.post(`${panel.base}/api/dbclient/settings/transferdir`, {
      data: { dir: '' },
      headers: { Origin: panel.base },
    });
    check(reset.ok(), `clearing the transfer folder answered ${reset.status()}`);
    await page.context().close();

    // A viewer reads environments and is offered no test.
    const viewer = await signIn(
      browser,
      size,
      panel.base,
      '/environments',
      'vic',
      viewerPw,
      'Environments',
    );
    const viewerProblems = [];
    watchProblems(viewer, viewerProblems);
    await viewer.getByRole('button', { name: /This machine/ }).click();
    const note = viewer.locator('[data-role-note]');
    await note.waitFor();
    const noteText = await note.textContent();
    check(!/test their connections/.test(noteText), `a viewer is told: ${noteText}`);
    check(/operator role/.test(noteText), `a viewer is not told who tests: ${noteText}`);
    await viewer.getByRole('form', { name: /Environment/ }).waitFor();
    check(
      (await viewer.getByRole('button', { name: 'Test the connection' }).count()) === 0,
      'a viewer is offered Test the connection',
    );
    await viewer.screenshot({
      path: path.join(shots, `machine-${size.name}-viewer-environments.png`),
      fullPage: true,
    });
    check(
      viewerProblems.length === 0,
      `problems on the viewer's page:\n${viewerProblems.join('\n')}`,
    );
    await viewer.context().close();
  }
});
