// Browser test of where the getting-started aids lead, against a real panel process:
//
//   node tests/e2e/getting_started_steps.test.mjs <path to the velmora binary>
//
// "Set up monitoring" opens the settings' monitoring section, where a target is added and saved
// (a target's hidden connection name stays as saved when it is left alone); "Configure its
// services" opens the environments, where a service list is saved; both steps tick. Reports show
// "—" for the fleet uptime while no target is monitored and a figure once one is. Each stop of
// the tour names only what the role sees (admin, operator, viewer); its box sits beside the group
// it speaks of at 1366×768 and 800×900, and at 390×844 the folded navigation is opened for it.
// A hidden checklist comes back, with the tour, from the profile page. Screenshots go to
// e2e-screenshots/ in the build folder.
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import {
  addUser,
  check,
  fail,
  launchBrowser,
  runTest,
  showOnboarding,
  signInAt,
  startPanel,
  tempDir,
  watchProblems,
} from './harness.mjs';
import { takeTour } from './tour_page.mjs';

// Stops whose words depend on the role, by the label they outline.
const kRoleTexts = {
  admin: {
    Services: 'Services of each environment: status, actions, logs, terminals and forwards.',
    Deployments: 'Deploys, their history and rollbacks.',
    'Disk and files': 'Disk usage, duplicates and files.',
  },
  operator: {
    Services: 'Services of each environment: status, actions, logs and forwards.',
    Deployments: 'The history of deploys.',
    'Disk and files': 'Disk usage, duplicates and files.',
  },
  viewer: {
    Services: 'Services of each environment: status and forwards.',
    Deployments: 'The history of deploys.',
    'Disk and files': 'Files on this machine and your hosts.',
  },
};
// Words a role must never meet on the tour: the pages behind them are not its own.
const kNotSeen = {
  admin: [],
  operator: ['terminals'],
  viewer: ['terminals', 'logs', 'Disk usage', 'duplicates'],
};

function checkWords(role, said) {
  for (const [label, want] of Object.entries(kRoleTexts[role]))
    check(said[label] === want, `${role}, tour stop "${label}" says "${said[label]}"`);
  for (const [label, text] of Object.entries(said))
    for (const word of kNotSeen[role])
      check(!text.includes(word), `${role}, tour stop "${label}" names ${word}: "${text}"`);
}

async function waitFor(what, fn, ms = 10_000) {
  const deadline = Date.now() + ms;
  for (;;) {
    if (await fn()) return;
    if (Date.now() > deadline) fail(what);
    await new Promise((r) => setTimeout(r, 200));
  }
}

await runTest('getting-started steps', 300_000, async (t) => {
  const shots = path.resolve(path.dirname(t.binary), '../../e2e-screenshots');
  mkdirSync(shots, { recursive: true });
  const data = tempDir('velmora-e2e-steps-');
  mkdirSync(path.join(data, 'config'), { recursive: true });
  const config = path.join(data, 'config', 'config.json');
  // Checks every 10 s, so a target added below is measured soon.
  writeFileSync(
    config,
    JSON.stringify({ theme: 'theme-light', monitoring: { enabled: true, intervalSeconds: 10 } }),
  );
  const passwords = {};
  for (const [name, role] of [
    ['ada', 'admin'],
    ['otto', 'operator'],
    ['vic', 'viewer'],
  ]) {
    passwords[name] = addUser(t.binary, data, name, role);
    showOnboarding(data, name);
  }
  const panel = await startPanel(t.binary, data);
  t.panels.push(panel);
  const readConfig = () => JSON.parse(readFileSync(config, 'utf8'));

  const browser = await launchBrowser();
  const problems = [];
  const open = async (name, viewport) => {
    const ctx = await browser.newContext({ viewport });
    ctx.setDefaultTimeout(30_000);
    const page = await ctx.newPage();
    // A monitored target of a database connection that does not exist is checked and fails.
    watchProblems(page, problems);
    await signInAt(page, `${panel.base}/`, name, passwords[name]);
    return { ctx, page };
  };

  const { page } = await open('ada', { width: 1366, height: 768 });
  const shoot = (name) =>
    page.screenshot({ path: path.join(shots, `steps-${name}.png`), fullPage: false });
  const welcome = page.getByRole('complementary', { name: 'Welcome to Velmora' });
  await welcome.getByRole('button', { name: 'Show me around' }).click();
  checkWords(
    'admin',
    await takeTour(page, 'admin at 1366 px', { shoot: (n) => shoot(`${n}-1366`) }),
  );
  const list = page.getByRole('complementary', { name: /Getting started/ });
  await list.waitFor();
  const stepDone = (key) =>
    page
      .locator(`.vl-onboarding li[data-step="${key}"][data-done="true"]`)
      .waitFor({ timeout: 30_000 });

  // ---- Fleet uptime before anything is monitored ------------------------------------------
  await page.getByRole('link', { name: 'Reports', exact: true }).click();
  const sla = page.locator('dd[data-k="sla"]');
  await sla.waitFor();
  check(
    (await sla.innerText()).trim() === '— no monitored targets',
    `fleet uptime with no targets: ${await sla.innerText()}`,
  );

  // ---- "Set up monitoring": a target added in the settings ---------------------------------
  await list.getByRole('link', { name: 'Set up monitoring' }).click();
  await page.getByRole('heading', { level: 1, name: 'General settings' }).waitFor();
  const monitoring = page.locator('#vl-settings-monitoring');
  await waitFor('the monitoring section was not brought into view', async () => {
    const box = await monitoring.boundingBox();
    return box && box.y >= 0 && box.y < 768;
  });
  await page.getByRole('button', { name: 'Add target' }).click();
  await page.getByLabel('Target 1 name').fill('panel');
  await page.getByLabel('Target 1 address').fill(`${panel.base}/api/ping`);
  await shoot('target');
  await page.getByRole('button', { name: 'Save settings' }).click();
  await page.getByText('Settings saved.').waitFor();
  const targets = readConfig().monitoring.targets;
  check(
    targets.length === 1 &&
      targets[0].name === 'panel' &&
      targets[0].url === `${panel.base}/api/ping`,
    `saved targets: ${JSON.stringify(targets)}`,
  );
  await page.getByRole('link', { name: 'Overview', exact: true }).click();
  await stepDone('monitoringConfigured');

  // A target's connection name comes back hidden and stays as saved when left alone.
  const doc = readConfig();
  doc.monitoring.targets.push({ name: 'shop', type: 'db', connection: 'shopdb' });
  writeFileSync(config, JSON.stringify(doc));
  await page.goto(`${panel.base}/settings-general`, { waitUntil: 'load' });
  await page.getByTestId('target-1').getByText('saved', { exact: true }).waitFor();
  check(!(await page.content()).includes('shopdb'), 'the page shows the connection name');
  await page.getByLabel('Target 1 time limit (seconds)').fill('5');
  await page.getByRole('button', { name: 'Save settings' }).click();
  await page.getByText('Settings saved.').waitFor();
  const kept = readConfig().monitoring.targets;
  check(
    kept.length === 2 && kept[0].timeoutSec === 5 && kept[1].connection === 'shopdb',
    `after the save: ${JSON.stringify(kept)}`,
  );

  // ---- Fleet uptime once a target is measured ------------------------------------------------
  await page.goto(`${panel.base}/reports`, { waitUntil: 'load' });
  await waitFor(
    'the fleet uptime never showed a figure',
    async () => {
      const text = (await sla.innerText().catch(() => '')).trim();
      if (/^\d+(\.\d)?%$/.test(text)) return true;
      await page.reload({ waitUntil: 'load' });
      return false;
    },
    90_000,
  );

  // ---- "Configure its services": a service list saved on the environments page ---------------
  await page.getByRole('link', { name: 'Overview', exact: true }).click();
  await list.getByRole('link', { name: 'Configure its services' }).click();
  await page.getByRole('heading', { level: 1, name: 'Environments' }).waitFor();
  await page.locator('.vl-env-item').first().click();
  await page.getByText('More: folders, health path, host services').click();
  await page.locator('textarea[name="hostServices"]').fill('web');
  await page.getByRole('button', { name: 'Save changes' }).click();
  await waitFor('the service list was not saved', () => {
    try {
      const services = JSON.parse(readFileSync(path.join(data, 'config', 'services.json'), 'utf8'));
      return Object.values(services).some((l) => Array.isArray(l) && l.includes('web'));
    } catch {
      return false;
    }
  });
  await page.getByRole('link', { name: 'Overview', exact: true }).click();
  await stepDone('servicesConfigured');

  // ---- A hidden checklist and the tour come back from the profile page ----------------------
  await page.setViewportSize({ width: 800, height: 900 });
  await list.getByRole('button', { name: 'Hide' }).click();
  await list.waitFor({ state: 'detached' });
  await page.getByRole('link', { name: 'Profile', exact: true }).click();
  await page.getByRole('heading', { level: 1, name: 'Profile' }).waitFor();
  check((await list.count()) === 0, 'the hidden checklist is back by itself');
  await page.getByRole('button', { name: 'Show the checklist and tour again' }).click();
  await list.getByRole('button', { name: 'Take the tour' }).click();
  await takeTour(page, 'admin at 800 px', { shoot: (n) => shoot(`${n}-800`) });
  check(
    JSON.parse(readFileSync(path.join(data, 'config', 'getting-started-ada.json'), 'utf8'))
      .checklistDismissed === false,
    'the checklist is still stored as hidden',
  );

  // At 390 px the folded navigation opens for the tour and closes after it.
  await page.setViewportSize({ width: 390, height: 844 });
  const menu = page.getByRole('button', { name: 'Open navigation' });
  await page.getByRole('button', { name: 'Show the checklist and tour again' }).click();
  await list.getByRole('button', { name: 'Take the tour' }).click();
  await page.locator('#vl-nav.vl-nav-open').waitFor();
  await takeTour(page, 'admin at 390 px', { shoot: (n) => shoot(`${n}-390`) });
  await page.locator('#vl-nav.vl-nav-open').waitFor({ state: 'detached' });
  await menu.waitFor();

  // ---- The words of the tour per role --------------------------------------------------------
  for (const [name, role] of [
    ['otto', 'operator'],
    ['vic', 'viewer'],
  ]) {
    const other = await open(name, { width: 1366, height: 768 });
    await other.page
      .getByRole('complementary', { name: 'Welcome to Velmora' })
      .getByRole('button', { name: 'Show me around' })
      .click();
    checkWords(role, await takeTour(other.page, `${role} at 1366 px`));
    await other.ctx.close();
  }

  check(problems.length === 0, `page problems:\n${problems.join('\n')}`);
});
