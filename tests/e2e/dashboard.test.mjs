// Browser test of the dashboard against a real panel process and the briefing's loopback site.
//
//   node tests/e2e/dashboard.test.mjs <velmora binary> <vl_briefing_site binary>
//
// The settings are written before the panel starts, so the sample watches never run and every
// fetch stays on loopback. Drives the system's Chromium through each section, a refresh that
// gives the first sparkline, the staleness line, the admin settings form (a save, a masked key
// kept) and a viewer who sees the page without the form. Screenshots go to e2e-screenshots/.
import { spawn } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';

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

async function startSite(binary) {
  const child = spawn(binary, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  process.on('exit', () => child.kill('SIGKILL'));
  const rl = readline.createInterface({ input: child.stdout });
  const base = await new Promise((resolve, reject) => {
    rl.once('line', resolve);
    child.once('exit', (code) => reject(new Error(`the test site exited (${code})`)));
  });
  return { base: base.replace(/\/$/, ''), stop: () => child.stdin.end() };
}

function settings(site) {
  return {
    refreshSeconds: 300,
    timeFormat: '24h',
    watches: [
      {
        name: 'Total',
        url: `${site}/price.html`,
        selector: '#total',
        regex: '[0-9]+',
        suffix: 'pts',
      },
      { name: 'Third price', url: `${site}/price.html`, selector: 'span.price[2]' },
      { name: 'Broken page', url: `${site}/broken?apiKey=qsecret123` },
    ],
    jsonWatches: [
      { name: 'Item price', url: `${site}/doc.json`, path: 'data.items.0.price', suffix: 'EUR' },
    ],
    feeds: [
      { name: '', url: `${site}/rss2.xml`, maxItems: 3 },
      { name: 'Atom', url: `${site}/atom.xml` },
    ],
    crypto: { coins: ['bitcoin', 'nocoin'], currency: 'eur' },
    weather: { apiKey: 'weather-secret' },
    clocks: [{ label: 'UTC', timeZone: 'UTC' }],
    countdowns: [{ title: 'Launch', date: '2999-01-01' }],
    bookmarks: [
      { title: 'Docs', url: 'https://docs.example.test/' },
      { title: 'Bad', url: 'javascript:alert(1)' },
    ],
  };
}

await runTest('dashboard', 240_000, async (t) => {
  const siteBinary = process.argv[3];
  check(siteBinary, 'usage: dashboard.test.mjs <velmora> <vl_briefing_site>');
  const site = await startSite(path.resolve(siteBinary));
  try {
    const dataDir = tempDir('velmora-e2e-dashboard-');
    mkdirSync(path.join(dataDir, 'config'), { recursive: true });
    writeFileSync(
      path.join(dataDir, 'config', 'briefing.json'),
      JSON.stringify(settings(site.base)),
      { mode: 0o600 },
    );
    const env = { VL_BRIEFING_COINGECKO_URL: site.base, VL_BRIEFING_SAMPLE_SITE_URL: site.base };
    const viewerPassword = addUser(t.binary, dataDir, 'vera', 'viewer');
    const adminPassword = addUser(t.binary, dataDir, 'ada', 'admin');
    const panel = await startPanel(t.binary, dataDir, env);
    t.panels.push(panel);
    const { base } = panel;
    const host = site.base.replace(/^http:\/\//, '');

    const shotDir = path.join(path.dirname(t.binary), '..', '..', 'e2e-screenshots');
    mkdirSync(shotDir, { recursive: true });
    const browser = await launchBrowser();
    const problems = [];
    const ctx = await browser.newContext({
      viewport: { width: 1280, height: 1000 },
      colorScheme: 'light',
    });
    ctx.setDefaultTimeout(30_000);
    const page = await ctx.newPage();
    watchProblems(page, problems);
    // The page's own clock, so the briefing's age can be moved on without waiting for it.
    await page.clock.install();

    const signIn = async (user, password) => {
      await signInAt(page, `${base}/`, user, password);
      await page.getByRole('heading', { level: 1, name: 'Overview' }).waitFor();
    };

    await signIn('ada', adminPassword);
    const nav = page.getByRole('navigation', { name: 'Main' });
    await nav.getByRole('link', { name: 'Dashboard', exact: true }).click();
    await page.getByRole('heading', { level: 1, name: 'Dashboard' }).waitFor();

    // Every section, each row with its own error.
    const watch = (name) =>
      page.locator('.vl-brief-watch', { has: page.locator('.vl-brief-name', { hasText: name }) });
    await watch('Total').locator('.vl-brief-value', { hasText: '10' }).waitFor();
    check((await watch('Total').textContent()).includes('pts'), 'the unit is not shown');
    check((await watch('Total').textContent()).includes(host), 'the source host is not shown');
    await watch('Third price').locator('.vl-brief-value', { hasText: '3' }).waitFor();
    await watch('Broken page').getByText(`${host} returned HTTP 500`).waitFor();
    await watch('Item price').locator('.vl-brief-value', { hasText: '12.5' }).waitFor();
    const feeds = page.getByRole('region', { name: 'Feeds' });
    await feeds.getByRole('heading', { name: 'Example News' }).waitFor();
    check(
      (await feeds.locator('.vl-brief-feed').first().locator('li').count()) === 3,
      'maxItems 3 does not list three headlines',
    );
    check(
      (await feeds.getByRole('link', { name: 'First' }).getAttribute('href')) ===
        'https://example.test/1',
      'a headline link is wrong',
    );
    check(
      (await feeds.getByRole('link', { name: 'Second' }).count()) === 0,
      'a javascript: link became a link',
    );
    await feeds.getByRole('link', { name: 'Entry one' }).waitFor();
    const crypto = page.getByRole('region', { name: 'Crypto' });
    await crypto.getByText('coin not found').waitFor();
    check(
      (await crypto.locator('tr[data-id="bitcoin"]').textContent()).includes('EUR'),
      'the crypto currency is not shown',
    );
    await page.getByRole('region', { name: 'Clocks' }).getByText('UTC').waitFor();
    await page
      .getByRole('region', { name: 'Countdowns' })
      .getByText(/days left/)
      .waitFor();
    const bookmarks = page.getByRole('region', { name: 'Bookmarks' });
    await bookmarks.getByRole('link', { name: 'Docs' }).waitFor();
    check((await bookmarks.getByRole('link').count()) === 1, 'a javascript: bookmark is shown');
    check(!(await page.content()).includes('qsecret123'), 'a query value reached the page');
    await page.getByText('Just built').waitFor();
    // The age keeps counting while the page stays open.
    await page.clock.fastForward('01:10');
    await page.getByText('Built 1 min ago').waitFor();

    // A reload within the refresh period is served from the cache and says how old it is.
    const again = await page.request.get(`${base}/api/briefing`);
    const cached = await again.json();
    check(
      cached.staleSeconds >= 0 && cached.watches.length === 3,
      'the cached briefing is not served',
    );

    // Refresh builds anew: two points of history give the first sparkline.
    await page.getByRole('button', { name: 'Refresh' }).click();
    await watch('Total').locator('svg.vl-brief-spark').waitFor();
    // A change badge says what it is measured from.
    for (const title of await page
      .locator('.vl-brief-watch .vl-badge')
      .evaluateAll((els) => els.map((e) => e.title)))
      check(title.startsWith('Change since '), `a change badge's title: ${title}`);
    await page.screenshot({ path: path.join(shotDir, 'dashboard.png'), fullPage: true });

    // The settings form: the stored key is masked and kept; a new bookmark is saved.
    await page.getByRole('button', { name: 'Settings' }).click();
    const form = page.getByRole('form', { name: 'Dashboard settings' });
    const key = form.locator('input[name="weather.apiKey"]');
    await key.waitFor();
    check((await key.inputValue()) === '__set__', 'the weather key is not masked');
    const marks = form.locator('fieldset[data-list="bookmarks"]');
    await marks.getByRole('button', { name: 'Add bookmark' }).click();
    await marks.locator('input[name="bookmarks.2.title"]').fill('Status page');
    await marks.locator('input[name="bookmarks.2.url"]').fill('https://status.example.test/');
    await page.screenshot({ path: path.join(shotDir, 'dashboard-settings.png'), fullPage: true });
    // Leaving with the edits unsaved asks first; staying keeps them.
    let asked = '';
    page.once('dialog', (d) => {
      asked = d.message();
      d.dismiss();
    });
    await nav.getByRole('link', { name: 'Overview', exact: true }).click();
    check(asked.includes('unsaved'), `leaving the edited settings did not ask (${asked})`);
    check(
      (await marks.locator('input[name="bookmarks.2.title"]').inputValue()) === 'Status page',
      'the edits were lost after staying',
    );
    await form.getByRole('button', { name: 'Save settings' }).click();
    await form.getByRole('status').filter({ hasText: 'Saved' }).waitFor();
    await bookmarks.getByRole('link', { name: 'Status page' }).waitFor();
    const stored = JSON.parse(readFileSync(path.join(dataDir, 'config', 'briefing.json'), 'utf8'));
    check(stored.weather.apiKey === 'weather-secret', 'the masked key was not kept');
    check(stored.bookmarks.length === 3, 'the new bookmark was not stored');
    await page.getByRole('button', { name: 'Sign out' }).click();
    await page.getByRole('heading', { level: 1, name: 'Sign in' }).waitFor();

    // A viewer reads the dashboard but has no settings form.
    await signIn('vera', viewerPassword);
    await page.goto(`${base}/dashboard`, { waitUntil: 'load' });
    await watch('Total').waitFor();
    check(
      (await page.getByRole('button', { name: 'Settings' }).count()) === 0,
      'a viewer is offered the settings',
    );
    await page.screenshot({ path: path.join(shotDir, 'dashboard-viewer.png'), fullPage: true });

    await ctx.close();
    await browser.close();
    check(problems.length === 0, `the pages reported problems:\n${problems.join('\n')}`);
  } finally {
    site.stop();
  }
});
