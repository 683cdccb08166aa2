// Browser test of the database client's result grid by keyboard alone, against a real panel
// process and a SQLite file in its data folder:
//
//   node tests/e2e/db_grid_keyboard.test.mjs <path to the velmora binary>
//
// One cell of the grid takes Tab; the arrows, Home and End move it and stop at the edges; Enter
// opens the cell's editor, Enter keeps the typed value and Escape drops it, each giving the focus
// back to the cell; F2 opens it too; Apply pressed by keyboard writes the change to the database.
// A read-only connection's grid still moves by keyboard but opens no editor. Screenshots go to
// e2e-screenshots/.
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import path from 'node:path';

import { saveConnection } from './dbclient_page.mjs';
import { check, launchBrowser, runTest, startPanel, tempDir, watchProblems } from './harness.mjs';

const sql = (file, text) => execFileSync('sqlite3', [file, text]).toString().trim();

// The focused element: the grid cell's place and text, or what else holds the focus.
const focused = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    if (el && el.dataset && el.dataset.cell) return `${el.dataset.cell} ${el.textContent}`;
    return el ? `${el.tagName.toLowerCase()} ${el.getAttribute('aria-label') || ''}`.trim() : '';
  });

// Waits until the focus is on `want` (as `focused` says it), and gives where it is.
async function focusOn(page, want) {
  await page
    .waitForFunction(
      (w) => {
        const el = document.activeElement;
        return !!el && !!el.dataset && `${el.dataset.cell} ${el.textContent}` === w;
      },
      want,
      { timeout: 5_000 },
    )
    .catch(() => {});
  return focused(page);
}

// Keys pressed one after another from cell 0:0 and the cell each leaves the focus on. The grid's
// columns are id, name, qty; its rows Widget and Gadget.
const kMoves = [
  ['ArrowRight', '0:1 Widget'],
  ['ArrowRight', '0:2 4'],
  ['ArrowRight', '0:2 4'],
  ['ArrowDown', '1:2 7'],
  ['ArrowDown', '1:2 7'],
  ['Home', '1:0 2'],
  ['ArrowLeft', '1:0 2'],
  ['End', '1:2 7'],
  ['ArrowUp', '0:2 4'],
  ['ArrowUp', '0:2 4'],
  ['Control+Home', '0:0 1'],
  ['Control+End', '1:2 7'],
  ['ArrowLeft', '1:1 Gadget'],
];

await runTest('database grid by keyboard', 180_000, async (t) => {
  const dataDir = tempDir('velmora-e2e-dbgrid-keys-');
  const shop = path.join(dataDir, 'shop.db');
  sql(
    shop,
    'CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, qty INTEGER);' +
      "INSERT INTO items VALUES (1, 'Widget', 4), (2, 'Gadget', 7);",
  );
  const panel = await startPanel(t.binary, dataDir);
  t.panels.push(panel);
  const shotDir = path.join(path.dirname(t.binary), '..', '..', 'e2e-screenshots');
  mkdirSync(shotDir, { recursive: true });
  const browser = await launchBrowser();
  const problems = [];
  const ctx = await browser.newContext({ viewport: { width: 1366, height: 768 } });
  ctx.setDefaultTimeout(30_000);
  const page = await ctx.newPage();
  watchProblems(page, problems);

  await page.goto(`${panel.base}/databases`, { waitUntil: 'load' });
  await page.getByRole('heading', { name: 'New connection' }).waitFor();
  await saveConnection(page, 'shop', 'sqlite', shop);
  await page.locator('tr[data-connection="shop"]').getByRole('button', { name: 'Open' }).click();
  await page.getByRole('tab', { name: 'shop', exact: true }).waitFor();
  await page
    .getByRole('navigation', { name: 'Schema' })
    .getByRole('button', { name: 'items' })
    .click();
  await page.getByRole('heading', { name: 'Preview of items' }).waitFor();
  const grid = page.getByRole('table', { name: 'Result' });
  await grid.getByText('Gadget', { exact: true }).waitFor();

  // One cell takes Tab: the first, reached from the row's Delete button before it.
  check(
    (await grid.locator('td[tabindex="0"]').count()) === 1,
    `${await grid.locator('td[tabindex="0"]').count()} cells take Tab`,
  );
  await grid.getByRole('button', { name: 'Delete row 1' }).focus();
  await page.keyboard.press('Tab');
  check(
    (await focused(page)) === '0:0 1',
    `Tab from the first row's Delete: ${await focused(page)}`,
  );

  for (const [key, want] of kMoves) {
    await page.keyboard.press(key);
    const at = await focused(page);
    check(at === want, `${key} left the focus on ${at}, not ${want}`);
  }
  check(
    (await grid.locator('td[tabindex="0"]').count()) === 1,
    'after moving, more than one cell takes Tab',
  );

  // Enter opens the editor on the cell's value; Enter keeps the typed one.
  await page.keyboard.press('Enter');
  const editor = page.getByLabel('Edit name');
  await editor.waitFor();
  check((await focused(page)) === 'input Edit name', `Enter focused ${await focused(page)}`);
  check((await editor.inputValue()) === 'Gadget', `the editor holds ${await editor.inputValue()}`);
  await page.keyboard.press('Control+A');
  await page.keyboard.type('Gizmo');
  await page.keyboard.press('Enter');
  await editor.waitFor({ state: 'detached' });
  const afterEnter = await focusOn(page, '1:1 Gizmo');
  check(afterEnter === '1:1 Gizmo', `after Enter the focus is on ${afterEnter}`);
  await page.getByRole('button', { name: 'Apply (1)' }).waitFor();

  // F2 opens it too; Escape drops what was typed.
  await page.keyboard.press('F2');
  await editor.waitFor();
  await page.keyboard.type(' and more');
  await page.keyboard.press('Escape');
  await editor.waitFor({ state: 'detached' });
  const afterEscape = await focusOn(page, '1:1 Gizmo');
  check(afterEscape === '1:1 Gizmo', `after Escape the focus is on ${afterEscape}`);
  await page.getByRole('button', { name: 'Apply (1)' }).waitFor();
  await page.screenshot({ path: path.join(shotDir, 'dbgrid-keyboard.png'), fullPage: true });

  // Apply, pressed by keyboard, writes the change.
  await page.getByRole('button', { name: 'Apply (1)' }).focus();
  await page.keyboard.press('Enter');
  await page.getByText('Applied 1 change.').waitFor();
  const stored = sql(shop, 'SELECT name FROM items WHERE id = 2');
  check(stored === 'Gizmo', `the database holds ${stored}`);

  // A read-only connection's grid moves, and opens no editor.
  await page.getByLabel('Read-only').check();
  await page.getByText('This connection is read-only: its rows cannot be edited here.').waitFor();
  const first = grid.locator('td[data-cell="0:1"]');
  await first.focus();
  await page.keyboard.press('ArrowDown');
  check((await focused(page)) === '1:1 Gizmo', `read-only ArrowDown: ${await focused(page)}`);
  for (const key of ['Enter', 'F2']) {
    await page.keyboard.press(key);
    check((await page.getByLabel('Edit name').count()) === 0, `read-only ${key} opened an editor`);
  }

  await ctx.close();
  check(problems.length === 0, `page problems:\n${problems.join('\n')}`);
});
