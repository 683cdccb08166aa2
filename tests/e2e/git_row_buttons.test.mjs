// Browser test of the Git page's repository rows against a real panel process:
//
//   node tests/e2e/git_row_buttons.test.mjs <path to the velmora binary>
//
// A clone registered at a long folder path: at 1366×768, 800×900 and 390×844 the row's Fetch,
// Update, Edit and Delete buttons lie whole inside the table's box, nothing covers them, and the
// box needs no sideways scroll to show them. Screenshots go to e2e-screenshots/ in the build
// folder.
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import path from 'node:path';

import {
  addUser,
  check,
  launchBrowser,
  runTest,
  sideways,
  signInAt,
  startPanel,
  tempDir,
  watchProblems,
  kPageSizes,
} from './harness.mjs';

const kButtons = ['fetch', 'update', 'edit', 'delete'];

// What is wrong with the row's buttons, '' when each is whole and in sight inside its table box.
function buttonsInView(page, id) {
  return page.evaluate(
    ({ id, acts }) => {
      const row = document.querySelector(`tr[data-repo="${id}"]`);
      const box = row && row.closest('.vl-table-wrap');
      if (!row || !box) return 'no row or table box';
      if (box.scrollWidth > box.clientWidth + 1)
        return `the table box scrolls sideways by ${box.scrollWidth - box.clientWidth} px`;
      // Into sight by the window's own scroll only: the box stays at its left edge.
      window.scrollTo(0, window.scrollY + row.getBoundingClientRect().top - window.innerHeight / 3);
      box.scrollLeft = 0;
      const wrong = [];
      for (const act of acts) {
        const b = row.querySelector(`button[data-act="${act}"]`);
        if (!b) {
          wrong.push(`${act}: missing`);
          continue;
        }
        const r = b.getBoundingClientRect();
        const e = box.getBoundingClientRect();
        if (r.left < e.left - 0.5 || r.right > e.right + 0.5 || r.width < 1)
          wrong.push(
            `${act}: ${Math.round(r.left)}–${Math.round(r.right)} in a box ${Math.round(e.left)}–${Math.round(e.right)}`,
          );
        else if (r.right > window.innerWidth + 0.5)
          wrong.push(
            `${act}: ends at ${Math.round(r.right)} in a window ${window.innerWidth} wide`,
          );
        else {
          const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
          if (!hit || !(hit === b || b.contains(hit)))
            wrong.push(`${act}: covered by ${hit ? hit.outerHTML.slice(0, 80) : 'nothing'}`);
        }
      }
      return wrong.join('; ');
    },
    { id, acts: kButtons },
  );
}

await runTest('git row buttons', 180_000, async (t) => {
  const shots = path.resolve(path.dirname(t.binary), '../../e2e-screenshots');
  mkdirSync(shots, { recursive: true });
  const work = tempDir('velmora-e2e-gitrow-');
  const clone = path.join(
    work,
    'srv',
    'build-agents',
    'workspaces',
    'platform-team',
    'customer-facing-services',
    'payments-reconciliation-service-with-a-long-name',
  );
  mkdirSync(clone, { recursive: true });
  execFileSync('git', ['init', '-q', '-b', 'main', clone], {
    env: { ...process.env, GIT_CONFIG_GLOBAL: '/dev/null', GIT_CONFIG_NOSYSTEM: '1' },
  });
  const data = tempDir('velmora-e2e-gitrow-data-');
  const password = addUser(t.binary, data, 'ada', 'admin');
  const panel = await startPanel(t.binary, data);
  t.panels.push(panel);
  const browser = await launchBrowser();
  const problems = [];

  for (const size of kPageSizes) {
    const where = `at ${size.name} px`;
    const ctx = await browser.newContext({ viewport: { width: size.width, height: size.height } });
    ctx.setDefaultTimeout(30_000);
    const page = await ctx.newPage();
    watchProblems(page, problems);
    await signInAt(page, `${panel.base}/git`, 'ada', password);
    await page.getByRole('heading', { level: 1, name: 'Git' }).waitFor();
    if (size === kPageSizes[0]) {
      const status = await page.evaluate(
        async (body) =>
          (
            await fetch('/api/git/repos', {
              method: 'POST',
              credentials: 'same-origin',
              headers: { 'Content-Type': 'application/json' },
              body: JSON.stringify(body),
            })
          ).status,
        { repo: { id: 'payments', name: 'Payments', path: clone } },
      );
      check(status === 200, `registering the clone answered ${status}`);
      await page.reload({ waitUntil: 'load' });
    }
    const row = page.locator('tr[data-repo="payments"]');
    await row.locator('button[data-act="delete"]').waitFor();
    check(
      (await row.textContent()).includes(clone),
      `${where}: the row does not show the clone path`,
    );
    const wrong = await buttonsInView(page, 'payments');
    await page.screenshot({ path: path.join(shots, `git-row-${size.name}.png`), fullPage: true });
    check(wrong === '', `${where}: ${wrong}`);
    const extra = await sideways(page);
    check(extra <= 0, `${where}: the page is wider than the window by ${extra} px`);
    await ctx.close();
  }
  check(problems.length === 0, `page problems:\n${problems.join('\n')}`);
});
