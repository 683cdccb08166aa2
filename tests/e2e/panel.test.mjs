// Browser test of the panel's pages against a real panel process and a real sshd.
//
//   node tests/e2e/panel.test.mjs <path to the velmora binary>
//
// Starts OpenSSH's sshd on loopback (needs root) whose sessions find a fake docker with three
// containers (tests/e2e/fixtures/docker), the binary with a fresh data directory, users made with
// its own -adduser and a docker without a daemon on its own PATH, and drives the system's
// Chromium: sign-in, the environments editor, the containers and their actions (also from a
// second tab), host figures, a terminal, the log viewer, deployments (with a CI webhook and a
// session that ends midway), port forwards, API tokens and what a persona may see. Then every
// page is photographed at 1280x800 and 390x844 in the light and the dark theme, into
// e2e-screenshots/ in the build folder (two levels above the binary's folder). Needs no network
// beyond loopback.
import { createHmac } from 'node:crypto';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import {
  addUser,
  check,
  dockerFolder,
  freePortOn,
  launchBrowser,
  runTest,
  signInAt,
  sshdPassword,
  sshdUser,
  startPanel,
  startSshd,
  tempDir,
  watchProblems,
} from './harness.mjs';

const kTestTimeoutMs = 420_000;
const kSlowMs = 45_000; // commands over SSH under sanitizers
const kCISecret = 'e2e-ci-secret';
const kSizes = [
  { width: 1280, height: 800 },
  { width: 390, height: 844 },
];
// A host of the list that takes no connections, set up without credentials.
const kGoneHost = '127.0.0.3';
const kRefused = 'connection refused (host reachable, port closed)';

let shotsDir = '';
// A picture of a state the tour of the pages does not show.
async function shot(page, name) {
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: path.join(shotsDir, `${name}.png`), fullPage: true });
}

async function signIn(page, base, user, password) {
  await signInAt(page, `${base}/`, user, password);
  await page.getByRole('heading', { level: 1, name: 'Overview' }).waitFor();
}

async function openPage(page, label) {
  await page
    .getByRole('navigation', { name: 'Main' })
    .getByRole('link', { name: label, exact: true })
    .click();
  await page.getByRole('heading', { level: 1, name: label }).waitFor();
}

async function noSidewaysScroll(page, what) {
  const sizes = await page.evaluate(() => ({
    doc: document.documentElement.scrollWidth,
    win: window.innerWidth,
  }));
  check(
    sizes.doc <= sizes.win,
    `${what}: the page scrolls sideways (${sizes.doc} px wide in a ${sizes.win} px window)`,
  );
}

// Resizes the window and waits until what slides at the new width (the navigation) has settled.
async function setSize(page, size) {
  await page.setViewportSize(size);
  await page.evaluate(
    () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))),
  );
  await page.waitForFunction(() =>
    document
      .getAnimations()
      .every((a) => !(a instanceof CSSTransition) || a.playState !== 'running'),
  );
}

// The button that has focus, by its text.
async function focusedText(page) {
  return page.evaluate(() =>
    document.activeElement ? document.activeElement.textContent.trim() : '',
  );
}

// The answer to the next action call whose body matches, with the call started by `start`.
async function actionAnswer(page, pattern, start) {
  const [res] = await Promise.all([
    page.waitForResponse(
      (r) =>
        new URL(r.url()).pathname === '/api/actions/run' &&
        pattern.test(r.request().postData() || ''),
      { timeout: kSlowMs },
    ),
    start(),
  ]);
  return res;
}

async function rowMenu(page, service, item) {
  await page.getByRole('button', { name: `Actions for ${service}`, exact: true }).click();
  await page.getByRole('menu').getByRole('menuitem', { name: item, exact: true }).click();
}

// Wrong password first: the server's sentence shows and the user name stays typed.
async function signInFlow(page, base, password) {
  await signInAt(page, `${base}/services`, 'alice', 'not-the-password');
  await page.getByRole('alert').filter({ hasText: 'invalid username or password' }).waitFor();
  check(
    (await page.getByLabel('User name').inputValue()) === 'alice',
    'a failed sign-in lost the user name',
  );
  await page.getByLabel('Password').fill(password);
  await page.getByRole('button', { name: 'Sign in', exact: true }).click();
  // The address asked for is kept: the page behind the sign-in opens.
  await page.getByRole('heading', { level: 1, name: 'Services' }).waitFor();
  check(
    (await page.locator('.vl-user-name').textContent()) === 'alice',
    'the top bar does not name the signed-in user',
  );
}

async function addEnvironment(page, fields) {
  await page.getByRole('button', { name: 'Add environment' }).click();
  const editor = page.locator('.vl-env-editor');
  const hostHint = await editor
    .locator('.vl-field', { has: page.locator('input[name="host"]') })
    .textContent();
  check(
    !hostHint.includes('This machine'),
    `a new entry with a blank host is called this machine: ${hostHint}`,
  );
  for (const [name, value] of Object.entries(fields)) {
    const control = editor.locator(`[name="${name}"]`);
    if ((await control.evaluate((el) => el.tagName)) === 'SELECT')
      await control.selectOption(value);
    else await control.fill(value);
  }
  return editor;
}

// The list starts with the panel's own machine (Local), so the host added here is not its first.
// A third entry, first refused for its missing id, becomes Gone: a host that refuses connections.
async function environmentFlow(page, sshd, gonePort) {
  await openPage(page, 'Environments');
  await page.locator('.vl-env-item', { hasText: 'Local (this machine)' }).waitFor();
  const editor = await addEnvironment(page, {
    id: 'lab',
    name: 'Lab',
    type: 'docker',
    host: 'localhost',
  });
  const hostField = editor.locator('.vl-field', { has: page.locator('input[name="host"]') });
  check(
    (await hostField.textContent()).includes('This machine'),
    'localhost is not called this machine',
  );
  for (const [name, value] of Object.entries({
    host: sshd.host,
    targetUser: sshdUser,
    port: String(sshd.port),
  })) {
    await editor.locator(`[name="${name}"]`).fill(value);
  }
  await editor.locator('select[name="auth"]').selectOption('password');
  await editor.locator('input[name="password"]').fill(sshdPassword);

  // The typed connection is tested before it is saved; the host's answer stays inside the page.
  await editor.getByRole('button', { name: 'Test the connection' }).click();
  await editor.locator('.vl-env-test .vl-badge').waitFor({ timeout: kSlowMs });
  const badge = await editor.locator('.vl-env-test .vl-badge').textContent();
  const why = await editor.locator('.vl-env-test').textContent();
  check(badge.includes('connected'), `the connection test failed: ${why}`);
  check(
    (await editor.locator('.vl-env-test pre').textContent()).includes('OK'),
    'the connection test shows no output of the host',
  );
  await noSidewaysScroll(page, 'after a connection test at 1280 px');
  await shot(page, 'state-environments-connection-tested');

  // An entry without an id: the save route's sentence shows at that entry's Id field.
  await addEnvironment(page, { id: '' });
  await page.getByRole('button', { name: 'Save changes' }).click();
  const idField = editor.locator('.vl-field', { has: page.locator('input[name="id"]') });
  await idField.locator('.vl-field-error', { hasText: 'environment 3 has no id' }).waitFor();
  check(
    (await page.locator('.vl-env-item[aria-current="true"]').textContent()).includes('New Env'),
    'the refused entry is not the one shown',
  );
  check(
    await editor.locator('input[name="id"]').evaluate((el) => el === document.activeElement),
    'the refused field does not have focus',
  );
  check(
    (await page.locator('.vl-page > .vl-error', { hasText: 'has no id' }).count()) === 0,
    'the refusal is shown at the top of the page instead of at its field',
  );
  await shot(page, 'state-environments-refused-field');
  // Deleting asks first, starting on Cancel.
  await editor.getByRole('button', { name: 'Delete…' }).click();
  const confirm = page.getByRole('dialog', { name: /^Delete / });
  await confirm.waitFor();
  check(
    (await focusedText(page)) === 'Cancel',
    `the delete dialog focuses "${await focusedText(page)}" instead of Cancel`,
  );
  await confirm.getByRole('button', { name: 'Cancel', exact: true }).click();
  await confirm.waitFor({ state: 'hidden' });
  // An id but no host: the host field names the entry as the user sees it, not only its id.
  await editor.locator('[name="id"]').fill('new');
  await page.getByRole('button', { name: 'Save changes' }).click();
  await editor
    .locator('.vl-field', { has: page.locator('input[name="host"]') })
    .locator('.vl-field-error', { hasText: 'Enter the host of New Env (id new).' })
    .waitFor();
  for (const [name, value] of Object.entries({
    id: 'gone',
    name: 'Gone',
    host: kGoneHost,
    port: String(gonePort),
  })) {
    await editor.locator(`[name="${name}"]`).fill(value);
  }
  check(
    (await editor.locator('.vl-field-error').count()) === 0,
    'the refusal stays at the field after it was mended',
  );

  // Unsaved edits: a navigation link asks before they are lost, and staying keeps them.
  let asked = '';
  page.once('dialog', (d) => {
    asked = d.message();
    d.dismiss();
  });
  await page
    .getByRole('navigation', { name: 'Main' })
    .getByRole('link', { name: 'Overview', exact: true })
    .click();
  check(
    asked.includes('unsaved changes'),
    `leaving with unsaved changes did not ask (${asked || 'no question'})`,
  );
  check(
    (await page.getByRole('heading', { level: 1 }).textContent()) === 'Environments',
    'the page was left although the user chose to stay',
  );
  check(
    (await page.locator('.vl-env-item', { hasText: 'not saved' }).count()) === 2,
    'the unsaved entries are gone after staying',
  );

  // Saving keeps the environment on show, the one just added.
  await page.locator('.vl-env-item', { hasText: 'Lab' }).click();
  await page.getByRole('button', { name: 'Save changes' }).click();
  await page
    .getByRole('status')
    .filter({ hasText: /^Saved 3 environments\.$/ })
    .waitFor();
  check(
    (await page.locator('.vl-env-item[aria-current="true"]').textContent()).includes('Lab'),
    'after Save another environment is shown than the one saved',
  );
  check(
    (await editor.locator('input[name="id"]').inputValue()) === 'lab',
    'after Save the editor shows another environment',
  );

  // Read back from the panel: saved, its id fixed, the password kept out of the page.
  await page.reload({ waitUntil: 'load' });
  const labItem = page.getByRole('button', { name: /^Lab/ });
  // Reachability is probed for the saved list: the sshd answers.
  await labItem.locator('.vl-badge', { hasText: /\d+ ms/ }).waitFor({ timeout: kSlowMs });
  await labItem.click();
  check(
    await editor.locator('input[name="id"]').evaluate((el) => el.readOnly),
    'a saved environment id can still be edited',
  );
  check(
    (await editor.locator('input[name="password"]').inputValue()) === '',
    'a saved password came back to the page',
  );
  check(
    (await editor.locator('input[name="password"]').getAttribute('placeholder')).includes('saved'),
    'the saved password is not marked as saved',
  );
  // Enter in the delete dialog cancels it.
  await editor.getByRole('button', { name: 'Delete…' }).click();
  await page.getByRole('dialog', { name: 'Delete Lab?' }).waitFor();
  await page.keyboard.press('Enter');
  await page.getByRole('dialog').waitFor({ state: 'hidden' });
  check(
    (await page.locator('.vl-env-item', { hasText: 'Lab' }).count()) === 1,
    'Enter in the delete dialog deleted the environment',
  );
  check(
    (await page.getByText('You have unsaved changes.').count()) === 0,
    'Enter in the delete dialog changed the list',
  );
}

async function servicesFlow(page, browserCtx, problems, allowed) {
  await page.goto(new URL('/services?env=lab', page.url()).href, { waitUntil: 'load' });
  await page.getByRole('heading', { level: 1, name: 'Services' }).waitFor();
  // The fake docker's three containers, web and api in their compose project.
  const table = page.locator('table.vl-services');
  await table.locator('tr[data-service="web"]').waitFor({ timeout: kSlowMs });
  const state = (name) => table.locator(`tr[data-service="${name}"] .vl-badge`).first();
  for (const [name, want] of [
    ['web', 'running'],
    ['api', 'running'],
    ['worker', 'exited'],
  ]) {
    check(
      (await state(name).textContent()) === want,
      `${name} is shown ${await state(name).textContent()}, not ${want}`,
    );
  }
  await table.locator('.vl-group-row', { hasText: 'shop' }).waitFor();
  await page
    .locator('.vl-card', { has: table })
    .locator('.vl-read-at', { hasText: /^Read at / })
    .waitFor();

  await page.getByRole('button', { name: 'Read usage' }).click();
  await table
    .locator('tr[data-service="web"]', { hasText: '48.2MiB / 1.944GiB' })
    .waitFor({ timeout: kSlowMs });

  // The container's Memory tab: the runtime's own figure and limit, and its processes.
  await rowMenu(page, 'web', 'Inspect container');
  const inspect = page.getByRole('dialog', { name: 'web on Lab' });
  await inspect.getByRole('tab', { name: 'Memory' }).click();
  const memTab = inspect.locator('.vl-mem-service');
  await memTab
    .locator('.vl-figure', { hasText: 'MEMORY NOW' })
    .filter({ hasText: 'reported by the runtime' })
    .filter({ hasText: '48 MB' })
    .waitFor({ timeout: kSlowMs });
  await memTab.locator('.vl-figure', { hasText: 'LIMIT' }).getByText('1.944GiB').waitFor();
  await memTab.getByText('PROCESSES INSIDE THIS CONTAINER').waitFor({ timeout: kSlowMs });
  await memTab.locator('tr[data-pid="4150"]', { hasText: 'nginx: worker process' }).waitFor();
  await shot(page, 'services-memory-tab');
  await page.keyboard.press('Escape');
  await inspect.waitFor({ state: 'hidden' });

  const metrics = page.locator('.vl-host-metrics');
  await metrics.getByRole('button', { name: 'Read CPU, memory and disk' }).click();
  await metrics.locator('.vl-figures').waitFor({ timeout: kSlowMs });
  const labels = await metrics.locator('.vl-figure-label').allTextContents();
  for (const want of ['CPU', 'Memory', 'Disk /', 'Load'])
    check(labels.includes(want), `host figures lack ${want}: ${labels.join(', ')}`);
  const mem = await metrics
    .locator('.vl-figure', { hasText: 'Memory' })
    .locator('.vl-figure-value')
    .textContent();
  check(/^\d+ %$/.test(mem.trim()), `memory figure is not a percentage: ${mem}`);
  await metrics.locator('summary', { hasText: 'Output' }).click();
  check(
    (await metrics.locator('pre').textContent()).includes('Mem:'),
    'system.metrics output holds no free -m table',
  );

  // Stop web: the call answers 200, its outcome shows without moving the table, and the row
  // loses its state and figures of before.
  const top = async () => (await table.boundingBox()).y;
  const before = await top();
  const stopped = await actionAnswer(page, /"service\.stop"/, () => rowMenu(page, 'web', 'Stop'));
  check(
    stopped.status() === 200,
    `stopping web answered ${stopped.status()}: ${await stopped.text()}`,
  );
  const outcome = page.getByRole('region', { name: 'Outcome of the last action' });
  await outcome.getByText('Stop web: done').waitFor();
  check(Math.abs((await top()) - before) < 1, 'the outcome of an action moved the table');
  await table
    .locator('tr[data-service="web"] .vl-badge', { hasText: 'exited' })
    .waitFor({ timeout: kSlowMs });
  await page.waitForFunction(
    () => !document.querySelector('tr[data-service="web"]').textContent.includes('48.2MiB'),
    null,
    { timeout: kSlowMs },
  );
  await table
    .locator('tr[data-service="api"]', { hasText: '212.5MiB' })
    .waitFor({ timeout: kSlowMs });
  await shot(page, 'state-services-after-stop');
  await outcome.getByRole('button', { name: 'Dismiss' }).click();
  // A container started here gets its figures with the next read, made for it.
  const workerStarted = await actionAnswer(page, /"service\.start"/, () =>
    rowMenu(page, 'worker', 'Start'),
  );
  check(workerStarted.status() === 200, `starting worker answered ${workerStarted.status()}`);
  await table
    .locator('tr[data-service="worker"]', { hasText: '12.1MiB / 1.944GiB' })
    .waitFor({ timeout: kSlowMs });
  check(
    (await state('worker').textContent()) === 'running',
    'the started worker is not shown running',
  );

  // An action from another tab reaches this one through the live events: the list is read again.
  const other = await browserCtx.newPage();
  watchProblems(other, problems, allowed);
  await other.goto(page.url(), { waitUntil: 'load' });
  await other
    .locator('tr[data-service="web"] .vl-badge', { hasText: 'exited' })
    .waitFor({ timeout: kSlowMs });
  const started = await actionAnswer(other, /"service\.start"/, () =>
    rowMenu(other, 'web', 'Start'),
  );
  check(started.status() === 200, `starting web answered ${started.status()}`);
  await table
    .locator('tr[data-service="web"] .vl-badge', { hasText: 'running' })
    .waitFor({ timeout: kSlowMs });

  // The overview too reads what the panel reaches again after an action elsewhere.
  await openPage(page, 'Overview');
  await page
    .locator('tbody tr', { hasText: 'Lab' })
    .locator('.vl-badge', { hasText: 'reachable' })
    .waitFor({ timeout: kSlowMs });
  const reread = page.waitForRequest(
    (r) => new URL(r.url()).pathname === '/api/environments/reachable',
    { timeout: kSlowMs },
  );
  const restarted = await actionAnswer(other, /"service\.restart"/, () =>
    rowMenu(other, 'api', 'Restart'),
  );
  check(restarted.status() === 200, `restarting api answered ${restarted.status()}`);
  await reread;
  await other.close();

  // Removing asks first, starting on Cancel: Enter keeps the container.
  await page.goto(new URL('/services?env=lab', page.url()).href, { waitUntil: 'load' });
  await table.locator('tr[data-service="worker"]').waitFor({ timeout: kSlowMs });
  let removed = false;
  const onRequest = (r) => {
    if ((r.postData() || '').includes('"service.remove"')) removed = true;
  };
  page.on('request', onRequest);
  await rowMenu(page, 'worker', 'Remove…');
  const dialog = page.getByRole('dialog', { name: 'Remove worker?' });
  await dialog.waitFor();
  check(
    (await focusedText(page)) === 'Cancel',
    `the remove dialog focuses "${await focusedText(page)}" instead of Cancel`,
  );
  await page.keyboard.press('Enter');
  await dialog.waitFor({ state: 'hidden' });
  page.off('request', onRequest);
  check(!removed, 'Enter in the remove dialog removed the container');

  // Phone-sized: the page reflows instead of scrolling sideways.
  await setSize(page, { width: 390, height: 844 });
  await noSidewaysScroll(page, 'the services page at 390 px');
  await setSize(page, { width: 1280, height: 800 });

  // A control of a whole section asks first, naming the services and the environment, and
  // starts on Cancel: Enter stops nothing.
  let bulk = false;
  const onBulk = (r) => {
    if ((r.postData() || '').includes('"service.stop"')) bulk = true;
  };
  page.on('request', onBulk);
  await page.getByRole('button', { name: 'Actions for shop', exact: true }).click();
  await page.getByRole('menu').getByRole('menuitem', { name: 'Stop all', exact: true }).click();
  const ask = page.getByRole('dialog', { name: /^Stop 2 services on Lab\?$/ });
  await ask.waitFor();
  const asked = await ask.textContent();
  check(asked.includes('web') && asked.includes('api'), `the bulk question: ${asked}`);
  check(
    (await focusedText(page)) === 'Cancel',
    `the bulk dialog focuses "${await focusedText(page)}" instead of Cancel`,
  );
  await shot(page, 'state-services-bulk-confirm');
  await page.keyboard.press('Enter');
  await ask.waitFor({ state: 'hidden' });
  page.off('request', onBulk);
  check(!bulk, 'Stop all stopped the services without asking');

  // A card of one environment starts empty for another: Local's card never shows Lab's figures.
  const hostCard = page.locator('.vl-host-metrics');
  await hostCard.getByRole('button', { name: 'Read CPU, memory and disk' }).click();
  await hostCard.locator('.vl-figures').waitFor({ timeout: kSlowMs });
  await page.locator('.vl-page-actions select').first().selectOption('local');
  await hostCard.getByRole('heading', { name: /^Host of Local/ }).waitFor();
  check(
    (await hostCard.locator('.vl-figures').count()) === 0,
    "after switching to Local the host card still shows Lab's figures",
  );

  // A host that refuses connections is blamed on that, in the overview's words, not on the
  // credentials it would also need.
  await page.goto(new URL('/services?env=gone', page.url()).href, { waitUntil: 'load' });
  await page
    .locator('.vl-card [role="alert"]', { hasText: `failed to connect to ${kGoneHost}:` })
    .waitFor({ timeout: kSlowMs });
  const blamed = await page.locator('.vl-card [role="alert"]').first().textContent();
  check(
    blamed.includes(`: ${kRefused}`),
    `the services page gives another reason than the overview: ${blamed}`,
  );

  // The panel's own machine has a docker command but no daemon: the page says so, as a state of
  // that machine rather than as a failed call.
  await page.goto(new URL('/services?env=local', page.url()).href, { waitUntil: 'load' });
  const down = page.locator('.vl-docker-down');
  await down.waitFor({ timeout: kSlowMs });
  check(
    (await down.locator('.vl-empty-title').textContent()) ===
      'Docker is not running on this machine',
    `the state without a daemon reads: ${await down.textContent()}`,
  );
  check(
    (await page.locator('.vl-card [role="alert"]').count()) === 0,
    'the missing daemon is shown as an error',
  );
  await shot(page, 'state-services-docker-not-running');
}

async function terminalFlow(page) {
  await openPage(page, 'Terminal');
  await page.locator('.vl-toolbar select').first().selectOption('lab');
  await page.getByRole('button', { name: 'Open terminal' }).click();
  const box = page.locator('.vl-term-box[data-state="open"]');
  await box.waitFor({ timeout: kSlowMs });
  // The shell prompt arrives before typing.
  await page.waitForFunction(
    () => (document.querySelector('.vl-term-box .xterm-rows')?.textContent || '').trim() !== '',
    null,
    { timeout: kSlowMs },
  );
  await box.click();
  await page.keyboard.type('echo vl-$((6*7))');
  await page.keyboard.press('Enter');
  await page.waitForFunction(
    () => (document.querySelector('.vl-term-box .xterm-rows')?.textContent || '').includes('vl-42'),
    null,
    { timeout: kSlowMs },
  );
  // Ending the shell ends the session and offers to connect again.
  await page.keyboard.type('exit');
  await page.keyboard.press('Enter');
  await page
    .locator('.vl-term-box[data-state="ended"]')
    .getByRole('button', { name: 'Connect again' })
    .waitFor({ timeout: kSlowMs });
}

const logText = (page) => page.locator('.vl-log-box .xterm-rows').textContent();

async function logsFlow(page) {
  // The lines the container's log holds, and then the stream stays open to follow it.
  await page.goto(new URL('/logs?env=lab&service=web', page.url()).href, { waitUntil: 'load' });
  await page.getByRole('heading', { level: 1, name: 'Logs' }).waitFor();
  await page.getByText('Following web on Lab').waitFor({ timeout: kSlowMs });
  await page.waitForFunction(
    () =>
      (document.querySelector('.vl-log-box .xterm-rows')?.textContent || '').includes('web: ready'),
    null,
    { timeout: kSlowMs },
  );
  const text = await logText(page);
  for (const line of ['web: listening on :80', 'web: GET /health 200 1.2ms', 'web: ready'])
    check(text.includes(line), `the log lacks "${line}": ${text}`);

  // No such container: the daemon's refusal is an error, not a log line.
  await page.goto(new URL('/logs?env=lab&service=nope', page.url()).href, { waitUntil: 'load' });
  await page
    .getByRole('alert')
    .filter({ hasText: 'Error response from daemon: No such container: nope' })
    .waitFor({ timeout: kSlowMs });
  check(
    !(await logText(page)).includes('No such container'),
    'the refusal is also printed as a log line',
  );
  await shot(page, 'state-logs-no-such-container');

  // The panel's own machine without a Docker daemon: the page says why its list is empty.
  await page.goto(new URL('/logs?env=local', page.url()).href, { waitUntil: 'load' });
  await page
    .locator('.vl-docker-down', { hasText: 'Docker is not running on this machine' })
    .waitFor({ timeout: kSlowMs });
}

async function deploymentsFlow(page, base, password) {
  await page.goto(`${base}/deployments?env=lab`, { waitUntil: 'load' });
  await page.getByRole('heading', { level: 1, name: 'Deployments' }).waitFor();
  await page.getByText('No deployments recorded').waitFor();
  await page.getByRole('button', { name: 'Record a deployment…' }).click();

  // The session ends while the form is filled in: the page asks to sign in again over the form,
  // which keeps what was typed.
  await page.locator('input[name="build"]').fill('0.9.0');
  await page.context().clearCookies();
  await page.getByRole('button', { name: 'Record deployment' }).click();
  const again = page.getByRole('dialog', { name: 'Your session has ended' });
  await again.waitFor();
  await again.getByLabel('User name').fill('alice');
  await again.getByLabel('Password').fill(password);
  await again.getByRole('button', { name: 'Sign in', exact: true }).click();
  await again.waitFor({ state: 'hidden' });
  check(
    (await page.locator('input[name="build"]').inputValue()) === '0.9.0',
    'signing in again lost the typed build',
  );
  await page.locator('input[name="build"]').fill('');

  for (const build of ['1.0.0', '1.0.1']) {
    await page.locator('input[name="build"]').fill(build);
    await page.locator('input[name="source"]').fill('jenkins');
    await page.locator('input[name="services"]').fill('web, api');
    await page.getByRole('button', { name: 'Record deployment' }).click();
    await page.locator('.vl-history td.vl-mono', { hasText: build }).waitFor();
  }
  await page.locator('.vl-current', { hasText: '1.0.1' }).waitFor();
  await page.locator('.vl-rollback-target', { hasText: '1.0.0' }).waitFor();

  await page.getByRole('button', { name: 'Roll back…' }).click();
  const dialog = page.getByRole('dialog', { name: 'Roll back Lab' });
  await dialog.getByText('1.0.0').waitFor();
  await dialog.getByRole('button', { name: 'Record the rollback' }).click();
  await dialog.waitFor({ state: 'hidden' });
  await page.locator('.vl-history tbody tr').first().filter({ hasText: 'rollback' }).waitFor();
  await page.locator('.vl-current', { hasText: '1.0.0' }).waitFor();
  check(
    (await page.locator('.vl-history tbody tr').count()) === 3,
    'the history does not hold the three records',
  );

  // A deployment reported by CI reaches the open page through the events socket.
  const body = JSON.stringify({ envId: 'lab', build: '2.0.0', source: 'CI', services: ['web'] });
  const sig = createHmac('sha256', kCISecret).update(body).digest('hex');
  const res = await fetch(`${base}/api/webhooks/ci`, {
    method: 'POST',
    body,
    headers: { 'Content-Type': 'application/json', 'X-VL-Signature': `sha256=${sig}` },
  });
  check(res.ok, `the CI webhook answered ${res.status}: ${await res.text()}`);
  await page.locator('.vl-current', { hasText: '2.0.0' }).waitFor();
  await page.locator('.vl-history tbody tr').first().filter({ hasText: 'ci-webhook' }).waitFor();
  await page
    .locator('.vl-read-at', { hasText: /^Read at / })
    .first()
    .waitFor();

  // On a phone every record shows whole, its result included.
  await setSize(page, { width: 390, height: 844 });
  await noSidewaysScroll(page, 'the deployments page at 390 px');
  const wrap = page.locator('.vl-history').locator('xpath=..');
  check(
    await wrap.evaluate((el) => el.scrollWidth <= el.clientWidth),
    'the deployment history is cut off at 390 px',
  );
  for (const b of await page.locator('.vl-history td .vl-badge').all()) {
    await scrollToRow(b);
    await visibleWhole(page, b, `the deployment badge "${await b.textContent()}"`);
  }
  await setSize(page, { width: 1280, height: 800 });
}

// Brings the element's row into the window by scrolling the page only: a table scrolled sideways
// to it would hide what the check is about.
async function scrollToRow(locator) {
  await locator.evaluate((el) =>
    window.scrollTo(0, window.scrollY + el.getBoundingClientRect().top - window.innerHeight / 2),
  );
}

// The element lies inside the window and nothing covers its middle.
async function visibleWhole(page, locator, what) {
  const box = await locator.boundingBox();
  const width = page.viewportSize().width;
  check(
    box && box.x >= 0 && box.x + box.width <= width,
    `${what} is cut off at ${width} px: ${JSON.stringify(box)}`,
  );
  const onTop = await locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return !hit || el.contains(hit);
  });
  check(onTop, `${what} is covered at ${width} px`);
}

// The overview on a phone: every environment's reachability reads whole.
async function overviewPhoneFlow(page, base) {
  await page.goto(`${base}/`, { waitUntil: 'load' });
  await page
    .locator('tbody tr', { hasText: 'Lab' })
    .locator('.vl-badge', { hasText: 'reachable' })
    .waitFor({ timeout: kSlowMs });
  await page
    .locator('.vl-card', { hasText: 'Environments' })
    .locator('.vl-read-at', { hasText: /^Read at / })
    .waitFor();
  await setSize(page, { width: 390, height: 844 });
  await noSidewaysScroll(page, 'the overview at 390 px');
  const wrap = page.locator('.vl-card', { hasText: 'Environments' }).locator('.vl-table-wrap');
  check(
    await wrap.evaluate((el) => el.scrollWidth <= el.clientWidth),
    "the overview's environments are cut off at 390 px",
  );
  const badges = await page.locator('tbody .vl-badge').all();
  check(badges.length === 3, `the overview shows ${badges.length} reachability badges, not 3`);
  check(
    (await page.locator('tbody tr', { hasText: 'Gone' }).locator('.vl-badge').textContent()) ===
      kRefused,
    'the overview gives another reason for Gone',
  );
  for (const b of badges) {
    await scrollToRow(b);
    await visibleWhole(page, b, `the badge "${await b.textContent()}"`);
  }
  await setSize(page, { width: 1280, height: 800 });
}

// A host forward of the panel's own port, carried over SSH through the lab host's loopback:
// the forwarded address answers /api/ping. A second forward on the same local port fails, and
// the first one's address leaves the form with it.
async function forwardFlow(page, panelPort) {
  await openPage(page, 'Port forwards');
  await page.getByText('No forwards open').waitFor();
  await page.getByRole('button', { name: 'Open a forward…' }).click();
  const form = page.locator('form', { has: page.getByRole('button', { name: 'Open forward' }) });
  await form.getByLabel('Environment').selectOption('lab');
  await form.getByLabel('Service', { exact: true }).fill('panel');
  await form.getByLabel('Port of the service').fill(String(panelPort));
  await form.getByRole('button', { name: 'Open forward' }).click();
  const link = form.locator('.vl-success a');
  await link.waitFor({ timeout: kSlowMs });
  const url = await link.getAttribute('href');
  check(/^http:\/\/localhost:\d+$/.test(url), `the forward's address looks wrong: ${url}`);
  const ping = await fetch(`${url.replace('localhost', '127.0.0.1')}/api/ping`, {
    signal: AbortSignal.timeout(kSlowMs),
  });
  check(
    ping.ok && (await ping.json()).app === 'velmora',
    'the forwarded port does not lead to the panel',
  );
  const row = page.locator('tbody tr', { hasText: 'panel:' });
  await row.locator('.vl-badge', { hasText: 'forwarding' }).waitFor();
  // On a phone the forward's state reads whole.
  await setSize(page, { width: 390, height: 844 });
  await visibleWhole(
    page,
    row.locator('.vl-badge', { hasText: 'forwarding' }),
    "the forward's state",
  );
  await setSize(page, { width: 1280, height: 800 });

  await form.getByLabel('Service', { exact: true }).fill('panel-again');
  await form.getByLabel('Local port').fill(new URL(url).port);
  await form.getByRole('button', { name: 'Open forward' }).click();
  await form.locator('.vl-error').waitFor({ timeout: kSlowMs });
  check(
    (await form.locator('.vl-success').count()) === 0,
    "the first forward's address stays beside the second one's error",
  );
  await shot(page, 'state-forwards-second-failed');

  await row.getByRole('button', { name: 'Stop' }).click();
  await page.getByText('No forwards open').waitFor();
  check(
    (await form.locator('.vl-success').count()) === 0,
    "the stopped forward's address is still offered",
  );
}

async function tokensFlow(page) {
  await openPage(page, 'API tokens');
  await page.getByText('No tokens', { exact: true }).waitFor();
  await page.locator('input[name="name"]').fill('deploy-script');
  await page.locator('select[name="role"]').selectOption('deployer');
  await page.getByRole('button', { name: 'Create token' }).click();
  const secret = (await page.locator('.vl-new-token .vl-secret').textContent()).trim();
  check(/^[a-z]+_[0-9a-f]{48}$/.test(secret), `the new token's secret looks wrong: ${secret}`);
  const row = page.locator('.vl-tokens tbody tr', { hasText: 'deploy-script' });
  await row.waitFor();
  check((await row.textContent()).includes('deployer'), 'the token list does not show the role');
  await page.getByRole('button', { name: 'Done' }).click();
  check(!(await page.content()).includes(secret), 'the secret is still on the page after Done');
  await row.getByRole('button', { name: 'Revoke…' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.waitFor();
  check(
    (await focusedText(page)) === 'Cancel',
    `the revoke dialog focuses "${await focusedText(page)}" instead of Cancel`,
  );
  await dialog.getByRole('button', { name: 'Revoke', exact: true }).click();
  await page.getByText('No tokens', { exact: true }).waitFor();
}

// A viewer with the manager persona sees the pages of its features and role only.
async function personaFlow(browser, base, problems, password) {
  const ctx = await browser.newContext({
    viewport: { width: 1280, height: 800 },
    colorScheme: 'dark',
  });
  const page = await ctx.newPage();
  watchProblems(page, problems);
  await signIn(page, base, 'mia', password);
  // The overview lists the environments with what the panel reaches now.
  await page
    .locator('tbody tr', { hasText: 'Lab' })
    .locator('.vl-badge', { hasText: 'reachable' })
    .waitFor({ timeout: kSlowMs });
  check(
    (await page.evaluate(() => document.documentElement.dataset.theme)) === 'dark',
    'a dark system preference does not give the dark theme',
  );
  const nav = page.getByRole('navigation', { name: 'Main' });
  const links = (await nav.getByRole('link').allTextContents()).map((s) => s.trim());
  for (const want of ['Overview', 'Services', 'Environments'])
    check(links.includes(want), `a manager does not see ${want}: ${links.join(', ')}`);
  for (const hidden of ['Terminal', 'Logs', 'Deployments', 'API tokens'])
    check(!links.includes(hidden), `a manager viewer sees ${hidden}`);
  await page.goto(`${base}/terminal`, { waitUntil: 'load' });
  await page.getByText('This page needs the admin role').waitFor();
  await page.getByRole('button', { name: 'Sign out' }).click();
  await page.getByRole('heading', { level: 1, name: 'Sign in' }).waitFor();
  // A call begun before the sign-out that comes back 401 after it leaves the sign-in page as it
  // is: no "session has ended" dialog over the old page.
  const sessionReads = [];
  page.on('request', (req) => {
    if (new URL(req.url()).pathname === '/api/session') sessionReads.push(req.url());
  });
  await page.evaluate(() => window.dispatchEvent(new Event('vl:signed-out')));
  await page.evaluate(() => fetch('/api/ping').then((r) => r.json()));
  check(sessionReads.length === 0, 'a 401 after signing out read the session again');
  check(
    (await page.getByRole('dialog', { name: 'Your session has ended' }).count()) === 0,
    'signing out ended in the "session has ended" dialog',
  );
  await page.getByRole('heading', { level: 1, name: 'Sign in' }).waitFor();
  await ctx.close();
}

// Every page as it looks with data in it, at both sizes, in one theme.
const kTour = [
  {
    name: 'overview',
    path: '/',
    ready: (p) =>
      p
        .locator('tbody tr', { hasText: 'Lab' })
        .locator('.vl-badge', { hasText: 'reachable' })
        .waitFor({ timeout: kSlowMs }),
  },
  {
    name: 'services',
    path: '/services?env=lab',
    ready: (p) => p.locator('tr[data-service="web"]').waitFor({ timeout: kSlowMs }),
  },
  {
    name: 'logs',
    path: '/logs?env=lab&service=web',
    ready: (p) =>
      p.waitForFunction(
        () =>
          (document.querySelector('.vl-log-box .xterm-rows')?.textContent || '').includes(
            'web: ready',
          ),
        null,
        { timeout: kSlowMs },
      ),
  },
  {
    name: 'terminal',
    path: '/terminal',
    ready: async (p) => {
      await p.locator('.vl-toolbar select').first().selectOption('lab');
      await p.getByRole('button', { name: 'Open terminal' }).click();
      await p.waitForFunction(
        () => (document.querySelector('.vl-term-box .xterm-rows')?.textContent || '').trim() !== '',
        null,
        { timeout: kSlowMs },
      );
    },
  },
  {
    name: 'forwards',
    path: '/forwards',
    ready: (p) =>
      p.locator('tbody .vl-badge', { hasText: 'forwarding' }).waitFor({ timeout: kSlowMs }),
  },
  {
    name: 'environments',
    path: '/environments',
    ready: async (p) => {
      await p
        .getByRole('button', { name: /^Lab/ })
        .locator('.vl-badge', { hasText: /\d+ ms/ })
        .waitFor({ timeout: kSlowMs });
      await p.getByRole('button', { name: /^Lab/ }).click();
    },
  },
  {
    name: 'deployments',
    path: '/deployments?env=lab',
    ready: (p) => p.locator('.vl-current', { hasText: '2.0.0' }).waitFor(),
  },
  {
    name: 'tokens',
    path: '/tokens',
    ready: (p) => p.locator('.vl-tokens tbody tr', { hasText: 'ci-reader' }).waitFor(),
  },
  {
    name: 'dashboard',
    path: '/dashboard',
    ready: async (p) => {
      await Promise.all([
        p.waitForResponse((r) => new URL(r.url()).pathname === '/api/briefing', {
          timeout: kSlowMs,
        }),
        p.getByRole('button', { name: 'Refresh' }).click(),
      ]);
      await p.locator('.vl-brief-stale').waitFor();
    },
  },
  {
    name: 'monitoring',
    path: '/monitoring',
    ready: async (p) => {
      await p.getByRole('button', { name: 'Check now' }).click();
      await p.getByText('No targets', { exact: true }).waitFor({ timeout: kSlowMs });
      await p.locator('.vl-activity li').first().waitFor({ timeout: kSlowMs });
    },
  },
  {
    name: 'reports',
    path: '/reports',
    ready: (p) => p.waitForFunction(() => !document.querySelector('.vl-loading')),
  },
  {
    name: 'custom-actions',
    path: '/custom-actions',
    ready: async (p) => {
      await p
        .getByRole('row', { name: /Lab uptime/ })
        .getByRole('button', { name: 'Run' })
        .click();
      await p
        .getByRole('region', { name: 'Run of Lab uptime' })
        .locator('.vl-badge', { hasText: 'exit 0' })
        .waitFor({ timeout: kSlowMs });
    },
  },
  {
    name: 'language-runtimes',
    path: '/language-runtimes',
    ready: async (p) => {
      await p.locator('select[name="target"]').selectOption('lab');
      await Promise.all([
        p.waitForResponse(
          (r) => new URL(r.url()).pathname === '/api/custom-actions/toolchains/detect',
          { timeout: kSlowMs },
        ),
        p.getByRole('button', { name: 'Detect installations' }).click(),
      ]);
      await p.waitForFunction(() => !document.querySelector('.vl-loading'), null, {
        timeout: kSlowMs,
      });
    },
  },
  {
    name: 'config-templates',
    path: '/config-templates',
    ready: async (p) => {
      await p.getByText('No templates yet').waitFor();
      await p.getByLabel('Deploy to').selectOption('lab');
      await p.getByText('Templates deploy to this machine only').waitFor();
    },
  },
  {
    name: 'passkeys',
    path: '/passkeys',
    // Opened at 127.0.0.1, where no browser allows passkeys: the page says so instead.
    ready: async (p) => {
      await p.getByText('Passkeys need this panel opened over HTTPS').waitFor();
      await p.getByText('No passkeys', { exact: true }).waitFor();
    },
  },
  {
    name: 'identities',
    path: '/identities',
    ready: (p) => p.getByText('An admin configures providers').waitFor(),
  },
  {
    name: 'account',
    path: '/account',
    ready: (p) => p.getByText('This page is for workspace accounts').waitFor(),
  },
];

async function screenshotTour(browser, base, problems, password, scheme, shots) {
  const ctx = await browser.newContext({ viewport: kSizes[0], colorScheme: scheme });
  ctx.setDefaultTimeout(20_000);
  const page = await ctx.newPage();
  watchProblems(page, problems);
  const shoot = async (name) => {
    check(
      !(await page.locator('body').innerText()).includes('WIN_METRIC:'),
      `${name} shows a raw WIN_METRIC line`,
    );
    for (const size of kSizes) {
      await setSize(page, size);
      await noSidewaysScroll(page, `${name} at ${size.width} px in the ${scheme} theme`);
      await page.screenshot({
        path: path.join(shots, `${name}-${size.width}x${size.height}-${scheme}.png`),
        fullPage: true,
      });
    }
    await setSize(page, kSizes[0]);
  };
  await page.goto(`${base}/`, { waitUntil: 'load' });
  await page.getByRole('heading', { level: 1, name: 'Sign in' }).waitFor();
  check(
    (await page.evaluate(() => document.documentElement.dataset.theme)) === scheme,
    `a ${scheme} system preference does not give the ${scheme} theme`,
  );
  await shoot('sign-in');
  await signIn(page, base, 'alice', password);
  for (const stop of kTour) {
    await page.goto(`${base}${stop.path}`, { waitUntil: 'load' });
    await stop.ready(page);
    await shoot(stop.name);
  }
  await ctx.close();
}

runTest('panel pages', kTestTimeoutMs, async (t) => {
  const shots = path.resolve(path.dirname(t.binary), '../../e2e-screenshots');
  mkdirSync(shots, { recursive: true });
  rmSync(path.join(shots, 'failed.png'), { force: true });
  shotsDir = shots;
  const docker = dockerFolder('docker', { web: 'running', api: 'running', worker: 'exited' });
  // A node on the SSH sessions' PATH that cannot run, with a long answer: the runtimes page
  // reports it not usable and keeps that answer inside its card.
  writeFileSync(
    path.join(docker.bin, 'node'),
    `#!/bin/sh\necho "node: cannot start: ${'the shared library libnode.so.108 is missing or was built for another processor; '.repeat(4)}" >&2\nexit 127\n`,
    { mode: 0o755 },
  );
  const noDaemon = dockerFolder('docker-no-daemon');
  const sshd = await startSshd('127.0.0.2', { pathFront: docker.bin });
  const gonePort = await freePortOn(kGoneHost);
  const dataDir = tempDir('velmora-e2e-panel-');
  // One custom action for the tour of the pages to run.
  mkdirSync(path.join(dataDir, 'config'), { recursive: true });
  writeFileSync(
    path.join(dataDir, 'config', 'custom_actions.json'),
    JSON.stringify([
      { id: 'lab-uptime', name: 'Lab uptime', command: 'echo up; uptime', target: 'lab' },
    ]),
  );
  const alicePassword = addUser(t.binary, dataDir, 'alice', 'admin');
  const miaPassword = addUser(t.binary, dataDir, 'mia', 'viewer', 'manager');
  const panel = await startPanel(t.binary, dataDir, {
    VL_CI_WEBHOOK_SECRET: kCISecret,
    PATH: `${noDaemon.bin}:${process.env.PATH}`,
  });
  t.panels.push(panel);
  console.log(`panel ${panel.version} on ${panel.base}, sshd on ${sshd.host}:${sshd.port}`);

  const browser = await launchBrowser();
  const problems = [];
  const ctx = await browser.newContext({ viewport: kSizes[0], colorScheme: 'light' });
  ctx.setDefaultTimeout(20_000);
  const page = await ctx.newPage();
  // Answers the test provokes: the wrong password, a save with an entry without id or host, the call made
  // while the session has ended on purpose, listing the containers of a host that refuses
  // connections and of the panel's own machine without a Docker daemon, and a forward on a local
  // port already taken.
  const allowed = [
    { path: '/api/login', status: 401 },
    { path: '/api/environments', status: 400, body: /"id":""/ },
    { path: '/api/environments', status: 400, body: /"id":"new","name":"New Env"/ },
    { path: '/api/deploy/record', status: 401 },
    { path: '/api/actions/run', status: 500, body: /"envId":"gone"/ },
    { path: '/api/actions/run', status: 503, body: /"envId":"local"/ },
    { path: '/api/portforwards', status: 409, body: /"service":"panel-again"/ },
  ];
  watchProblems(page, problems, allowed);

  try {
    await signInFlow(page, panel.base, alicePassword);
    await environmentFlow(page, sshd, gonePort);
    await servicesFlow(page, ctx, problems, allowed);
    await terminalFlow(page);
    await logsFlow(page);
    await deploymentsFlow(page, panel.base, alicePassword);
    await overviewPhoneFlow(page, panel.base);
    await forwardFlow(page, new URL(panel.base).port);
    await tokensFlow(page);
  } catch (err) {
    // The page as it was when a check failed, to see why.
    await page.screenshot({ path: path.join(shots, 'failed.png'), fullPage: true }).catch(() => {});
    throw err;
  }
  await personaFlow(browser, panel.base, problems, miaPassword);

  // What the photographs show: a forward open and a token listed.
  await openPage(page, 'Port forwards');
  await page.getByRole('button', { name: 'Open a forward…' }).click();
  const form = page.locator('form', { has: page.getByRole('button', { name: 'Open forward' }) });
  await form.getByLabel('Environment').selectOption('lab');
  await form.getByLabel('Service', { exact: true }).fill('panel');
  await form.getByLabel('Port of the service').fill(String(new URL(panel.base).port));
  await form.getByRole('button', { name: 'Open forward' }).click();
  await form.locator('.vl-success a').waitFor({ timeout: kSlowMs });
  await openPage(page, 'API tokens');
  await page.locator('input[name="name"]').fill('ci-reader');
  await page.getByRole('button', { name: 'Create token' }).click();
  await page.getByRole('button', { name: 'Done' }).click();
  await ctx.close();
  for (const scheme of ['light', 'dark'])
    await screenshotTour(browser, panel.base, problems, alicePassword, scheme, shots);

  check(problems.length === 0, `the pages reported problems:\n  ${problems.join('\n  ')}`);
  console.log(`screenshots: ${shots}`);
});
