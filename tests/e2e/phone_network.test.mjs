// Browser test of the Phone import page's Wi-Fi section and of an iPhone, against real panel
// processes: a fake adb plays a phone on the network and stand-ins of the libimobiledevice tools
// and ifuse play an iPhone over a fixture folder.
//
//   node tests/e2e/phone_network.test.mjs <path to the velmora binary>
//
// A bad address shows its message in place; the QR box shows its image (read back by zbarimg)
// and its countdown, and the phone found after three polls ends the pairing in done with the
// phone in the list; disconnecting takes it away. A fake iPhone is listed, browsed and imported.
// Screenshots go to e2e-screenshots/ in the build folder.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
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
const fakeNetADB = path.resolve(here, '../fixtures/fake_adb_net/adb');
const fakeADB = path.resolve(here, '../fixtures/fake_adb/adb');
const fakeIOS = path.resolve(here, '../fixtures/fake_ios');

async function signIn(page, base, user, password) {
  await signInAt(page, `${base}/phone-import`, user, password);
  await page.getByRole('heading', { level: 1, name: 'Phone import' }).waitFor();
}

runTest('phone import over Wi-Fi and from an iPhone', 300_000, async (t) => {
  const shots = path.resolve(path.dirname(t.binary), '../../e2e-screenshots');
  mkdirSync(shots, { recursive: true });
  const browser = await launchBrowser();
  const problems = [];

  // Android over Wi-Fi.
  {
    const dataDir = tempDir('velmora-e2e-wifi-');
    const state = tempDir('velmora-e2e-wifi-state-');
    const password = addUser(t.binary, dataDir, 'oscar', 'operator', 'devops');
    const panel = await startPanel(t.binary, dataDir, {
      VL_ADB_PATH: fakeNetADB,
      FAKE_ADB_NET_DIR: state,
    });
    t.panels.push(panel);
    const ctx = await browser.newContext({ viewport: { width: 1280, height: 1100 } });
    ctx.setDefaultTimeout(30_000);
    const page = await ctx.newPage();
    // The bad address is refused on purpose.
    watchProblems(page, problems, [{ path: '/api/devices/connect', status: 400, body: /a\.\.b/ }]);
    const shoot = (name) =>
      page.screenshot({ path: path.join(shots, `phone-wifi-${name}.png`), fullPage: true });
    await signIn(page, panel.base, 'oscar', password);
    const net = page.getByTestId('phone-network');
    await net.getByRole('heading', { name: 'Connect over Wi-Fi' }).waitFor();
    // Nothing attached: the page looked for phones by itself.
    await net
      .getByTestId('phone-network-hint')
      .getByText(/No phones are advertising themselves/)
      .waitFor();

    await net.getByLabel('Address').fill('a..b');
    await net.getByRole('button', { name: 'Connect', exact: true }).click();
    await net.getByText('"a..b" is not an IP address or hostname').waitFor();
    await shoot('bad-address');

    await net.getByRole('button', { name: 'Pair with QR code' }).click();
    const box = page.getByTestId('phone-qr');
    const img = box.getByRole('img', { name: 'Pairing QR code' });
    await img.waitFor();
    await box
      .getByTestId('phone-qr-countdown')
      .getByText(/Expires in 1[12]\d s/)
      .waitFor();
    const src = await img.getAttribute('src');
    const png = path.join(state, 'qr.png');
    writeFileSync(png, Buffer.from(src.replace('data:image/png;base64,', ''), 'base64'));
    const text = execFileSync('zbarimg', ['--quiet', '--raw', png]).toString().trim();
    const m = /^WIFI:T:ADB;S:(velmora-\d{8});P:\d{12};;$/.exec(text);
    check(m, `the QR code reads ${text}`);
    await shoot('qr');
    // The phone scans it: it advertises the name, found on the third look.
    writeFileSync(path.join(state, 'qrname'), m[1]);
    await box.getByText('done').waitFor();
    await box.getByText(/Attached 127\.0\.0\.1:37099/).waitFor();
    const devices = page.getByTestId('phone-devices');
    await devices.getByRole('button', { name: 'Pixel 8 Pro' }).waitFor();
    const calls = readFileSync(path.join(state, 'calls.log'), 'utf8');
    check(/pair 127\.0\.0\.1:41234 \d{12}/.test(calls), `adb calls: ${calls}`);
    await shoot('qr-done');
    await box.getByRole('button', { name: 'Close' }).click();
    await box.waitFor({ state: 'detached' });

    await net.getByLabel('Address').fill('127.0.0.1:37099');
    await net.getByRole('button', { name: 'Disconnect' }).click();
    await net
      .getByTestId('phone-network-answer')
      .getByText('disconnected 127.0.0.1:37099')
      .waitFor();
    await devices.getByText('No phone attached').waitFor();
    await shoot('disconnected');
    await ctx.close();
  }

  // An iPhone through the libimobiledevice stand-ins.
  {
    const dataDir = tempDir('velmora-e2e-ios-');
    const scenario = tempDir('velmora-e2e-ios-scenario-');
    const tmp = tempDir('velmora-e2e-ios-tmp-');
    const udid = '00008030-001A2B3C4D5E6F70';
    const album = path.join(scenario, 'media', 'DCIM', '100APPLE');
    mkdirSync(album, { recursive: true });
    execFileSync('convert', ['-size', '640x480', 'xc:orange', path.join(album, 'IMG_0001.JPG')]);
    writeFileSync(path.join(album, 'IMG_0002.MOV'), 'm'.repeat(3000));
    writeFileSync(path.join(scenario, 'idevice_id.txt'), `${udid}\n`);
    writeFileSync(path.join(scenario, `info.${udid}.txt`), "Ana's iPhone\n");
    const password = addUser(t.binary, dataDir, 'oscar', 'operator', 'devops');
    const panel = await startPanel(t.binary, dataDir, {
      PATH: `${fakeIOS}:${process.env.PATH}`,
      FAKE_IOS_DIR: scenario,
      TMPDIR: tmp,
      VL_ADB_PATH: fakeADB,
      FAKE_ADB_DIR: tempDir('velmora-e2e-no-android-'),
      XDG_CACHE_HOME: path.join(tmp, 'cache'),
    });
    t.panels.push(panel);
    const ctx = await browser.newContext({ viewport: { width: 1280, height: 1000 } });
    ctx.setDefaultTimeout(30_000);
    const page = await ctx.newPage();
    watchProblems(page, problems);
    const shoot = (name) =>
      page.screenshot({ path: path.join(shots, `phone-ios-${name}.png`), fullPage: true });
    await signIn(page, panel.base, 'oscar', password);
    const devices = page.getByTestId('phone-devices');
    await devices.getByRole('button', { name: "Ana's iPhone" }).click();
    const browserCard = page.getByTestId('phone-browser');
    await browserCard.getByRole('button', { name: /DCIM/ }).click();
    await browserCard.getByRole('button', { name: /100APPLE/ }).click();
    await browserCard.getByText('IMG_0002.MOV').waitFor();
    await browserCard.locator('li[data-path="DCIM/100APPLE/IMG_0001.JPG"] img').waitFor();
    await shoot('browse');
    await browserCard.getByRole('button', { name: "Ana's iPhone" }).click();
    await browserCard.getByLabel('Choose DCIM').check();
    await page.getByLabel('Folder label').fill('Ana');
    await page.getByRole('button', { name: 'Preview', exact: true }).click();
    await page
      .getByTestId('phone-preview')
      .getByText(/^2 file\(s\)/)
      .waitFor();
    await page.getByRole('button', { name: 'Import', exact: true }).click();
    const report = page.getByTestId('phone-report');
    await report.getByText(/^2 copied, 0 skipped, 0 failed/).waitFor();
    const dest = path.join(dataDir, 'imports', 'Ana', 'DCIM', '100APPLE');
    check(existsSync(path.join(dest, 'IMG_0001.JPG')), 'IMG_0001.JPG was not imported');
    await shoot('imported');
    await ctx.close();
  }
  check(problems.length === 0, `the page reported problems: ${problems.join('; ')}`);
});
