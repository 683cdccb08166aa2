// Browser test of the memory timeline against a real panel process on this machine.
//
//   node tests/e2e/memwatch.test.mjs <path to the velmora binary>
//
// The environment "local" is this machine. The test compiles and starts a small JVM that keeps
// allocating, opens the Memory section's timeline, starts a recording at 1 s, sees the JVM's
// series appear and grow, adds and renames a marker, asks for the summary, downloads the CSV
// and stops the recording. The kept events list shows the marker. Screenshots go to
// e2e-screenshots/.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import {
  check,
  kSkipped,
  launchBrowser,
  runTest,
  startPanel,
  tempDir,
  watchProblems,
} from './harness.mjs';

function put(file, text) {
  mkdirSync(path.dirname(file), { recursive: true });
  writeFileSync(file, text);
}

const kMain = `public class MwTimelineProbe {
  public static void main(String[] a) throws Exception {
    java.util.List<byte[]> keep = new java.util.ArrayList<>();
    System.out.println("up");
    System.out.flush();
    for (int i = 0; i < 60; i++) {
      byte[] b = new byte[4 << 20];
      for (int j = 0; j < b.length; j += 4096) b[j] = 1;
      keep.add(b);
      Thread.sleep(700);
    }
    Thread.sleep(600000);
  }
}
`;

if (!existsSync('/usr/bin/javac')) {
  console.log('SKIP: needs javac (openjdk-17-jdk-headless)');
  process.exit(kSkipped);
}

await runTest('memory timeline', 240_000, async (t) => {
  const dataDir = tempDir('velmora-e2e-memwatch-');
  put(
    path.join(dataDir, 'config', 'environments.json'),
    JSON.stringify([{ id: 'local', name: 'This machine', type: 'linux', host: 'localhost' }]),
  );
  const app = path.join(dataDir, 'app');
  put(path.join(app, 'MwTimelineProbe.java'), kMain);
  const built = spawnSync('javac', [
    '-d',
    path.join(app, 'classes'),
    path.join(app, 'MwTimelineProbe.java'),
  ]);
  check(built.status === 0, `javac failed: ${built.stderr}`);
  const jvm = spawn(
    '/usr/bin/java',
    ['-Xmx512m', '-cp', path.join(app, 'classes'), 'MwTimelineProbe'],
    {
      stdio: ['ignore', 'pipe', 'ignore'],
    },
  );
  await new Promise((resolve) => jvm.stdout.once('data', resolve));
  try {
    const panel = await startPanel(t.binary, dataDir, {
      VL_MEMWATCH_EVENTS_DIR: path.join(dataDir, 'events'),
    });
    t.panels.push(panel);
    const shotDir = path.join(path.dirname(t.binary), '..', '..', 'e2e-screenshots');
    mkdirSync(shotDir, { recursive: true });
    const browser = await launchBrowser();
    const problems = [];
    const ctx = await browser.newContext({
      viewport: { width: 1280, height: 1000 },
      acceptDownloads: true,
    });
    // The first reading of a loaded machine's process table can take a while.
    ctx.setDefaultTimeout(120_000);
    const page = await ctx.newPage();
    watchProblems(page, problems);

    await page.goto(`${panel.base}/memory?env=local`, { waitUntil: 'load' });

    // The poller's contract: the effective interval (at least 1 s) while the timeline shows,
    // 5 s elsewhere, 20 s hidden, 5 s doubling to 60 s after network failures; it ends on 401,
    // 403, 404 and on a stopped recording.
    const contract = await page.evaluate(async () => {
      const { nextDelay, ends } = await import('/static/modules/memory/watch/poller.js');
      const d = (o) =>
        nextDelay({ effectiveSec: 2, shown: true, hidden: false, failures: 0, ...o });
      return {
        delays: [
          d({}),
          d({ effectiveSec: 0.2 }),
          d({ shown: false }),
          d({ hidden: true }),
          d({ failures: 1 }),
          d({ failures: 2 }),
          d({ failures: 9 }),
        ],
        ends: [401, 403, 404, 500, 0].map((status) => ends({ status }, null)),
        stopped: ends(null, { status: { state: 'stopped' } }),
        sampling: ends(null, { status: { state: 'sampling' } }),
      };
    });
    check(
      JSON.stringify(contract.delays) ===
        JSON.stringify([2000, 1000, 5000, 20000, 5000, 10000, 60000]),
      `poll delays ${JSON.stringify(contract.delays)}`,
    );
    check(
      JSON.stringify(contract.ends) === JSON.stringify([true, true, true, false, false]),
      `poll ends ${JSON.stringify(contract.ends)}`,
    );
    check(contract.stopped && !contract.sampling, 'a stopped recording ends the poll');

    // A page that joins a poll after its first answer (a reload, where the poll starts before
    // the timeline listens) still gets every series, and pokes while a request is on its way
    // wait for it instead of sending a second one.
    const sent = [];
    let open = 0;
    let most = 0;
    await page.route(
      (url) => url.pathname === '/api/memwatch/live' && url.searchParams.get('envId') === 'probe',
      async (route) => {
        const since = new URL(route.request().url()).searchParams.get('since') || '';
        sent.push(since);
        open++;
        most = Math.max(most, open);
        await new Promise((r) => setTimeout(r, 300));
        open--;
        await route.fulfill({
          contentType: 'application/json',
          body: JSON.stringify({
            reset: since === '',
            cursor: 'c1',
            series: since === '' ? [{ key: 'proc:steady', service: 'steady' }] : [],
            points: [],
            markers: [],
            removed: [],
            sources: [],
            status: { state: 'sampling', effectiveIntervalSec: 60 },
          }),
        });
      },
    );
    const joined = await page.evaluate(async () => {
      const { follow } = await import('/static/modules/memory/watch/poller.js');
      const p = follow('probe');
      while (p.busy || !p.cursor) await new Promise((r) => setTimeout(r, 20));
      const got = [];
      p.subscribe((b) => got.push(b));
      p.poke();
      p.poke();
      while (got.length < 2) await new Promise((r) => setTimeout(r, 20));
      p.stop();
      return got.map((b) => ({ reset: b.reset, series: b.series.map((x) => x.key) }));
    });
    check(
      JSON.stringify(joined) ===
        JSON.stringify([
          { reset: true, series: ['proc:steady'] },
          { reset: false, series: [] },
        ]),
      `a late listener got ${JSON.stringify(joined)}`,
    );
    check(
      JSON.stringify(sent) === JSON.stringify(['', '', 'c1']) && most === 1,
      `the poll sent ${JSON.stringify(sent)}, ${most} at once`,
    );
    await page.getByRole('button', { name: 'Timeline ▸' }).click();
    await page.getByText('MEMORY TIMELINE', { exact: true }).waitFor();
    // The process table rests while the timeline is shown.
    let processReads = 0;
    const timelineShownAt = Date.now();
    page.on('request', (req) => {
      if (new URL(req.url()).pathname === '/api/processes') processReads++;
    });
    await page.getByLabel('Interval').selectOption('1');
    await page.getByRole('button', { name: 'Start', exact: true }).click();
    await page.locator('.vl-mw-state', { hasText: 'Recording' }).waitFor();

    // The JVM is recorded under its main class, and its figure grows while it allocates.
    const series = page.locator('li[data-series="proc:MwTimelineProbe"]');
    await series.waitFor();
    const mb = async () => Number(((await series.textContent()) || '').replace(/[^0-9.]/g, ''));
    const first = await mb();
    await page.waitForFunction(
      ([before]) => {
        const el = document.querySelector('li[data-series="proc:MwTimelineProbe"]');
        const v = Number((el?.textContent || '').replace(/[^0-9.]/g, ''));
        return v > before + 8;
      },
      [first],
      { timeout: 60_000 },
    );
    check((await page.locator('.vl-mw-chart canvas').count()) > 0, 'no chart was drawn');

    // A marker, placed by hand, then renamed.
    await page.getByLabel('New marker').fill('deploy v2');
    await page.getByRole('button', { name: 'Add marker' }).click();
    const marker = page.locator('.vl-mw-marker', { hasText: 'deploy v2' });
    await marker.waitFor();
    await marker.getByRole('button', { name: 'Rename' }).click();
    await page.getByLabel('Marker label').fill('rolled back');
    await page.getByRole('button', { name: 'Save' }).click();
    await page.locator('.vl-mw-marker', { hasText: 'rolled back' }).waitFor();
    await page.screenshot({ path: path.join(shotDir, 'memwatch-recording.png'), fullPage: true });

    // Absence of a 5 s poll shows only once a period has gone by.
    const shownFor = Date.now() - timelineShownAt;
    if (shownFor < 5500) await page.waitForTimeout(5500 - shownFor);
    check(
      processReads === 0,
      `the process table was read ${processReads} times behind the timeline`,
    );
    await page.getByRole('button', { name: 'Summarise' }).click();
    await page.locator('.vl-mw-summary tr', { hasText: 'MwTimelineProbe' }).waitFor();

    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.getByRole('button', { name: 'Download CSV' }).click(),
    ]);
    const name = download.suggestedFilename();
    check(/^memory-local-\d{8}-\d{6}\.csv$/.test(name), `download name ${name}`);
    const file = path.join(dataDir, name);
    await download.saveAs(file);
    const csv = readFileSync(file, 'utf8');
    check(
      csv.startsWith('time,epoch_ms,series,service,kind,metric,value,unit,label\n'),
      'CSV header',
    );
    check(
      csv.includes(',proc:MwTimelineProbe,MwTimelineProbe,process,mem_mb,'),
      'the JVM rows are in the CSV',
    );
    check(csv.includes('manual: rolled back'), 'the marker is in the CSV');

    // Back on the timeline, and after a reload, the recording shows with its series.
    await page.getByRole('button', { name: '◂ Processes' }).click();
    await page.getByRole('button', { name: 'Timeline ▸' }).click();
    await page.locator('.vl-mw-state', { hasText: 'Recording' }).waitFor();
    await series.waitFor();
    check((await page.getByText('No series yet').count()) === 0, 'the series went on return');
    await page.reload({ waitUntil: 'load' });
    await page.getByRole('button', { name: 'Timeline ▸' }).click();
    await page.locator('.vl-mw-state', { hasText: 'Recording' }).waitFor();
    await series.waitFor();
    check(
      await page.getByRole('button', { name: 'Stop', exact: true }).isEnabled(),
      'after a reload Stop is off while the recording runs',
    );

    await page.getByRole('button', { name: 'Stop', exact: true }).click();
    await page.locator('.vl-mw-state', { hasText: 'Stopped' }).waitFor();
    await page
      .locator('.vl-mw-events li', { hasText: 'rolled back' })
      .waitFor({ timeout: 30_000 })
      .catch(async () => {
        await page.getByRole('button', { name: '↻', exact: true }).click();
        await page.locator('.vl-mw-events li', { hasText: 'rolled back' }).waitFor();
      });
    await page.screenshot({ path: path.join(shotDir, 'memwatch-stopped.png'), fullPage: true });
    check(problems.length === 0, `page problems:\n${problems.join('\n')}`);
  } finally {
    jvm.kill('SIGKILL');
  }
});
