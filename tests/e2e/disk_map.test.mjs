// Browser test of the Disk map and Duplicates tabs against a real panel process on a fresh data
// directory (the panel's own location).
//
//   node tests/e2e/disk_map.test.mjs <path to the velmora binary>
//
// An administrator analyses the panel's folder, opens folders, filters the largest files by
// class, deletes a file and a folder after a dialog that names both (Cancel focused) and sees
// the tree update in place; then searches for duplicates and deletes the surplus copy, one copy
// staying. Screenshots go to e2e-screenshots/ in the build folder.
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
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

const kMiB = 1048576;

function put(file, data) {
  mkdirSync(path.dirname(file), { recursive: true });
  writeFileSync(file, data);
}

function bytes(n, seed) {
  const b = Buffer.alloc(n);
  let x = seed * 2654435761;
  for (let i = 0; i < n; i++) {
    x = (x * 1103515245 + 12345) >>> 0;
    b[i] = x >>> 24;
  }
  return b;
}

runTest('disk map and duplicates', 240_000, async (t) => {
  const shots = path.resolve(path.dirname(t.binary), '../../e2e-screenshots');
  mkdirSync(shots, { recursive: true });
  const dataDir = tempDir('velmora-e2e-diskmap-');
  put(path.join(dataDir, 'stuff', 'big.iso'), bytes(3 * kMiB, 1));
  put(path.join(dataDir, 'stuff', 'server.log'), bytes(2 * kMiB, 2));
  put(path.join(dataDir, 'stuff', 'nested', 'deep', 'notes.txt'), 'hello');
  put(path.join(dataDir, 'trash', 'one.bin'), bytes(kMiB + 5, 3));
  put(path.join(dataDir, 'trash', 'two.bin'), bytes(1000, 4));
  const dup = bytes(kMiB + 100, 5);
  put(path.join(dataDir, 'dups', 'first.dat'), dup);
  put(path.join(dataDir, 'dups', 'again', 'second.dat'), dup);
  const adminPw = addUser(t.binary, dataDir, 'alice', 'admin', 'devops');
  const panel = await startPanel(t.binary, dataDir);
  t.panels.push(panel);

  const browser = await launchBrowser();
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  ctx.setDefaultTimeout(30_000);
  const page = await ctx.newPage();
  const problems = [];
  // Before the first analysis and search the reads answer 409, which the page shows as an
  // invitation to press Analyze or Search.
  watchProblems(
    page,
    problems,
    ['/api/diskmap/tree', '/api/diskmap/largest', '/api/dupfind/results'].map((p) => ({
      path: p,
      status: 409,
    })),
  );
  const shoot = (name) =>
    page.screenshot({ path: path.join(shots, `disk-map-${name}.png`), fullPage: true });
  await page.goto(`${panel.base}/disk-cleanup`, { waitUntil: 'load' });
  await page.getByRole('heading', { level: 1, name: 'Sign in' }).waitFor();
  await page.getByLabel('User name').fill('alice');
  await page.getByLabel('Password').fill(adminPw);
  await page.getByRole('button', { name: 'Sign in', exact: true }).click();
  await page.getByRole('heading', { level: 1, name: 'Disk cleanup' }).waitFor();

  // Analyse the panel's own folder.
  await page.getByRole('tab', { name: 'Disk map' }).click();
  const map = page.getByTestId('diskmap-tab');
  await map.getByText('Nothing measured here yet').waitFor();
  await map.getByRole('button', { name: 'Analyze' }).click();
  await map.getByTestId('diskmap-summary').waitFor();
  const tree = map.getByTestId('diskmap-tree');
  await tree.locator('tr[data-rel="stuff"]').waitFor();
  await shoot('analyzed');

  // Open folders, then go back to the top.
  await tree.getByRole('button', { name: 'stuff/' }).click();
  await tree.locator('tr[data-rel="stuff/big.iso"]').filter({ hasText: 'disk' }).waitFor();
  await tree.getByRole('button', { name: 'nested/' }).click();
  await tree.getByRole('button', { name: 'deep/' }).click();
  await tree.locator('tr[data-rel="stuff/nested/deep/notes.txt"]').waitFor();
  await shoot('opened');
  await map.getByTestId('diskmap-crumbs').getByRole('button', { name: 'Top' }).click();
  await tree.locator('tr[data-rel="trash"]').waitFor();

  // The largest files, filtered by class and by size.
  const largest = map.getByTestId('diskmap-largest');
  await largest.locator('tr[data-rel="stuff/big.iso"]').waitFor();
  await map.getByLabel('Class').selectOption('disk');
  await largest.locator('tr[data-rel="stuff/server.log"]').waitFor({ state: 'detached' });
  check((await largest.locator('tbody tr').count()) === 1, 'the disk class lists only big.iso');
  await shoot('largest-disk');
  await map.getByLabel('Class').selectOption('all');
  await map.getByLabel('At least (MiB)').fill('2');
  await largest.locator('tr[data-rel="trash/one.bin"]').waitFor({ state: 'detached' });
  await largest.locator('tr[data-rel="stuff/server.log"]').waitFor();

  // Delete a file (from the largest list) and a folder (from the tree).
  await map.getByLabel('Choose stuff/server.log').check();
  await map.getByLabel('Choose trash', { exact: true }).check();
  await map.getByRole('button', { name: 'Delete selected…' }).click();
  const dialog = page.getByRole('dialog');
  const listed = await dialog.getByTestId('diskmap-confirm-list').textContent();
  check(
    listed.includes('stuff/server.log') && listed.includes('trash'),
    `the dialog names ${listed}`,
  );
  const focused = await page.evaluate(() => document.activeElement?.textContent?.trim());
  check(focused === 'Cancel', `the dialog starts on ${focused}, not Cancel`);
  await shoot('confirm-delete');
  await dialog.getByRole('button', { name: 'Delete', exact: true }).click();
  await map
    .getByTestId('diskmap-deleted')
    .filter({ hasText: 'across 3 file(s) and 1 folder(s)' })
    .waitFor();
  await dialog.waitFor({ state: 'detached' });
  await map.getByText('changed since the analysis').waitFor();
  await tree.locator('tr[data-rel="trash"]').waitFor({ state: 'detached' });
  await largest.locator('tr[data-rel="stuff/server.log"]').waitFor({ state: 'detached' });
  check(!existsSync(path.join(dataDir, 'trash')), 'the folder is still there');
  check(!existsSync(path.join(dataDir, 'stuff', 'server.log')), 'the file is still there');
  check(existsSync(path.join(dataDir, 'stuff', 'big.iso')), 'an unchosen file went');
  await shoot('deleted');

  // Duplicates: search, pick the surplus copy, delete it.
  await page.getByRole('tab', { name: 'Duplicates' }).click();
  const dups = page.getByTestId('dupfind-tab');
  await dups.getByText('Not searched yet').waitFor();
  await dups.getByRole('button', { name: 'Search' }).click();
  await dups.getByTestId('dupfind-summary').filter({ hasText: '1 group(s)' }).waitFor();
  await dups.getByText('keep', { exact: true }).waitFor();
  // A cut answer's totals are those of its groups, and the summary says so.
  await page.route('**/api/dupfind/search', async (route) => {
    const real = await route.fetch();
    route.fulfill({ response: real, json: { ...(await real.json()), truncated: true } });
  });
  await dups.getByRole('button', { name: 'Search' }).click();
  const cut = await dups
    .getByTestId('dupfind-summary')
    .filter({ hasText: 'reclaimable in the 1 groups shown (1 surplus copy/ies)' })
    .textContent();
  check(cut.includes('only the 300 largest groups are shown'), `the cut summary reads ${cut}`);
  await page.unroute('**/api/dupfind/search');
  await shoot('duplicates');
  await dups.getByRole('button', { name: 'Select surplus copies' }).click();
  await dups.getByRole('button', { name: 'Delete selected…' }).click();
  const dupDialog = page.getByRole('dialog');
  const copies = await dupDialog.getByTestId('dupfind-confirm-list').locator('li').count();
  check(copies === 1, `the dialog names ${copies} copies`);
  await dupDialog.getByRole('button', { name: 'Delete copies' }).click();
  await dups.getByTestId('dupfind-deleted').filter({ hasText: 'across 1 copy/ies' }).waitFor();
  await dups.getByText('No duplicates found').waitFor();
  const left = ['first.dat', path.join('again', 'second.dat')].filter((f) =>
    existsSync(path.join(dataDir, 'dups', f)),
  );
  check(left.length === 1, `copies left: ${left.join(', ')}`);
  await shoot('duplicates-deleted');
  check(problems.length === 0, `problems on the page:\n${problems.join('\n')}`);
});
