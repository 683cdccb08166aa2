// Browser test of the overview's metric parts against a real panel process.
//
//   node tests/e2e/overview_metrics.test.mjs <path to the velmora binary>
//
// Writes a metric history and a deploy history into a fresh data directory before the panel
// starts, then drives the system's Chromium: the newest values per environment, a uPlot chart
// of a series over chosen spans, the analysis with its figures, notes and the deploy before a
// level change, a projection towards a threshold, the panel host's card, and a reload when the
// events socket announces new samples. Screenshots go to e2e-screenshots/ in the build folder.
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { check, launchBrowser, runTest, startPanel, tempDir, watchProblems } from './harness.mjs';

const kMinute = 60_000;

function sample(at, env, name, value, labels) {
  const s = { time: new Date(at).toISOString(), env, action: 'nightly-probe', name };
  if (labels) s.labels = labels;
  s.value = value;
  return JSON.stringify(s);
}

// Samples relative to now: a queue that stepped from 10 to 20 an hour ago, disk space on two
// mounts falling over a day, and one latency figure on another environment.
function seed(dataDir, now) {
  const lines = [];
  const change = now - 60 * kMinute;
  for (let t = now - 5 * 60 * kMinute; t <= now - 5 * kMinute; t += 10 * kMinute) {
    lines.push(sample(t, 'prod', 'queue_depth', t < change ? 10 : 20));
  }
  for (let h = 24; h >= 1; h -= 1) {
    const t = now - h * 60 * kMinute;
    lines.push(sample(t, 'prod', 'disk_free_gb', 80 - (24 - h) * 1.5, { mount: '/data' }));
    lines.push(sample(t, 'prod', 'disk_free_gb', 30 - (24 - h) * 0.25, { mount: '/' }));
  }
  lines.push(sample(now - 3 * kMinute, 'staging', 'latency_ms', 41, { route: '/api' }));
  mkdirSync(path.join(dataDir, 'logs'), { recursive: true });
  writeFileSync(path.join(dataDir, 'logs', 'env_metrics.jsonl'), `${lines.join('\n')}\n`, {
    mode: 0o600,
  });
  // The change's first sample is the first one at or after `change`; the deploy lands just before.
  const first = lines
    .map((l) => JSON.parse(l))
    .find((s) => s.name === 'queue_depth' && s.value === 20);
  const deployAt = Date.parse(first.time) - 7 * kMinute;
  const deploy = {
    id: 'e2e0000000000001',
    time: new Date(deployAt).toISOString(),
    envId: 'prod',
    source: 'jenkins',
    build: 'build-481',
    services: ['queue-worker'],
    user: 'ci',
    result: 'ok',
  };
  writeFileSync(path.join(dataDir, 'logs', 'deploy_history.jsonl'), `${JSON.stringify(deploy)}\n`, {
    mode: 0o600,
  });
}

await runTest('overview metrics', 240_000, async (t) => {
  const dataDir = tempDir('velmora-e2e-metrics-');
  seed(dataDir, Date.now());
  const panel = await startPanel(t.binary, dataDir);
  t.panels.push(panel);
  const { base } = panel;

  const shotDir = path.join(path.dirname(t.binary), '..', '..', 'e2e-screenshots');
  mkdirSync(shotDir, { recursive: true });
  const browser = await launchBrowser();
  const problems = [];
  const ctx = await browser.newContext({
    viewport: { width: 1280, height: 900 },
    colorScheme: 'light',
  });
  ctx.setDefaultTimeout(20_000);
  const page = await ctx.newPage();
  // The one error answer the test provokes: a threshold that is no number.
  watchProblems(page, problems, [{ path: '/api/env-metrics/insight', status: 400 }]);

  // The events socket passes through the test, which can add a message of its own.
  let eventsRoute = null;
  await page.routeWebSocket('**/api/ws/events', (ws) => {
    ws.connectToServer();
    eventsRoute = ws;
  });
  const requests = [];
  page.on('request', (req) => {
    const url = new URL(req.url());
    if (url.pathname.startsWith('/api/env-metrics/') || url.pathname === '/api/host/metrics')
      requests.push(url.pathname + url.search);
  });

  await page.goto(`${base}/`, { waitUntil: 'load' });
  const card = page.locator('.vl-env-metrics');
  await card.getByRole('heading', { name: 'Environment metrics' }).waitFor();

  // Newest values, grouped by environment.
  const prod = card.locator('table[data-env="prod"]');
  await prod.waitFor();
  const prodRows = await prod.locator('tbody tr').allTextContents();
  check(
    prodRows.length === 3,
    `prod shows ${prodRows.length} rows, not 3: ${prodRows.join(' | ')}`,
  );
  check(
    prodRows.some(
      (r) => r.includes('disk_free_gb') && r.includes('mount=/data') && r.includes('45.5'),
    ),
    `no /data disk row with 45.5: ${prodRows.join(' | ')}`,
  );
  check(
    prodRows.some((r) => r.includes('queue_depth') && r.includes('20')),
    'no queue_depth row with 20',
  );
  const staging = await card.locator('table[data-env="staging"] tbody tr').allTextContents();
  check(
    staging.length === 1 && staging[0].includes('latency_ms') && staging[0].includes('route=/api'),
    `staging rows: ${staging.join(' | ')}`,
  );

  // The first metric is charted and analysed: disk_free_gb on prod, two lines.
  const detail = card.locator('.vl-metric-detail');
  await detail.locator('.vl-metric-title').filter({ hasText: 'disk_free_gb' }).waitFor();
  await detail.locator('.vl-metric-chart canvas').waitFor();
  const legend = await detail.locator('.u-legend .u-series').allTextContents();
  check(
    legend.some((l) => l.includes('mount=/data')) && legend.some((l) => /mount=\/(?!data)/.test(l)),
    `chart legend: ${legend.join(' | ')}`,
  );
  await detail.locator('.vl-insight-series').nth(1).waitFor();
  const summary = await detail.locator('.vl-insight-series').first().textContent();
  check(
    summary.includes('falling') && summary.includes('strong fit'),
    `the disk analysis shows no falling trend: ${summary}`,
  );

  // A threshold that is no number: the server's sentence in place, the typed text kept.
  await detail.getByLabel('Threshold').fill('ten');
  await detail.getByRole('button', { name: 'Project' }).click();
  await detail.getByRole('alert').filter({ hasText: 'threshold must be a number' }).waitFor();
  check(
    (await detail.getByLabel('Threshold').inputValue()) === 'ten',
    'the refused threshold was not kept',
  );

  // A threshold: the / mount reaches 20 GB in some hours.
  await detail.getByLabel('Threshold').fill('20');
  await detail.getByRole('button', { name: 'Project' }).click();
  await detail.locator('.vl-insight-series').filter({ hasText: 'will cross' }).first().waitFor();
  check(
    requests.some((r) => r.startsWith('/api/env-metrics/insight') && r.includes('threshold=20')),
    'the threshold did not reach the analysis',
  );

  // The queue: a clear level change with the deploy seven minutes before it.
  await prod
    .locator('tr', { hasText: 'queue_depth' })
    .getByRole('button', { name: 'Chart' })
    .click();
  await detail.locator('.vl-metric-title').filter({ hasText: 'queue_depth' }).waitFor();
  const queue = detail.locator('.vl-insight-series').first();
  await queue.filter({ hasText: 'Level change' }).waitFor();
  const queueText = await queue.textContent();
  check(
    queueText.includes('10 → 20') && queueText.includes('clear'),
    `no clear change from 10 to 20: ${queueText}`,
  );
  check(
    queueText.includes('build-481') && queueText.includes('7 min before'),
    `the deploy before the change is missing: ${queueText}`,
  );
  check(
    queueText.includes('Do not extrapolate the trend.'),
    `the level-change note is missing: ${queueText}`,
  );

  // Another span asks the series and the analysis for those hours.
  await detail.getByLabel('Span').selectOption('72');
  for (
    let i = 0;
    i < 100 &&
    !requests.some((r) => r.startsWith('/api/env-metrics/series') && r.includes('hours=72'));
    i += 1
  ) {
    await page.waitForTimeout(50);
  }
  check(
    requests.some((r) => r.startsWith('/api/env-metrics/series') && r.includes('hours=72')),
    'the span did not reach the series',
  );
  await detail.locator('.vl-metric-chart canvas').waitFor();

  // The panel's own machine.
  const host = page.locator('.vl-panel-host');
  await host.locator('.vl-figure').first().waitFor();
  // The figures are the card; the machine-readable one-line form of them is not for people.
  check(
    !(await page.locator('body').innerText()).includes('WIN_METRIC:'),
    'the overview shows the raw WIN_METRIC line',
  );
  await host.locator('.vl-read-at').waitFor();
  const figures = await host.locator('.vl-figure-label').allTextContents();
  check(figures.join(',') === 'CPU,Memory,Disk,Up for', `host figures: ${figures.join(',')}`);

  await page.screenshot({ path: path.join(shotDir, 'overview-metrics.png'), fullPage: true });

  // "envmetrics" on the events socket: the values, the series and the analysis are read again.
  check(eventsRoute, 'the page opened no events socket');
  const before = requests.length;
  eventsRoute.send(JSON.stringify({ type: 'envmetrics' }));
  const again = (p) => requests.slice(before).some((r) => r.startsWith(p));
  for (
    let i = 0;
    i < 200 &&
    !(
      again('/api/env-metrics/latest') &&
      again('/api/env-metrics/series') &&
      again('/api/env-metrics/insight') &&
      again('/api/host/metrics')
    );
    i += 1
  ) {
    await page.waitForTimeout(50);
  }
  check(again('/api/env-metrics/latest'), 'an envmetrics event did not reload the latest values');
  check(
    again('/api/host/metrics'),
    "an envmetrics event did not read this machine's figures again",
  );
  check(
    again('/api/env-metrics/series') && again('/api/env-metrics/insight'),
    'an envmetrics event did not reload the chart and the analysis',
  );
  await detail.locator('.vl-metric-chart canvas').waitFor();

  // Dark theme and a narrow window keep the parts readable.
  await page.locator('.vl-theme-btn').click();
  await page.setViewportSize({ width: 390, height: 844 });
  await page.getByRole('navigation', { name: 'Main' }).waitFor({ state: 'hidden' });
  await detail.locator('.vl-metric-chart canvas').waitFor();
  check(
    await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth + 1),
    'the overview scrolls sideways at 390 px',
  );
  await page.screenshot({
    path: path.join(shotDir, 'overview-metrics-dark-390.png'),
    fullPage: true,
  });
  await page.locator('.vl-theme-btn').click();

  await ctx.close();
  check(problems.length === 0, `the page reported problems:\n  ${problems.join('\n  ')}`);
  console.log(`screenshots: ${shotDir}/overview-metrics*.png`);
});
