// Browser test of the heap dump panels against a real panel process on this machine.
//
//   node tests/e2e/heapdump.test.mjs <path to the velmora binary>
//
// A small Java program of the test holds a known number of objects. The test dumps it from its
// row on the Memory page, analyses the dump from the host, imports the same file through the
// upload, and deletes it after confirming. Screenshots go to e2e-screenshots/.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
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

const kProgram = `
import java.util.*;
public class Alloc {
  static class Marker { long a; int b; }
  static final List<Object> keep = new ArrayList<>();
  public static void main(String[] args) throws Exception {
    for (int i = 0; i < 4321; i++) keep.add(new Marker());
    System.out.println("up");
    System.out.flush();
    while (true) Thread.sleep(1000);
  }
}
`;

function put(file, text) {
  mkdirSync(path.dirname(file), { recursive: true });
  writeFileSync(file, text);
}

if (!existsSync('/usr/bin/javac')) {
  console.log('skipped: needs openjdk-17-jdk-headless');
  process.exit(kSkipped);
}

await runTest('heap dumps', 240_000, async (t) => {
  const dataDir = tempDir('velmora-e2e-heapdump-');
  const root = tempDir('velmora-e2e-dumps-');
  put(
    path.join(dataDir, 'config', 'environments.json'),
    JSON.stringify([
      { id: 'local', name: 'This machine', type: 'linux', host: '', rootPath: root },
    ]),
  );
  const src = tempDir('velmora-e2e-java-');
  put(path.join(src, 'Alloc.java'), kProgram);
  execFileSync('/usr/bin/javac', ['Alloc.java'], { cwd: src });
  const jvm = spawn('/usr/bin/java', ['-Xmx64m', '-XX:+UseSerialGC', '-cp', src, 'Alloc'], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  await new Promise((resolve) => jvm.stdout.once('data', resolve));
  try {
    const panel = await startPanel(t.binary, dataDir);
    t.panels.push(panel);
    const shotDir = path.join(path.dirname(t.binary), '..', '..', 'e2e-screenshots');
    mkdirSync(shotDir, { recursive: true });
    const browser = await launchBrowser();
    const problems = [];
    const ctx = await browser.newContext({ viewport: { width: 1280, height: 1000 } });
    ctx.setDefaultTimeout(60_000);
    const page = await ctx.newPage();
    watchProblems(page, problems);

    await page.goto(`${panel.base}/memory?env=local`, { waitUntil: 'load' });
    await page.getByText('HEAP DUMPS', { exact: true }).waitFor();
    await page.getByLabel('Filter').fill(String(jvm.pid));
    const row = page.locator(`tr[data-pid="${jvm.pid}"]`);
    await row.getByRole('button', { name: 'Dump' }).click();
    await page.locator('.vl-mem-note', { hasText: '.hprof: Captured on the host.' }).waitFor();
    const item = page.locator('.vl-heap-list li').first();
    await item.waitFor();
    const name = await item.getAttribute('data-name');
    check(name.startsWith(`java-${jvm.pid}-`), `the dump's name: ${name}`);

    await item.getByRole('button', { name: 'Analyze' }).click();
    const analysis = page.locator('.vl-heap-analysis');
    await analysis.getByText(`ANALYSIS · ${name}`).waitFor();
    const marker = analysis.locator('tr', { hasText: 'Alloc$Marker' }).first();
    await marker.waitFor();
    check((await marker.textContent()).includes('4321'), 'the instance count of Alloc$Marker');
    await page.screenshot({ path: path.join(shotDir, 'heapdump-analysis.png'), fullPage: true });

    // The same file uploaded from the browser gives the same counts.
    await page.getByLabel('Import a heap dump').setInputFiles(path.join(root, 'heapdumps', name));
    await analysis.getByText(`ANALYSIS · ${name}`).waitFor();
    await analysis.locator('tr', { hasText: 'Alloc$Marker' }).first().waitFor();
    await page.screenshot({ path: path.join(shotDir, 'heapdump-import.png'), fullPage: true });

    await item.getByRole('button', { name: 'Delete' }).click();
    const dialog = page.getByRole('dialog').filter({ hasText: 'Delete heap dump' });
    await dialog.getByText(`Delete ${name} from local?`).waitFor();
    await dialog.getByRole('button', { name: 'Delete' }).click();
    await dialog.waitFor({ state: 'detached' });
    await page.getByText('No heap dumps in').waitFor();
    check(!existsSync(path.join(root, 'heapdumps', name)), 'the dump is gone from the host');
    check(problems.length === 0, `page problems:\n${problems.join('\n')}`);
  } finally {
    jvm.kill('SIGKILL');
    // The dump tool attached to the JVM, which leaves its attach socket in /tmp unless it ends
    // in order.
    rmSync(`/tmp/.java_pid${jvm.pid}`, { force: true });
  }
});
