// Browser test of the buttons at the end of table rows against a real panel process on this
// machine:
//
//   node tests/e2e/row_buttons.test.mjs <path to the velmora binary>
//
// At 1366×768, 800×900 and 390×844: the memory process table's Kill of a process with a wide
// program name, and the saved connections' Open and Delete on Databases beside a long connection
// string, lie whole inside their table's box, nothing covers them, and the box needs no sideways
// scroll to show them. Screenshots go to e2e-screenshots/ in the build folder.
import { spawn } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { saveConnection } from './dbclient_page.mjs';
import {
  check,
  launchBrowser,
  runTest,
  sideways,
  startPanel,
  tempDir,
  watchProblems,
  kPageSizes,
} from './harness.mjs';

// The widest name a Linux process can carry (15 characters of its widest letter).
const kWideName = 'W'.repeat(15);

// What is wrong with the named buttons of the row `rowSelector`, '' when each is whole (its text
// not clipped) and in sight inside the row's table box.
function buttonsWhole(page, rowSelector, names) {
  return page.evaluate(
    ({ rowSelector, names }) => {
      const row = document.querySelector(rowSelector);
      const box = row && row.closest('.vl-table-wrap');
      if (!row || !box) return 'no row or table box';
      if (box.scrollWidth > box.clientWidth + 1)
        return `the table box scrolls sideways by ${box.scrollWidth - box.clientWidth} px`;
      window.scrollTo(0, window.scrollY + row.getBoundingClientRect().top - window.innerHeight / 3);
      box.scrollLeft = 0;
      const wrong = [];
      for (const name of names) {
        const b = [...row.querySelectorAll('button')].find((x) => x.textContent.trim() === name);
        if (!b) {
          wrong.push(`${name}: missing`);
          continue;
        }
        const r = b.getBoundingClientRect();
        const e = box.getBoundingClientRect();
        if (r.left < e.left - 0.5 || r.right > e.right + 0.5 || r.width < 1)
          wrong.push(
            `${name}: ${Math.round(r.left)}–${Math.round(r.right)} in a box ${Math.round(e.left)}–${Math.round(e.right)}`,
          );
        else if (b.scrollWidth > b.clientWidth + 1)
          wrong.push(`${name}: its text needs ${b.scrollWidth} px of ${b.clientWidth}`);
        else {
          const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
          if (!hit || !(hit === b || b.contains(hit)))
            wrong.push(`${name}: covered by ${hit ? hit.outerHTML.slice(0, 80) : 'nothing'}`);
        }
      }
      return wrong.join('; ');
    },
    { rowSelector, names },
  );
}

await runTest('row buttons', 240_000, async (t) => {
  const shots = path.resolve(path.dirname(t.binary), '../../e2e-screenshots');
  mkdirSync(shots, { recursive: true });
  const data = tempDir('velmora-e2e-rowbuttons-');
  mkdirSync(path.join(data, 'config'), { recursive: true });
  writeFileSync(
    path.join(data, 'config', 'environments.json'),
    JSON.stringify([{ id: 'local', name: 'This machine', type: 'linux', host: 'localhost' }]),
  );
  // A SQLite file at a long path makes a long connection string.
  const deep = path.join(data, 'warehouse-replicas', 'eu-central-reporting-snapshots');
  mkdirSync(deep, { recursive: true });
  const dbFile = path.join(deep, 'inventory-and-orders-nightly-copy.db');
  const target = spawn(
    process.execPath,
    ['-e', `process.title = '${kWideName}'; setInterval(() => {}, 1000);`],
    { stdio: 'ignore' },
  );
  try {
    const panel = await startPanel(t.binary, data);
    t.panels.push(panel);
    const browser = await launchBrowser();
    const problems = [];
    const failures = [];

    for (const size of kPageSizes) {
      const ctx = await browser.newContext({
        viewport: { width: size.width, height: size.height },
      });
      ctx.setDefaultTimeout(30_000);
      const page = await ctx.newPage();
      watchProblems(page, problems);

      // Memory: the process with the wide name, alone in the table.
      await page.goto(`${panel.base}/memory?env=local`, { waitUntil: 'load' });
      await page.getByLabel('Filter').fill(String(target.pid));
      const proc = page.locator(`tr[data-pid="${target.pid}"]`);
      await proc.getByRole('button', { name: 'Kill' }).waitFor();
      check(
        (await proc.innerText()).includes(kWideName),
        `${size.name}: the row does not show the program ${kWideName}`,
      );
      const memory = await buttonsWhole(page, `tr[data-pid="${target.pid}"]`, ['Kill']);
      await page.screenshot({
        path: path.join(shots, `row-buttons-memory-${size.name}.png`),
        fullPage: true,
      });
      if (memory) failures.push(`${size.name} px, Memory: ${memory}`);

      // Databases: a saved connection's Open and Delete.
      await page.goto(`${panel.base}/databases`, { waitUntil: 'load' });
      await page.getByRole('heading', { name: 'New connection' }).waitFor();
      if (size === kPageSizes[0]) await saveConnection(page, 'inventory', 'sqlite', dbFile);
      const row = 'tr[data-connection="inventory"]';
      await page.locator(row).getByRole('button', { name: 'Delete' }).waitFor();
      const databases = await buttonsWhole(page, row, ['Open', 'Delete']);
      await page.screenshot({
        path: path.join(shots, `row-buttons-databases-${size.name}.png`),
        fullPage: true,
      });
      if (databases) failures.push(`${size.name} px, Databases: ${databases}`);
      const extra = await sideways(page);
      if (extra > 0) failures.push(`${size.name} px: Databases is ${extra} px too wide`);
      await ctx.close();
    }
    check(failures.length === 0, failures.join('\n'));
    check(problems.length === 0, `page problems:\n${problems.join('\n')}`);
  } finally {
    if (target.exitCode === null && target.signalCode === null) target.kill('SIGKILL');
  }
});
