// Browser test of the VPN chip in the top bar against a real panel process whose machine has
// Debian's openvpn and one OpenVPN profile.
//
//   node tests/e2e/vpn.test.mjs <path to the velmora binary>
//
// An administrator finds the profile in the chip, saves a sign-in for it (the password field
// comes back empty), connects and follows the attempt while the OpenVPN the panel started dials,
// and ends it with Disconnect; adds a custom VPN whose commands touch and remove a file, connects
// and disconnects it and sees one state in the chip, the row and the attempt; a second connect
// while a dial is under way is followed, and a remembered connection connects by itself once. An
// operator sees neither the custom form nor the custom VPN's buttons, a viewer no button to
// connect. Screenshots go to e2e-screenshots/ in the build folder.
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import {
  addUser,
  check,
  freePort,
  kSkipped,
  launchBrowser,
  runTest,
  signInAt,
  startPanel,
  tempDir,
  watchProblems,
} from './harness.mjs';

const kOpenVPN = '/usr/sbin/openvpn';

async function signIn(browser, base, user, password) {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  ctx.setDefaultTimeout(30_000);
  const page = await ctx.newPage();
  await signInAt(page, `${base}/`, user, password);
  await page.locator('.vl-vpn-chip').waitFor();
  return page;
}

runTest('VPN chip', 240_000, async (t) => {
  if (!existsSync(kOpenVPN)) {
    console.log('SKIP: openvpn is not installed');
    process.exit(kSkipped);
  }
  const shots = path.resolve(path.dirname(t.binary), '../../e2e-screenshots');
  mkdirSync(shots, { recursive: true });
  const dataDir = tempDir('velmora-e2e-vpn-');
  const bin = tempDir('velmora-e2e-vpn-bin-');
  const conf = tempDir('velmora-e2e-vpn-conf-');
  const run = tempDir('velmora-e2e-vpn-run-');
  symlinkSync(kOpenVPN, path.join(bin, 'openvpn'));

  // The profile dials a closed port on loopback; the OpenVPN it starts is stopped at the end.
  const ca = spawnSync(
    'openssl',
    ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1', '-subj', '/CN=vpn test CA'],
    { cwd: run, encoding: 'utf8', input: '', env: { ...process.env, RANDFILE: '' } },
  );
  check(ca.status === 0, `openssl failed: ${ca.stderr}`);
  writeFileSync(path.join(run, 'ca.pem'), ca.stdout);
  const pidFile = path.join(run, 'client.pid');
  mkdirSync(path.join(conf, 'openvpn'), { recursive: true });
  writeFileSync(
    path.join(conf, 'openvpn', 'Lab.ovpn'),
    [
      'client',
      'dev null',
      'proto udp',
      `remote 127.0.0.1 ${await freePort()}`,
      `ca ${path.join(run, 'ca.pem')}`,
      'nobind',
      `writepid ${pidFile}`,
      `log ${path.join(run, 'client.log')}`,
      '',
    ].join('\n'),
  );

  const adminPw = addUser(t.binary, dataDir, 'alice', 'admin');
  const operatorPw = addUser(t.binary, dataDir, 'oscar', 'operator');
  const viewerPw = addUser(t.binary, dataDir, 'vera', 'viewer');
  const panel = await startPanel(t.binary, dataDir, {
    PATH: `${bin}:/usr/bin:/bin`,
    XDG_CONFIG_HOME: conf,
  });
  t.panels.push(panel);
  // The OpenVPN the panel starts runs in a session of its own; it is stopped on every way out.
  let clientPid = 0;
  const stopClient = () => {
    try {
      if (clientPid) process.kill(clientPid, 'SIGTERM');
    } catch {
      // gone already
    }
  };
  process.on('exit', stopClient);

  const browser = await launchBrowser();
  const page = await signIn(browser, panel.base, 'alice', adminPw);
  const problems = [];
  watchProblems(page, problems, [{ path: '/api/vpn/connect', status: 409 }]);
  const shoot = (p, name) =>
    p.screenshot({ path: path.join(shots, `vpn-${name}.png`), fullPage: true });

  await page.locator('.vl-vpn-chip').click();
  const box = page.getByRole('dialog', { name: "VPN on the panel's machine" });
  const openvpn = box.getByRole('region', { name: 'OpenVPN' });
  await openvpn.getByText('Lab', { exact: true }).waitFor();
  await shoot(page, 'list');

  // Save a sign-in: the password is written, never shown again.
  await openvpn.getByRole('button', { name: 'Sign-in for Lab' }).click();
  let form = page.getByRole('dialog', { name: 'Sign-in for OpenVPN: Lab' });
  await form.getByLabel('User name').fill('ann');
  await form.getByLabel('Password').fill('s3cret-pass');
  await form.getByRole('button', { name: 'Save' }).click();
  await form.waitFor({ state: 'detached' });
  await box.getByText('Sign-in saved.').waitFor();
  await openvpn.getByText('sign-in saved').waitFor();
  await openvpn.getByRole('button', { name: 'Sign-in for Lab' }).click();
  form = page.getByRole('dialog', { name: 'Sign-in for OpenVPN: Lab' });
  check((await form.getByLabel('User name').inputValue()) === 'ann', 'the user name is kept');
  check((await form.getByLabel('Password').inputValue()) === '', 'the password came back');
  await form.getByText('A password is saved').waitFor();
  await shoot(page, 'signin-saved');
  await form.getByRole('button', { name: 'Cancel' }).click();
  const status = await (await page.request.get(`${panel.base}/api/vpn`)).text();
  check(!status.includes('s3cret-pass'), 'the password is in the status answer');

  // Connect and follow the attempt while OpenVPN dials (the port is closed: it keeps trying).
  await openvpn.getByRole('button', { name: 'Connect Lab', exact: true }).click();
  await openvpn.getByText('OpenVPN is connecting Lab with saved credentials.').waitFor();
  for (let i = 0; i < 100 && !existsSync(pidFile); i++)
    await new Promise((r) => setTimeout(r, 100));
  clientPid = Number(readFileSync(pidFile, 'utf8').trim());
  const args = readFileSync(`/proc/${clientPid}/cmdline`, 'utf8').split('\0');
  check(
    args[1] === '--config' &&
      args[2] === path.join(conf, 'openvpn', 'Lab.ovpn') &&
      args[3] === '--auth-user-pass',
    `OpenVPN was started as ${args.join(' ')}`,
  );
  await shoot(page, 'dialing');

  // The panel started it, so the panel ends it: its process group goes.
  await openvpn.getByRole('button', { name: 'Disconnect Lab' }).click();
  await openvpn.getByText('Disconnected Lab.').waitFor();
  let alive = true;
  for (let i = 0; i < 100 && alive; i++) {
    alive = existsSync(`/proc/${clientPid}`);
    if (alive) await new Promise((r) => setTimeout(r, 100));
  }
  check(!alive, 'the OpenVPN the panel started still runs after Disconnect');
  clientPid = 0;
  check(
    (await openvpn.getByRole('button', { name: 'Disconnect Lab' }).count()) === 0,
    'Disconnect is still offered for an OpenVPN that has ended',
  );
  await shoot(page, 'openvpn-disconnected');

  // A custom VPN of the administrator's.
  const touched = path.join(dataDir, 'vpn-touched');
  await box.getByRole('button', { name: 'Add a custom VPN' }).click();
  form = page.getByRole('dialog', { name: 'Add a custom VPN' });
  await form.getByLabel('Name', { exact: true }).fill('Office');
  await form.getByLabel('Connect command', { exact: true }).fill(`touch ${touched}`);
  await form.getByLabel('Disconnect command', { exact: true }).fill(`rm -f ${touched}`);
  await shoot(page, 'custom-form');
  await form.getByRole('button', { name: 'Save' }).click();
  await form.waitFor({ state: 'detached' });
  const custom = box.getByRole('region', { name: 'Custom VPNs' });
  // One state in the chip, the row and the attempt, through connect and disconnect.
  const chip = page.locator('.vl-vpn-chip');
  const office = custom.locator('li.vl-vpn-conn').filter({ hasText: 'Office' });
  await custom.getByRole('button', { name: 'Connect Office', exact: true }).click();
  await office.locator('.vl-badge', { hasText: /^connected$/ }).waitFor();
  check(existsSync(touched), 'the custom command did not run');
  await custom.locator('header .vl-badge', { hasText: /^connected$/ }).waitFor();
  for (let i = 0; i < 50 && (await chip.getAttribute('title')) !== 'VPN: connected'; i++)
    await new Promise((r) => setTimeout(r, 100));
  check((await chip.getAttribute('title')) === 'VPN: connected', 'the chip does not say connected');
  check(
    (await custom
      .getByRole('status')
      .filter({ hasText: /disconnected|failed/ })
      .count()) === 0,
    'an attempt beside the connected row says otherwise',
  );
  await shoot(page, 'custom-connected');
  await custom.getByRole('button', { name: 'Disconnect Office' }).click();
  await custom.getByRole('status').filter({ hasText: 'Disconnected Office.' }).waitFor();
  check(!existsSync(touched), 'the disconnect command did not run');
  check(
    (
      await custom.getByRole('status').filter({ hasText: 'Disconnected Office.' }).innerText()
    ).startsWith('disconnected'),
    'the attempt beside "Disconnected Office." does not say disconnected',
  );
  await office.locator('.vl-badge', { hasText: /^disconnected$/ }).waitFor();
  check(
    (await chip.getAttribute('title')) === 'VPN: not connected',
    `the chip says ${await chip.getAttribute('title')}`,
  );
  await shoot(page, 'custom-disconnected');

  // A second connect while the first still dials is answered 409, and the chip follows the one
  // under way.
  await box.getByRole('button', { name: 'Add a custom VPN' }).click();
  form = page.getByRole('dialog', { name: 'Add a custom VPN' });
  await form.getByLabel('Name', { exact: true }).fill('Slow');
  // It ends failing, so that no VPN is up for the connection remembered below.
  await form
    .getByLabel('Connect command', { exact: true })
    .fill('sleep 3; echo no route >&2; false');
  await form.getByRole('button', { name: 'Save' }).click();
  await form.waitFor({ state: 'detached' });
  await custom.getByRole('button', { name: 'Connect Slow', exact: true }).click();
  await custom.getByText('Connecting Slow…').waitFor();
  await custom.getByRole('button', { name: 'Connect Slow', exact: true }).click();
  await box.getByText('it is already connecting; wait for that to finish').waitFor();
  await custom.getByText('Slow failed: no route').waitFor({ timeout: 15_000 });
  check(problems.length === 0, `problems on the admin's page:\n${problems.join('\n')}`);

  // The remembered connection connects by itself when the chosen environment does not answer,
  // once in five minutes.
  await page.route('**/api/environments/reachable*', (route) =>
    route.fulfill({
      json: { reachable: { lab: { reachable: false, ms: 0, error: 'unreachable' } } },
    }),
  );
  await custom.getByLabel('Connect Office by itself').check();
  await page.evaluate(() => localStorage.setItem('vl.env', 'lab'));
  rmSync(touched, { force: true });
  await page.reload({ waitUntil: 'load' });
  await page.locator('.vl-vpn-chip').waitFor();
  for (let i = 0; i < 100 && !existsSync(touched); i++)
    await new Promise((r) => setTimeout(r, 100));
  check(existsSync(touched), 'the remembered connection did not connect by itself');
  const remembered = JSON.parse(
    await page.evaluate(() => localStorage.getItem('vl_vpn_autoconnect')),
  );
  check(
    remembered.client === 'custom' && remembered.profile === 'Office' && remembered.lastAt > 0,
    `remembered ${JSON.stringify(remembered)}`,
  );
  rmSync(touched, { force: true });
  await page.reload({ waitUntil: 'load' });
  await page.locator('.vl-vpn-chip').waitFor();
  await new Promise((r) => setTimeout(r, 2_000));
  check(!existsSync(touched), 'the remembered connection connected again within five minutes');
  check(problems.length === 0, `problems on the admin's page:\n${problems.join('\n')}`);

  // An operator may connect OpenVPN but not run custom commands.
  const op = await signIn(browser, panel.base, 'oscar', operatorPw);
  const opProblems = [];
  watchProblems(op, opProblems);
  await op.locator('.vl-vpn-chip').click();
  const opBox = op.getByRole('dialog', { name: "VPN on the panel's machine" });
  await opBox.getByRole('button', { name: 'Connect Lab', exact: true }).waitFor();
  const opCustom = opBox.getByRole('region', { name: 'Custom VPNs' });
  await opCustom.getByText('Office', { exact: true }).waitFor();
  check((await opCustom.getByRole('button').count()) === 0, 'an operator has custom buttons');
  check(
    (await opBox.getByRole('button', { name: 'Add a custom VPN' }).count()) === 0,
    'an operator sees the custom form',
  );
  await shoot(op, 'operator');
  check(opProblems.length === 0, `problems on the operator's page:\n${opProblems.join('\n')}`);

  // A viewer sees the state and nothing to press.
  const viewer = await signIn(browser, panel.base, 'vera', viewerPw);
  const session = await (await viewer.request.get(`${panel.base}/api/session`)).json();
  check(session.vpn === true, `the session says vpn ${session.vpn}`);
  await viewer.locator('.vl-vpn-chip').click();
  const vBox = viewer.getByRole('dialog', { name: "VPN on the panel's machine" });
  await vBox.getByText('Lab', { exact: true }).waitFor();
  check(
    (await vBox.getByRole('button', { name: /^(Connect|Disconnect|Sign-in for) / }).count()) === 0,
    'a viewer has connect buttons',
  );
  stopClient();
});
