// Browser test of Settings → General and Settings → Backup against a real panel process.
//
//   node tests/e2e/settings.test.mjs <path to the velmora binary>
//
// General: an alert channel's password and the report digest are edited and saved; after a
// reload the page shows them as saved and no answer the page received holds either secret. A
// save from a second tab makes the first one ask before overwriting. Backup: an export with one
// environment left out and saved passwords sealed by a passphrase, a reset of the environments
// and the passwords (asked first, naming them), and an import of the file, with its result lines;
// then pete, an admin who is a viewer on staging, sees what his export hides and what his import
// of the file kept as stored, each with the panel's reason.
// Screenshots go to e2e-screenshots/ in the build folder.
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import {
  addUser,
  check,
  launchBrowser,
  runTest,
  setEnvRoles,
  signInAt,
  startPanel,
  tempDir,
  watchProblems,
  saveCredential,
} from './harness.mjs';

const kChannelSecret = 'chan-secret-8391';
const kDigestSecret = 'digest-secret-5520';
const kPassphrase = 'a long passphrase';
const kKeyText =
  '-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXk=\n-----END OPENSSH PRIVATE KEY-----\n';

await runTest('settings', 240_000, async (t) => {
  const shots = path.resolve(path.dirname(t.binary), '../../e2e-screenshots');
  mkdirSync(shots, { recursive: true });
  const data = tempDir('velmora-e2e-settings-');
  mkdirSync(path.join(data, 'config'), { recursive: true });
  writeFileSync(
    path.join(data, 'config', 'environments.json'),
    JSON.stringify([
      { id: 'local', name: 'Local', type: 'linux', host: 'localhost' },
      {
        id: 'staging',
        name: 'Staging',
        type: 'linux',
        host: 'staging.invalid',
        targetKey: kKeyText,
      },
      { id: 'prod', name: 'Prod', type: 'linux', host: 'prod.invalid' },
    ]),
  );
  const password = addUser(t.binary, data, 'ada', 'admin');
  const petePassword = addUser(t.binary, data, 'pete', 'admin');
  setEnvRoles(t.binary, data, 'pete', 'staging=viewer');
  const panel = await startPanel(t.binary, data);
  t.panels.push(panel);

  const browser = await launchBrowser();
  const ctx = await browser.newContext({
    viewport: { width: 1280, height: 1000 },
    acceptDownloads: true,
  });
  ctx.setDefaultTimeout(20_000);
  const page = await ctx.newPage();
  const problems = [];
  watchProblems(page, problems);
  const seen = [];
  page.on('response', async (r) => {
    try {
      seen.push(await r.text());
    } catch {
      // bodies of redirects and aborted loads
    }
  });
  const shoot = (p, name) =>
    p.screenshot({ path: path.join(shots, `settings-${name}.png`), fullPage: true });

  await page.goto(`${panel.base}/settings-general`, { waitUntil: 'load' });
  await page.getByRole('heading', { level: 1, name: 'Sign in' }).waitFor();
  await page.getByLabel('User name').fill('ada');
  await page.getByLabel('Password').fill(password);
  await page.getByRole('button', { name: 'Sign in', exact: true }).click();
  await page.getByRole('heading', { level: 1, name: 'General settings' }).waitFor();

  // ---- General: a channel password and the digest --------------------------------------------
  await page.getByRole('button', { name: 'Add alert channel' }).click();
  const channel = page.getByTestId('channel-0');
  await channel.getByLabel('SMTP server (host:port)').fill('127.0.0.1:2525');
  await channel.getByLabel('To (comma-separated)').fill('ops@example.com');
  await channel.getByLabel('SMTP password').fill(kChannelSecret);
  await page.getByLabel('Schedule (cron)').fill('0 7 * * 1');
  await page.getByLabel('Digest SMTP password').fill(kDigestSecret);
  await page.getByRole('button', { name: 'Save settings' }).click();
  await page.getByRole('status').filter({ hasText: 'Settings saved.' }).waitFor();

  const stored = JSON.parse(readFileSync(path.join(data, 'config', 'config.json'), 'utf8'));
  check(
    stored.monitoring.alerts.channels[0].password === kChannelSecret,
    'channel password not stored',
  );
  check(stored.reports.digest.password === kDigestSecret, 'digest password not stored');

  seen.length = 0;
  await page.reload({ waitUntil: 'load' });
  await page.getByRole('heading', { level: 1, name: 'General settings' }).waitFor();
  await page.getByTestId('channel-0').getByText('saved', { exact: true }).waitFor();
  check((await page.getByLabel('Schedule (cron)').inputValue()) === '0 7 * * 1', 'cron not kept');
  const html = await page.content();
  for (const s of [kChannelSecret, kDigestSecret]) {
    check(!html.includes(s), `the page shows the secret ${s}`);
    check(!seen.some((b) => b.includes(s)), `an answer to the page holds the secret ${s}`);
  }
  await shoot(page, 'general-saved');

  // ---- The forwarding test reaches a receiver of the test's own, before anything is saved -----
  const received = [];
  const receiver = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      received.push(body);
      res.end();
    });
  });
  await new Promise((resolve) => receiver.listen(0, '127.0.0.1', resolve));
  await page.getByLabel('Forward to').selectOption('webhook');
  await page.getByLabel('Webhook address').fill(`http://127.0.0.1:${receiver.address().port}/in`);
  await page.getByRole('button', { name: 'Test forwarding' }).click();
  await page.getByRole('status').filter({ hasText: 'The test entry was sent.' }).waitFor();
  receiver.close();
  check(
    received.length === 1 && JSON.parse(received[0]).action === 'audit.forward.test',
    `receiver got: ${received}`,
  );
  const unsaved = JSON.parse(readFileSync(path.join(data, 'config', 'config.json'), 'utf8'));
  check(!unsaved.auditForward, 'the forwarding test saved the settings');
  await page.getByLabel('Forward to').selectOption('');

  // ---- A save from another tab makes this one ask before overwriting ------------------------
  const other = await ctx.newPage();
  await other.goto(`${panel.base}/settings-general`, { waitUntil: 'load' });
  await other.getByLabel('Title', { exact: true }).fill('Changed elsewhere');
  await other.getByRole('button', { name: 'Save settings' }).click();
  await other.getByRole('status').filter({ hasText: 'Settings saved.' }).waitFor();
  await other.close();

  await page.getByLabel('Subtitle').fill('My subtitle');
  await page.getByRole('button', { name: 'Save settings' }).click();
  const ask = page.getByRole('dialog', { name: 'Overwrite settings?' });
  await ask
    .getByText(
      'Settings were changed by someone else since you opened this dialog. Overwrite their changes?',
    )
    .waitFor();
  await shoot(page, 'general-overwrite-question');
  await ask.getByRole('button', { name: 'Overwrite' }).click();
  await page.getByRole('status').filter({ hasText: 'Settings saved.' }).waitFor();
  const after = JSON.parse(readFileSync(path.join(data, 'config', 'config.json'), 'utf8'));
  check(after.subtitle === 'My subtitle', `subtitle not saved: ${after.subtitle}`);
  check(
    after.monitoring.alerts.channels[0].password === kChannelSecret,
    'password lost on overwrite',
  );

  // ---- Backup: export without one environment, passwords sealed ------------------------------
  for (const [envId, username, pw] of [
    ['staging', 'deploy', 'staging-pw'],
    ['prod', 'root', 'prod-pw'],
  ]) {
    const status = await saveCredential(page, envId, username, pw);
    check(status === 200, `saving the ${envId} password answered ${status}`);
  }
  await page.goto(`${panel.base}/settings-backup`, { waitUntil: 'load' });
  await page.getByRole('heading', { level: 1, name: 'Backup' }).waitFor();
  await page.getByRole('button', { name: 'Export settings…' }).click();
  const dialog = page.getByRole('dialog', { name: 'Export settings' });
  await dialog.getByText('their own secrets').waitFor();
  await dialog.getByRole('button', { name: '3 of 3 environments' }).click();
  await dialog.getByLabel('Prod').uncheck();
  await dialog.getByRole('button', { name: '2 of 3 environments' }).waitFor();
  await dialog.getByLabel('Include saved passwords').check();
  await dialog.getByLabel('Passphrase').fill(kPassphrase);
  await shoot(page, 'backup-export');
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    dialog.getByRole('button', { name: 'Export', exact: true }).click(),
  ]);
  const file = path.join(data, 'export.json');
  await download.saveAs(file);
  check(
    /^velmora-settings-offline-\d{8}-\d{6}\.json$/.test(download.suggestedFilename()),
    'file name',
  );
  const bundle = JSON.parse(readFileSync(file, 'utf8'));
  const envIds = bundle.documents['environments.json'].map((e) => e.id);
  check(envIds.join(',') === 'local,staging', `exported environments: ${envIds}`);
  check(bundle.credentials && bundle.credentials.count === 1, 'one sealed password expected');
  check(!readFileSync(file, 'utf8').includes('staging-pw'), 'a saved password is in clear');

  // ---- Reset asks first, naming what it resets -------------------------------------------------
  await page.getByLabel('environments.json (3 environments)', { exact: true }).check();
  await page.getByLabel('Also forget the saved environment passwords').check();
  await page.getByRole('button', { name: 'Reset…' }).click();
  const confirm = page.getByRole('dialog', { name: 'Reset settings?' });
  await confirm
    .getByText('Reset environments.json, the saved passwords to a clean state?')
    .waitFor();
  await shoot(page, 'backup-reset-question');
  await confirm.getByRole('button', { name: 'Reset', exact: true }).click();
  const results = page.getByTestId('reset-results');
  await results.getByText('environments.json: ok').waitFor();
  await results.getByText('saved passwords: ok: 2 forgotten').waitFor();

  // ---- Import the file back --------------------------------------------------------------------
  await page.getByLabel('Settings file').setInputFiles(file);
  await page.getByRole('button', { name: 'Import', exact: true }).click();
  const prompt = page.getByRole('dialog', { name: 'Passphrase of the file' });
  await prompt.getByLabel('Passphrase').fill(kPassphrase);
  await prompt.getByRole('button', { name: 'Import' }).click();
  const lines = page.getByTestId('import-results');
  await lines.getByText('environments.json: ok').waitFor();
  await lines.getByText('saved passwords: ok: 1 restored').waitFor();
  await lines.getByText('config.json: ok').waitFor();
  await shoot(page, 'backup-imported');
  const envs = JSON.parse(readFileSync(path.join(data, 'config', 'environments.json'), 'utf8'));
  check(envs.map((e) => e.id).join(',') === 'local,staging', 'imported environments');

  // ---- pete, a viewer on staging, is told what was left out and why ----------------------------
  const peteCtx = await browser.newContext({
    viewport: { width: 1280, height: 1000 },
    acceptDownloads: true,
  });
  peteCtx.setDefaultTimeout(20_000);
  const pete = await peteCtx.newPage();
  watchProblems(pete, problems);
  await signInAt(pete, `${panel.base}/settings-backup`, 'pete', petePassword);
  await pete.getByRole('heading', { level: 1, name: 'Backup' }).waitFor();
  await pete.getByRole('button', { name: 'Export settings…' }).click();
  const peteDialog = pete.getByRole('dialog', { name: 'Export settings' });
  const [peteDownload] = await Promise.all([
    pete.waitForEvent('download'),
    peteDialog.getByRole('button', { name: 'Export', exact: true }).click(),
  ]);
  const peteFile = path.join(data, 'export-pete.json');
  await peteDownload.saveAs(peteFile);
  check(!readFileSync(peteFile, 'utf8').includes('PRIVATE KEY'), "pete's file holds staging's key");
  const why = 'your account is restricted to viewer on environment staging';
  const exportNote = peteDialog.getByTestId('export-left-out');
  await exportNote.waitFor();
  const exportText = await exportNote.innerText();
  const hidden = `environments.json: staging: its secrets are hidden: ${why}`;
  check(exportText.includes(hidden), `the export note lacks "${hidden}":\n${exportText}`);
  await shoot(pete, 'backup-export-left-out');
  await peteDialog.getByRole('button', { name: 'Cancel' }).click();

  await pete.getByLabel('Settings file').setInputFiles(file);
  await pete.getByRole('button', { name: 'Import', exact: true }).click();
  const petePrompt = pete.getByRole('dialog', { name: 'Passphrase of the file' });
  await petePrompt.getByLabel('Passphrase').fill(kPassphrase);
  await petePrompt.getByRole('button', { name: 'Import' }).click();
  await pete.getByTestId('import-results').getByText('saved passwords: ok: 0 restored').waitFor();
  const importText = await pete.getByTestId('import-left-out').innerText();
  check(
    importText.includes(`saved passwords: staging: ${why}`),
    `the import note lacks the staging password:\n${importText}`,
  );
  await shoot(pete, 'backup-import-left-out');
  const kept = JSON.parse(readFileSync(path.join(data, 'config', 'environments.json'), 'utf8'));
  check(kept.find((e) => e.id === 'staging')?.targetKey === kKeyText, "staging's key changed");

  check(problems.length === 0, `problems:\n${problems.join('\n')}`);
  await browser.close();
});
