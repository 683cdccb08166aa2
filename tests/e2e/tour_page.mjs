// Steps of the getting-started tour that several browser tests share.
import { check } from './harness.mjs';

// '' when the tour's box lies beside the outlined group, both in sight; else what is wrong.
export function placement(page) {
  return page.evaluate(() => {
    const g = [...document.querySelectorAll('#vl-nav .vl-nav-group')].find(
      (x) => x.style.outline !== '',
    );
    const box = document.querySelector('.vl-tour');
    if (!g || !box) return 'no outlined group or no tour box';
    const a = g.getBoundingClientRect();
    const b = box.getBoundingClientRect();
    const vw = document.documentElement.clientWidth;
    const vh = window.innerHeight;
    if (a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom)
      return `the box (${Math.round(b.left)},${Math.round(b.top)} ${Math.round(b.width)}×${Math.round(b.height)}) lies over its group (${Math.round(a.left)},${Math.round(a.top)} ${Math.round(a.width)}×${Math.round(a.height)})`;
    if (a.bottom <= 0 || a.top >= vh || a.right <= 0 || a.left >= vw)
      return 'the group is out of sight';
    if (b.top < 0 || b.bottom > vh + 1 || b.left < 0 || b.right > vw + 1)
      return 'the box leaves the window';
    const hit = document.elementFromPoint(
      a.left + Math.min(a.width / 2, 40),
      a.top + Math.min(a.height / 2, 10),
    );
    if (!hit || !g.contains(hit))
      return `the group is covered by ${hit ? hit.outerHTML.slice(0, 80) : 'nothing'}`;
    return '';
  });
}

// Walks the tour to its end and returns the words of each stop by its label, in the tour's
// order; every stop's box must lie beside its group.
export async function takeTour(page, where, { shoot } = {}) {
  const said = {};
  for (let n = 1; ; n++) {
    const dialog = page.getByRole('dialog', { name: new RegExp(`^Tour: .* \\(${n} of \\d+\\)$`) });
    await dialog.waitFor();
    const title = await dialog.locator('.vl-dialog-title').textContent();
    const m = /^Tour: (.*) \((\d+) of (\d+)\)$/.exec(title);
    said[m[1]] = (await dialog.locator('.vl-dialog-body').innerText()).trim();
    let wrong = '';
    const deadline = Date.now() + 3_000; // the folded navigation slides in
    do {
      wrong = await placement(page);
      if (wrong) await new Promise((r) => setTimeout(r, 100));
    } while (wrong && Date.now() < deadline);
    check(wrong === '', `${where}, tour stop ${n} "${m[1]}": ${wrong}`);
    if (shoot && n <= 2) await shoot(`tour-${n}`);
    const last = m[2] === m[3];
    await dialog.getByRole('button', { name: last ? 'Done' : 'Next' }).click();
    if (last) break;
  }
  await page.locator('.vl-tour').waitFor({ state: 'detached' });
  return said;
}
