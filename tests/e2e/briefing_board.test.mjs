// Browser test of the dashboard's quote, weather and mail cards with the place search, and of
// the board on the overview, against a real panel process, the briefing's loopback site (which
// fakes Finnhub, Alpha Vantage and OpenWeatherMap) and dovecot on loopback.
//
//   node tests/e2e/briefing_board.test.mjs <velmora binary> <vl_briefing_site binary>
//
// Screenshots go to e2e-screenshots/.
import { spawn, spawnSync } from 'node:child_process';
import { accessSync, chownSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

import {
  addUser,
  check,
  kSkipped,
  launchBrowser,
  runTest,
  signInAt,
  startPanel,
  tempDir,
  watchProblems,
} from './harness.mjs';

const kScripts = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'services');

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

function startDovecot() {
  const dir = tempDir('velmora-e2e-dovecot-');
  const script = path.join(kScripts, 'dovecot.sh');
  const r = spawnSync(script, ['start', dir], { encoding: 'utf8', timeout: 60_000 });
  check(r.status === 0, `dovecot did not start:\n${r.stdout}\n${r.stderr}`);
  const [imaps] = r.stdout.trim().split(/\s+/).map(Number);
  process.on('exit', () => spawnSync(script, ['stop', dir]));
  let n = 0;
  const deliver = (user, from, subject) => {
    n += 1;
    const name = `${1700000000 + n}.M${n}P1.test`;
    const file = path.join(dir, 'mail', user, 'Maildir', 'new', name);
    writeFileSync(
      file,
      `From: ${from}\r\nTo: ${user}@example.com\r\nSubject: ${subject}\r\n` +
        'Date: Mon, 06 Jan 2025 10:00:00 +0000\r\n\r\nbody\r\n',
    );
    chownSync(file, 65534, 65534);
  };
  return {
    imaps,
    ca: path.join(dir, 'ca.pem'),
    deliver,
    stop: () => spawnSync(script, ['stop', dir]),
  };
}

await runTest('briefing and board', 240_000, async (t) => {
  const siteBinary = process.argv[3];
  check(siteBinary, 'usage: briefing_board.test.mjs <velmora> <vl_briefing_site>');
  try {
    accessSync('/usr/sbin/dovecot');
  } catch {
    console.log('SKIPPED: dovecot is not installed (Debian package dovecot-imapd)');
    process.exit(kSkipped);
  }
  if (process.getuid() !== 0) {
    console.log("SKIPPED: dovecot's master process needs root");
    process.exit(kSkipped);
  }
  const site = await startSite(path.resolve(siteBinary));
  const mail = startDovecot();
  try {
    mail.deliver('alice', '"Big Boss" <Boss@Example.com>', 'Quarterly numbers');
    mail.deliver('alice', 'Pat <pat@partner.example>', 'Contract');
    mail.deliver('alice', 'someone@else.example', 'Newsletter');

    const dataDir = tempDir('velmora-e2e-briefing-');
    mkdirSync(path.join(dataDir, 'config'), { recursive: true });
    const settings = {
      refreshSeconds: 300,
      watches: [],
      stocks: { provider: 'finnhub', apiKey: 'stock-secret', symbols: ['aapl', 'nope'] },
      weather: { apiKey: 'weather-secret', locations: ['pune', 'Nowhere'] },
      mail: {
        enabled: true,
        host: `localhost:${mail.imaps}`,
        username: 'alice',
        password: 'secret',
        vip: ['boss@example.com', '@Partner.Example'],
      },
    };
    writeFileSync(path.join(dataDir, 'config', 'briefing.json'), JSON.stringify(settings), {
      mode: 0o600,
    });
    const env = {
      VL_BRIEFING_FINNHUB_URL: site.base,
      VL_BRIEFING_ALPHAVANTAGE_URL: site.base,
      VL_BRIEFING_OPENWEATHER_URL: site.base,
      VL_BRIEFING_COINGECKO_URL: site.base,
      VL_BRIEFING_SAMPLE_SITE_URL: site.base,
      SSL_CERT_FILE: mail.ca,
    };
    const viewerPassword = addUser(t.binary, dataDir, 'vera', 'viewer');
    const opPassword = addUser(t.binary, dataDir, 'otto', 'operator');
    const adminPassword = addUser(t.binary, dataDir, 'ada', 'admin');
    const panel = await startPanel(t.binary, dataDir, env);
    t.panels.push(panel);
    const { base } = panel;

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
    // The link URL refused on purpose below.
    watchProblems(page, problems, [{ path: '/api/overview/links', status: 400 }]);

    const signIn = async (user, password) => {
      await signInAt(page, `${base}/`, user, password);
      await page.getByRole('heading', { level: 1, name: 'Overview' }).waitFor();
    };
    const signOut = async () => {
      await page.getByRole('button', { name: 'Sign out' }).click();
      await page.getByRole('heading', { level: 1, name: 'Sign in' }).waitFor();
    };

    // The board: an operator sets the banner, pins a link and ticks an item.
    await signIn('otto', opPassword);
    const board = page.getByRole('region', { name: 'Board' });
    await board.getByText('No links pinned.').waitFor();
    check(!readFileExists(path.join(dataDir, 'config', 'workspace.json')), 'reading made a file');
    await board.getByRole('button', { name: 'Edit board' }).click();
    await board.getByLabel('Banner text').fill('Deploy freeze until Friday');
    await board.getByLabel('Level').selectOption('warn');
    await board.getByRole('button', { name: 'Set banner' }).click();
    await board.getByRole('status').filter({ hasText: 'Deploy freeze until Friday' }).waitFor();
    await board.getByLabel('Link title').fill('Runbook');
    await board.getByLabel('Address').fill('ftp://files.example.test/');
    await board.getByRole('button', { name: 'Pin link' }).click();
    await board.getByText('url must be an http:// or https:// URL').waitFor();
    check((await board.getByLabel('Link title').inputValue()) === 'Runbook', 'the title was lost');
    await board.getByLabel('Address').fill('https://runbook.example.test/');
    await board.getByLabel('Group').fill('Docs');
    await board.getByRole('button', { name: 'Pin link' }).click();
    await board.getByRole('link', { name: 'Runbook' }).waitFor();
    await board.getByLabel('New item').fill('Rotate the API keys');
    await board.getByRole('button', { name: 'Add item' }).click();
    const item = board.getByRole('checkbox', { name: 'Rotate the API keys' });
    await item.check();
    await board.locator('.vl-board-done', { hasText: 'Rotate the API keys' }).waitFor();
    await board.getByRole('button', { name: 'Done' }).click();
    await page.screenshot({ path: path.join(shotDir, 'overview-board.png'), fullPage: true });
    const stored = JSON.parse(readFileSync(path.join(dataDir, 'config', 'workspace.json'), 'utf8'));
    check(
      stored.banner.level === 'warn' && stored.banner.updatedBy === 'otto',
      'banner not stored',
    );
    check(stored.checklist[0].done === true, 'the ticked item is not stored as done');
    await signOut();

    // A viewer reads the board and cannot change it.
    await signIn('vera', viewerPassword);
    await board.getByRole('link', { name: 'Runbook' }).waitFor();
    await board.getByText('Deploy freeze until Friday').waitFor();
    check(
      (await board.getByRole('button', { name: 'Edit board' }).count()) === 0,
      'a viewer is offered to edit the board',
    );
    check(
      await board.getByRole('checkbox', { name: 'Rotate the API keys' }).isDisabled(),
      'a viewer can tick the checklist',
    );
    // The banner says its level in words, not the stored key.
    check(
      (await board.locator('.vl-board-banner .vl-badge').textContent()).trim() === 'Warning',
      `the banner shows the level ${await board.locator('.vl-board-banner .vl-badge').textContent()}`,
    );
    // Another user's change reaches this reader without a reload.
    const other = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    const otherPage = await other.newPage();
    watchProblems(otherPage, problems);
    await otherPage.goto(`${base}/`, { waitUntil: 'load' });
    await otherPage.getByLabel('User name').fill('otto');
    await otherPage.getByLabel('Password').fill(opPassword);
    await otherPage.getByRole('button', { name: 'Sign in', exact: true }).click();
    const otherBoard = otherPage.getByRole('region', { name: 'Board' });
    await otherBoard.getByRole('button', { name: 'Edit board' }).click();
    await otherBoard.getByLabel('New item').fill('Renew the certificate');
    await otherBoard.getByRole('button', { name: 'Add item' }).click();
    await otherBoard.getByRole('checkbox', { name: 'Renew the certificate' }).waitFor();
    await board
      .getByRole('checkbox', { name: 'Renew the certificate' })
      .waitFor({ timeout: 10_000 });
    await other.close();
    await page.screenshot({
      path: path.join(shotDir, 'overview-board-viewer.png'),
      fullPage: true,
    });

    // The dashboard's cards, each row with its own error.
    const nav = page.getByRole('navigation', { name: 'Main' });
    await nav.getByRole('link', { name: 'Dashboard', exact: true }).click();
    await page.getByRole('heading', { level: 1, name: 'Dashboard' }).waitFor();
    const stocks = page.getByRole('region', { name: 'Stocks' });
    await stocks.locator('tr[data-symbol="AAPL"]').getByText('190.5').waitFor();
    await stocks.locator('tr[data-symbol="NOPE"]').getByText('no quote for NOPE').waitFor();
    const weather = page.getByRole('region', { name: 'Weather' });
    await weather.locator('[data-location="Pune"]').getByText('broken clouds').waitFor();
    await weather.getByText('no such location "Nowhere"').waitFor();
    const mailCard = page.getByRole('region', { name: 'Mail' });
    await mailCard.locator('[data-count="unread"]', { hasText: '3' }).waitFor();
    await mailCard.locator('[data-count="vip"]', { hasText: '2' }).waitFor();
    await mailCard.getByText('Quarterly numbers').waitFor();
    await mailCard.getByText('Big Boss <boss@example.com>').waitFor();
    check((await mailCard.getByText('Newsletter').count()) === 0, 'a non-VIP message is listed');
    const html = await page.content();
    for (const secret of ['stock-secret', 'weather-secret', '>secret<']) {
      check(!html.includes(secret), `a secret (${secret}) reached the page`);
    }
    await page.screenshot({ path: path.join(shotDir, 'dashboard-cards.png'), fullPage: true });
    await signOut();

    // The place search in the settings: found places are added with their coordinates.
    await signIn('ada', adminPassword);
    await page.goto(`${base}/dashboard`, { waitUntil: 'load' });
    await page.getByRole('button', { name: 'Settings' }).click();
    const form = page.getByRole('form', { name: 'Dashboard settings' });
    const places = form.getByRole('group', { name: 'Locations' });
    await places.getByLabel('Find a place').fill('Springfield');
    await places.getByRole('button', { name: 'Search' }).click();
    const found = places.getByRole('list', { name: 'Places found' });
    await found.getByRole('button', { name: 'Add Springfield, Missouri, United States' }).waitFor();
    check((await found.getByRole('button').count()) === 3, 'the duplicate place was not dropped');
    await found.getByRole('button', { name: 'Add Springfield, Missouri, United States' }).click();
    await places.getByText('Springfield, Missouri, United States', { exact: true }).waitFor();
    await places.getByLabel('Find a place').fill('Atlantis');
    await places.getByRole('button', { name: 'Search' }).click();
    await places.getByText('No place of that name.').waitFor();
    await page.screenshot({ path: path.join(shotDir, 'dashboard-places.png'), fullPage: true });
    await form.getByRole('button', { name: 'Save settings' }).click();
    await form.getByRole('status').filter({ hasText: 'Saved' }).waitFor();
    await weather.locator('[data-location="Springfield, Missouri, United States"]').waitFor();
    const saved = JSON.parse(readFileSync(path.join(dataDir, 'config', 'briefing.json'), 'utf8'));
    const added = saved.weather.locations.find((l) => l.state === 'Missouri');
    check(added && added.lat === 37.2 && added.lon === -93.3, 'the place lost its coordinates');
    check(saved.weather.apiKey === 'weather-secret', 'the masked weather key was not kept');
    check(saved.mail.password === 'secret', 'the masked mail password was not kept');

    await ctx.close();
    await browser.close();
    check(problems.length === 0, `the pages reported problems:\n${problems.join('\n')}`);
  } finally {
    mail.stop();
    site.stop();
  }
});

function readFileExists(p) {
  try {
    accessSync(p);
    return true;
  } catch {
    return false;
  }
}
