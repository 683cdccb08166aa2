// Browser test of the services page's host-services card against a real panel process.
//
//   node tests/e2e/host_services.test.mjs <path to the velmora binary>
//
// The data directory holds two host services of the environment "local": "web", whose port a
// listener of the test holds, and "ghost", which has no folder. The card shows them Running and
// NOT INSTALLED, reads web's log into its console, and shows the panel's 501 in place after
// Stop, since this platform cannot control host services. Screenshots go to e2e-screenshots/.
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';

import { check, launchBrowser, runTest, startPanel, tempDir, watchProblems } from './harness.mjs';

const kNoControl =
  'host services on this machine are controlled through the Windows service manager and scheduled tasks, which this platform does not have (status and logs work here)';

function listen() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer((sock) => sock.destroy());
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => resolve(srv));
  });
}

function put(file, text) {
  mkdirSync(path.dirname(file), { recursive: true });
  writeFileSync(file, text);
}

await runTest('host services', 240_000, async (t) => {
  const dataDir = tempDir('velmora-e2e-hostsvc-');
  const web = await listen();
  try {
    put(
      path.join(dataDir, 'config', 'environments.json'),
      JSON.stringify([{ id: 'local', name: 'This machine', type: 'linux', host: 'localhost' }]),
    );
    put(path.join(dataDir, 'config', 'services.json'), JSON.stringify({ local: ['web', 'ghost'] }));
    put(
      path.join(dataDir, 'services', 'web', 'application.properties'),
      `server.port=${web.address().port}\n`,
    );
    put(
      path.join(dataDir, 'services', 'web', 'logs', 'web.log'),
      'web is up\nhandled 12 requests\n',
    );
    const panel = await startPanel(t.binary, dataDir);
    t.panels.push(panel);

    const shotDir = path.join(path.dirname(t.binary), '..', '..', 'e2e-screenshots');
    mkdirSync(shotDir, { recursive: true });
    const browser = await launchBrowser();
    const problems = [];
    const ctx = await browser.newContext({
      viewport: { width: 1280, height: 900 },
      colorScheme: 'light',
    });
    ctx.setDefaultTimeout(30_000);
    const page = await ctx.newPage();
    // The page's container list on a machine without Docker (500) or without its daemon (503)
    // fails as it would for anyone.
    watchProblems(page, problems, [
      { path: '/api/services/control', status: 501 },
      { path: '/api/actions/run', status: 500 },
      { path: '/api/actions/run', status: 503 },
      { path: '/api/services', status: 500 },
    ]);

    await page.goto(`${panel.base}/services?env=local`, { waitUntil: 'load' });
    const card = page.locator('.vl-host-services');
    await card.getByRole('heading', { name: 'Host services on This machine' }).waitFor();
    const webRow = card.locator('tr[data-host-service="web"]');
    const ghostRow = card.locator('tr[data-host-service="ghost"]');
    await webRow.locator('.vl-badge', { hasText: 'Running' }).waitFor();
    await ghostRow.locator('.vl-badge', { hasText: 'NOT INSTALLED' }).waitFor();
    const consoleText = () => card.getByLabel('Host services console').textContent();
    check(
      (await consoleText()).includes('Checking Services Status on local'),
      'the status report is not in the console',
    );

    await webRow.getByRole('button', { name: 'Logs of web' }).click();
    await card
      .getByLabel('Host services console')
      .filter({ hasText: 'handled 12 requests' })
      .waitFor();
    check((await consoleText()).startsWith('Streaming '), `the log report: ${await consoleText()}`);
    await page.screenshot({ path: path.join(shotDir, 'host-services-logs.png'), fullPage: true });

    await webRow.getByRole('button', { name: 'Stop web' }).click();
    await card.getByRole('alert').filter({ hasText: kNoControl }).waitFor();
    await page.screenshot({ path: path.join(shotDir, 'host-services-501.png'), fullPage: true });

    // The environments page cannot read the host service lists: it edits them, but saving one
    // would write over lists it has not seen, so nothing is saved.
    const stored = () => readFileSync(path.join(dataDir, 'config', 'services.json'), 'utf8');
    const storedEnvs = () =>
      readFileSync(path.join(dataDir, 'config', 'environments.json'), 'utf8');
    const [servicesBefore, envsBefore] = [stored(), storedEnvs()];
    await page.route(
      (url) => url.pathname === '/api/services',
      (route) =>
        route.request().method() === 'GET'
          ? route.fulfill({
              status: 500,
              contentType: 'application/json',
              body: JSON.stringify({ error: 'the host service lists are out of reach' }),
            })
          : route.continue(),
    );
    await page.goto(`${panel.base}/environments`, { waitUntil: 'load' });
    await page.getByText('More: folders, health path, host services').click();
    const lists = page.locator('textarea[name="hostServices"]');
    await lists.waitFor();
    await lists.fill('api');
    await page.getByRole('button', { name: 'Save changes' }).click();
    await page
      .getByRole('alert')
      .filter({ hasText: 'the host service lists are out of reach' })
      .waitFor();
    check(stored() === servicesBefore, `the host service lists were written over: ${stored()}`);
    check(storedEnvs() === envsBefore, 'the environments were saved without their host lists');

    check(problems.length === 0, `page problems:\n${problems.join('\n')}`);
  } finally {
    web.close();
  }
});
