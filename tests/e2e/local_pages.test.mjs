// Browser test of the pages that work on the panel's own machine, against a real panel process:
//
//   node tests/e2e/local_pages.test.mjs <path to the velmora binary>
//
// The File explorer lists this machine's folders, opens one and a file in it, goes up and
// downloads, at 1366×768 and at 800×900, and shows a refused folder's sentence, after which the
// folder box and the rows name the same folder again; it offers no rename, mode or delete there,
// and no Open or Download of a .env file, whose row says it is always refused. The theme of config.json is the theme of a fresh browser, a saved
// one shows at once, and the header's toggle stays this browser's own choice over it. The logo's
// words tell a first logo (to be saved) from one stored over the saved image. The terminal asks
// for the container of this machine, shows a refusal without "Connect again", and a panel whose
// sessions cannot open this machine's shell offers none. Pictures are made by ImageMagick;
// screenshots go to e2e-screenshots/ in the build folder.
import { spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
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
  { width: 1366, height: 768 },
  { width: 800, height: 900 },
];

function picture(dir, name, spec) {
  const file = path.join(dir, name);
  const r = spawnSync('convert', [...spec, file], { encoding: 'utf8', timeout: 20_000 });
  check(r.status === 0, `ImageMagick's convert failed (Debian package "imagemagick"): ${r.stderr}`);
  return file;
}

const themeOf = (page) => page.evaluate(() => document.documentElement.dataset.theme);

// A socket the panel refuses on purpose fails in the console too; that line is no problem.
const refusedSocket = (line) => /WebSocket connection to .*\/api\/terminal\?.* failed/.test(line);

await runTest('local pages', 300_000, async (t) => {
  const shots = path.resolve(path.dirname(t.binary), '../../e2e-screenshots');
  mkdirSync(shots, { recursive: true });
  const data = tempDir('velmora-e2e-local-');
  const pics = tempDir('velmora-e2e-local-pics-');
  // The explorer starts this machine at the panel's home folder; inside the data folder it is
  // one the file guard lets the pages read.
  const home = path.join(data, 'home');
  mkdirSync(path.join(home, 'projects', 'deep'), { recursive: true });
  writeFileSync(path.join(home, 'projects', 'notes.txt'), 'hello from this machine\n');
  writeFileSync(path.join(home, 'top.txt'), 'top');
  // Settings files the file guard refuses wherever they lie.
  for (const name of ['.env', '.env.local', '.ENV.production'])
    writeFileSync(path.join(home, name), 'VL_SECRET=not-for-the-page\n');
  const password = addUser(t.binary, data, 'ada', 'admin');
  const panel = await startPanel(t.binary, data, { HOME: home });
  t.panels.push(panel);
  const config = path.join(data, 'config', 'config.json');
  check(
    JSON.parse(readFileSync(config, 'utf8')).theme === 'theme-dark',
    `the seeded settings: ${readFileSync(config, 'utf8')}`,
  );

  const browser = await launchBrowser();
  const problems = [];
  const allowed = [
    { path: '/api/fs/list', status: 403 }, // a folder outside the allowed roots, asked on purpose
    { path: '/api/terminal', status: 400 }, // a container name the panel refuses
  ];
  const fresh = async (colorScheme, size = kSizes[0]) => {
    const ctx = await browser.newContext({ viewport: size, colorScheme, acceptDownloads: true });
    ctx.setDefaultTimeout(30_000);
    const page = await ctx.newPage();
    watchProblems(page, problems, allowed);
    return { ctx, page };
  };

  // ---- The theme of the settings in a fresh browser, saved at once, the toggle over it -------
  const { ctx, page } = await fresh('light');
  const shoot = (name) =>
    page.screenshot({ path: path.join(shots, `local-${name}.png`), fullPage: true });
  await signInAt(page, `${panel.base}/`, 'ada', password);
  await page.getByRole('navigation', { name: 'Main' }).waitFor();
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
  await page.goto(`${panel.base}/settings-general`, { waitUntil: 'load' });
  const theme = page.locator('fieldset', { hasText: 'Appearance' }).getByLabel('Theme');
  check((await theme.inputValue()) === 'theme-dark', 'the settings show another theme');
  await theme.selectOption('theme-light');
  await page.getByRole('button', { name: 'Save settings' }).click();
  await page.getByText('Settings saved.').waitFor();
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');
  check(JSON.parse(readFileSync(config, 'utf8')).theme === 'theme-light', 'not saved');
  {
    const other = await fresh('dark');
    await signInAt(other.page, `${panel.base}/`, 'ada', password);
    await other.page.getByRole('navigation', { name: 'Main' }).waitFor();
    await other.page.waitForFunction(() => document.documentElement.dataset.theme === 'light');
    // The toggle is this browser's choice and outlives a reload; the settings stay as saved.
    await other.page.getByRole('button', { name: 'Switch to dark theme' }).click();
    check((await themeOf(other.page)) === 'dark', 'the toggle did not switch');
    await other.page.reload({ waitUntil: 'load' });
    await other.page.getByRole('navigation', { name: 'Main' }).waitFor();
    await other.page.getByRole('button', { name: 'Switch to light theme' }).waitFor();
    check((await themeOf(other.page)) === 'dark', 'the toggle was forgotten');
    check(JSON.parse(readFileSync(config, 'utf8')).theme === 'theme-light', 'the toggle saved');
    await other.ctx.close();
  }
  await theme.selectOption('theme-dark');
  await page.getByRole('button', { name: 'Save settings' }).click();
  await page.getByText('Settings saved.').waitFor();
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');

  // ---- The File explorer on this machine ------------------------------------------------------
  for (const size of kSizes) {
    await page.setViewportSize(size);
    await page.goto(`${panel.base}/files`, { waitUntil: 'load' });
    await page.getByRole('heading', { level: 1, name: 'File explorer' }).waitFor();
    check(
      (await page.getByTestId('files-env').inputValue()) === 'local',
      'the explorer does not start on this machine',
    );
    const rows = page.getByTestId('files-rows');
    await rows.locator('tr[data-kind="dir"]', { hasText: 'projects/' }).waitFor();
    check(
      (await page.getByTestId('files-path').inputValue()) === home,
      'the explorer does not start at the home folder',
    );
    const top = rows.locator('tr[data-kind="file"]', { hasText: 'top.txt' });
    await top.waitFor();
    check(
      /\d{4}-\d\d-\d\d \d\d:\d\d:\d\d/.test(await top.locator('td').nth(2).innerText()),
      'no change time on the row',
    );
    for (const name of ['Rename', 'Mode', 'Delete'])
      check(
        (await page.getByRole('button', { name }).count()) === 0,
        `this machine offers ${name}`,
      );
    // Folders first: the listing of the panel comes sorted by name only.
    const kinds = await rows
      .locator('tbody tr')
      .evaluateAll((trs) => trs.map((r) => r.dataset.kind));
    check(kinds.lastIndexOf('dir') < kinds.indexOf('file'), `the rows: ${kinds.join(' ')}`);

    await rows.getByRole('link', { name: 'projects/' }).click();
    const notes = rows.locator('tr', { hasText: 'notes.txt' });
    await notes.waitFor();
    await rows.locator('tr[data-kind="dir"]', { hasText: 'deep/' }).waitFor();
    check(
      (await page.getByTestId('files-path').inputValue()) === path.join(home, 'projects'),
      'the folder box does not follow the opened folder',
    );
    await notes.getByRole('button', { name: 'Open' }).click();
    const content = page.getByTestId('files-content');
    await page.waitForFunction(() =>
      (document.querySelector('[data-testid="files-content"]')?.value || '').startsWith('hello'),
    );
    check(!(await content.isEditable()), "this machine's file can be edited here");
    check((await page.getByTestId('files-save').count()) === 0, 'a Save for this machine');
    await shoot(`file-${size.width}`);
    await page
      .locator('.vl-dialog-foot')
      .getByRole('button', { name: 'Close', exact: true })
      .click();
    await content.waitFor({ state: 'detached' });

    const [download] = await Promise.all([
      page.waitForEvent('download'),
      notes.getByTestId('files-download').click(),
    ]);
    const saved = path.join(pics, `notes-${size.width}.txt`);
    await download.saveAs(saved);
    check(
      readFileSync(saved, 'utf8') === 'hello from this machine\n',
      'the download came back changed',
    );

    await page.getByRole('button', { name: 'Up', exact: true }).click();
    await top.waitFor();
    check(
      (await page.getByTestId('files-path').inputValue()) === home,
      'Up did not lead to the parent folder',
    );
    await shoot(`files-${size.width}`);
  }
  // A folder the guard refuses says why, in place.
  await page.getByTestId('files-path').fill('/etc');
  await page
    .getByTestId('files-browser')
    .locator('form')
    .getByRole('button', { name: 'Open', exact: true })
    .click();
  await page
    .getByTestId('files-browser')
    .getByRole('alert')
    .filter({ hasText: 'path is outside the allowed filesystem roots' })
    .waitFor();
  // The box names the folder the rows show again, and a step from the rows starts there.
  {
    const rows = page.getByTestId('files-rows');
    await page.waitForFunction(
      (h) => document.querySelector('[data-testid="files-path"]').value === h,
      home,
    );
    await rows.locator('tr', { hasText: 'top.txt' }).waitFor();
    await shoot('files-refused');
    const listed = page.waitForRequest((r) => r.url().endsWith('/api/fs/list'));
    await rows.getByRole('link', { name: 'projects/' }).click();
    const asked = JSON.parse((await listed).postData()).path;
    check(asked === path.join(home, 'projects'), `after the refusal a click listed ${asked}`);
    await rows.locator('tr', { hasText: 'notes.txt' }).waitFor();
    const read = page.waitForRequest((r) => r.url().endsWith('/api/fs/read'));
    await rows
      .locator('tr', { hasText: 'notes.txt' })
      .getByRole('button', { name: 'Open' })
      .click();
    const file = JSON.parse((await read).postData()).path;
    check(file === path.join(home, 'projects', 'notes.txt'), `Open read ${file}`);
    await page.getByRole('dialog', { name: path.join(home, 'projects', 'notes.txt') }).waitFor();
    await page
      .locator('.vl-dialog-foot')
      .getByRole('button', { name: 'Close', exact: true })
      .click();
    // A settings file's row says it is refused instead of offering Open and Download.
    await page.getByRole('button', { name: 'Up', exact: true }).click();
    for (const name of ['.env', '.env.local', '.ENV.production']) {
      const row = rows
        .locator('tr[data-kind="file"]')
        .filter({ has: page.getByText(name, { exact: true }) });
      await row.waitFor();
      check(
        (await row.getByTestId('files-refused').innerText()).startsWith('Always refused'),
        `the row of ${name} does not say it is refused`,
      );
      check(
        (await row.getByRole('button', { name: 'Open' }).count()) === 0 &&
          (await row.getByTestId('files-download').count()) === 0,
        `the row of ${name} offers Open or Download`,
      );
    }
    check(
      (await rows
        .locator('tr', { hasText: 'top.txt' })
        .getByRole('button', { name: 'Open' })
        .count()) === 1,
      'an ordinary file lost its Open',
    );
  }
  await page.setViewportSize(kSizes[0]);

  // ---- The logo's words ---------------------------------------------------------------------
  const red = picture(pics, 'red.png', ['-size', '48x48', 'xc:#c0392b']);
  const blue = picture(pics, 'blue.png', ['-size', '40x40', 'xc:#2471a3']);
  const green = picture(pics, 'green.gif', ['-size', '32x32', 'xc:#1e8449']);
  const stored = path.join(data, 'web', 'static', 'img');
  await page.goto(`${panel.base}/appearance`, { waitUntil: 'load' });
  await page.getByRole('heading', { level: 1, name: 'Appearance' }).waitFor();
  await page.locator('input[name="logo"]').setInputFiles(red);
  await page.getByText('Logo updated. Save settings to keep it.').waitFor();
  await page.getByRole('button', { name: 'Save settings' }).click();
  await page.getByText('Logo saved.').waitFor();
  // The same kind of file goes over the saved logo's image: live at once, nothing to save.
  await page.locator('input[name="logo"]').setInputFiles(blue);
  await page
    .getByText(
      'Logo replaced: it has the same kind of file as the saved logo, so it is live at once and the old image is gone.',
    )
    .waitFor();
  check(
    (await page.getByText('Save settings to keep it.').count()) === 0,
    'a replaced logo still asks to be saved',
  );
  check(
    (await page.getByRole('button', { name: 'Save settings' }).count()) === 0,
    'a replaced logo offers a save',
  );
  check(
    readFileSync(path.join(stored, 'logo.png')).equals(readFileSync(blue)),
    'the saved image is not the new one',
  );
  await page.waitForFunction(() => {
    const img = document.querySelector('.vl-topbar img.vl-logo-custom');
    return img && img.complete && img.naturalWidth === 40;
  });
  await shoot('logo-replaced');
  // Another kind of file is a new address, kept only once the settings are saved.
  await page.locator('input[name="logo"]').setInputFiles(green);
  await page.getByText('Logo updated. Save settings to keep it.').waitFor();
  check(
    JSON.parse(readFileSync(config, 'utf8')).logoUrl === '/static/img/logo.png',
    'the address changed before a save',
  );
  // The General settings' control says the same of an image over the saved one.
  await page.getByRole('button', { name: 'Save settings' }).click();
  await page.getByText('Logo saved.').waitFor();
  await page.goto(`${panel.base}/settings-general`, { waitUntil: 'load' });
  const appearance = page.locator('fieldset', { hasText: 'Appearance' });
  await appearance.locator('input[type=file][name=logo]').setInputFiles(green);
  await appearance.getByText('Logo replaced:', { exact: false }).waitFor();
  check(
    JSON.parse(readFileSync(config, 'utf8')).logoUrl === '/static/img/logo.gif',
    'the logo address moved',
  );

  // ---- The terminal on this machine -----------------------------------------------------------
  await page.goto(`${panel.base}/terminal`, { waitUntil: 'load' });
  await page.getByRole('heading', { level: 1, name: 'Terminal' }).waitFor();
  await page.locator('.vl-toolbar select').first().selectOption('local');
  await page.getByText('Container on this machine').waitFor();
  check(
    (await page.getByText('Open a shell on a host').count()) === 0,
    'this machine is offered a host shell',
  );
  check(
    (await page.getByText('Runtime', { exact: true }).count()) === 0,
    'a runtime on this machine',
  );
  await page.getByRole('button', { name: 'Open terminal' }).click();
  await page.getByRole('alert').filter({ hasText: 'Name the container on this machine' }).waitFor();
  check((await page.locator('.vl-term-box').count()) === 0, 'a tab opened without a container');
  await page.getByPlaceholder("the container's name").fill('no such/name!');
  await page.getByRole('button', { name: 'Open terminal' }).click();
  const box = page.locator('.vl-term-box[data-state="refused"]');
  await box.waitFor();
  await page
    .getByRole('tabpanel')
    .getByRole('alert')
    .filter({ hasText: 'invalid service name' })
    .waitFor();
  check(
    (await page.getByRole('button', { name: 'Connect again' }).count()) === 0,
    'a refusal offers to connect again',
  );
  await shoot('terminal-refused');
  await ctx.close();

  // A panel whose sessions cannot open this machine's shell offers none of it.
  const data2 = tempDir('velmora-e2e-local-noshell-');
  const password2 = addUser(t.binary, data2, 'ada', 'admin');
  const panel2 = await startPanel(t.binary, data2, { VL_LOCALSHELL: '0' });
  t.panels.push(panel2);
  const second = await fresh('light');
  await signInAt(second.page, `${panel2.base}/terminal`, 'ada', password2);
  await second.page.getByText('No terminal can open here').waitFor();
  check(
    (await second.page.getByRole('button', { name: 'Open terminal' }).count()) === 0,
    'a terminal is offered where none can open',
  );
  await second.ctx.close();

  const real = problems.filter((p) => !refusedSocket(p));
  check(real.length === 0, `page problems:\n${real.join('\n')}`);
});
