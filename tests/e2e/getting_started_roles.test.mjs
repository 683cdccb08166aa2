// Browser test of where the getting-started checklist and tour lead each role, at 1366×768,
// 800×900 and 390×844, against a real panel process:
//
//   node tests/e2e/getting_started_roles.test.mjs <path to the velmora binary>
//
// An admin, a deployer, an operator and a viewer each meet the checklist of a fresh installation:
// a step links only where this role can do it (the control that does it is there and enabled,
// "Record a first deploy" landing on an environment), and a step it cannot do names who does it
// instead. "Set up monitoring" lands with the section's heading and its "Monitoring on" switch
// in view below the top bar. The viewer's tour names only what a viewer can do. Screenshots go to e2e-screenshots/ in the build folder.
import { mkdirSync } from 'node:fs';
import path from 'node:path';

import {
  addUser,
  check,
  clickNav,
  launchBrowser,
  runTest,
  showOnboarding,
  signInAt,
  startPanel,
  tempDir,
  watchProblems,
} from './harness.mjs';
import { takeTour } from './tour_page.mjs';

const kSizes = [
  { name: '1366', width: 1366, height: 768 },
  { name: '800', width: 800, height: 900 },
  { name: '390', width: 390, height: 844 },
];

// Who does each step, as the checklist says it to a role that cannot.
const kWho = {
  environmentConfigured: 'an admin adds environments',
  connectionTested: 'an operator tests connections',
  servicesConfigured: 'an admin configures services',
  monitoringConfigured: 'an admin sets up monitoring',
  firstDeploy: 'a deployer records deploys',
};

// The steps each role's checklist links, in the checklist's order.
const kRoles = [
  {
    user: 'ada',
    role: 'admin',
    links: [
      'environmentConfigured',
      'connectionTested',
      'servicesConfigured',
      'monitoringConfigured',
      'firstDeploy',
    ],
  },
  { user: 'dee', role: 'deployer', links: ['connectionTested', 'firstDeploy'] },
  { user: 'otto', role: 'operator', links: ['connectionTested'] },
  { user: 'vic', role: 'viewer', links: [] },
];

// Every stop of a viewer's tour, in its order: nothing a viewer cannot do.
const kViewerTour = {
  Overview: 'The state of every environment at a glance.',
  Services: 'Services of each environment: status and forwards.',
  Deployments: 'The history of deploys.',
  'Monitoring and reports': 'Uptime checks, alerts and reports.',
  Actions: 'The commands set up for your environments, each with the role that runs it.',
  Memory: 'Processes and memory over time.',
  'Load tests': 'The results of load tests.',
  Assistant: 'Ask the assistant about what you see.',
  'Disk and files': 'Files on this machine and your hosts.',
  Settings: 'Your profile and sign-ins, and how the panel and its environments are set up.',
};

// '' when the "Monitoring and alerts" heading and the "Monitoring on" switch are in view below
// the top bar and nothing lies over them; else what is wrong.
function monitoringInView(page) {
  return page.evaluate(() => {
    const section = document.getElementById('vl-settings-monitoring');
    const legend = section && section.querySelector('legend');
    const label = [...(section ? section.querySelectorAll('label') : [])].find((l) =>
      l.textContent.includes('Monitoring on'),
    );
    const toggle = label && (label.querySelector('input') || label);
    const bar = document.querySelector('.vl-topbar');
    if (!legend || !toggle || !bar) return 'no monitoring heading, switch or top bar';
    const below = bar.getBoundingClientRect().bottom;
    for (const [what, el] of [
      ['the heading', legend],
      ['the switch', toggle],
    ]) {
      const r = el.getBoundingClientRect();
      if (r.top < below - 0.5 || r.bottom > window.innerHeight + 0.5)
        return `${what} lies at ${Math.round(r.top)}–${Math.round(r.bottom)}, the top bar ends at ${Math.round(below)} and the window at ${window.innerHeight}`;
      const hit = document.elementFromPoint(
        r.left + Math.min(r.width / 2, 8),
        r.top + r.height / 2,
      );
      if (!hit || !(hit === el || el.contains(hit) || hit.contains(el) || label.contains(hit)))
        return `${what} is covered by ${hit ? hit.outerHTML.slice(0, 80) : 'nothing'}`;
    }
    return toggle.matches(':disabled') ? 'the switch is disabled' : '';
  });
}

async function waitUntil(what, fn, ms = 10_000) {
  const deadline = Date.now() + ms;
  let last = '';
  for (;;) {
    last = await fn();
    if (last === '') return;
    check(Date.now() < deadline, `${what}: ${last}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// What the page a step links to offers for doing it, by the step; '' when it is there.
const kDoneThere = {
  environmentConfigured: async (page) => {
    await page.getByRole('heading', { level: 1, name: 'Environments' }).waitFor();
    const add = page.getByRole('button', { name: 'Add environment' }).first();
    await add.waitFor();
    return (await add.isEnabled()) ? '' : 'Add environment is disabled';
  },
  connectionTested: async (page) => {
    const test = page.getByRole('button', { name: 'Test the connection' });
    await test.waitFor();
    return (await test.isEnabled()) ? '' : 'Test the connection is disabled';
  },
  servicesConfigured: async (page) => {
    const list = page.locator('textarea[name="hostServices"]');
    await list.waitFor({ state: 'attached' });
    const save = page.getByRole('button', { name: 'Save changes' });
    await save.waitFor();
    return (await list.isEditable()) ? '' : 'the host service list cannot be edited';
  },
  monitoringConfigured: async (page) => {
    await page.getByRole('heading', { level: 1, name: 'General settings' }).waitFor();
    await waitUntil('the monitoring link', () => monitoringInView(page));
    return '';
  },
  // The link lands on an environment: nothing needs picking first.
  firstDeploy: async (page) => {
    await page.getByRole('heading', { level: 1, name: 'Deployments' }).waitFor();
    const record = page.getByRole('button', { name: 'Record a deployment…' });
    await record.waitFor();
    const env = await page.getByLabel('Environment').inputValue();
    if (env !== 'local') return `the page shows environment ${JSON.stringify(env)}`;
    return (await record.isEnabled()) ? '' : 'Record a deployment is disabled';
  },
};

await runTest('getting-started roles', 420_000, async (t) => {
  const shots = path.resolve(path.dirname(t.binary), '../../e2e-screenshots');
  mkdirSync(shots, { recursive: true });
  const data = tempDir('velmora-e2e-roles-');
  const passwords = {};
  for (const r of kRoles) {
    passwords[r.user] = addUser(t.binary, data, r.user, r.role);
    showOnboarding(data, r.user);
  }
  const panel = await startPanel(t.binary, data);
  t.panels.push(panel);
  const browser = await launchBrowser();
  const problems = [];

  for (const size of kSizes) {
    for (const r of kRoles) {
      const where = `${r.role} at ${size.name} px`;
      const ctx = await browser.newContext({
        viewport: { width: size.width, height: size.height },
      });
      ctx.setDefaultTimeout(30_000);
      const page = await ctx.newPage();
      watchProblems(page, problems);
      await signInAt(page, `${panel.base}/`, r.user, passwords[r.user]);
      await page.getByRole('heading', { level: 1, name: 'Overview' }).waitFor();
      const list = page.getByRole('complementary', { name: /Getting started/ });
      const first = size === kSizes[0];
      if (first) {
        const welcome = page.getByRole('complementary', { name: 'Welcome to Velmora' });
        await welcome
          .getByRole('button', { name: r.role === 'viewer' ? 'Show me around' : 'Skip the tour' })
          .click();
      } else if (r.role === 'viewer') {
        // The tour again, from the profile page.
        await clickNav(page, 'Profile');
        await page.getByRole('button', { name: 'Show the checklist and tour again' }).click();
        await list.getByRole('button', { name: 'Take the tour' }).click();
      }
      if (r.role === 'viewer') {
        const said = await takeTour(page, where);
        check(
          JSON.stringify(said) === JSON.stringify(kViewerTour),
          `${where}, the tour says:\n${Object.entries(said)
            .map(([k, v]) => `  ${k}: ${v}`)
            .join('\n')}`,
        );
      }

      // The checklist: links where this role acts, and who does the rest.
      await list.waitFor();
      const steps = await list.locator('li[data-step]').evaluateAll((lis) =>
        lis.map((li) => ({
          key: li.dataset.step,
          done: li.dataset.done === 'true',
          href: li.querySelector('a') ? li.querySelector('a').getAttribute('href') : null,
          who: li.querySelector('[data-who]')
            ? li.querySelector('[data-who]').textContent.trim()
            : null,
        })),
      );
      const open = steps.filter((s) => !s.done && s.key !== 'usersCreated');
      check(open.length === 5, `${where}: open steps ${JSON.stringify(steps)}`);
      for (const s of open) {
        const mine = r.links.includes(s.key);
        check(
          mine ? s.href && s.who === null : !s.href && s.who === `(${kWho[s.key]})`,
          `${where}, step ${s.key}: link ${s.href}, says ${JSON.stringify(s.who)}`,
        );
      }
      await page.screenshot({ path: path.join(shots, `roles-${r.role}-${size.name}.png`) });

      // Each link leads where the step is done.
      for (const key of r.links) {
        await page.goto(`${panel.base}/`, { waitUntil: 'load' });
        await list.locator(`li[data-step="${key}"] a`).click();
        const wrong = await kDoneThere[key](page);
        check(wrong === '', `${where}, after the link of ${key}: ${wrong}`);
        if (key === 'monitoringConfigured')
          await page.screenshot({ path: path.join(shots, `roles-monitoring-${size.name}.png`) });
      }
      await ctx.close();
    }
  }
  check(problems.length === 0, `page problems:\n${problems.join('\n')}`);
});
