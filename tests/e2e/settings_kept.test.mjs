// Browser test of what Settings keeps, against a real panel process.
//
//   node tests/e2e/settings_kept.test.mjs <path to the velmora binary>
//
// Alert channels with secrets are removed on Settings → General and each kept channel keeps its
// own secret in the stored file; a logo chosen on Appearance is saved there and shows in the
// header and as the favicon after a reload and in a new browser; a viewer gets General read-only
// without the buttons the server would refuse; an export that leaves a broken document out says
// so. Screenshots go to e2e-screenshots/ in the build folder.
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';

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

// A 2×2 PNG.
const kPNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGP8z8DAwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==',
  'base64',
);

function storedChannels(data) {
  const doc = JSON.parse(readFileSync(path.join(data, 'config', 'config.json'), 'utf8'));
  return doc.monitoring.alerts.channels.map((c) => `${c.type}:${c.password || c.url}`);
}

async function signIn(browser, base, user, password, where) {
  const ctx = await browser.newContext({
    viewport: { width: 1280, height: 1000 },
    acceptDownloads: true,
  });
  ctx.setDefaultTimeout(20_000);
  const page = await ctx.newPage();
  const problems = [];
  watchProblems(page, problems);
  await signInAt(page, `${base}${where}`, user, password);
  return { ctx, page, problems };
}

await runTest('settings kept', 240_000, async (t) => {
  const shots = path.resolve(path.dirname(t.binary), '../../e2e-screenshots');
  mkdirSync(shots, { recursive: true });
  const data = tempDir('velmora-e2e-settings-kept-');
  mkdirSync(path.join(data, 'config'), { recursive: true });
  writeFileSync(
    path.join(data, 'config', 'config.json'),
    JSON.stringify({
      monitoring: {
        alerts: {
          channels: [
            { type: 'webhook', url: 'https://a.example/hook' },
            { type: 'webhook', url: 'https://b.example/hook' },
            { type: 'slack', url: 'https://hooks.slack.example/c' },
            { type: 'email', host: '127.0.0.1:2525', to: ['ops@example.com'], password: 'mail-pw' },
          ],
        },
      },
    }),
  );
  const adminPw = addUser(t.binary, data, 'ada', 'admin');
  const viewerPw = addUser(t.binary, data, 'vic', 'viewer');
  const panel = await startPanel(t.binary, data);
  t.panels.push(panel);
  const browser = await launchBrowser();
  const shoot = (p, name) =>
    p.screenshot({ path: path.join(shots, `settings-kept-${name}.png`), fullPage: true });

  // ---- Removing channels: each kept one keeps its own secret ---------------------------------
  const admin = await signIn(browser, panel.base, 'ada', adminPw, '/settings-general');
  const page = admin.page;
  await page.getByRole('heading', { level: 1, name: 'General settings' }).waitFor();
  await page.getByTestId('channel-3').getByText('saved', { exact: true }).waitFor();
  await page.getByTestId('channel-0').getByRole('button', { name: 'Remove channel' }).click();
  await page.getByRole('button', { name: 'Save settings' }).click();
  await page.getByRole('status').filter({ hasText: 'Settings saved.' }).waitFor();
  let kept = storedChannels(data);
  check(
    kept.join(' ') ===
      'webhook:https://b.example/hook slack:https://hooks.slack.example/c email:mail-pw',
    `after removing the first webhook: ${kept.join(' ')}`,
  );
  // The Slack channel, now in the middle, goes; the e-mail channel keeps its password.
  await page.getByTestId('channel-1').getByRole('button', { name: 'Remove channel' }).click();
  await page.getByRole('button', { name: 'Save settings' }).click();
  await page.getByRole('status').filter({ hasText: 'Settings saved.' }).waitFor();
  kept = storedChannels(data);
  check(
    kept.join(' ') === 'webhook:https://b.example/hook email:mail-pw',
    `after removing the Slack channel: ${kept.join(' ')}`,
  );
  await page.reload({ waitUntil: 'load' });
  await page.getByTestId('channel-1').getByText('saved', { exact: true }).waitFor();
  check(!(await page.content()).includes('mail-pw'), 'the page shows a secret');
  await shoot(page, 'channels');

  // ---- The logo: chosen, saved, and shown after a reload and in a new browser ------------------
  await page.goto(`${panel.base}/appearance`, { waitUntil: 'load' });
  await page.getByRole('heading', { level: 1, name: 'Appearance' }).waitFor();
  await page.locator('input[name="logo"]').setInputFiles({
    name: 'brand.png',
    mimeType: 'image/png',
    buffer: kPNG,
  });
  await page.getByText('Logo updated. Save settings to keep it.').waitFor();
  await shoot(page, 'logo-chosen');
  await page.getByRole('button', { name: 'Save settings' }).click();
  await page.getByText('Logo saved.').waitFor();
  const doc = JSON.parse(readFileSync(path.join(data, 'config', 'config.json'), 'utf8'));
  check(doc.logoUrl === '/static/img/logo.png', `logoUrl saved as ${doc.logoUrl}`);
  check(
    storedChannels(data).join(' ') === 'webhook:https://b.example/hook email:mail-pw',
    'saving the logo changed the channels',
  );
  const showsLogo = async (p, where) => {
    await p.locator('img.vl-logo-custom').waitFor();
    const src = await p.locator('img.vl-logo-custom').getAttribute('src');
    const icon = await p.locator('link[rel="icon"]').getAttribute('href');
    check(src.startsWith('/static/img/logo.png'), `${where}: header logo ${src}`);
    check(icon.startsWith('/static/img/logo.png'), `${where}: favicon ${icon}`);
  };
  await page.reload({ waitUntil: 'load' });
  await showsLogo(page, 'after a reload');
  await page.goto(`${panel.base}/settings-general`, { waitUntil: 'load' });
  await page.getByRole('group', { name: 'Logo' }).getByAltText('Logo preview').waitFor();
  await shoot(page, 'logo-in-general');
  const fresh = await signIn(browser, panel.base, 'ada', adminPw, '/');
  await showsLogo(fresh.page, 'in a new browser');
  await shoot(fresh.page, 'logo-new-browser');
  check(fresh.problems.length === 0, `problems in the new browser:\n${fresh.problems.join('\n')}`);
  await fresh.ctx.close();

  // ---- A viewer reads General without the buttons that would be refused ----------------------
  const viewer = await signIn(browser, panel.base, 'vic', viewerPw, '/settings-general');
  const vp = viewer.page;
  await vp.getByRole('heading', { level: 1, name: 'General settings' }).waitFor();
  await vp.getByText('Only an admin changes these settings.').waitFor();
  for (const name of [
    'Save settings',
    'Test forwarding',
    'Add alert channel',
    'Remove channel',
    'Choose a logo',
  ]) {
    check(
      (await vp.getByRole('button', { name }).count()) === 0 &&
        (await vp.getByText(name).count()) === 0,
      `a viewer is offered ${name}`,
    );
  }
  check(await vp.getByLabel('Title', { exact: true }).isDisabled(), 'a viewer can edit the title');
  check(
    await vp.getByTestId('channel-0').getByRole('combobox').isDisabled(),
    'a viewer can edit a channel',
  );
  await vp.getByRole('group', { name: 'Logo' }).getByAltText('Logo preview').waitFor();
  await shoot(vp, 'viewer');
  check(
    viewer.problems.length === 0,
    `problems on the viewer's page:\n${viewer.problems.join('\n')}`,
  );
  await viewer.ctx.close();

  // ---- An export that leaves a broken document out says so -----------------------------------
  writeFileSync(path.join(data, 'config', 'templates.json'), '[{"id":"t1","name":"cut');
  await page.goto(`${panel.base}/settings-backup`, { waitUntil: 'load' });
  await page.getByRole('button', { name: 'Export settings…' }).click();
  const dialog = page.getByRole('dialog', { name: 'Export settings' });
  await dialog.getByText('Cannot be exported: it is not valid JSON').waitFor();
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    dialog.getByRole('button', { name: 'Export', exact: true }).click(),
  ]);
  const file = path.join(data, 'export.json');
  await download.saveAs(file);
  const bundle = JSON.parse(readFileSync(file, 'utf8'));
  check(!('templates.json' in bundle.documents), 'the broken document was exported');
  check(
    bundle.leftOut.length === 1 && bundle.leftOut[0].document === 'templates.json',
    `leftOut: ${JSON.stringify(bundle.leftOut)}`,
  );
  const note = dialog.getByTestId('export-left-out');
  await note.getByText('templates.json').waitFor();
  await shoot(page, 'export-left-out');

  check(admin.problems.length === 0, `problems on the admin's page:\n${admin.problems.join('\n')}`);
  await browser.close();
});
