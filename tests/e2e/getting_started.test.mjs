// Browser test of the getting-started aids, the profile page and the branding logo against a
// real panel process.
//
//   node tests/e2e/getting_started.test.mjs <path to the velmora binary>
//
// A new user is welcomed once; the checklist ticks "Add an environment" when an environment
// other than the seeded local one appears in the configuration and un-ticks it when that
// environment is removed again. The profile page saves the display name and interests and shows
// the uploaded picture; the appearance page's logo replaces the header's mark at once. Pictures
// are made by ImageMagick. Screenshots go to e2e-screenshots/ in the build folder.
import { spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import {
  addUser,
  check,
  fail,
  launchBrowser,
  runTest,
  showOnboarding,
  startPanel,
  tempDir,
  watchProblems,
} from './harness.mjs';

function picture(dir, name, spec) {
  const file = path.join(dir, name);
  const r = spawnSync('convert', [...spec, file], { encoding: 'utf8', timeout: 20_000 });
  check(r.status === 0, `ImageMagick's convert failed (Debian package "imagemagick"): ${r.stderr}`);
  return file;
}

await runTest('getting_started', 240_000, async (t) => {
  const shots = path.resolve(path.dirname(t.binary), '../../e2e-screenshots');
  mkdirSync(shots, { recursive: true });
  const data = tempDir('velmora-e2e-start-');
  const pics = tempDir('velmora-e2e-pics-');
  const avatar = picture(pics, 'me.png', ['-size', '96x96', 'gradient:#2b6a84-#f0c040']);
  const logo = picture(pics, 'brand.png', [
    '-size',
    '64x64',
    'xc:#c0392b',
    '-fill',
    'white',
    '-draw',
    'circle 32,32 32,12',
  ]);
  const password = addUser(t.binary, data, 'Ada', 'admin');
  showOnboarding(data, 'Ada');
  const panel = await startPanel(t.binary, data);
  t.panels.push(panel);
  const envs = path.join(data, 'config', 'environments.json');
  const seeded = readFileSync(envs, 'utf8');

  const browser = await launchBrowser();
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  ctx.setDefaultTimeout(20_000);
  const page = await ctx.newPage();
  const problems = [];
  watchProblems(page, problems);
  const shoot = (name) =>
    page.screenshot({ path: path.join(shots, `getting-started-${name}.png`), fullPage: true });

  await page.goto(`${panel.base}/`, { waitUntil: 'load' });
  await page.getByRole('heading', { level: 1, name: 'Sign in' }).waitFor();
  await page.getByLabel('User name').fill('Ada');
  await page.getByLabel('Password').fill(password);
  await page.getByRole('button', { name: 'Sign in', exact: true }).click();

  // The welcome, once.
  const welcome = page.getByRole('complementary', { name: 'Welcome to Velmora' });
  await welcome.waitFor();
  await shoot('welcome');
  await welcome.getByRole('button', { name: 'Skip the tour' }).click();
  const list = page.getByRole('complementary', { name: /Getting started/ });
  await list.waitFor();
  const step = (key) => list.locator(`li[data-step="${key}"]`);
  const stepDone = async (key, want) => {
    await page.waitForFunction(
      ([k, w]) => {
        const li = document.querySelector(`.vl-onboarding li[data-step="${k}"]`);
        return li && li.dataset.done === w;
      },
      [key, String(want)],
    );
  };
  await stepDone('environmentConfigured', false);
  check((await step('usersCreated').getAttribute('data-done')) === 'true', 'an account exists');
  await page.reload({ waitUntil: 'load' });
  await list.waitFor();
  check(!(await welcome.isVisible()), 'the welcome came back after a reload');

  // Another environment ticks the step; the checklist reads again on the next page.
  writeFileSync(
    envs,
    JSON.stringify([
      ...JSON.parse(seeded),
      { id: 'prod', name: 'Production', type: 'linux', host: '127.0.0.2' },
    ]),
  );
  await page.getByRole('link', { name: 'Environments', exact: true }).click();
  await stepDone('environmentConfigured', true);
  // The one step without a trace in the configuration: a connection test that succeeded.
  await page.getByRole('button', { name: 'Test the connection' }).click();
  await page.getByText('✓ connected').waitFor();
  await stepDone('connectionTested', true);
  await shoot('checklist-ticked');
  writeFileSync(envs, seeded);
  await page.getByRole('link', { name: 'Overview', exact: true }).click();
  await stepDone('environmentConfigured', false);
  await shoot('checklist-unticked');
  await list.getByRole('button', { name: 'Hide' }).click();
  await list.waitFor({ state: 'detached' });

  // A tour taken before this build's version is offered again, and taking it records the new one.
  const doc = path.join(data, 'config', 'getting-started-ada.json');
  const stored = JSON.parse(readFileSync(doc, 'utf8'));
  check(
    stored.connectionTested === true && stored.checklistDismissed === true,
    `stored: ${JSON.stringify(stored)}`,
  );
  writeFileSync(doc, JSON.stringify({ ...stored, tourVersion: 1 }));
  await page.reload({ waitUntil: 'load' });
  await page.getByText('The tour has new stops since you took it.').waitFor();
  await page.getByRole('button', { name: 'Take the new tour' }).click();
  const tour = page.getByRole('dialog', { name: /^Tour: / });
  await tour.waitFor();
  await shoot('tour');
  await tour.getByRole('button', { name: 'Next' }).click();
  await page.getByRole('dialog', { name: /^Tour: .* \(2 of \d+\)$/ }).waitFor();
  await page.getByRole('button', { name: 'End the tour' }).click();
  await tour.waitFor({ state: 'detached' });
  const deadline0 = Date.now() + 10_000;
  while (JSON.parse(readFileSync(doc, 'utf8')).tourVersion !== 2) {
    check(Date.now() < deadline0, 'the tour was not recorded');
    await new Promise((r) => setTimeout(r, 200));
  }
  // The page learns of the recorded version from the answer, a moment after the file.
  await page
    .getByText('The tour has new stops since you took it.')
    .waitFor({ state: 'detached', timeout: 10_000 })
    .catch(() => fail('offered again'));

  // Profile: saved details and the picture.
  await page.getByRole('link', { name: 'Profile', exact: true }).click();
  await page.getByRole('heading', { level: 1, name: 'Profile' }).waitFor();
  await page.getByLabel('Display name').fill('Ada Lovelace');
  await page.getByLabel('Interests').fill(' Kafka, redis ,, kafka');
  await page.getByRole('button', { name: 'Save profile' }).click();
  await page.getByText('Profile saved.').waitFor();
  const interests = await page.getByLabel('Interests').inputValue();
  check(interests === 'Kafka, redis', `interests after saving: ${JSON.stringify(interests)}`);
  await page.locator('input[type=file]').setInputFiles(avatar);
  const pic = page.getByRole('img', { name: 'Your picture' });
  await pic.waitFor();
  await page.waitForFunction(() => {
    const img = document.querySelector('img.vl-profile-avatar');
    return img && img.complete && img.naturalWidth === 96;
  });
  check(
    /\/api\/profile\/avatar\?t=\d+$/.test(await pic.getAttribute('src')),
    'a time-stamped picture address',
  );
  await shoot('profile');
  await page.reload({ waitUntil: 'load' });
  await pic.waitFor();
  check((await page.getByLabel('Display name').inputValue()) === 'Ada Lovelace', 'the name stayed');

  // The logo: header and favicon at once.
  await page.getByRole('link', { name: 'Appearance', exact: true }).click();
  await page.getByRole('heading', { level: 1, name: 'Appearance' }).waitFor();
  await page.locator('input[type=file][name=logo]').setInputFiles(logo);
  await page.getByText('Logo updated. Save settings to keep it.').waitFor();
  await page.waitForFunction(() => {
    const img = document.querySelector('.vl-topbar img.vl-logo-custom');
    return (
      img &&
      img.complete &&
      img.naturalWidth === 64 &&
      /^\/static\/img\/logo\.png\?t=\d+$/.test(img.getAttribute('src'))
    );
  });
  const icon = await page.locator('link[rel=icon]').getAttribute('href');
  check(/^\/static\/img\/logo\.png\?t=\d+$/.test(icon), `favicon: ${icon}`);
  check(
    readFileSync(path.join(data, 'web/static/img/logo.png')).equals(readFileSync(logo)),
    'the stored logo is the upload',
  );
  await shoot('logo');

  // The same control in the General settings' appearance section: the address is kept by the
  // settings once they are saved.
  const gif = picture(pics, 'brand.gif', ['-size', '40x40', 'xc:#1e8449']);
  await page.getByRole('link', { name: 'General', exact: true }).click();
  await page.getByRole('heading', { level: 1, name: 'General settings' }).waitFor();
  const appearance = page.locator('fieldset', { hasText: 'Appearance' });
  await appearance.locator('input[type=file][name=logo]').setInputFiles(gif);
  await appearance.getByText('Logo updated. Save settings to keep it.').waitFor();
  await page.waitForFunction(() => {
    const img = document.querySelector('.vl-topbar img.vl-logo-custom');
    const icon = document.querySelector('link[rel=icon]');
    const preview = document.querySelector('fieldset img.vl-logo-preview');
    const gifAt = (src) => /^\/static\/img\/logo\.gif\?t=\d+$/.test(src || '');
    return (
      img &&
      img.complete &&
      img.naturalWidth === 40 &&
      gifAt(img.getAttribute('src')) &&
      gifAt(icon && icon.getAttribute('href')) &&
      preview &&
      gifAt(preview.getAttribute('src'))
    );
  });
  await page.getByRole('button', { name: 'Save settings' }).click();
  await page.getByText('Settings saved.').waitFor();
  const kept = JSON.parse(readFileSync(path.join(data, 'config', 'config.json'), 'utf8'));
  check(kept.logoUrl === '/static/img/logo.gif', `the saved logo address: ${kept.logoUrl}`);
  await page.reload({ waitUntil: 'load' });
  await page.locator('fieldset img.vl-logo-preview[src^="/static/img/logo.gif?t="]').waitFor();
  // After a reload the saved address decides the header's logo.
  await page.locator('.vl-topbar img.vl-logo-custom[src^="/static/img/logo.gif?t="]').waitFor();
  await shoot('general-logo');

  // The start-up guard's beacon passes the gate of a signed-in session and names its user.
  check(
    await page.evaluate(() =>
      navigator.sendBeacon(
        '/api/page/start-failure',
        new Blob([JSON.stringify({ attempt: 2, recovered: true, shell: true })], {
          type: 'application/json',
        }),
      ),
    ),
    'the beacon was not queued',
  );
  const logFile = path.join(data, 'logs', 'server.log');
  const deadline = Date.now() + 10_000;
  while (!readFileSync(logFile, 'utf8').includes('Page start-up: started after 1 reload (Ada)')) {
    check(Date.now() < deadline, 'no start-up line of the signed-in user in the server log');
    await new Promise((r) => setTimeout(r, 200));
  }

  check(problems.length === 0, `problems in the page:\n${problems.join('\n')}`);
});
