// Browser test of the capture overlay against a real panel whose display is an Xvfb server of
// this test, with Chromium accepting its own tab's capture by itself.
//
//   node tests/e2e/capture.test.mjs <path to the velmora binary>
//
// An operator saves a still and a 2 s recording of the tab and opens both links, and sees no
// desktop items; an administrator takes a desktop snapshot and a short desktop recording and
// reviews them; a viewer can download a still but not save it.
import { spawnSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import path from 'node:path';

import {
  addUser,
  check,
  launchBrowser,
  runTest,
  signInAt,
  startPanel,
  startXvfb,
  tempDir,
  watchProblems,
} from './harness.mjs';

async function signIn(browser, base, user, password) {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  ctx.setDefaultTimeout(30_000);
  const page = await ctx.newPage();
  await signInAt(page, `${base}/`, user, password);
  await page.getByRole('button', { name: 'Capture' }).waitFor();
  return page;
}

// The link the dialog shows after a save, opened with the page's own session.
async function openSaved(page, prefix) {
  const link = page.getByRole('dialog').locator('.vl-capture-link a').last();
  await link.filter({ hasText: prefix }).waitFor();
  const href = await link.getAttribute('href');
  check(href.startsWith(`/static/snapshots/${prefix}`), `the link is ${href}`);
  const res = await page.request.get(new URL(href, page.url()).href);
  check(res.status() === 200, `${href} answered ${res.status()}`);
  return { href, type: res.headers()['content-type'], body: await res.body() };
}

runTest('capture overlay', 240_000, async (t) => {
  const shots = path.resolve(path.dirname(t.binary), '../../e2e-screenshots');
  mkdirSync(shots, { recursive: true });
  const display = await startXvfb(800, 600);
  const paint = spawnSync('xsetroot', ['-display', display, '-solid', '#3366cc']);
  check(paint.status === 0, `xsetroot failed: ${paint.stderr}`);

  const dataDir = tempDir('velmora-e2e-capture-');
  const adminPw = addUser(t.binary, dataDir, 'alice', 'admin');
  const operatorPw = addUser(t.binary, dataDir, 'oscar', 'operator');
  const viewerPw = addUser(t.binary, dataDir, 'vera', 'viewer');
  const panel = await startPanel(t.binary, dataDir, { DISPLAY: display });
  t.panels.push(panel);
  const browser = await launchBrowser(['--auto-accept-this-tab-capture']);
  const problems = [];

  // The operator: a still and a tab recording saved to the panel.
  const op = await signIn(browser, panel.base, 'oscar', operatorPw);
  watchProblems(op, problems);
  await op.getByRole('button', { name: 'Capture' }).click();
  const dialog = op.getByRole('dialog', { name: 'Capture' });
  await dialog.waitFor();
  check(
    (await dialog.getByRole('button', { name: 'Desktop snapshot' }).count()) === 0,
    'an operator was offered the desktop items',
  );
  await dialog.getByRole('button', { name: 'Take a still of this tab' }).click();
  await dialog.locator('canvas.vl-capture-preview').waitFor();
  await dialog.getByRole('button', { name: 'Save to panel' }).click();
  const still = await openSaved(op, 'screenshot_');
  check(still.type === 'image/png', `the still is served as ${still.type}`);
  check(still.body.subarray(0, 4).toString('latin1') === '\x89PNG', 'the still is no PNG');
  await op.screenshot({ path: path.join(shots, 'capture-still.png') });

  await dialog.getByRole('button', { name: 'Record this tab' }).click();
  await dialog.getByRole('button', { name: 'Stop recording' }).waitFor();
  await op.waitForTimeout(2_000);
  await dialog.getByRole('button', { name: 'Stop recording' }).click();
  await dialog.locator('video.vl-capture-preview').waitFor();
  await dialog.getByRole('button', { name: 'Save to panel' }).click();
  const rec = await openSaved(op, 'recording_');
  check(rec.type === 'video/webm' || rec.type === 'video/mp4', `the recording is ${rec.type}`);
  check(rec.body.length > 1000, `the recording has ${rec.body.length} bytes`);
  if (rec.type === 'video/webm')
    check(rec.body.subarray(0, 4).equals(Buffer.from([0x1a, 0x45, 0xdf, 0xa3])), 'no WebM head');

  // The administrator at the panel's machine: a desktop snapshot and a recording, reviewed.
  const admin = await signIn(browser, panel.base, 'alice', adminPw);
  watchProblems(admin, problems);
  await admin.getByRole('button', { name: 'Capture' }).click();
  const adlg = admin.getByRole('dialog', { name: 'Capture' });
  await adlg.getByRole('button', { name: 'Desktop snapshot' }).click();
  const shot = adlg.locator('img.vl-capture-preview');
  await shot.waitFor();
  const shotSrc = await shot.getAttribute('src');
  check(/^\/static\/snapshots\/winshot_\d+_[0-9a-f]{8}\.png$/.test(shotSrc), `snapshot ${shotSrc}`);
  await admin.waitForFunction(
    () => {
      const img = document.querySelector('img.vl-capture-preview');
      return img && img.complete && img.naturalWidth === 800 && img.naturalHeight === 600;
    },
    null,
    { timeout: 15_000 },
  );
  await adlg.getByRole('button', { name: 'Start desktop recording' }).click();
  await adlg.getByRole('button', { name: 'Stop desktop recording' }).waitFor();
  await admin.waitForTimeout(3_500);
  await adlg.getByRole('button', { name: 'Stop desktop recording' }).click();
  const video = adlg.locator('video.vl-capture-preview');
  await video.waitFor({ timeout: 60_000 });
  const videoSrc = await video.getAttribute('src');
  check(
    /^\/static\/snapshots\/winrec_\d+_[0-9a-f]{8}\.mp4$/.test(videoSrc),
    `recording ${videoSrc}`,
  );
  const mp4 = await admin.request.get(new URL(videoSrc, admin.url()).href);
  check(
    mp4.status() === 200 && mp4.headers()['content-type'] === 'video/mp4',
    'the MP4 is not served',
  );
  await admin.screenshot({ path: path.join(shots, 'capture-desktop.png') });

  // The viewer: download only.
  const viewer = await signIn(browser, panel.base, 'vera', viewerPw);
  watchProblems(viewer, problems);
  await viewer.getByRole('button', { name: 'Capture' }).click();
  const vdlg = viewer.getByRole('dialog', { name: 'Capture' });
  await vdlg.getByRole('button', { name: 'Take a still of this tab' }).click();
  await vdlg.getByRole('button', { name: 'Download' }).waitFor();
  check(
    (await vdlg.getByRole('button', { name: 'Save to panel' }).count()) === 0,
    'a viewer was offered to save to the panel',
  );
  // Captures are data, not files of the build: they are fetched without a build number, which
  // would mark them as cached for a year.
  const real = problems.filter((p) => !p.startsWith('unversioned request: /static/snapshots/'));
  check(real.length === 0, `problems:\n${real.join('\n')}`);
});
