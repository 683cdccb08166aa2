// Browser test of tables and long words in a window 800 pixels wide (and a phone's 390) against a
// real panel process: the figures a table is for stay in sight beside its actions, nothing covers
// them, and no page is wider than its window.
//
//   node tests/e2e/narrow_columns.test.mjs <path to the velmora binary>
//
// Load tests → Past runs (two finished runs of a suite with a long name) shows Verdict and the
// HTML, ZIP, PDF and Trend links uncovered beside "Set as baseline", and on a phone stacks them;
// Memory shows MEMORY, %MEM and %CPU beside Kill; Disk cleanup shows its descriptions whole;
// with an Activity entry of a long path, Monitoring keeps it in its card and no page of the
// navigation scrolls sideways, at 800 and at 1366. Screenshots go to e2e-screenshots/.
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import {
  check,
  launchBrowser,
  runTest,
  sideways,
  startPanel,
  tempDir,
  watchProblems,
} from './harness.mjs';

const kSuite = 'Checkout and payment flow under the evening peak';
const kLongTarget = `/api/dbclient/sessions/${'9f3ac2e1'.repeat(8)}/edits`;

function put(file, text) {
  mkdirSync(path.dirname(file), { recursive: true });
  writeFileSync(file, text);
}

// Why `el` is not wholly in sight: outside the window, clipped by a box that scrolls or hides
// its overflow, or covered at its centre by something else; '' when it is.
function hiddenWhy(locator) {
  return locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    if (r.width === 0 || r.height === 0) return 'it has no size';
    if (r.left < -0.5 || r.right > window.innerWidth + 0.5)
      return `it lies at ${Math.round(r.left)}–${Math.round(r.right)} in a window ${window.innerWidth} wide`;
    for (let p = el.parentElement; p; p = p.parentElement) {
      const ox = getComputedStyle(p).overflowX;
      if (ox === 'visible') continue;
      const b = p.getBoundingClientRect();
      if (r.left < b.left - 0.5 || r.right > b.right + 0.5)
        return `${p.className || p.tagName} (${Math.round(b.left)}–${Math.round(b.right)}) cuts it at ${Math.round(r.left)}–${Math.round(r.right)}`;
    }
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    if (hit && hit !== el && !el.contains(hit)) return `covered by ${hit.outerHTML.slice(0, 80)}`;
    return '';
  });
}

async function inSight(locator, what) {
  await locator.scrollIntoViewIfNeeded();
  const why = await hiddenWhy(locator);
  check(why === '', `${what} is not in sight: ${why}`);
}

// Text of `el` that runs out past its own box (cut off or hidden under a neighbour).
const overflowing = (locator) => locator.evaluate((el) => el.scrollWidth > el.clientWidth + 1);

runTest('columns at 800 pixels', 300_000, async (t) => {
  const shots = path.resolve(path.dirname(t.binary), '../../e2e-screenshots');
  mkdirSync(shots, { recursive: true });
  const dataDir = tempDir('velmora-e2e-columns-');
  put(
    path.join(dataDir, 'config', 'environments.json'),
    JSON.stringify([{ id: 'local', name: 'This machine', type: 'linux', host: 'localhost' }]),
  );
  // Two finished runs of one suite, one passed and one failed, each with its report.
  const results = path.join(dataDir, 'tests', 'jmeter', 'results');
  for (const [name, passed] of [
    ['Checkout-20261228-101500', true],
    ['Checkout-20261228-113000', false],
  ]) {
    put(
      path.join(results, name, 'report', 'statistics.json'),
      JSON.stringify({ suite: kSuite, complete: true, verdict: { passed } }),
    );
    put(path.join(results, name, 'report', 'index.html'), '<!doctype html><title>report</title>');
  }
  // An Activity entry whose target has no place to break.
  put(
    path.join(dataDir, 'logs', 'audit.log'),
    `${JSON.stringify({
      time: new Date().toISOString(),
      user: 'vic',
      role: 'viewer',
      action: 'request.denied',
      target: kLongTarget,
      result: 'denied',
    })}\n`,
  );
  const panel = await startPanel(t.binary, dataDir);
  t.panels.push(panel);
  const browser = await launchBrowser();

  const open = async (width, height) => {
    const ctx = await browser.newContext({ viewport: { width, height } });
    ctx.setDefaultTimeout(30_000);
    const page = await ctx.newPage();
    const problems = [];
    // Disk cleanup's other tabs answer 409 until something was analysed; the services page's
    // container list, 503 on a machine without a Docker daemon.
    watchProblems(page, problems, [
      ...['/api/diskmap/tree', '/api/diskmap/largest', '/api/dupfind/results'].map((p) => ({
        path: p,
        status: 409,
      })),
      { path: '/api/actions/run', status: 503 },
    ]);
    return { page, problems };
  };
  const failures = [];

  for (const [width, height] of [
    [800, 900],
    [1366, 768],
  ]) {
    const { page, problems } = await open(width, height);
    const shoot = (name) =>
      page.screenshot({ path: path.join(shots, `columns-${width}-${name}.png`), fullPage: true });

    // Past runs: Verdict and every export beside Set as baseline, the suite's name whole.
    await page.goto(`${panel.base}/load-tests`, { waitUntil: 'load' });
    const runs = page.getByTestId('past-runs');
    const row = runs.locator('tr[data-run="Checkout-20261228-101500"]');
    await row.getByRole('button', { name: 'Set as baseline' }).waitFor();
    await inSight(row.getByText('passed', { exact: true }), `${width}: the Verdict`);
    for (const name of ['HTML', 'ZIP', 'Trend']) {
      await inSight(row.getByRole('link', { name, exact: true }), `${width}: the ${name} link`);
    }
    await inSight(row.getByRole('button', { name: 'PDF' }), `${width}: the PDF link`);
    await inSight(
      row.getByRole('button', { name: 'Set as baseline' }),
      `${width}: Set as baseline`,
    );
    const suiteCell = row.locator('td', { hasText: kSuite });
    await inSight(suiteCell, `${width}: the suite's name`);
    check(!(await overflowing(suiteCell)), `${width}: the suite's name is cut`);
    await shoot('past-runs');

    // Memory: the figures beside Kill.
    await page.goto(`${panel.base}/memory?env=local`, { waitUntil: 'load' });
    const proc = page.locator('tr[data-pid]').first();
    await proc.waitFor();
    for (const [i, what] of [
      [3, 'MEMORY'],
      [4, '%MEM'],
      [5, '%CPU'],
    ]) {
      await inSight(proc.locator('td').nth(i), `${width}: the ${what} figure`);
    }
    await inSight(proc.getByRole('button', { name: 'Kill' }), `${width}: Kill`);
    await shoot('memory');

    // Disk cleanup: every description whole, in its card.
    await page.goto(`${panel.base}/disk-cleanup`, { waitUntil: 'load' });
    const cats = page.getByTestId('hostclean-categories').locator('tr[data-category]');
    await cats.first().waitFor();
    for (let i = 0; i < (await cats.count()); i++) {
      const desc = cats.nth(i).locator('td').last();
      await inSight(desc, `${width}: description ${i + 1} of Disk cleanup`);
      check(!(await overflowing(desc)), `${width}: description ${i + 1} of Disk cleanup is cut`);
    }
    await shoot('disk-cleanup');

    // Monitoring: the long entry breaks inside its card.
    await page.goto(`${panel.base}/monitoring`, { waitUntil: 'load' });
    const entry = page.locator('.vl-activity li', { hasText: 'request.denied' });
    await entry.waitFor();
    await inSight(entry, `${width}: the long Activity entry`);
    const card = page.locator('.vl-activity');
    check(!(await overflowing(card)), `${width}: the Activity entry runs out of its card`);
    await shoot('monitoring');

    check(problems.length === 0, `${width}: problems on the pages:\n${problems.join('\n')}`);

    // Every page of the navigation fits its window (what the pages read is theirs to judge).
    const links = await page
      .locator('#vl-nav a.vl-nav-link')
      .evaluateAll((as) => as.map((a) => a.getAttribute('href')));
    check(links.length >= 20, `the navigation has only ${links.length} links`);
    for (const href of links) {
      await page.goto(`${panel.base}${href}`, { waitUntil: 'load' });
      await page.locator('h1').first().waitFor();
      await page.waitForTimeout(400);
      const extra = await sideways(page);
      if (extra > 0) failures.push(`${width} ${href} is ${extra} px wider than its window`);
    }
    await page.context().close();
  }

  // A phone: Past runs stacks, so Verdict and Exports show as lines of their row.
  const { page: phone, problems: phoneProblems } = await open(390, 844);
  await phone.goto(`${panel.base}/load-tests`, { waitUntil: 'load' });
  const phoneRow = phone
    .getByTestId('past-runs')
    .locator('tr[data-run="Checkout-20261228-113000"]');
  await phoneRow.waitFor();
  await inSight(phoneRow.getByText('failed', { exact: true }), '390: the Verdict');
  for (const name of ['HTML', 'ZIP', 'Trend']) {
    await inSight(phoneRow.getByRole('link', { name, exact: true }), `390: the ${name} link`);
  }
  await phone.screenshot({ path: path.join(shots, 'columns-390-past-runs.png'), fullPage: true });
  check(phoneProblems.length === 0, `problems on the phone:\n${phoneProblems.join('\n')}`);
  check(failures.length === 0, failures.join('\n'));
});
