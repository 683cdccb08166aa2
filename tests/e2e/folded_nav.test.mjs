// Browser test of the folded navigation of a phone-sized window (390×844) against a real panel
// process:
//
//   node tests/e2e/folded_nav.test.mjs <path to the velmora binary>
//
// A tap on any link of the folded navigation closes it, the current page's link too: the menu
// button says it is closed, no backdrop is left over the page, the page's heading is what a tap
// there meets, and the focus is on the page, not on a hidden link. The brand link is named
// although its word is not shown at this width. Screenshots go to e2e-screenshots/.
import { mkdirSync } from 'node:fs';
import path from 'node:path';

import { check, launchBrowser, runTest, startPanel, tempDir, watchProblems } from './harness.mjs';

// Each tap: the page it starts on, the link tapped, the heading of the page it ends on.
const kTaps = [
  { from: '/', link: 'Overview', heading: 'Overview' },
  { from: '/', link: 'Databases', heading: 'Databases' },
  { from: '/databases', link: 'Databases', heading: 'Databases' },
  { from: '/environments', link: 'API tokens', heading: 'API tokens' },
];

await runTest('folded navigation', 180_000, async (t) => {
  const shots = path.resolve(path.dirname(t.binary), '../../e2e-screenshots');
  mkdirSync(shots, { recursive: true });
  const panel = await startPanel(t.binary, tempDir('velmora-e2e-folded-nav-'));
  t.panels.push(panel);
  const browser = await launchBrowser();
  const problems = [];
  const ctx = await browser.newContext({ viewport: { width: 390, height: 844 } });
  ctx.setDefaultTimeout(30_000);
  const page = await ctx.newPage();
  watchProblems(page, problems);
  const menu = page.locator('.vl-menu-btn');

  for (const tap of kTaps) {
    const where = `${tap.link} from ${tap.from}`;
    await page.goto(`${panel.base}${tap.from}`, { waitUntil: 'load' });
    await page.locator('h1').first().waitFor();
    await menu.click();
    await page.locator('#vl-nav.vl-nav-open').waitFor();
    await page.locator('#vl-nav').getByRole('link', { name: tap.link, exact: true }).click();
    const heading = page.getByRole('heading', { level: 1, name: tap.heading, exact: true });
    await heading.waitFor();
    await page.locator('#vl-nav.vl-nav-open').waitFor({ state: 'detached', timeout: 5_000 });
    check((await menu.getAttribute('aria-expanded')) === 'false', `${where}: the menu says open`);
    check((await page.locator('.vl-backdrop').count()) === 0, `${where}: a backdrop is left`);
    await page.getByRole('navigation', { name: 'Main' }).waitFor({ state: 'hidden' });
    const met = await heading.evaluate((h) => {
      const r = h.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + 4, r.top + r.height / 2);
      return hit === h || h.contains(hit) ? '' : hit ? hit.outerHTML.slice(0, 80) : 'nothing';
    });
    check(met === '', `${where}: the heading is covered by ${met}`);
    const focusInNav = await page.evaluate(() => !!document.activeElement?.closest('#vl-nav'));
    check(!focusInNav, `${where}: the focus stays on a hidden link`);
    await page.screenshot({
      path: path.join(
        shots,
        `folded-nav-${tap.link.replace(/\W+/g, '-')}-${tap.from.replace(/\W+/g, '') || 'home'}.png`,
      ),
    });
  }

  // The brand link is named though only its logo shows.
  await page.goto(`${panel.base}/databases`, { waitUntil: 'load' });
  const brand = page.getByRole('banner').getByRole('link', { name: 'Velmora', exact: true });
  await brand.waitFor();
  check(!(await page.locator('.vl-brand-name').isVisible()), 'the brand word shows at 390 px');
  await brand.click();
  await page.getByRole('heading', { level: 1, name: 'Overview' }).waitFor();

  await ctx.close();
  check(problems.length === 0, `page problems:\n${problems.join('\n')}`);
});
