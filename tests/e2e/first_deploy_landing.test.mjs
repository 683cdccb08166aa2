// Browser test of where the checklist's "Record a first deploy" lands deployers whose role is
// lowered on some environments, against a real panel process:
//
//   node tests/e2e/first_deploy_landing.test.mjs <path to the velmora binary>
//
// With staging and prod configured, a deployer lands on staging, one who is a viewer on staging
// lands on prod, and there records a deployment the panel takes; one who may record on neither
// is offered no link and told who records deploys. Screenshots go to e2e-screenshots/ in the
// build folder.
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import {
  addUser,
  check,
  launchBrowser,
  runTest,
  setEnvRoles,
  showOnboarding,
  signInAt,
  startPanel,
  tempDir,
  watchProblems,
} from './harness.mjs';

// Each deployer, their per-environment roles, and where the link lands ('' for no link). The
// last records a deployment there, which ticks the step for everyone after.
const kDeployers = [
  { user: 'dee', envRoles: '', lands: 'staging' },
  { user: 'dan', envRoles: 'staging=viewer,prod=operator', lands: '' },
  { user: 'dot', envRoles: 'staging=viewer', lands: 'prod', records: true },
];

await runTest('first deploy landing', 240_000, async (t) => {
  const shots = path.resolve(path.dirname(t.binary), '../../e2e-screenshots');
  mkdirSync(shots, { recursive: true });
  const data = tempDir('velmora-e2e-first-deploy-');
  mkdirSync(path.join(data, 'config'), { recursive: true });
  writeFileSync(
    path.join(data, 'config', 'environments.json'),
    JSON.stringify([
      { id: 'staging', name: 'Staging', type: 'linux', host: 'staging.invalid' },
      { id: 'prod', name: 'Prod', type: 'linux', host: 'prod.invalid' },
    ]),
  );
  const passwords = {};
  for (const d of kDeployers) {
    passwords[d.user] = addUser(t.binary, data, d.user, 'deployer');
    showOnboarding(data, d.user);
    if (!d.envRoles) continue;
    setEnvRoles(t.binary, data, d.user, d.envRoles);
  }
  const panel = await startPanel(t.binary, data);
  t.panels.push(panel);
  const browser = await launchBrowser();
  const problems = [];

  for (const d of kDeployers) {
    const where = `${d.user} (${d.envRoles || 'no lowered roles'})`;
    const ctx = await browser.newContext({ viewport: { width: 1366, height: 768 } });
    ctx.setDefaultTimeout(30_000);
    const page = await ctx.newPage();
    watchProblems(page, problems);
    await signInAt(page, `${panel.base}/`, d.user, passwords[d.user]);
    await page.getByRole('heading', { level: 1, name: 'Overview' }).waitFor();
    await page
      .getByRole('complementary', { name: 'Welcome to Velmora' })
      .getByRole('button', { name: 'Skip the tour' })
      .click();
    const step = page
      .getByRole('complementary', { name: /Getting started/ })
      .locator('li[data-step="firstDeploy"]');
    await step.waitFor();
    if (!d.lands) {
      await step.locator('[data-who]').waitFor();
      check((await step.locator('a').count()) === 0, `${where}: the step links`);
      const who = (await step.locator('[data-who]').textContent()).trim();
      check(who === '(a deployer records deploys)', `${where}: the step says ${who}`);
      await ctx.close();
      continue;
    }
    await step.locator('a').click();
    await page.getByRole('heading', { level: 1, name: 'Deployments' }).waitFor();
    const url = new URL(page.url());
    check(
      url.pathname === '/deployments' && url.searchParams.get('env') === d.lands,
      `${where}: the link landed on ${page.url()}`,
    );
    check(
      (await page.getByLabel('Environment').inputValue()) === d.lands,
      `${where}: the page shows ${await page.getByLabel('Environment').inputValue()}`,
    );
    await page.screenshot({ path: path.join(shots, `first-deploy-${d.user}.png`) });
    if (!d.records) {
      await ctx.close();
      continue;
    }
    // The environment landed on takes the deployment.
    await page.getByRole('button', { name: 'Record a deployment…' }).click();
    await page.locator('input[name="build"]').fill(`1.0.${d.user}`);
    await page.getByRole('button', { name: 'Record deployment' }).click();
    await page.locator('table.vl-history').getByText(`1.0.${d.user}`).waitFor();
    await ctx.close();
  }
  check(problems.length === 0, `page problems:\n${problems.join('\n')}`);
});
