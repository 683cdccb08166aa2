// Browser test of the monitoring and reports pages against a real panel process.
//
//   node tests/e2e/monitoring.test.mjs <path to the velmora binary>
//
// A loopback site of the test's is one target (up) and a closed port the other (down); a
// loopback receiver takes the alert webhooks and aiosmtpd the digest. The test checks now and
// sees the downtime alert arrive at once, probes a redirect from the panel, sends a test alert
// from the dialog (with the e-mail template picker), reads the activity, then reads the report,
// downloads its CSV, reviews access and sends the digest now. Screenshots go to
// e2e-screenshots/ in the build folder.
import { spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  check,
  freePort,
  launchBrowser,
  runTest,
  startPanel,
  tempDir,
  watchProblems,
} from './harness.mjs';

const kSmtpd = path.join(
  path.dirname(fileURLToPath(import.meta.url)),
  '..',
  'services',
  'smtpd.sh',
);

// A site: /health answers 200, /redirect 302; every POST is kept.
function startSite() {
  const posts = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => {
      body += c;
    });
    req.on('end', () => {
      if (req.method === 'POST') {
        posts.push({ path: req.url, body });
        res.writeHead(200).end('ok');
      } else if (req.url === '/redirect') {
        res.writeHead(302, { Location: '/health' }).end();
      } else {
        res.writeHead(200).end('fine');
      }
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({ server, posts, port: server.address().port }));
  });
}

function startSmtpd(dir) {
  const r = spawnSync(kSmtpd, ['start', dir], { encoding: 'utf8', timeout: 60_000 });
  check(r.status === 0, `smtpd did not start: ${r.stdout} ${r.stderr}`);
  const [, plain] = r.stdout.trim().split(/\s+/).map(Number);
  return plain;
}

async function waitFor(pred, what, ms = 20_000) {
  const until = Date.now() + ms;
  while (Date.now() < until) {
    if (pred()) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  check(pred(), `timed out waiting for ${what}`);
}

await runTest('monitoring and reports pages', 240_000, async (t) => {
  const site = await startSite();
  const closed = await freePort();
  const smtpDir = tempDir('velmora-e2e-smtpd-');
  const smtpPort = startSmtpd(smtpDir);
  try {
    const dataDir = tempDir('velmora-e2e-monitoring-');
    mkdirSync(path.join(dataDir, 'config'), { recursive: true });
    mkdirSync(path.join(dataDir, 'logs'), { recursive: true });
    const site_ = `http://127.0.0.1:${site.port}`;
    writeFileSync(
      path.join(dataDir, 'config', 'config.json'),
      JSON.stringify({
        monitoring: {
          enabled: true,
          intervalSeconds: 3600,
          failureThreshold: 1,
          targets: [
            { name: 'web', url: `${site_}/health` },
            { name: 'gone', url: `127.0.0.1:${closed}`, type: 'tcp' },
          ],
          alerts: {
            enabled: true,
            digestSeconds: 600,
            channels: [{ type: 'webhook', url: `${site_}/alerts` }],
          },
        },
        reports: {
          digest: {
            windowDays: 7,
            smtpHost: `127.0.0.1:${smtpPort}`,
            from: 'panel@example.org',
            to: ['ops@example.org'],
          },
        },
      }),
    );
    const deploy = {
      id: 'e2e0000000000002',
      time: new Date(Date.now() - 3_600_000).toISOString(),
      envId: 'prod',
      source: 'jenkins',
      build: 'build-77',
      services: ['api'],
      user: 'ci',
      result: 'ok',
    };
    writeFileSync(
      path.join(dataDir, 'logs', 'deploy_history.jsonl'),
      `${JSON.stringify(deploy)}\n`,
    );

    const panel = await startPanel(t.binary, dataDir, { TZ: 'UTC' });
    t.panels.push(panel);
    const { base } = panel;
    const shotDir = path.join(path.dirname(t.binary), '..', '..', 'e2e-screenshots');
    mkdirSync(shotDir, { recursive: true });
    const browser = await launchBrowser();
    const problems = [];
    const ctx = await browser.newContext({
      viewport: { width: 1280, height: 900 },
      acceptDownloads: true,
    });
    ctx.setDefaultTimeout(20_000);
    const page = await ctx.newPage();
    // The one error answer the test provokes: a test alert to a port where nothing listens.
    watchProblems(page, problems, [{ path: '/api/monitor/test-alert', status: 500 }]);

    // The board: one target up, one down after the first cycle.
    await page.goto(`${base}/monitoring`, { waitUntil: 'load' });
    await page.getByRole('heading', { name: 'Monitoring', exact: true }).waitFor();
    await page.locator('.vl-targets tr[data-target="web"]').waitFor();
    const alertsBefore = site.posts.filter((p) => p.path === '/alerts').length;
    await page.getByRole('button', { name: 'Check now' }).click();
    await page.locator('tr[data-target="gone"]').getByText('down').waitFor();
    await page.locator('tr[data-target="web"]').getByText('up', { exact: true }).waitFor();
    // The check flushed the downtime alert without waiting for the 600 s digest window.
    await waitFor(
      () => site.posts.filter((p) => p.path === '/alerts').length > alertsBefore,
      'the downtime alert',
    );
    check(
      site.posts.some((p) => p.path === '/alerts' && p.body.includes('gone')),
      'no alert names the down target',
    );
    await page.locator('.vl-incidents').getByText('gone').first().waitFor();
    await page.locator('.vl-metric-chart canvas').first().waitFor();
    await page.screenshot({ path: path.join(shotDir, 'monitoring-board.png'), fullPage: true });

    // Probe a redirect from the panel: the redirect itself is the answer.
    await page.locator('.vl-probe input[name="url"]').fill(`${site_}/redirect`);
    await page.locator('.vl-probe').getByRole('button', { name: 'Probe' }).click();
    const result = page.locator('.vl-probe-result');
    await result.waitFor();
    const text = await result.textContent();
    check(
      /ok/.test(text) && /HTTP 302/.test(text) && /from the panel/.test(text),
      `probe: ${text}`,
    );

    // Activity lists the manual check.
    await page.locator('.vl-activity').getByText('monitor.check').first().waitFor();

    // Test alert: a webhook of the dialog receives the test message; the e-mail type offers
    // the built-in templates.
    await page.getByRole('button', { name: 'Test alerts…' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.locator('input[name="url"]').fill(`${site_}/test-hook`);
    await dialog.getByRole('button', { name: 'Send test' }).click();
    await dialog.locator('.vl-test-alert-sent').waitFor();
    check(
      site.posts.some(
        (p) =>
          p.path === '/test-hook' &&
          p.body.includes('This is a test notification from the Velmora.'),
      ),
      'the test webhook did not arrive',
    );
    // A channel that fails shows the server's sentence in place, the channel kept as typed.
    await dialog.locator('input[name="url"]').fill(`http://127.0.0.1:${closed}/hook`);
    await dialog.getByRole('button', { name: 'Send test' }).click();
    await dialog.getByText(/connection refused|Couldn't connect/i).waitFor();
    // The notifier's plain-text answer reads as the dialog's own sentence.
    check(
      (await dialog.getByRole('alert').textContent()).startsWith(
        'The test alert was not delivered: ',
      ),
      `the failed test alert reads: ${await dialog.getByRole('alert').textContent()}`,
    );
    check(
      (await dialog.locator('input[name="url"]').inputValue()) ===
        `http://127.0.0.1:${closed}/hook`,
      'the url typed was lost',
    );
    await dialog.getByRole('button', { name: 'Add a channel' }).click();
    await dialog.locator('select[name="type"]').nth(1).selectOption('email');
    const options = await dialog.locator('select[name="templateId"] option').allTextContents();
    check(options.length === 5, `template picker offers ${options.length} options: ${options}`);
    await page.screenshot({ path: path.join(shotDir, 'monitoring-test-alert.png') });
    await dialog.getByRole('button', { name: 'Close', exact: true }).last().click();

    // Reports: the window's figures, the CSV, the access review and the digest.
    await page.goto(`${base}/reports`, { waitUntil: 'load' });
    await page.getByRole('heading', { name: 'Reports', exact: true }).waitFor();
    await page.locator('.vl-report-envs tr[data-env="prod"]').getByText('build-77').waitFor();
    check((await page.locator('dd[data-k="deploys"]').textContent()) === '1', 'deploys is not 1');
    await page.locator('select[name="days"]').selectOption('7');
    await page.getByRole('heading', { name: /last 7 days/ }).waitFor();
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.locator('.vl-page-actions').getByRole('button', { name: 'Download CSV' }).click(),
    ]);
    check(
      download.suggestedFilename() === 'velmora-report.csv',
      `csv named ${download.suggestedFilename()}`,
    );
    const csv = readFileSync(await download.path(), 'utf8');
    check(csv.startsWith('# Velmora report — 7 day window'), `csv: ${csv.slice(0, 80)}`);
    check(csv.includes('prod,1,1,0,0,0,build-77'), `csv rows: ${csv}`);

    await page.getByRole('button', { name: 'Review access' }).click();
    await page.locator('.vl-access').getByText('Nobody listed').waitFor();

    await page.getByRole('button', { name: 'Send the digest now' }).click();
    await page.locator('.vl-digest-sent').waitFor();
    const mails = readdirSync(path.join(smtpDir, 'mail')).filter((f) => f.endsWith('.eml'));
    check(mails.length === 1, `${mails.length} mails arrived`);
    const mail = readFileSync(path.join(smtpDir, 'mail', mails[0]), 'utf8');
    check(mail.includes('Deployments: 1'), `the digest does not count the deployment:\n${mail}`);
    await page.screenshot({ path: path.join(shotDir, 'reports.png'), fullPage: true });

    check(problems.length === 0, `problems in the page:\n${problems.join('\n')}`);
  } finally {
    spawnSync(kSmtpd, ['stop', smtpDir], { timeout: 20_000 });
    site.server.close();
  }
});
