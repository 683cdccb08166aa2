// Browser test of the application shell against a real panel process.
//
//   node tests/e2e/shell.test.mjs <path to the velmora binary>
//
// Starts the binary on a free loopback port with a fresh data directory, drives the system's
// Chromium through playwright-core, and exits non-zero on the first failed check. Needs no
// network: the browser only talks to the panel on loopback.
import { spawn } from 'node:child_process';
import { accessSync, constants as fsc, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const kStartTimeoutMs = 60_000; // sanitizer builds start slowly
const kTestTimeoutMs = 180_000;
const kChromiumArgs = [
  '--headless',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

let panel = null; // the child process while it runs
let panelOutput = '';
let dataDir = null;

function fail(message) {
  throw new Error(message);
}

function check(cond, message) {
  if (!cond) fail(message);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function findOnPath(names) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of names) {
      const p = path.join(dir || '.', name);
      try {
        accessSync(p, fsc.X_OK);
        return p;
      } catch {
        // not here
      }
    }
  }
  return null;
}

function startPanel(binary, port) {
  dataDir = mkdtempSync(path.join(os.tmpdir(), 'velmora-e2e-data-'));
  // Settings from the developer's shell must not leak into the panel under test.
  const env = Object.fromEntries(
    Object.entries(process.env).filter(([k]) => !k.startsWith('VL_') && k !== 'CONTROL_PLANE_DSN'),
  );
  Object.assign(env, { VL_MODE: 'offline', VL_DATA_DIR: dataDir, VL_NO_BROWSER: '1' });
  const child = spawn(binary, ['-addr', `127.0.0.1:${port}`], { cwd: dataDir, env, stdio: ['ignore', 'pipe', 'pipe'] });
  const keep = (chunk) => {
    panelOutput = (panelOutput + chunk.toString()).slice(-20_000);
  };
  child.stdout.on('data', keep);
  child.stderr.on('data', keep);
  child.exited = new Promise((resolve) => {
    child.on('exit', (code, signal) => {
      child.exitStatus = signal || code;
      resolve();
    });
    child.on('error', (err) => {
      panelOutput += `\nstarting the panel failed: ${err.message}\n`;
      child.exitStatus = err.code || 'error';
      resolve();
    });
  });
  panel = child;
}

async function stopPanel() {
  const child = panel;
  panel = null;
  if (!child || child.exitStatus !== undefined) return;
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 8_000);
  await child.exited;
  clearTimeout(timer);
}

async function waitForPing(base) {
  const deadline = Date.now() + kStartTimeoutMs;
  while (Date.now() < deadline) {
    if (!panel || panel.exitStatus !== undefined) {
      fail(`the panel exited (${panel ? panel.exitStatus : 'gone'}) before answering /api/ping`);
    }
    try {
      const res = await fetch(`${base}/api/ping`, { signal: AbortSignal.timeout(2_000) });
      if (res.ok) {
        const body = await res.json();
        check(body.app === 'velmora', `/api/ping answered app ${JSON.stringify(body.app)}`);
        check(typeof body.version === 'string' && body.version !== '', '/api/ping gave no version');
        return body;
      }
    } catch (err) {
      if (err.message && err.message.startsWith('/api/ping')) throw err;
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 150));
  }
  fail(`the panel did not answer /api/ping within ${kStartTimeoutMs / 1000}s`);
}

// Records everything that went wrong in a page: console errors, script errors, failed or
// refused requests, and app files fetched without the build's version (those would be cached
// across an upgrade).
function watchProblems(page, problems) {
  page.on('request', (req) => {
    const url = new URL(req.url());
    if (!url.pathname.startsWith('/static/')) return;
    const v = url.searchParams.get('v');
    if (!v) problems.push(`unversioned request: ${url.pathname}`);
    else if (v.includes('__VL_BUILD__')) problems.push(`build number not filled in: ${url.pathname}?v=${v}`);
  });
  page.on('console', (msg) => {
    if (msg.type() === 'error') problems.push(`console error: ${msg.text()}`);
  });
  page.on('pageerror', (err) => problems.push(`script error: ${err.message}`));
  page.on('requestfailed', (req) => problems.push(`request failed: ${req.url()} (${req.failure()?.errorText})`));
  page.on('response', (res) => {
    if (res.status() >= 400) problems.push(`HTTP ${res.status()} for ${res.url()}`);
  });
}

async function run(binary) {
  try {
    accessSync(binary, fsc.X_OK);
  } catch {
    fail(`no executable panel binary at ${binary}`);
  }
  const executablePath = findOnPath(['chromium', 'chromium-browser']);
  check(executablePath, 'chromium was not found on PATH (Debian package "chromium")');

  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  startPanel(binary, port);
  const ping = await waitForPing(base);
  const version = ping.version;
  console.log(`panel ${version} on ${base}`);

  // Screenshots go beside the build, where the other browser test leaves its own.
  const shotDir = path.join(path.dirname(path.resolve(binary)), '..', '..', 'e2e-screenshots');
  mkdirSync(shotDir, { recursive: true });
  const browser = await chromium.launch({ executablePath, args: kChromiumArgs, headless: true });
  try {
    const problems = [];
    const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 }, colorScheme: 'light' });
    ctx.setDefaultTimeout(15_000);
    const page = await ctx.newPage();
    watchProblems(page, problems);

    // The frame: top bar, navigation, version.
    await page.goto(`${base}/`, { waitUntil: 'load' });
    const topbar = page.locator('header.vl-topbar');
    await topbar.waitFor();
    check((await topbar.locator('.vl-brand-name').textContent()) === 'Velmora', 'top bar does not name Velmora');
    const nav = page.getByRole('navigation', { name: 'Main' });
    check(await nav.isVisible(), 'navigation is not visible at 1280 px');
    const home = nav.getByRole('link', { name: 'Overview' });
    check((await home.getAttribute('aria-current')) === 'page', 'Overview is not marked as the current page');
    await page.locator('.vl-version').waitFor();
    check((await page.locator('.vl-version').textContent()) === `v${version}`, 'top bar shows the wrong version');
    await page.locator('.vl-overview-version').waitFor();
    check((await page.locator('.vl-overview-version').textContent()) === version, 'overview shows the wrong version');
    check((await page.getByRole('heading', { level: 1 }).textContent()) === 'Overview', 'no Overview heading');

    // Keyboard: the first Tab reaches the skip link, which moves focus to the content.
    await page.keyboard.press('Tab');
    check(await page.evaluate(() => document.activeElement?.classList.contains('vl-skip')), 'first Tab does not reach the skip link');
    const skipBox = await page.locator('.vl-skip').boundingBox();
    check(skipBox && skipBox.y >= 0, 'focused skip link is off screen');
    await page.keyboard.press('Enter');
    check(await page.evaluate(() => document.activeElement?.id === 'vl-main'), 'skip link does not move focus to the content');

    const shot = path.join(shotDir, 'shell-1280.png');
    await page.screenshot({ path: shot, fullPage: true });

    // Theme: light by the system preference, the toggle switches to dark and is remembered.
    const themeOf = () => page.evaluate(() => document.documentElement.dataset.theme);
    const background = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    check((await themeOf()) === 'light', 'a light system preference does not give the light theme');
    const lightBg = await background();
    await page.locator('.vl-theme-btn').click();
    check((await themeOf()) === 'dark', 'the theme toggle does not switch to dark');
    check((await background()) !== lightBg, 'the dark theme does not change the page colours');
    await page.reload({ waitUntil: 'load' });
    await page.locator('.vl-version').waitFor();
    check((await themeOf()) === 'dark', 'the chosen theme is not remembered across a reload');
    await page.locator('.vl-theme-btn').click();
    check((await themeOf()) === 'light', 'the theme toggle does not switch back to light');

    // Phone-sized window: the navigation folds behind the menu button.
    await page.setViewportSize({ width: 390, height: 844 });
    const menu = page.locator('.vl-menu-btn');
    await menu.waitFor();
    await nav.waitFor({ state: 'hidden' });
    check(
      await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth),
      'the page scrolls sideways at 390 px',
    );
    await menu.click();
    check((await menu.getAttribute('aria-expanded')) === 'true', 'the menu button does not report the open navigation');
    await nav.waitFor({ state: 'visible' });
    await page.screenshot({ path: path.join(shotDir, 'shell-390-menu.png') });
    await page.keyboard.press('Escape');
    await nav.waitFor({ state: 'hidden' });
    check(await page.evaluate(() => document.activeElement?.classList.contains('vl-menu-btn')), 'Escape does not return focus to the menu button');

    // A deep link loads the shell too and says the page does not exist.
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.goto(`${base}/no/such/page`, { waitUntil: 'load' });
    await page.getByRole('heading', { level: 1, name: 'Page not found' }).waitFor();
    await page.locator('.vl-version').waitFor();
    await home.click();
    await page.getByRole('heading', { level: 1, name: 'Overview' }).waitFor();
    check(new URL(page.url()).pathname === '/', 'the Overview link does not lead to /');

    // A dark system preference gives the dark theme when nothing was chosen.
    const darkCtx = await browser.newContext({ viewport: { width: 1280, height: 800 }, colorScheme: 'dark' });
    const darkPage = await darkCtx.newPage();
    watchProblems(darkPage, problems);
    await darkPage.goto(`${base}/`, { waitUntil: 'load' });
    await darkPage.locator('.vl-overview-version').waitFor();
    check(
      (await darkPage.evaluate(() => document.documentElement.dataset.theme)) === 'dark',
      'a dark system preference does not give the dark theme',
    );
    await darkCtx.close();
    await ctx.close();

    check(problems.length === 0, `the page reported problems:\n  ${problems.join('\n  ')}`);
    console.log(`screenshot: ${shot}`);
  } finally {
    await browser.close();
  }
}

async function cleanup() {
  await stopPanel();
  if (dataDir) rmSync(dataDir, { recursive: true, force: true });
  dataDir = null;
}

// The panel never outlives this script, whichever way it ends.
process.on('exit', () => {
  if (panel && panel.exitStatus === undefined) panel.kill('SIGKILL');
});
for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(sig, () => {
    cleanup().finally(() => process.exit(1));
  });
}

const binary = process.argv[2];
if (!binary) {
  console.error('usage: node tests/e2e/shell.test.mjs <velmora binary>');
  process.exit(2);
}
const watchdog = setTimeout(() => {
  console.error(`FAIL: the test did not finish within ${kTestTimeoutMs / 1000}s`);
  cleanup().finally(() => process.exit(1));
}, kTestTimeoutMs);
watchdog.unref();

try {
  await run(path.resolve(binary));
  await cleanup();
  console.log('PASS: shell');
  process.exit(0);
} catch (err) {
  console.error(`FAIL: ${err.message}`);
  if (panelOutput) console.error(`--- panel output ---\n${panelOutput}`);
  await cleanup();
  process.exit(1);
}
