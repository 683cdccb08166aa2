// Browser test of the application shell against a real panel process.
//
//   node tests/e2e/shell.test.mjs <path to the velmora binary>
//
// Starts the binary on a free loopback port with a fresh data directory, drives the system's
// Chromium through playwright-core, and exits non-zero on the first failed check. Needs no
// network: the browser only talks to the panel on loopback.
import { mkdirSync } from 'node:fs';
import path from 'node:path';

import { check, launchBrowser, runTest, startPanel, tempDir, watchProblems } from './harness.mjs';

await runTest('shell', 180_000, async (t) => {
  const panel = await startPanel(t.binary, tempDir('velmora-e2e-data-'));
  t.panels.push(panel);
  const { base, version } = panel;
  console.log(`panel ${version} on ${base}`);

  // Screenshots go beside the build, where the other browser test leaves its own.
  const shotDir = path.join(path.dirname(t.binary), '..', '..', 'e2e-screenshots');
  mkdirSync(shotDir, { recursive: true });
  const browser = await launchBrowser();
  const problems = [];
  const ctx = await browser.newContext({
    viewport: { width: 1280, height: 800 },
    colorScheme: 'light',
  });
  ctx.setDefaultTimeout(15_000);
  const page = await ctx.newPage();
  watchProblems(page, problems);

  // The frame: top bar, navigation, version.
  await page.goto(`${base}/`, { waitUntil: 'load' });
  const topbar = page.locator('header.vl-topbar');
  await topbar.waitFor();
  check(
    (await topbar.locator('.vl-brand-name').textContent()) === 'Velmora',
    'top bar does not name Velmora',
  );
  const nav = page.getByRole('navigation', { name: 'Main' });
  check(await nav.isVisible(), 'navigation is not visible at 1280 px');
  const home = nav.getByRole('link', { name: 'Overview' });
  check(
    (await home.getAttribute('aria-current')) === 'page',
    'Overview is not marked as the current page',
  );
  await page.locator('.vl-version').waitFor();
  check(
    (await page.locator('.vl-version').textContent()) === `v${version}`,
    'top bar shows the wrong version',
  );
  await page.locator('.vl-overview-version').waitFor();
  check(
    (await page.locator('.vl-overview-version').textContent()) === version,
    'overview shows the wrong version',
  );
  check(
    (await page.getByRole('heading', { level: 1 }).textContent()) === 'Overview',
    'no Overview heading',
  );

  // Keyboard: the first Tab reaches the skip link, which moves focus to the content.
  await page.keyboard.press('Tab');
  check(
    await page.evaluate(() => document.activeElement?.classList.contains('vl-skip')),
    'first Tab does not reach the skip link',
  );
  const skipBox = await page.locator('.vl-skip').boundingBox();
  check(skipBox && skipBox.y >= 0, 'focused skip link is off screen');
  await page.keyboard.press('Enter');
  check(
    await page.evaluate(() => document.activeElement?.id === 'vl-main'),
    'skip link does not move focus to the content',
  );

  const shot = path.join(shotDir, 'shell-1280.png');
  await page.screenshot({ path: shot, fullPage: true });

  // Theme: the settings' (the seeded dark one) over a light system preference; the toggle
  // switches to light and is remembered.
  const themeOf = () => page.evaluate(() => document.documentElement.dataset.theme);
  const background = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
  const darkBg = await background();
  await page.locator('.vl-theme-btn').click();
  check((await themeOf()) === 'light', 'the theme toggle does not switch to light');
  check((await background()) !== darkBg, 'the light theme does not change the page colours');
  await page.reload({ waitUntil: 'load' });
  await page.locator('.vl-version').waitFor();
  check((await themeOf()) === 'light', 'the chosen theme is not remembered across a reload');
  await page.locator('.vl-theme-btn').click();
  check((await themeOf()) === 'dark', 'the theme toggle does not switch back to dark');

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
  check(
    (await menu.getAttribute('aria-expanded')) === 'true',
    'the menu button does not report the open navigation',
  );
  await nav.waitFor({ state: 'visible' });
  await page.screenshot({ path: path.join(shotDir, 'shell-390-menu.png') });
  await page.keyboard.press('Escape');
  await nav.waitFor({ state: 'hidden' });
  check(
    await page.evaluate(() => document.activeElement?.classList.contains('vl-menu-btn')),
    'Escape does not return focus to the menu button',
  );

  // A deep link loads the shell too and says the page does not exist.
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto(`${base}/no/such/page`, { waitUntil: 'load' });
  await page.getByRole('heading', { level: 1, name: 'Page not found' }).waitFor();
  await page.locator('.vl-version').waitFor();
  await home.click();
  await page.getByRole('heading', { level: 1, name: 'Overview' }).waitFor();
  check(new URL(page.url()).pathname === '/', 'the Overview link does not lead to /');

  // A fresh browser with a light system preference takes the settings' dark theme.
  const darkCtx = await browser.newContext({
    viewport: { width: 1280, height: 800 },
    colorScheme: 'light',
  });
  const darkPage = await darkCtx.newPage();
  watchProblems(darkPage, problems);
  await darkPage.goto(`${base}/`, { waitUntil: 'load' });
  await darkPage.locator('.vl-overview-version').waitFor();
  await darkPage
    .waitForFunction(() => document.documentElement.dataset.theme === 'dark')
    .catch(() => check(false, "a fresh browser does not take the settings' theme"));
  await darkCtx.close();
  await ctx.close();

  check(problems.length === 0, `the page reported problems:\n  ${problems.join('\n  ')}`);
  console.log(`screenshot: ${shot}`);
});
