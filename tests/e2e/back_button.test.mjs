// Browser test of the browser's Back and Forward over pages with typed work, against a real
// panel process:
//
//   node tests/e2e/back_button.test.mjs <path to the velmora binary>
//
// At 1366×768, 800×900 and 390×844, with something typed into a new database connection, a new
// API token, the environment editor, Settings → General, an API-client request, the load-test
// suites, and the dialogs of a new custom action, a new Git repository and a settings export,
// Back asks the page's question; Cancel keeps the page (and its dialog), its address and what was
// typed, OK goes back. Forward asks the same way. While a new token's secret is shown, a link of the
// application, Back and closing the tab ask first. Screenshots go to e2e-screenshots/ in the
// build folder.
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import {
  addUser,
  check,
  clickNav,
  launchBrowser,
  runTest,
  saveCredential,
  signInAt,
  startPanel,
  tempDir,
  watchProblems,
  kPageSizes,
} from './harness.mjs';

const kUnsaved = 'Leave this page? Your unsaved changes will be lost.';

// Each form: its navigation link, its page's heading, how to reach the field once there, the
// field, and the question leaving it asks.
const kForms = [
  {
    name: 'databases',
    link: 'Databases',
    heading: 'Databases',
    field: (page) => page.getByRole('form', { name: 'New connection' }).getByLabel('Name'),
    question: 'Leave this page? The new connection you started is not saved and will be lost.',
  },
  {
    name: 'tokens',
    link: 'API tokens',
    heading: 'API tokens',
    field: (page) => page.locator('input[name="name"]'),
    question: 'Leave this page? The new token you started is not created and will be lost.',
  },
  {
    name: 'environments',
    link: 'Environments',
    heading: 'Environments',
    field: (page) => page.locator('main input[name="name"]'),
    question: 'You have unsaved changes to the environments. Leave this page and lose them?',
  },
  {
    name: 'general',
    link: 'General',
    heading: 'General settings',
    field: (page) => page.getByLabel('Title', { exact: true }),
    question: kUnsaved,
  },
  {
    name: 'api-client',
    link: 'API client',
    heading: 'API client',
    open: async (page) => {
      await page.getByRole('button', { name: /GET Who am I/ }).click();
    },
    field: (page) => page.getByLabel('URL', { exact: true }),
    question: 'Leave this request without saving your changes?',
  },
  {
    name: 'load-tests',
    link: 'Load tests',
    heading: 'Load tests',
    open: async (page) => {
      await page.getByRole('tab', { name: 'Suites' }).click();
    },
    field: (page) => page.getByLabel('Suites (JSON)'),
    question: kUnsaved,
  },
  {
    name: 'new-action',
    link: 'Custom actions',
    heading: 'Custom actions',
    open: async (page) => {
      await page.getByRole('button', { name: 'New action', exact: true }).click();
    },
    field: (page) =>
      page.getByRole('dialog', { name: 'New action' }).getByLabel('Name', { exact: true }),
    question: 'Leave this page? The new action you started is not saved and will be lost.',
  },
  {
    name: 'new-repository',
    link: 'Git',
    heading: 'Git',
    open: async (page) => {
      await page.getByRole('button', { name: 'Add a repository', exact: true }).click();
    },
    field: (page) =>
      page.getByRole('dialog', { name: 'Add a repository' }).getByLabel('Local clone folder'),
    question: 'Leave this page? The repository you started to add is not saved and will be lost.',
  },
  {
    name: 'export',
    link: 'Backup',
    heading: 'Backup',
    open: async (page) => {
      await page.getByRole('button', { name: 'Export settings…' }).click();
      await page
        .getByRole('dialog', { name: 'Export settings' })
        .getByLabel('Include saved passwords')
        .check();
    },
    field: (page) => page.getByRole('dialog', { name: 'Export settings' }).getByLabel('Passphrase'),
    question: 'Leave this page? The export you set up is not saved and will be lost.',
  },
];

// Environments the editor shows; an address that never answers keeps the page's reach check
// from reaching anything.
const kEnvironments = [{ id: 'staging', name: 'Staging', type: 'linux', host: 'staging.invalid' }];

const kCollections = [
  {
    id: 'c1',
    name: 'Shop',
    requests: [
      {
        id: 'r1',
        name: 'Who am I',
        method: 'GET',
        url: 'http://127.0.0.1:9/me',
        headers: '',
        body: '',
        asserts: '',
        vars: '',
        follow: true,
        insecure: false,
        timeoutSec: 30,
        sendFrom: '',
        oauth: null,
      },
    ],
  },
];

// Waits until the page has asked `count` questions in all.
async function askedBy(asked, count, where) {
  for (let i = 0; i < 200 && asked.length < count; i++) {
    await new Promise((r) => setTimeout(r, 50));
  }
  check(asked.length === count, `${where}: ${asked.length} questions asked, ${count} expected`);
}

// The page's own address, once a step of the history the user took back has been undone.
async function backAt(page, address, where) {
  await page
    .waitForFunction((a) => window.location.href === a, address, { timeout: 10_000 })
    .catch(() => {});
  check(page.url() === address, `${where}: the address is ${page.url()}, not ${address}`);
}

await runTest('back button', 360_000, async (t) => {
  const shots = path.resolve(path.dirname(t.binary), '../../e2e-screenshots');
  mkdirSync(shots, { recursive: true });
  const data = tempDir('velmora-e2e-back-');
  mkdirSync(path.join(data, 'config'), { recursive: true });
  writeFileSync(path.join(data, 'config', 'environments.json'), JSON.stringify(kEnvironments));
  writeFileSync(path.join(data, 'config', 'api_collections.json'), JSON.stringify(kCollections));
  const password = addUser(t.binary, data, 'ada', 'admin');
  const panel = await startPanel(t.binary, data, { VL_UPDATES: '0' });
  t.panels.push(panel);
  const browser = await launchBrowser();
  const problems = [];

  for (const size of kPageSizes) {
    const ctx = await browser.newContext({ viewport: { width: size.width, height: size.height } });
    ctx.setDefaultTimeout(30_000);
    const page = await ctx.newPage();
    watchProblems(page, problems);
    // Every question is recorded and answered as `answer` says.
    const asked = [];
    let answer = false;
    page.on('dialog', (d) => {
      asked.push(d.type() === 'beforeunload' ? 'beforeunload' : d.message());
      return answer ? d.accept() : d.dismiss();
    });
    await signInAt(page, `${panel.base}/`, 'ada', password);
    await page.getByRole('heading', { level: 1, name: 'Overview' }).waitFor();
    // A saved password makes the export dialog ask for a passphrase.
    if (size === kPageSizes[0]) {
      const saved = await saveCredential(page, 'staging', 'deploy', 'staging-pw');
      check(saved === 200, `saving the staging password answered ${saved}`);
    }
    const heading = (name) => page.getByRole('heading', { level: 1, name, exact: true });

    for (const form of kForms) {
      const where = `${form.name} at ${size.name} px`;
      await clickNav(page, form.link);
      await heading(form.heading).waitFor();
      if (form.open) await form.open(page);
      const field = form.field(page);
      await field.fill('typed before Back');
      const address = page.url();
      asked.length = 0;

      // Back, answered Cancel: the page, its address and the typed text stay.
      answer = false;
      await page.evaluate(() => window.history.back());
      await askedBy(asked, 1, `${where}, Back`);
      check(asked[0] === form.question, `${where}: Back asked ${JSON.stringify(asked[0])}`);
      await backAt(page, address, `${where}, after Cancel`);
      check(await heading(form.heading).isVisible(), `${where}: Cancel left the page`);
      check(
        (await field.inputValue()) === 'typed before Back',
        `${where}: Cancel dropped the typed text`,
      );
      await page.screenshot({ path: path.join(shots, `back-${form.name}-${size.name}.png`) });

      // Back, answered OK: the overview, where the form was opened from.
      answer = true;
      await page.evaluate(() => window.history.back());
      await heading('Overview').waitFor();
      check(new URL(page.url()).pathname === '/', `${where}: OK went to ${page.url()}`);
      check(asked.length === 2, `${where}: OK asked ${asked.length - 1} more questions`);
    }

    // Forward asks the same way: the token typed after stepping back from the Databases page.
    if (size === kPageSizes[0]) {
      const where = `Forward at ${size.name} px`;
      await clickNav(page, 'API tokens');
      await heading('API tokens').waitFor();
      await clickNav(page, 'Databases');
      await heading('Databases').waitFor();
      await page.evaluate(() => window.history.back());
      await heading('API tokens').waitFor();
      const name = kForms[1].field(page);
      await name.fill('typed before Forward');
      const address = page.url();
      asked.length = 0;
      answer = false;
      await page.evaluate(() => window.history.forward());
      await askedBy(asked, 1, where);
      check(asked[0] === kForms[1].question, `${where} asked ${JSON.stringify(asked[0])}`);
      await backAt(page, address, `${where}, after Cancel`);
      check((await name.inputValue()) === 'typed before Forward', `${where}: Cancel dropped it`);
      answer = true;
      await page.evaluate(() => window.history.forward());
      await heading('Databases').waitFor();
      await clickNav(page, 'Overview');
      await heading('Overview').waitFor();
    }

    // A new token's secret: a link, Back and closing the tab ask while it is shown.
    {
      const where = `the token secret at ${size.name} px`;
      const question = "Leave this page? The new token's secret is not shown again.";
      await clickNav(page, 'API tokens');
      await heading('API tokens').waitFor();
      await page.locator('input[name="name"]').fill(`deploy-script-${size.name}`);
      await page.getByRole('button', { name: 'Create token' }).click();
      const secret = page.getByLabel('Token secret');
      await secret.waitFor();
      const shown = await secret.textContent();
      const address = page.url();
      asked.length = 0;
      answer = false;
      await clickNav(page, 'Overview');
      await askedBy(asked, 1, `${where}, a link`);
      check(asked[0] === question, `${where}: the link asked ${JSON.stringify(asked[0])}`);
      const close = page.getByRole('button', { name: 'Close navigation' });
      if (await close.isVisible()) await close.click();
      await page.evaluate(() => window.history.back());
      await askedBy(asked, 2, `${where}, Back`);
      check(asked[1] === question, `${where}: Back asked ${JSON.stringify(asked[1])}`);
      await backAt(page, address, `${where}, after Cancel`);
      await page.close({ runBeforeUnload: true });
      await askedBy(asked, 3, `${where}, closing the tab`);
      check(asked[2] === 'beforeunload', `${where}: closing asked ${JSON.stringify(asked[2])}`);
      check(!page.isClosed(), `${where}: Cancel closed the tab`);
      check((await secret.textContent()) === shown, `${where}: the secret is no longer shown`);
      await page.screenshot({ path: path.join(shots, `back-token-secret-${size.name}.png`) });
      // Done puts the secret away; then the page is left without a question.
      await page.getByRole('button', { name: 'Done' }).click();
      await clickNav(page, 'Overview');
      await heading('Overview').waitFor();
      check(asked.length === 3, `${where}: leaving after Done asked ${JSON.stringify(asked)}`);
    }
    await ctx.close();
  }
  check(problems.length === 0, `page problems:\n${problems.join('\n')}`);
});
