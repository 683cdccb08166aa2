// Screenshots of a page through a headless Chromium (Playwright).
//
//   node capture_screenshots.js <url> <output.png>
//     Loads the page at 1920x1080 (device scale factor 2), waits until the network is idle
//     (at most 30 s), saves a full-page PNG and exits 0; on any error prints
//     "Snapshot error:" and the error to standard error and exits 1. The panel runs this.
//
//   The browser is the Chromium that VL_SNAPSHOT_BROWSER names (the panel sets it to its own
//   choice: its VL_SNAPSHOT_BROWSER, else chromium or chromium-browser on PATH); no browser of
//   Playwright's own is needed. @playwright/test is found from this folder upward or through
//   NODE_PATH.
//
//   node capture_screenshots.js
//     For people: a visible browser at the panel's local address; each Enter saves the next
//     numbered screenshot into ./screenshots, "exit" ends.
'use strict';

const fs = require('fs');
const path = require('path');
const readline = require('readline');

const VIEWPORT = { width: 1920, height: 1080 };
const DEFAULT_URL = 'http://localhost:8099';

function launchOptions(headless) {
  const options = { headless };
  if (process.env.VL_SNAPSHOT_BROWSER) options.executablePath = process.env.VL_SNAPSHOT_BROWSER;
  return options;
}

async function capture(url, output) {
  const { chromium } = require('@playwright/test');
  fs.mkdirSync(path.dirname(path.resolve(output)), { recursive: true });
  const browser = await chromium.launch(launchOptions(true));
  try {
    const context = await browser.newContext({ viewport: VIEWPORT, deviceScaleFactor: 2 });
    const page = await context.newPage();
    await page.goto(url, { waitUntil: 'networkidle', timeout: 30000 });
    await page.screenshot({ path: output, fullPage: true, type: 'png' });
  } finally {
    await browser.close();
  }
}

async function manual() {
  const { chromium } = require('@playwright/test');
  const browser = await chromium.launch(launchOptions(false));
  try {
    const context = await browser.newContext({ viewport: VIEWPORT, deviceScaleFactor: 2 });
    const page = await context.newPage();
    await page.goto(DEFAULT_URL, { waitUntil: 'networkidle', timeout: 30000 });
    fs.mkdirSync('screenshots', { recursive: true });
    const rl = readline.createInterface({ input: process.stdin, output: process.stdout });
    console.log('Press Enter to save a screenshot of the page; type "exit" to finish.');
    let n = 0;
    for await (const line of rl) {
      if (line.trim() === 'exit') break;
      n += 1;
      const file = path.join('screenshots', `screenshot_${String(n).padStart(3, '0')}.png`);
      await page.screenshot({ path: file, fullPage: true, type: 'png' });
      console.log(`Saved ${file}`);
    }
    rl.close();
  } finally {
    await browser.close();
  }
}

async function main() {
  const [url, output] = process.argv.slice(2);
  if (url && output) {
    try {
      await capture(url, output);
      process.exit(0);
    } catch (err) {
      console.error('Snapshot error:', err);
      process.exit(1);
    }
  }
  await manual();
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
