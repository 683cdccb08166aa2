// Browser test of an administrator whose role is lowered on one environment, against a real
// panel process:
//
//   node tests/e2e/lowered_admin.test.mjs <path to the velmora binary>
//
// An admin with staging=viewer reads Staging's record in Settings → Environments read-only, with
// a note naming the viewer role it holds there, no Delete, Duplicate, connection test or Forget
// of the saved password, while Prod stays editable and a change to it saves; on Deployments,
// Staging offers no "Record a deployment…" nor "Roll back…" and says why, Prod offers both. A
// full admin still edits Staging. Screenshots go to e2e-screenshots/ in the build folder.
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import {
  addUser,
  check,
  launchBrowser,
  runTest,
  setEnvRoles,
  saveCredential,
  signInAt,
  startPanel,
  tempDir,
  watchProblems,
} from './harness.mjs';

// Both sign in by password, so that the editor shows the saved one.
const kEnvironments = [
  { id: 'staging', name: 'Staging', type: 'linux', host: 'staging.invalid', auth: 'password' },
  { id: 'prod', name: 'Prod', type: 'linux', host: 'prod.invalid', auth: 'password' },
];

// What the editor of the environment shown offers: whether its name can be typed into, and
// which of its buttons are there.
async function editorOffers(page) {
  const editor = page.locator('.vl-env-editor');
  await editor.locator('input[name="name"]').waitFor();
  const has = async (name) => (await editor.getByRole('button', { name }).count()) > 0;
  return {
    editable: await editor.locator('input[name="name"]').isEditable(),
    delete: await has('Delete…'),
    duplicate: await has('Duplicate'),
    test: await has(/^Test/),
    forget: await has('Forget the saved password'),
  };
}

await runTest('lowered admin', 240_000, async (t) => {
  const shots = path.resolve(path.dirname(t.binary), '../../e2e-screenshots');
  mkdirSync(shots, { recursive: true });
  const data = tempDir('velmora-e2e-lowered-');
  mkdirSync(path.join(data, 'config'), { recursive: true });
  const envFile = path.join(data, 'config', 'environments.json');
  writeFileSync(envFile, JSON.stringify(kEnvironments));
  const adaPassword = addUser(t.binary, data, 'ada', 'admin');
  const petePassword = addUser(t.binary, data, 'pete', 'admin');
  setEnvRoles(t.binary, data, 'pete', 'staging=viewer');
  const panel = await startPanel(t.binary, data);
  t.panels.push(panel);
  const browser = await launchBrowser();
  const problems = [];

  const open = async (user, password) => {
    const ctx = await browser.newContext({ viewport: { width: 1366, height: 768 } });
    ctx.setDefaultTimeout(30_000);
    const page = await ctx.newPage();
    watchProblems(page, problems);
    await signInAt(page, `${panel.base}/environments`, user, password);
    await page.getByRole('heading', { level: 1, name: 'Environments' }).waitFor();
    return page;
  };
  const pick = (page, name) =>
    page
      .getByRole('list', { name: 'Environments' })
      .getByRole('button', { name: new RegExp(`^${name}`) })
      .click();

  // ada saves both passwords, so that Forget would be on offer to whoever may change the record.
  const ada = await open('ada', adaPassword);
  for (const envId of ['staging', 'prod'])
    check((await saveCredential(ada, envId, 'deploy', `${envId}-pw`)) === 200, 'a password');

  const pete = await open('pete', petePassword);
  const note = pete.locator('.vl-env-editor [data-role-note]');
  const cases = [
    {
      env: 'Staging',
      want: { editable: false, delete: false, duplicate: false, test: false, forget: false },
      note: 'You hold the viewer role on Staging: only an admin there changes it, and testing its connection takes the operator role there; you can read it.',
    },
    {
      env: 'Prod',
      want: { editable: true, delete: true, duplicate: true, test: true, forget: true },
      note: null,
    },
  ];
  for (const c of cases) {
    await pick(pete, c.env);
    await pete.locator('.vl-env-editor input[name="name"]').waitFor();
    const got = await editorOffers(pete);
    check(
      JSON.stringify(got) === JSON.stringify(c.want),
      `pete's ${c.env} record offers ${JSON.stringify(got)}, expected ${JSON.stringify(c.want)}`,
    );
    if (c.note) check((await note.innerText()) === c.note, `${c.env}: ${await note.innerText()}`);
    else check((await note.count()) === 0, `${c.env} carries a role note`);
    await pete.screenshot({ path: path.join(shots, `lowered-admin-env-${c.env}.png`) });
  }
  // The record pete may change saves beside the one he may only read.
  await pete.locator('.vl-env-editor input[name="name"]').fill('Production');
  await pete.getByRole('button', { name: 'Save changes' }).click();
  await pete.getByText('Saved 2 environments.').waitFor();
  const saved = JSON.parse(readFileSync(envFile, 'utf8'));
  check(
    saved.find((e) => e.id === 'prod').name === 'Production' &&
      saved.find((e) => e.id === 'staging').name === 'Staging',
    `the saved list: ${JSON.stringify(saved.map((e) => [e.id, e.name]))}`,
  );

  // Deployments: recording and rolling back only where pete holds the deployer role.
  for (const c of [
    {
      env: 'staging',
      offers: false,
      note: 'You hold the viewer role on Staging: recording a deployment or rolling back takes the deployer role there.',
    },
    { env: 'prod', offers: true, note: null },
  ]) {
    await pete.goto(`${panel.base}/deployments?env=${c.env}`, { waitUntil: 'load' });
    await pete.getByRole('heading', { level: 1, name: 'Deployments' }).waitFor();
    await pete.locator('.vl-current').waitFor();
    const record = await pete.getByRole('button', { name: 'Record a deployment…' }).count();
    const rollback = await pete.getByRole('button', { name: 'Roll back…' }).count();
    check(
      record === (c.offers ? 1 : 0) && rollback === (c.offers ? 1 : 0),
      `${c.env}: ${record} Record and ${rollback} Roll back buttons`,
    );
    const why = pete.locator('[data-role-note]');
    if (c.note) check((await why.innerText()) === c.note, `${c.env}: ${await why.innerText()}`);
    else check((await why.count()) === 0, `${c.env} carries a role note`);
    await pete.screenshot({ path: path.join(shots, `lowered-admin-deploy-${c.env}.png`) });
  }

  // A full admin still changes Staging.
  await ada.reload({ waitUntil: 'load' });
  await pick(ada, 'Staging');
  const offers = await editorOffers(ada);
  check(
    offers.editable && offers.delete && offers.forget,
    `ada's Staging: ${JSON.stringify(offers)}`,
  );
  check((await ada.locator('[data-role-note]').count()) === 0, "ada's Staging carries a note");

  check(problems.length === 0, `page problems:\n${problems.join('\n')}`);
});
