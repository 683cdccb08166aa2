// Browser test of the settings clone between two workspaces of a panel in workspace mode, on a
// throwaway PostgreSQL cluster from tests/services/:
//
//   node tests/e2e/workspace_clone.test.mjs <path to the vl_workspace_panel binary>
//
// The test panel's account hook makes a request carrying "X-Test-Tenant: <id>" an admin
// "admin@<id>" of that workspace, so each browser context is one workspace's administrator.
// The requester asks, the owner ticks two documents and approves, the requester applies; the
// owner's secret never shows in the requester's settings. Screenshots go to e2e-screenshots/.
import { spawnSync } from 'node:child_process';
import { chmodSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { check, launchBrowser, runTest, startPanel, tempDir, watchProblems } from './harness.mjs';

const kServices = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'services');
const kSeen = { welcomeSeen: true, tourCompleted: true, tourVersion: 2, checklistDismissed: true };

function service(name, dir, args = []) {
  const script = path.join(kServices, name);
  const r = spawnSync(script, ['start', dir, ...args], { encoding: 'utf8', timeout: 90_000 });
  check(r.status === 0, `${name} did not start: ${r.stdout}${r.stderr}`);
  return { out: r.stdout.trim(), stop: () => spawnSync(script, ['stop', dir]) };
}

function sql(dsn, statement) {
  const r = spawnSync('psql', [dsn, '-qtAc', statement], { encoding: 'utf8', timeout: 30_000 });
  check(r.status === 0, `psql failed: ${r.stderr}`);
  return r.stdout.trim();
}

await runTest('workspace_clone', 240_000, async (t) => {
  const pgDir = tempDir('velmora-pg-');
  chmodSync(pgDir, 0o755); // the cluster runs as the postgres account under root
  const pg = service('postgres.sh', pgDir, [String(process.pid)]);
  try {
    const [pgPort, pgPassword] = pg.out.split(/\s+/);
    const dsn = `host=127.0.0.1 port=${pgPort} user=postgres password=${pgPassword} dbname=postgres sslmode=disable`;
    const data = tempDir('velmora-e2e-data-');
    const panel = await startPanel(t.binary, data, {
      VL_MODE: '',
      CONTROL_PLANE_DSN: dsn,
      VL_MASTER_KEY: Buffer.alloc(32, 'c').toString('base64'),
      VL_TEST_ACCOUNT_HOOK: '1',
    });
    t.panels.push(panel);
    const base = panel.base;
    const owner = sql(
      dsn,
      "INSERT INTO tenants (slug, name) VALUES ('bravo', 'Bravo') RETURNING id",
    );
    const asker = sql(dsn, "INSERT INTO tenants (slug, name) VALUES ('acme', 'Acme') RETURNING id");

    const shotDir = path.join(path.dirname(t.binary), '..', '..', 'e2e-screenshots');
    mkdirSync(shotDir, { recursive: true });
    const shot = (page, name) =>
      page.screenshot({ path: path.join(shotDir, `clone-${name}.png`), fullPage: true });
    const browser = await launchBrowser();
    const problems = [];
    const open = async (tenant) => {
      const ctx = await browser.newContext({
        viewport: { width: 1100, height: 900 },
        extraHTTPHeaders: { 'X-Test-Tenant': tenant },
      });
      ctx.setDefaultTimeout(20_000);
      const post = (p, body) =>
        ctx.request.post(`${base}${p}`, { data: body, headers: { Origin: base } });
      check((await post('/api/onboarding', kSeen)).ok(), 'the getting-started aids put away');
      const page = await ctx.newPage();
      watchProblems(page, problems);
      return { ctx, page, post };
    };
    const bob = await open(owner);
    const ann = await open(asker);

    // The owner's settings: a secret in an alert channel, two other documents.
    const doc = {
      appTitle: 'Bravo panel',
      monitoring: {
        alerts: { channels: [{ type: 'slack', url: 'https://hooks.bravo.example/owner-secret' }] },
      },
    };
    check((await bob.post('/api/config', doc)).ok(), 'the owner saved the settings');
    check(
      (
        await bob.post('/api/environments', [
          { id: 'prod', name: 'Prod', type: 'linux', host: 'h' },
        ])
      ).status() < 300,
      'the owner added an environment',
    );

    // The requester asks.
    await ann.page.goto(`${base}/settings-backup`, { waitUntil: 'load' });
    const section = ann.page.getByTestId('clone-section');
    await section.waitFor();
    await ann.page.getByLabel("Owner's e-mail address").fill(`ADMIN@${owner}`);
    await ann.page.getByRole('button', { name: 'Ask for their settings' }).click();
    await ann.page.getByTestId('clone-asked').waitFor();
    await ann.page.getByTestId('clone-status').filter({ hasText: 'pending' }).waitFor();
    await shot(ann.page, 'asked');

    // The owner sees the request and shares two documents.
    await bob.page.goto(`${base}/settings-backup`, { waitUntil: 'load' });
    const incoming = bob.page.getByTestId('clone-incoming');
    await incoming.waitFor();
    check((await incoming.innerText()).includes(`admin@${asker}`), 'the request names its sender');
    await incoming.getByLabel(/^config\.json/).check();
    await incoming.getByLabel(/^environments\.json/).check();
    await shot(bob.page, 'incoming');
    await incoming.getByRole('button', { name: 'Approve' }).click();
    await bob.page.getByText('No one is waiting for an answer.').waitFor();

    // The requester applies the grant once.
    await ann.page.reload({ waitUntil: 'load' });
    const outgoing = ann.page.getByTestId('clone-outgoing');
    await outgoing.getByTestId('clone-status').filter({ hasText: 'approved' }).waitFor();
    check(
      (await outgoing.innerText()).includes('Shared: config.json, environments.json'),
      'the granted documents are listed',
    );
    await outgoing.getByRole('button', { name: 'Apply' }).click();
    const results = ann.page.getByTestId('clone-results');
    await results.waitFor();
    const lines = await results.innerText();
    check(/config\.json: ok/.test(lines) && /environments\.json: ok/.test(lines), lines);
    await outgoing.getByTestId('clone-status').filter({ hasText: 'applied' }).waitFor();
    check((await outgoing.getByRole('button', { name: 'Apply' }).count()) === 0, 'applied once');
    await shot(ann.page, 'applied');

    const mine = await (await ann.ctx.request.get(`${base}/api/config`)).text();
    check(mine.includes('Bravo panel'), `the requester's settings: ${mine}`);
    check(!mine.includes('owner-secret'), `the owner's secret reached the requester: ${mine}`);
    const envs = await (await ann.ctx.request.get(`${base}/api/environments`)).text();
    check(envs.includes('"prod"'), `the requester's environments: ${envs}`);
    check(problems.length === 0, `page problems:\n${problems.join('\n')}`);
  } finally {
    pg.stop();
  }
});
