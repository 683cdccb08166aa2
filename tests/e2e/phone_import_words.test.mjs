// Browser test of what the Phone import page says, at 1366×768 and 800×900, against a real panel
// with the fake adb playing an Android phone and the fake libimobiledevice tools an iPhone
// service that is not running.
//
//   node tests/e2e/phone_import_words.test.mjs <path to the velmora binary>
//
// Without usbmuxd the page says that no iPhone service runs (not the tool's exit status); a path
// written from the phone's top (/sdcard/DCIM/Camera) lists the same folder; a damaged JPEG shows
// a placeholder and its name once; merging a .vcf counts the file's own contacts, and the merged
// export is not named "contacts-contacts-..."; with VL_ADB_PATH naming a missing file the hint
// says so and Wi-Fi Connect and Pair are not offered. Screenshots go to e2e-screenshots/ in the
// build folder.
import { execFileSync } from 'node:child_process';
import { mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  addUser,
  check,
  launchBrowser,
  runTest,
  signInAt,
  startPanel,
  tempDir,
  watchProblems,
} from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const fakeADB = path.resolve(here, '../fixtures/fake_adb/adb');
const fakeIOS = path.resolve(here, '../fixtures/fake_ios');
const kSizes = [
  { name: 'wide', width: 1366, height: 768 },
  { name: 'narrow', width: 800, height: 900 },
];
const kNoIPhone =
  'imobile: no iPhone service is running (usbmuxd), so no iPhone can be reached; it starts by ' +
  'itself when an iPhone is plugged in';
// What the panel answers for a picture it cannot read; the page shows its placeholder instead.
const kThumbRefusals = [404, 415, 422, 500, 502].map((status) => ({
  path: '/api/devices/thumb',
  status,
}));

async function signIn(browser, base, size, user, password) {
  const ctx = await browser.newContext({ viewport: { width: size.width, height: size.height } });
  ctx.setDefaultTimeout(30_000);
  const page = await ctx.newPage();
  await signInAt(page, `${base}/phone-import`, user, password);
  await page.getByRole('heading', { level: 1, name: 'Phone import' }).waitFor();
  return page;
}

async function noSidewaysScroll(page, where) {
  const extra = await page.evaluate(
    () => document.documentElement.scrollWidth - document.documentElement.clientWidth,
  );
  check(extra <= 0, `${where} scrolls sideways by ${extra} px`);
}

runTest('phone import words', 300_000, async (t) => {
  const shots = path.resolve(path.dirname(t.binary), '../../e2e-screenshots');
  mkdirSync(shots, { recursive: true });
  const phone = tempDir('velmora-e2e-phonewords-tree-');
  const work = tempDir('velmora-e2e-phonewords-work-');
  const camera = path.join(phone, 'DCIM', 'Camera');
  mkdirSync(camera, { recursive: true });
  execFileSync('convert', ['-size', '640x480', 'xc:teal', path.join(camera, 'IMG_1.jpg')]);
  // A JPEG cut off after its first bytes: no picture can be made of it.
  writeFileSync(path.join(camera, 'broken.jpg'), Buffer.from([0xff, 0xd8, 0xff, 0xe0, 0, 16]));
  const ios = path.join(work, 'ios');
  mkdirSync(ios);
  writeFileSync(path.join(ios, 'idevice_id.txt'), 'ERROR: Unable to retrieve device list!\n');
  writeFileSync(path.join(ios, 'idevice_id.rc'), '255\n');
  const vcf = path.join(work, 'merge.vcf');
  writeFileSync(
    vcf,
    'BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Cleo Dunn\r\nTEL;TYPE=CELL:+44 7700 900123\r\nEND:VCARD\r\n' +
      'BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Dev Patel\r\nEMAIL:dev@example.org\r\nEND:VCARD\r\n',
  );

  const dataDir = tempDir('velmora-e2e-phonewords-');
  const password = addUser(t.binary, dataDir, 'oscar', 'operator', 'devops');
  const panel = await startPanel(t.binary, dataDir, {
    VL_ADB_PATH: fakeADB,
    FAKE_ADB_ROOT: phone,
    FAKE_IOS_DIR: ios,
    PATH: `${fakeIOS}:${process.env.PATH}`,
    XDG_CACHE_HOME: path.join(work, 'cache'),
    VL_UPDATES: '0', // the release feed is on the Internet
  });
  t.panels.push(panel);

  // A second panel whose VL_ADB_PATH names nothing, on a PATH without adb.
  const noADBData = tempDir('velmora-e2e-phonewords-noadb-');
  const noADBPassword = addUser(t.binary, noADBData, 'oscar', 'operator', 'devops');
  const bin = tempDir('velmora-e2e-phonewords-bin-');
  const missing = path.join(work, 'platform-tools', 'adb');
  const noADB = await startPanel(t.binary, noADBData, {
    VL_ADB_PATH: missing,
    PATH: bin,
    VL_UPDATES: '0',
  });
  t.panels.push(noADB);

  const browser = await launchBrowser();
  for (const size of kSizes) {
    const page = await signIn(browser, panel.base, size, 'oscar', password);
    const problems = [];
    watchProblems(page, problems, kThumbRefusals);
    const shoot = (name) =>
      page.screenshot({
        path: path.join(shots, `phone-import-words-${size.name}-${name}.png`),
        fullPage: true,
      });

    // No usbmuxd: one sentence saying so, without the tool's exit status.
    const devices = page.getByTestId('phone-devices');
    await devices.getByRole('button', { name: 'SM A525F' }).waitFor();
    await devices.getByText(kNoIPhone, { exact: true }).waitFor();
    const warnings = await devices.locator('.vl-warning').allTextContents();
    check(
      !warnings.some((w) => /exit status/.test(w)),
      `a warning names an exit status: ${warnings}`,
    );

    // A path from the phone's own top lists the folder below /sdcard.
    const answer = await page.request.get(
      `${panel.base}/api/devices/browse?device=${encodeURIComponent('adb:R58M12ABCD')}&path=${encodeURIComponent('/sdcard/DCIM/Camera')}`,
    );
    const listing = await answer.json();
    check(answer.status() === 200, `browsing /sdcard/DCIM/Camera: ${JSON.stringify(listing)}`);
    const paths = (listing.entries || []).map((e) => e.path).sort();
    check(
      JSON.stringify(paths) === JSON.stringify(['DCIM/Camera/IMG_1.jpg', 'DCIM/Camera/broken.jpg']),
      `the entries of /sdcard/DCIM/Camera: ${paths}`,
    );

    // The damaged JPEG: a placeholder, and its name once.
    await devices.getByRole('button', { name: 'SM A525F' }).click();
    const card = page.getByTestId('phone-browser');
    await card.getByRole('button', { name: /^DCIM/ }).click();
    await card.getByRole('button', { name: /^Camera/ }).click();
    const broken = card.locator('li[data-path="DCIM/Camera/broken.jpg"]');
    await broken.getByTestId('phone-thumb-none').waitFor();
    const good = card.locator('li[data-path="DCIM/Camera/IMG_1.jpg"] img');
    await page.waitForFunction(
      (img) => img.complete && img.naturalWidth > 0,
      await good.elementHandle(),
    );
    const text = (await broken.innerText()).replace(/\s+/g, ' ');
    check(
      text.split('broken.jpg').length === 2 && text.includes('No preview'),
      `the damaged picture's entry reads "${text}"`,
    );
    check((await broken.locator('img').count()) === 0, 'a broken image is still shown');
    await noSidewaysScroll(page, 'Phone import');
    await shoot('browse');

    // Contacts: the phone's two, then a file of two merged with them.
    await page.getByRole('tab', { name: 'Contacts' }).click();
    const contacts = page.getByTestId('phone-contacts');
    await contacts.getByRole('button', { name: 'Read contacts' }).click();
    await page.getByTestId('phone-contact-list').getByText('Anna Berg').waitFor();
    await contacts.getByLabel('vCard files').setInputFiles(vcf);
    await contacts.getByRole('button', { name: 'Upload and merge' }).click();
    await contacts
      .getByText('Read 2 contact(s) from merge.vcf; 4 after merging with the 2 shown', {
        exact: true,
      })
      .waitFor();
    await contacts.getByRole('button', { name: 'Export all' }).click();
    const written = contacts.getByText(/^4 contact\(s\) written to /);
    await written.waitFor();
    const note = await written.textContent();
    check(
      /[/\\]merged-contacts-\d{4}-\d{2}-\d{2}( \(\d+\))?\.vcf$/.test(note),
      `the merged export: ${note}`,
    );
    await noSidewaysScroll(page, 'Phone import contacts');
    await shoot('contacts');
    check(problems.length === 0, `the page reported problems: ${problems.join('; ')}`);
    await page.context().close();

    // adb named by a path where nothing is: the hint says so, and Wi-Fi offers no buttons.
    const off = await signIn(browser, noADB.base, size, 'oscar', noADBPassword);
    const offProblems = [];
    watchProblems(off, offProblems);
    await off
      .getByText(`adb was not found: VL_ADB_PATH names "${missing}", which is not a file`, {
        exact: false,
      })
      .first()
      .waitFor();
    const wifi = off.getByTestId('phone-network');
    await wifi.getByTestId('phone-network-off').waitFor();
    for (const name of ['Connect', 'Pair', 'Disconnect', 'Look for phones', 'Pair with QR code']) {
      const n = await wifi.getByRole('button', { name, exact: true }).count();
      check(n === 0, `Wi-Fi still offers "${name}" without adb`);
    }
    await noSidewaysScroll(off, 'Phone import without adb');
    await off.screenshot({
      path: path.join(shots, `phone-import-words-${size.name}-no-adb.png`),
      fullPage: true,
    });
    check(offProblems.length === 0, `the page reported problems: ${offProblems.join('; ')}`);
    await off.context().close();
  }
  const exported = readdirSync(path.join(dataDir, 'imports')).filter((f) => f.endsWith('.vcf'));
  check(
    exported.every((f) => !f.startsWith('contacts-contacts-')),
    `exported files: ${exported.join(', ')}`,
  );
});
