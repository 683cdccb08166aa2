// Browser test of the Memory section against a real panel process on this machine.
//
//   node tests/e2e/memory.test.mjs <path to the velmora binary>
//
// The environment "local" is this machine. The test starts a node process that ignores SIGTERM
// and carries a password on its command line, finds it in the section by filtering on its id,
// changes the sort, asks it to stop (Kill), then forces it (Force) and sees it end by SIGKILL.
// Screenshots go to e2e-screenshots/.
import { spawn } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { check, launchBrowser, runTest, startPanel, tempDir, watchProblems } from './harness.mjs';

const kSecret = 'hunter2-not-for-the-page';

function put(file, text) {
  mkdirSync(path.dirname(file), { recursive: true });
  writeFileSync(file, text);
}

await runTest('memory section', 240_000, async (t) => {
  const dataDir = tempDir('velmora-e2e-memory-');
  put(
    path.join(dataDir, 'config', 'environments.json'),
    JSON.stringify([{ id: 'local', name: 'This machine', type: 'linux', host: 'localhost' }]),
  );
  const target = spawn(
    process.execPath,
    [
      '-e',
      "process.on('SIGTERM', () => {}); const keep = Buffer.alloc(48 << 20, 1); setInterval(() => keep[0]++, 1000);",
      '--',
      `--password=${kSecret}`,
    ],
    { stdio: 'ignore' },
  );
  const ended = new Promise((resolve) => target.on('exit', (code, signal) => resolve(signal)));
  try {
    const panel = await startPanel(t.binary, dataDir);
    t.panels.push(panel);
    const shotDir = path.join(path.dirname(t.binary), '..', '..', 'e2e-screenshots');
    mkdirSync(shotDir, { recursive: true });
    const browser = await launchBrowser();
    const problems = [];
    const ctx = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    ctx.setDefaultTimeout(30_000);
    const page = await ctx.newPage();
    watchProblems(page, problems);

    await page.goto(`${panel.base}/memory?env=local`, { waitUntil: 'load' });
    await page.getByRole('heading', { name: 'Memory', exact: true }).waitFor();
    await page.getByText('MEMORY IN USE', { exact: true }).waitFor();
    await page.getByText('PROCESSES · BIGGEST FIRST').waitFor();
    await page.locator('.vl-mem-foot', { hasText: 'of private memory between them' }).waitFor();
    await page.screenshot({ path: path.join(shotDir, 'memory-section.png'), fullPage: true });

    // Filter on the process id; the count says how many of the sampled rows match.
    await page.getByLabel('Filter').fill(String(target.pid));
    const row = page.locator(`tr[data-pid="${target.pid}"]`);
    await row.waitFor();
    const count = await page.locator('.vl-mem-count').textContent();
    check(/^\d+ of \d+ shown$/.test(count.trim()), `the count line: ${count}`);

    await page.getByLabel('Sort').selectOption('cpu');
    await page.getByText('PROCESSES · BUSIEST FIRST').waitFor();
    check(await row.isVisible(), 'the row left the table when the sort changed');

    // Kill: confirmed first, TERM is ignored by the process, and Force is then offered.
    await row.getByRole('button', { name: 'Kill' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText('Sends SIGTERM').waitFor();
    await dialog.getByRole('button', { name: 'Stop' }).click();
    await page.locator('.vl-mem-note', { hasText: 'Asked to stop.' }).waitFor();
    await row.getByRole('button', { name: 'Force' }).waitFor();
    await page.screenshot({ path: path.join(shotDir, 'memory-kill.png'), fullPage: true });

    await row.getByRole('button', { name: 'Force' }).click();
    await page.getByRole('dialog').getByText('SIGKILL cannot be caught').waitFor();
    await page.getByRole('dialog').getByRole('button', { name: 'Force kill' }).click();
    const signal = await ended;
    check(signal === 'SIGKILL', `the test process ended by ${signal}, not SIGKILL`);
    await page.locator('.vl-mem-note', { hasText: 'done.' }).waitFor();
    await page.screenshot({ path: path.join(shotDir, 'memory-force.png'), fullPage: true });

    const text = await page.content();
    check(!text.includes(kSecret), 'a command-line secret reached the page');
    check(problems.length === 0, `page problems:\n${problems.join('\n')}`);
  } finally {
    if (target.exitCode === null && target.signalCode === null) target.kill('SIGKILL');
  }
});
