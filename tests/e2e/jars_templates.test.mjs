// Browser test of the jars' way into place, a page snapshot and a configuration template,
// against a real panel process.
//
//   node tests/e2e/jars_templates.test.mjs <path to the velmora binary>
//
// The data directory holds one host service, "billing", with a build folder of an exec jar and
// a sources jar. On the services page the card collects the built jar and sets the service up,
// which the card then shows as Stopped; the service's menu takes a snapshot of a loopback page
// of the health-check list through node, @playwright/test and Debian's chromium; the config
// templates page previews a YAML template with its values, refuses a broken JSON one, and saves
// the list. Screenshots go to e2e-screenshots/.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  check,
  kSkipped,
  launchBrowser,
  runTest,
  startPanel,
  tempDir,
  watchProblems,
} from './harness.mjs';

const kRepo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const kModules = path.join(kRepo, 'node_modules');

function put(file, text) {
  mkdirSync(path.dirname(file), { recursive: true });
  writeFileSync(file, text);
}

function servePage() {
  return new Promise((resolve, reject) => {
    const srv = http.createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end('<!doctype html><title>billing health</title><h1>billing is healthy</h1>');
    });
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => resolve(srv));
  });
}

if (!existsSync(path.join(kModules, '@playwright', 'test'))) {
  console.log('SKIP: @playwright/test is not installed (cmake/install_deps.sh)');
  process.exit(kSkipped);
}

await runTest('jars, snapshots and templates', 300_000, async (t) => {
  const dataDir = tempDir('velmora-e2e-jars-');
  const site = await servePage();
  try {
    const pageURL = `http://127.0.0.1:${site.address().port}/health`;
    put(
      path.join(dataDir, 'config', 'environments.json'),
      JSON.stringify([{ id: 'local', name: 'This machine', type: 'linux', host: 'localhost' }]),
    );
    put(path.join(dataDir, 'config', 'services.json'), JSON.stringify({ local: ['billing'] }));
    put(
      path.join(dataDir, 'config', 'config.json'),
      JSON.stringify({ healthCheckUrls: [pageURL] }),
    );
    put(path.join(dataDir, 'billing', 'target', 'billing-1.0-exec.jar'), 'exec jar');
    put(path.join(dataDir, 'billing', 'target', 'billing-1.0-sources.jar'), 'sources');
    // The extracted capture script finds @playwright/test through NODE_PATH.
    const panel = await startPanel(t.binary, dataDir, { NODE_PATH: kModules });
    t.panels.push(panel);

    const shotDir = path.join(path.dirname(t.binary), '..', '..', 'e2e-screenshots');
    mkdirSync(shotDir, { recursive: true });
    const browser = await launchBrowser();
    const problems = [];
    const ctx = await browser.newContext({
      viewport: { width: 1280, height: 900 },
      colorScheme: 'light',
    });
    ctx.setDefaultTimeout(60_000);
    const page = await ctx.newPage();
    // The page's container list on a machine without Docker (500) or without its daemon (503)
    // fails as it would for anyone; the unlisted snapshot address is refused on purpose.
    watchProblems(page, problems, [
      { path: '/api/actions/run', status: 500 },
      { path: '/api/actions/run', status: 503 },
      { path: '/api/snapshot', status: 400, body: /elsewhere/ },
    ]);

    // Collect, then set up.
    await page.goto(`${panel.base}/services?env=local`, { waitUntil: 'load' });
    const card = page.locator('.vl-host-services');
    const row = card.locator('tr[data-host-service="billing"]');
    await row.locator('.vl-badge', { hasText: 'NOT INSTALLED' }).waitFor();
    const consoleBox = card.getByLabel('Host services console');
    await card.getByRole('button', { name: 'Collect built' }).click();
    await consoleBox.filter({ hasText: 'Copied: billing-1.0-exec.jar -> billing.jar' }).waitFor();
    await card.getByLabel('Jars from').selectOption('local');
    await card.getByRole('button', { name: 'Set up services' }).click();
    await consoleBox.filter({ hasText: 'Done! Configured 1 service(s).' }).waitFor();
    const report = await consoleBox.textContent();
    check(
      report.includes('Found artifacts directory: copy-jars [local build (copy-jars)]'),
      `the set-up report: ${report}`,
    );
    await row.locator('.vl-badge', { hasText: 'Stopped' }).waitFor();
    check(
      readFileSync(path.join(dataDir, 'services', 'billing', 'billing.jar'), 'utf8') === 'exec jar',
      'the exec jar is not in services/billing/',
    );
    check(
      readFileSync(
        path.join(dataDir, 'services', 'billing', 'application.properties'),
        'utf8',
      ).includes('server.port=8080'),
      'no default application.properties',
    );
    await page.screenshot({ path: path.join(shotDir, 'jars-setup.png'), fullPage: true });

    // A control of every service asks first, naming them and the machine, starting on Cancel.
    let controlled = false;
    const onControl = (r) => {
      if (new URL(r.url()).pathname === '/api/services/control') controlled = true;
    };
    page.on('request', onControl);
    await card.getByRole('button', { name: 'Stop all services' }).click();
    const ask = page.getByRole('dialog', { name: /^Stop every host service on / });
    await ask.waitFor();
    check((await ask.textContent()).includes('billing'), 'the question does not name billing');
    check(
      (await page.evaluate(() => document.activeElement?.textContent.trim())) === 'Cancel',
      'the question about every service does not start on Cancel',
    );
    await page.keyboard.press('Enter');
    await ask.waitFor({ state: 'detached' });
    page.off('request', onControl);
    check(!controlled, 'Stop all controlled the services without asking');

    // A snapshot from the service's menu.
    await row.getByRole('button', { name: 'More for billing' }).click();
    await page.getByRole('menuitem', { name: 'Take snapshot' }).click();
    const dialog = page.getByRole('dialog', { name: 'Snapshot of billing' });
    await dialog.getByLabel('Page address').fill(pageURL);
    await dialog.getByRole('button', { name: 'Take snapshot' }).click();
    const shot = dialog.locator('.vl-snapshot img');
    await shot.waitFor();
    await page.waitForFunction(
      (img) => img.complete && img.naturalWidth > 1000,
      await shot.elementHandle(),
    );
    const saved = await dialog.locator('.vl-snapshot').getAttribute('data-snapshot');
    check(/^\/static\/snapshots\/snapshot_\d+\.png$/.test(saved), `snapshot path: ${saved}`);
    const png = readFileSync(path.join(dataDir, 'web', saved.slice(1)));
    check(png.subarray(1, 4).toString() === 'PNG', 'the snapshot is not a PNG');
    await page.screenshot({ path: path.join(shotDir, 'jars-snapshot.png'), fullPage: true });
    // An address outside the list is refused in place.
    await dialog.getByLabel('Page address').fill('http://127.0.0.1:1/elsewhere');
    await dialog.getByRole('button', { name: 'Take snapshot' }).click();
    await dialog
      .getByRole('alert')
      .filter({ hasText: 'URL is not in the configured health-check list' })
      .waitFor();
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });

    // A template: preview with values, then save.
    await page.goto(`${panel.base}/config-templates`, { waitUntil: 'load' });
    await page.getByText('No templates yet').waitFor();
    await page.getByRole('button', { name: 'Add template' }).click();
    const editor = page.locator('.vl-template').first();
    await editor.getByLabel('Name').fill('Billing settings');
    await editor.getByLabel('Format').selectOption('yaml');
    await editor.getByLabel('Destination path').fill(path.join(dataDir, 'billing.yaml'));
    await editor.getByLabel('Body').fill('server:\n  port: {{ PORT }}\n  host: {{ HOST }}\n');
    await editor.getByLabel('Values').fill('PORT: 8080');
    await editor.getByRole('button', { name: 'Preview' }).click();
    await editor.getByText('Missing: HOST').waitFor();
    await editor.getByLabel('Values').fill('PORT: 8080\nHOST: billing.local');
    await editor.getByRole('button', { name: 'Preview' }).click();
    await editor.locator('.vl-badge', { hasText: 'Valid' }).waitFor();
    // The badge can show the earlier preview's state: wait for the new text itself.
    const shown = editor.getByLabel('Preview of Billing settings');
    await shown.filter({ hasText: 'host: billing.local' }).waitFor();
    const preview = await shown.textContent();
    check(preview.includes('port: 8080') && preview.includes('host: billing.local'), preview);
    await page.screenshot({ path: path.join(shotDir, 'templates-preview.png'), fullPage: true });

    await page.getByRole('button', { name: 'Save' }).click();
    await page.getByText('Saved 1 template(s).').waitFor();
    const storedList = JSON.parse(
      readFileSync(path.join(dataDir, 'config', 'templates.json'), 'utf8'),
    );
    check(
      storedList.length === 1 &&
        storedList[0].id === 'billing-settings' &&
        storedList[0].format === 'yaml' &&
        !('values' in storedList[0]),
      `stored: ${JSON.stringify(storedList)}`,
    );

    // Deploy writes the rendered file on this machine.
    await editor.getByRole('button', { name: 'Deploy to This machine' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Write file' }).click();
    await editor.getByText('Written to').waitFor();
    check(
      readFileSync(path.join(dataDir, 'billing.yaml'), 'utf8') ===
        'server:\n  port: 8080\n  host: billing.local\n',
      'the deployed file',
    );

    // A JSON template that does not parse is reported in place.
    await editor.getByLabel('Format').selectOption('json');
    await editor.getByRole('button', { name: 'Preview' }).click();
    await editor.getByRole('alert').filter({ hasText: 'invalid JSON: ' }).waitFor();
    await page.screenshot({ path: path.join(shotDir, 'templates-invalid.png'), fullPage: true });

    // Leaving with an edit not saved asks first; staying keeps the edit.
    let asked = '';
    page.once('dialog', (d) => {
      asked = d.message();
      d.dismiss();
    });
    await page
      .getByRole('navigation', { name: 'Main' })
      .getByRole('link', { name: 'Overview', exact: true })
      .click();
    check(asked.includes('unsaved'), `leaving the changed template did not ask (${asked})`);
    check(
      (await editor.getByLabel('Format').inputValue()) === 'json',
      'the changed template was lost after staying',
    );
    // Remove marks a stored template; it stays stored until the list is saved.
    await editor.getByRole('button', { name: 'Remove' }).click();
    await page.getByText('removed when you save').waitFor();
    check(
      (await page.getByText('No templates yet').count()) === 0,
      'a template waiting for Save is shown as gone',
    );
    await page.getByRole('button', { name: 'Keep it' }).click();
    await editor.getByLabel('Name').waitFor();

    check(problems.length === 0, `page problems:\n${problems.join('\n')}`);
  } finally {
    site.close();
  }
});
