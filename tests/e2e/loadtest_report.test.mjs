// Browser test of the load-test pages as files: the golden run report, comparison and trend
// pages open from disk in Debian's chromium in the light and the dark scheme, fetch nothing
// besides the document, log no error, and print to an A4 PDF whose widest table fits the page.
//
//   node tests/e2e/loadtest_report.test.mjs <folder of the pages> <screenshot folder>
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

import { check, launchBrowser } from './harness.mjs';

const [pagesDir, shotDir] = process.argv.slice(2);
if (!pagesDir || !shotDir) {
  console.error('usage: node loadtest_report.test.mjs <pages folder> <screenshot folder>');
  process.exit(2);
}
mkdirSync(shotDir, { recursive: true });

const kPages = ['staged_index', 'comparison', 'trend'];
const kBackground = { light: 'rgb(248, 250, 252)', dark: 'rgb(15, 23, 42)' };

async function openPage(browser, name, scheme, viewport = { width: 1280, height: 900 }) {
  const context = await browser.newContext({ colorScheme: scheme, viewport });
  const page = await context.newPage();
  const problems = [];
  const url = pathToFileURL(path.resolve(pagesDir, `${name}.html`)).href;
  page.on('request', (req) => {
    if (req.url() !== url) problems.push(`request besides the document: ${req.url()}`);
  });
  page.on('console', (msg) => {
    if (msg.type() === 'error') problems.push(`console error: ${msg.text()}`);
  });
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  const resp = await page.goto(url, { waitUntil: 'load' });
  check(resp === null || resp.ok(), `${name}: the document did not load`);
  return { context, page, problems };
}

const browser = await launchBrowser();
try {
  for (const name of kPages) {
    for (const scheme of ['light', 'dark']) {
      const { context, page, problems } = await openPage(browser, name, scheme);
      const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      check(bg === kBackground[scheme], `${name} ${scheme}: background ${bg}`);
      const charts = await page.locator('figure.chart svg').count();
      if (name !== 'comparison') check(charts > 0, `${name}: no chart drawn`);
      await page.screenshot({ path: path.join(shotDir, `${name}-${scheme}.png`), fullPage: true });
      check(problems.length === 0, `${name} ${scheme}:\n${problems.join('\n')}`);
      await context.close();
    }
  }

  // Print: A4 less 12 mm margins is about 703 CSS pixels wide.
  const { context, page, problems } = await openPage(browser, 'staged_index', 'dark', {
    width: 703,
    height: 1000,
  });
  await page.emulateMedia({ media: 'print', colorScheme: 'dark' });
  const printed = await page.evaluate(() => {
    const tables = [...document.querySelectorAll('.tscroll')].map((d) => ({
      over: d.scrollWidth - d.clientWidth,
      head: d.closest('section')?.querySelector('h2')?.textContent ?? '',
    }));
    return { bg: getComputedStyle(document.body).backgroundColor, tables };
  });
  check(printed.bg === 'rgb(255, 255, 255)', `print background ${printed.bg}`);
  const stats = printed.tables.find((t) => t.head === 'Statistics by step');
  check(
    stats && stats.over <= 0,
    `the statistics table is wider than the page by ${stats?.over}px`,
  );
  const pdf = await page.pdf({ format: 'A4', printBackground: true });
  check(pdf.subarray(0, 5).toString() === '%PDF-', 'page.pdf did not give a PDF');
  writeFileSync(path.join(shotDir, 'staged_index.pdf'), pdf);
  check(problems.length === 0, `print:\n${problems.join('\n')}`);
  await context.close();
  console.log('ok: load-test pages in light, dark and print');
} finally {
  await browser.close();
}
