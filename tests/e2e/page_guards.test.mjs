// Browser test of what the newer pages offer, keep and ask, against a real panel process with an
// administrator and a viewer.
//
//   node tests/e2e/page_guards.test.mjs <path to the velmora binary>
//
// Signing in at /login lands on the overview. A viewer sees on Memory and the File explorer no
// control the panel would refuse them; an administrator's upload without a destination lands in
// the home folder of the account the panel runs as. Leaving the Suites tab or the Assistant's
// settings with typed text asks first; saving the Assistant's
// settings says so; the HAR file input is reached by keyboard. The Databases, API client, Git,
// Memory, Load tests, Disk cleanup, File explorer and Assistant pages do not scroll sideways at
// 1366x768 and 800x900, and their screenshots go to e2e-screenshots/.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import {
  addUser,
  check,
  launchBrowser,
  runTest,
  signInAt,
  startPanel,
  tempDir,
  watchProblems,
} from './harness.mjs';

const kSizes = [
  [1366, 768],
  [800, 900],
];

// Each page, how to know it is drawn, and its name for the screenshots.
const kPages = [
  ['/databases', 'New connection', 'databases'],
  ['/api-client', 'Collections', 'api-client'],
  ['/git', 'Shared sign-in', 'git'],
  ['/memory?env=local', 'PROCESSES · BIGGEST FIRST', 'memory'],
  ['/load-tests', 'Start a run', 'load-tests'],
  ['/disk-cleanup', 'Scan all', 'disk-cleanup'],
  ['/files', 'Download', 'files'],
  ['/assistant', 'The assistant is not set up yet', 'assistant'],
];

async function signIn(browser, base, where, user, password, heading) {
  const ctx = await browser.newContext({ viewport: { width: 1366, height: 768 } });
  ctx.setDefaultTimeout(30_000);
  const page = await ctx.newPage();
  await signInAt(page, `${base}${where}`, user, password);
  await page.getByRole('heading', { level: 1, name: heading }).waitFor();
  return page;
}

await runTest('page guards', 300_000, async (t) => {
  const shots = path.resolve(path.dirname(t.binary), '../../e2e-screenshots');
  mkdirSync(shots, { recursive: true });
  const dataDir = tempDir('velmora-e2e-guards-');
  const home = tempDir('velmora-e2e-guards-home-');
  mkdirSync(path.join(dataDir, 'config'), { recursive: true });
  writeFileSync(
    path.join(dataDir, 'config', 'environments.json'),
    JSON.stringify([{ id: 'local', name: 'This machine', type: 'linux', host: 'localhost' }]),
  );
  const adminPw = addUser(t.binary, dataDir, 'ada', 'admin');
  const viewerPw = addUser(t.binary, dataDir, 'vic', 'viewer');
  const panel = await startPanel(t.binary, dataDir, { HOME: home });
  t.panels.push(panel);
  const browser = await launchBrowser();

  // Signing in at /login lands on the overview.
  const admin = await signIn(browser, panel.base, '/login', 'ada', adminPw, 'Overview');
  check(new URL(admin.url()).pathname === '/', `signed in at ${admin.url()}`);
  const problems = [];
  // Disk cleanup's other tabs read the disk map and the duplicates, which answer 409 until a
  // first analysis or search has run.
  const notYet = ['/api/diskmap/tree', '/api/diskmap/largest', '/api/dupfind/results'].map((p) => ({
    path: p,
    status: 409,
  }));
  // An upload into /proc is refused on purpose.
  watchProblems(admin, problems, [...notYet, { path: '/api/files/upload', status: 403 }]);
  // The page's questions are counted and answered No; leaving the page for another load is let go.
  const asked = [];
  admin.on('dialog', (d) => {
    if (d.type() === 'beforeunload') return d.accept();
    asked.push(d.message());
    return d.dismiss();
  });

  // The eight pages at both sizes: no sideways scroll after they are drawn.
  for (const [where, mark, name] of kPages) {
    for (const [width, height] of kSizes) {
      await admin.setViewportSize({ width, height });
      await admin.goto(`${panel.base}${where}`, { waitUntil: 'load' });
      await admin.getByText(mark, { exact: true }).first().waitFor();
      await admin.waitForTimeout(300);
      const over = await admin.evaluate(
        () => document.documentElement.scrollWidth - window.innerWidth,
      );
      check(over <= 0, `${where} at ${width}x${height} scrolls sideways by ${over} px`);
      await admin.screenshot({
        path: path.join(shots, `pages-${name}-${width}x${height}.png`),
        fullPage: true,
      });
    }
  }
  await admin.setViewportSize({ width: 1366, height: 768 });

  // Disk cleanup's summary keeps the spaces between its words and figures.
  await admin.goto(`${panel.base}/disk-cleanup`, { waitUntil: 'load' });
  await admin.getByRole('button', { name: 'Scan all' }).click();
  const summary = admin.getByTestId('hostclean-summary');
  await summary.filter({ hasText: 'would free' }).waitFor();
  const said = (await summary.textContent()).replace(/\s+/g, ' ').trim();
  check(/ in \d+ file\(s\)/.test(said), `the scan says: ${said}`);

  // An upload without a destination lands in the home folder of the panel's account.
  await admin.goto(`${panel.base}/files`, { waitUntil: 'load' });
  await admin.getByTestId('files-upload-input').setInputFiles({
    name: 'hello.txt',
    mimeType: 'text/plain',
    buffer: Buffer.from('hello\n'),
  });
  await admin.getByText(`Empty: ${path.join(home, 'hello.txt')}`).waitFor();
  await admin.getByTestId('files-upload-send').click();
  await admin.getByTestId('files-upload-done').waitFor();
  const landed = path.join(home, 'hello.txt');
  check(existsSync(landed) && readFileSync(landed, 'utf8') === 'hello\n', 'the upload went astray');
  // The next upload's refusal does not stand under the last one's success.
  await admin.getByTestId('files-upload-dest').fill('/proc/velmora-no-such-file.txt');
  await admin.getByTestId('files-upload-send').click();
  await admin.getByTestId('files-upload').getByRole('alert').waitFor();
  check((await admin.getByTestId('files-upload-done').count()) === 0, 'the old success stayed');

  // Leaving the Suites tab with typed text asks; No keeps the text. The HAR input takes focus.
  await admin.goto(`${panel.base}/load-tests`, { waitUntil: 'load' });
  await admin.getByRole('tab', { name: 'Suites' }).click();
  const suites = admin.getByLabel('Suites (JSON)');
  await suites.fill('[{"name": "typed"}]');
  await admin.getByRole('tab', { name: 'Run' }).click();
  check(asked.length === 1, `leaving the Suites tab asked ${asked.length} questions`);
  check((await suites.inputValue()) === '[{"name": "typed"}]', 'the typed suites went');
  const har = admin.getByLabel('Import HAR');
  await har.focus();
  check(
    await har.evaluate((el) => document.activeElement === el),
    'the HAR input cannot take the keyboard focus',
  );
  asked.length = 0;

  // The Assistant's settings: saving says so; leaving them with edits asks.
  await admin.goto(`${panel.base}/assistant`, { waitUntil: 'load' });
  await admin.getByRole('tab', { name: 'Settings' }).click();
  const settings = admin.getByTestId('assistant-settings');
  await settings.getByLabel('Assistant enabled').check();
  await settings.getByRole('button', { name: 'Save settings' }).click();
  await admin.getByTestId('assistant-settings-saved').waitFor();
  await settings.getByLabel('Assistant enabled').uncheck();
  check(
    (await admin.getByTestId('assistant-settings-saved').count()) === 0,
    'the saved note outlived the next edit',
  );
  await admin.getByRole('tab', { name: 'Chat' }).click();
  check(asked.length === 1, `leaving the settings asked ${asked.length} questions`);
  check(await settings.isVisible(), 'the settings with their edit went away');

  // A viewer: Memory offers no Kill and no heap dumps; the File explorer no upload.
  const viewer = await signIn(browser, panel.base, '/memory?env=local', 'vic', viewerPw, 'Memory');
  const viewerProblems = [];
  watchProblems(viewer, viewerProblems);
  await viewer.getByText('PROCESSES · BIGGEST FIRST').waitFor();
  await viewer.locator('tr[data-pid]').first().waitFor();
  check((await viewer.getByRole('button', { name: 'Kill' }).count()) === 0, 'a viewer sees Kill');
  check((await viewer.getByText('HEAP DUMPS').count()) === 0, 'a viewer sees the heap dumps');
  await viewer.goto(`${panel.base}/files`, { waitUntil: 'load' });
  await viewer.getByTestId('files-download-card').waitFor();
  await viewer.waitForTimeout(500);
  check((await viewer.getByTestId('files-upload').count()) === 0, 'a viewer is offered Upload');
  await viewer.screenshot({ path: path.join(shots, 'pages-files-viewer.png'), fullPage: true });
  // The administrator is offered what the viewer is not.
  await admin.goto(`${panel.base}/memory?env=local`, { waitUntil: 'load' });
  await admin.locator('tr[data-pid]').first().waitFor();
  check((await admin.getByRole('button', { name: 'Kill' }).count()) > 0, 'an admin sees no Kill');

  check(problems.length === 0, `page problems:\n${problems.join('\n')}`);
  check(viewerProblems.length === 0, `the viewer's page problems:\n${viewerProblems.join('\n')}`);
});
