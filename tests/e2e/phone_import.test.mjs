// Browser test of the Phone import page against a real panel process, with the fake adb playing
// a phone over a fixture folder.
//
//   node tests/e2e/phone_import.test.mjs <path to the velmora binary>
//
// An operator lists the phone, browses DCIM with thumbnails, previews an import (counts,
// categories, whether it fits), imports with progress to the report, stops a slow import, changes
// what is chosen after a preview and imports what is chosen then, and on
// the contacts tab reads the phone's contacts, exports them and merges two uploaded .vcf files.
// Screenshots go to e2e-screenshots/ in the build folder.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  addUser,
  check,
  launchBrowser,
  runTest,
  startPanel,
  tempDir,
  watchProblems,
} from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const fakeADB = path.resolve(here, '../fixtures/fake_adb/adb');

function makePhone(root) {
  const camera = path.join(root, 'DCIM', 'Camera');
  mkdirSync(camera, { recursive: true });
  const colours = ['red', 'green', 'blue'];
  colours.forEach((c, i) =>
    execFileSync('convert', ['-size', '640x480', `xc:${c}`, path.join(camera, `IMG_${i + 1}.jpg`)]),
  );
  writeFileSync(path.join(camera, 'VID_1.mp4'), 'v'.repeat(5000));
  mkdirSync(path.join(root, 'Documents'), { recursive: true });
  writeFileSync(path.join(root, 'Documents', 'notes.pdf'), 'pdf');
}

runTest('phone import page', 300_000, async (t) => {
  const shots = path.resolve(path.dirname(t.binary), '../../e2e-screenshots');
  mkdirSync(shots, { recursive: true });
  const dataDir = tempDir('velmora-e2e-phone-');
  const phone = tempDir('velmora-e2e-phone-tree-');
  const work = tempDir('velmora-e2e-phone-work-');
  makePhone(phone);
  const delayFile = path.join(work, 'delay');
  const password = addUser(t.binary, dataDir, 'oscar', 'operator', 'devops');
  const panel = await startPanel(t.binary, dataDir, {
    VL_ADB_PATH: fakeADB,
    FAKE_ADB_ROOT: phone,
    FAKE_ADB_PULL_DELAY_FILE: delayFile,
    XDG_CACHE_HOME: path.join(work, 'cache'),
  });
  t.panels.push(panel);

  const browser = await launchBrowser();
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 1000 } });
  ctx.setDefaultTimeout(30_000);
  const page = await ctx.newPage();
  const problems = [];
  watchProblems(page, problems);
  const shoot = (name) =>
    page.screenshot({ path: path.join(shots, `phone-import-${name}.png`), fullPage: true });
  await page.goto(`${panel.base}/phone-import`, { waitUntil: 'load' });
  await page.getByRole('heading', { level: 1, name: 'Sign in' }).waitFor();
  await page.getByLabel('User name').fill('oscar');
  await page.getByLabel('Password').fill(password);
  await page.getByRole('button', { name: 'Sign in', exact: true }).click();
  await page.getByRole('heading', { level: 1, name: 'Phone import' }).waitFor();
  await page.getByRole('link', { name: 'Phone import' }).first().waitFor();

  // The phone, with its status.
  const devices = page.getByTestId('phone-devices');
  await devices.getByRole('button', { name: 'SM A525F' }).waitFor();
  await devices.getByText('ready').waitFor();
  await shoot('devices');

  // Browse DCIM/Camera: folders first, thumbnails of the photos.
  await devices.getByRole('button', { name: 'SM A525F' }).click();
  const browserCard = page.getByTestId('phone-browser');
  await browserCard.getByRole('button', { name: /DCIM/ }).click();
  await browserCard.getByRole('button', { name: /Camera/ }).click();
  await browserCard.getByText('VID_1.mp4').waitFor();
  const thumb = browserCard.locator('li[data-path="DCIM/Camera/IMG_1.jpg"] img');
  await thumb.waitFor();
  await page.waitForFunction(() =>
    [...document.querySelectorAll('[data-testid="phone-browser"] img')].every(
      (i) => i.complete && i.naturalWidth > 0,
    ),
  );
  const width = await thumb.evaluate((img) => img.naturalWidth);
  check(width === 160, `the thumbnail is ${width} pixels wide, not 160`);
  await shoot('browse');

  // Back to the top, tick DCIM and Documents, preview.
  await browserCard.getByRole('button', { name: 'SM A525F' }).click();
  await browserCard.getByLabel('Choose DCIM').check();
  await browserCard.getByLabel('Choose Documents').check();
  await page.getByLabel('Folder label').fill('Holiday');
  await page.getByRole('button', { name: 'Preview', exact: true }).click();
  const preview = page.getByTestId('phone-preview');
  await preview.getByText(/^5 file\(s\)/).waitFor();
  const previewText = await preview.textContent();
  check(previewText.includes('photo: 3'), `the preview's categories: ${previewText}`);
  check(previewText.includes('video: 1') && previewText.includes('document: 1'), previewText);
  await page.getByTestId('phone-fits').filter({ hasText: /^Fits/ }).waitFor();
  await shoot('preview');

  // Import what the preview listed, but without the video.
  await preview.getByLabel('Import DCIM/Camera/VID_1.mp4').uncheck();
  await page.getByRole('button', { name: 'Import', exact: true }).click();
  const report = page.getByTestId('phone-report');
  await report.getByText('Import done').waitFor();
  await report.getByText(/^4 copied, 0 skipped, 0 failed/).waitFor();
  const dest = path.join(dataDir, 'imports', 'Holiday');
  check(existsSync(path.join(dest, 'DCIM', 'Camera', 'IMG_2.jpg')), 'IMG_2.jpg was not imported');
  check(!existsSync(path.join(dest, 'DCIM', 'Camera', 'VID_1.mp4')), 'the unticked video came too');
  await shoot('report');

  // A slow import, stopped from its progress line.
  writeFileSync(delayFile, '1');
  await page.getByLabel('Folder label').fill('Slow');
  await page.getByRole('button', { name: 'Preview', exact: true }).click();
  await preview.getByText(/^5 file\(s\)/).waitFor();
  await page.getByRole('button', { name: 'Import', exact: true }).click();
  const progress = page.getByTestId('phone-progress');
  await progress.getByText(/Copying \d of 5/).waitFor();
  await shoot('progress');
  await progress.getByRole('button', { name: 'Stop' }).click();
  await report.getByText('Import stopped').waitFor();
  const copiedSlow = readdirSync(path.join(dataDir, 'imports', 'Slow'), { recursive: true }).filter(
    (f) => /\.(jpg|mp4|pdf)$/.test(f),
  ).length;
  check(copiedSlow < 5, `the stopped import copied all ${copiedSlow} files`);
  await shoot('stopped');
  rmSync(delayFile);

  // A preview of one folder, then a changed choice: the preview goes, and Import copies what is
  // chosen now.
  await page.getByLabel('Folder label').fill('Chosen');
  await browserCard.getByLabel('Choose DCIM').uncheck();
  await page.getByRole('button', { name: 'Preview', exact: true }).click();
  await preview.getByText(/^1 file\(s\)/).waitFor();
  await browserCard.getByLabel('Choose DCIM').check();
  await page.getByText('2 item(s) chosen').waitFor();
  await preview.waitFor({ state: 'detached' });
  await shoot('choice-changed');
  await page.getByRole('button', { name: 'Import', exact: true }).click();
  await report.getByText(/^5 copied, 0 skipped, 0 failed/).waitFor();
  const chosen = path.join(dataDir, 'imports', 'Chosen');
  check(
    existsSync(path.join(chosen, 'DCIM', 'Camera', 'IMG_1.jpg')),
    'the chosen DCIM was left out',
  );
  check(
    existsSync(path.join(chosen, 'Documents', 'notes.pdf')),
    'the chosen Documents was left out',
  );

  // Contacts: read, export, then upload two files and see them merged with the list.
  await page.getByRole('tab', { name: 'Contacts' }).click();
  const contacts = page.getByTestId('phone-contacts');
  await contacts.getByRole('button', { name: 'Read contacts' }).click();
  const list = page.getByTestId('phone-contact-list');
  await list.getByText('Anna Berg').waitFor();
  await list.getByText('Bo, Chen').waitFor();
  await contacts.getByRole('button', { name: 'Export all' }).click();
  await contacts.getByText(/2 contact\(s\) written to .*SM A525F-contacts-.*\.vcf/).waitFor();
  const files = readdirSync(path.join(dataDir, 'imports')).filter((f) => f.endsWith('.vcf'));
  check(files.length === 1, `exported files: ${files}`);
  await shoot('contacts');

  const one = path.join(work, 'friends.vcf');
  const two = path.join(work, 'work.vcf');
  writeFileSync(
    one,
    'BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Cleo Dunn\r\nTEL;TYPE=CELL:+44 7700 900123\r\nEND:VCARD\r\n',
  );
  // Anna again with the same number written another way: merged into the one already listed.
  writeFileSync(
    two,
    'BEGIN:VCARD\r\nVERSION:2.1\r\nFN:Anna Berg\r\nTEL;WORK:0151 2345678\r\nEMAIL;WORK:anna@work.example\r\nEND:VCARD\r\n',
  );
  await contacts.getByLabel('vCard files').setInputFiles([one, two]);
  await contacts.getByRole('button', { name: 'Upload and merge' }).click();
  await contacts
    .getByText('Read 2 contact(s) from friends.vcf, work.vcf; 3 after merging with the 2 shown')
    .waitFor();
  await list.getByText('Cleo Dunn').waitFor();
  const annaRows = await list.getByText('Anna Berg').count();
  check(annaRows === 1, `Anna Berg is listed ${annaRows} times`);
  await list.getByText(/anna@work\.example/).waitFor();
  await shoot('contacts-merged');

  check(problems.length === 0, `the page reported problems: ${problems.join('; ')}`);
});
