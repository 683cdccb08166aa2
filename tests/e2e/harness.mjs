// What the browser tests share: a real panel process with a data directory of its own, users
// made with the binary's own -adduser, a throwaway OpenSSH server on loopback, Chromium through
// playwright-core, and a problem log of the pages. Everything a test starts is stopped on every
// way out, also when the test is interrupted.
import { spawn, spawnSync } from 'node:child_process';
import {
  accessSync,
  chmodSync,
  constants as fsc,
  copyFileSync,
  cpSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  readdirSync,
  readlinkSync,
  rmSync,
  writeFileSync,
} from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const kFixtures = path.join(path.dirname(fileURLToPath(import.meta.url)), 'fixtures');

export const kStartTimeoutMs = 60_000; // sanitizer builds start slowly
const kChromiumArgs = [
  '--headless',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export const sshdUser = 'vltest';
// The exit status of a test that cannot run here; ctest counts it as skipped.
export const kSkipped = 77;
export const sshdPassword = 'vl-Test-pa55word';

const cleanups = []; // run last-in first-out on the way out
const exitKills = []; // synchronous last resort when the process exits
const browsers = []; // every browser launched, for the failure report

export function fail(message) {
  throw new Error(message);
}

export function check(cond, message) {
  if (!cond) fail(message);
}

export function tempDir(prefix) {
  const dir = mkdtempSync(path.join(os.tmpdir(), prefix));
  cleanups.push(() => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function findOnPath(names) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of names) {
      const p = path.join(dir || '.', name);
      try {
        accessSync(p, fsc.X_OK);
        return p;
      } catch {
        // not here
      }
    }
  }
  return null;
}

// The environment of the panel under test: nothing of the developer's VL_ settings.
function panelEnv(dataDir, extra = {}) {
  const env = Object.fromEntries(
    Object.entries(process.env).filter(([k]) => !k.startsWith('VL_') && k !== 'CONTROL_PLANE_DSN'),
  );
  return Object.assign(
    env,
    // The release feed's default address is off this machine: a panel under test asks a
    // loopback port nobody listens on unless the test serves a feed of its own.
    {
      VL_MODE: 'offline',
      VL_DATA_DIR: dataDir,
      VL_NO_BROWSER: '1',
      VL_UPDATE_URL: 'http://127.0.0.1:9/updates.json',
    },
    extra,
  );
}

// Whether process `pid` holds the listening socket of loopback port `port`. Another test's
// panel can take a port between freePort and the start; its /api/ping would answer for ours.
function listensOn(pid, port) {
  const hex = `:${port.toString(16).toUpperCase().padStart(4, '0')}`;
  const inodes = new Set();
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text = '';
    try {
      text = readFileSync(table, 'utf8');
    } catch {
      continue;
    }
    for (const line of text.split('\n').slice(1)) {
      const cols = line.trim().split(/\s+/);
      if (cols.length > 9 && cols[3] === '0A' && cols[1].endsWith(hex)) inodes.add(cols[9]);
    }
  }
  try {
    for (const fd of readdirSync(`/proc/${pid}/fd`)) {
      const m = /^socket:\[(\d+)\]$/.exec(readlinkSync(`/proc/${pid}/fd/${fd}`));
      if (m && inodes.has(m[1])) return true;
    }
  } catch {
    // the process is gone
  }
  return false;
}

// The getting-started aids (welcome, checklist, tour) of a user, marked as seen and put away, so
// that tests of other pages see only their page; showOnboarding brings them back for a test of
// the aids themselves. Documents already there are left alone.
function quietOnboarding(dataDir, name) {
  const dir = path.join(dataDir, 'config');
  mkdirSync(dir, { recursive: true });
  const doc = path.join(dir, `getting-started-${name.trim().toLowerCase()}.json`);
  const seen = { welcomeSeen: true, tourCompleted: true, tourVersion: 2, checklistDismissed: true };
  try {
    writeFileSync(doc, `${JSON.stringify(seen, null, 2)}\n`, { flag: 'wx' });
  } catch {
    // already there
  }
}
export function showOnboarding(dataDir, name) {
  rmSync(path.join(dataDir, 'config', `getting-started-${name.trim().toLowerCase()}.json`), {
    force: true,
  });
}

// Adds a user with the binary's own command line and returns the password it printed.
export function addUser(binary, dataDir, name, role, persona) {
  quietOnboarding(dataDir, name);
  const args = ['-adduser', name, '-role', role];
  if (persona) args.push('-persona', persona);
  const r = spawnSync(binary, args, {
    cwd: dataDir,
    env: panelEnv(dataDir),
    encoding: 'utf8',
    timeout: kStartTimeoutMs,
  });
  const out = `${r.stdout || ''}\n${r.stderr || ''}`;
  check(r.status === 0, `-adduser ${name} failed (${r.status}):\n${out}`);
  const m = /Password \(shown once[^)]*\):\s*(\S+)/.exec(out);
  check(m, `-adduser ${name} printed no password:\n${out}`);
  return m[1];
}

// Gives account `name` its per-environment roles ("staging=viewer,local=operator") from the
// command line, as an operator would.
export function setEnvRoles(binary, dataDir, name, roles) {
  const r = spawnSync(binary, ['-setenvroles', name, '-envroles', roles], {
    cwd: dataDir,
    env: panelEnv(dataDir),
    encoding: 'utf8',
    timeout: kStartTimeoutMs,
  });
  check(
    r.status === 0,
    `-setenvroles ${name} failed (${r.status}):\n${r.stdout || ''}${r.stderr || ''}`,
  );
}

// Starts the panel on a free loopback port (or the given one); resolves with its base address
// once /api/ping answers. The process is stopped by the clean-up.
// With VL_E2E_WEB=<folder holding index.html and static/> the panel serves that copy of the
// pages from disk instead of its embedded one, so a check can be run against another version.
export async function startPanel(binary, dataDir, extraEnv, { port: given, attempt = 0 } = {}) {
  if (attempt === 0) quietOnboarding(dataDir, 'local'); // the caller while sign-in is off
  if (process.env.VL_E2E_WEB)
    cpSync(process.env.VL_E2E_WEB, path.join(dataDir, 'web'), { recursive: true });
  const port = given || (await freePort());
  const base = `http://127.0.0.1:${port}`;
  const child = spawn(binary, ['-addr', `127.0.0.1:${port}`], {
    cwd: dataDir,
    env: panelEnv(dataDir, extraEnv),
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  child.output = '';
  const keep = (chunk) => {
    child.output = (child.output + chunk.toString()).slice(-20_000);
  };
  child.stdout.on('data', keep);
  child.stderr.on('data', keep);
  child.exited = new Promise((resolve) => {
    child.on('exit', (code, signal) => {
      child.exitStatus = signal || code;
      resolve();
    });
    child.on('error', (err) => {
      child.output += `\nstarting the panel failed: ${err.message}\n`;
      child.exitStatus = err.code || 'error';
      resolve();
    });
  });
  exitKills.push(() => {
    if (child.exitStatus === undefined) child.kill('SIGKILL');
  });
  cleanups.push(async () => {
    if (child.exitStatus !== undefined) return;
    child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), 8_000);
    await child.exited;
    clearTimeout(timer);
  });
  const deadline = Date.now() + kStartTimeoutMs;
  while (Date.now() < deadline) {
    if (child.exitStatus !== undefined) {
      // Another process can take the free port between freePort and the panel's listen: then
      // the start goes again on another port.
      if (
        !given &&
        attempt < 3 &&
        /Failed to listen on .*address already in use/.test(child.output)
      )
        return startPanel(binary, dataDir, extraEnv, { attempt: attempt + 1 });
      fail(`the panel exited (${child.exitStatus}) before answering /api/ping:\n${child.output}`);
    }
    try {
      const res = await fetch(`${base}/api/ping`, { signal: AbortSignal.timeout(2_000) });
      if (res.ok) {
        const body = await res.json();
        check(body.app === 'velmora', `/api/ping answered app ${JSON.stringify(body.app)}`);
        if (!listensOn(child.pid, port)) {
          // Another panel may have answered on the port: then ours could not listen there and
          // ends by itself, and the start goes again on another port. (A panel started through
          // a wrapper holds its socket in another process and keeps running.)
          const ended = await Promise.race([
            child.exited.then(() => true),
            new Promise((r) => setTimeout(() => r(false), 3_000)),
          ]);
          if (ended) {
            if (given || attempt >= 3)
              fail(`port ${port} is held by another process:\n${child.output}`);
            return startPanel(binary, dataDir, extraEnv, { attempt: attempt + 1 });
          }
        }
        return { base, child, version: body.version, dataDir };
      }
    } catch (err) {
      if (err.message && err.message.startsWith('/api/ping')) throw err;
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 150));
  }
  fail(`the panel did not answer /api/ping within ${kStartTimeoutMs / 1000}s`);
}

// Every process below pid, from /proc.
function descendants(pid) {
  const parents = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      parents.set(Number(name), Number(fields[1]));
    } catch {
      // gone meanwhile
    }
  }
  const out = [];
  const frontier = [pid];
  while (frontier.length > 0) {
    const p = frontier.pop();
    for (const [child, parent] of parents) {
      if (parent === p) {
        out.push(child);
        frontier.push(child);
      }
    }
  }
  return out;
}

function killTree(pid) {
  for (const p of [...descendants(pid), pid]) {
    try {
      process.kill(p, 'SIGKILL');
    } catch {
      // already gone
    }
  }
}

// A port of `host` where nothing listens once the call has resolved.
export function freePortOn(host) {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, host, () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// A folder holding the fixture `fixtures/<fixture>` as the program `docker`, for the front of a
// PATH. The fake docker keeps its containers' states in the folder's state/, which starts with
// the given states ({name: 'running' | 'exited'}) and is writable by the SSH test user.
export function dockerFolder(fixture, states = {}) {
  const dir = tempDir('velmora-e2e-docker-');
  chmodSync(dir, 0o755);
  mkdirSync(path.join(dir, 'bin'));
  mkdirSync(path.join(dir, 'state'));
  chmodSync(path.join(dir, 'state'), 0o777);
  copyFileSync(path.join(kFixtures, fixture), path.join(dir, 'bin', 'docker'));
  chmodSync(path.join(dir, 'bin', 'docker'), 0o755);
  for (const [name, state] of Object.entries(states)) {
    writeFileSync(path.join(dir, 'state', name), `${state}\n`, { mode: 0o666 });
    chmodSync(path.join(dir, 'state', name), 0o666);
  }
  return { bin: path.join(dir, 'bin'), state: path.join(dir, 'state') };
}

// Starts OpenSSH's sshd for a test user on a loopback address, set up as tests/services/sshd.sh
// does (needs root). The address is 127.0.0.2: the panel takes 127.0.0.1 and localhost for its
// own machine and would run the commands locally instead of over SSH. `pathFront` is put before
// the sessions' PATH (a fake docker, say). Resolves with {host, port}; the server and the
// sessions it serves are stopped by the clean-up.
export async function startSshd(host = '127.0.0.2', { pathFront, setEnv } = {}) {
  // The test user is a system account: making it (and setting its password) changes the
  // machine, which a test may do only where CI or VL_TEST_SYSTEM_USER says so.
  if (!process.env.CI && !process.env.VL_TEST_SYSTEM_USER) {
    console.log(
      `SKIPPED: this test signs in over SSH as the system user ${sshdUser}, which is ` +
        'created only where CI or VL_TEST_SYSTEM_USER is set (it changes the machine)',
    );
    await cleanup();
    process.exit(kSkipped);
  }
  const dir = tempDir('velmora-e2e-sshd-');
  chmodSync(dir, 0o755);
  const user = spawnSync(
    'flock',
    [
      '/tmp/vl-ssh-fixture.lock',
      'sh',
      '-c',
      `id -u ${sshdUser} >/dev/null 2>&1 || useradd -m -s /bin/sh ${sshdUser}; echo '${sshdUser}:${sshdPassword}' | chpasswd && mkdir -p /run/sshd`,
    ],
    { encoding: 'utf8', timeout: 60_000 },
  );
  check(user.status === 0, `the test user could not be set up (needs root): ${user.stderr}`);
  const key = spawnSync(
    'ssh-keygen',
    [
      '-q',
      '-t',
      'ed25519',
      '-N',
      '',
      '-C',
      'vl-e2e-host',
      '-f',
      path.join(dir, 'host_ed25519_key'),
    ],
    { encoding: 'utf8' },
  );
  check(key.status === 0, `ssh-keygen failed: ${key.stderr}`);
  for (let attempt = 0; attempt < 5; attempt += 1) {
    const port = await freePortOn(host);
    writeFileSync(
      path.join(dir, 'sshd_config'),
      [
        `Port ${port}`,
        `ListenAddress ${host}`,
        `HostKey ${dir}/host_ed25519_key`,
        `PidFile ${dir}/sshd.pid`,
        'AuthorizedKeysFile none',
        'StrictModes no',
        'UsePAM yes',
        'PasswordAuthentication yes',
        'KbdInteractiveAuthentication yes',
        'PubkeyAuthentication yes',
        'PermitRootLogin no',
        'MaxStartups 200',
        'AllowTcpForwarding yes',
        'X11Forwarding no',
        'PrintMotd no',
        'UseDNS no',
        'LogLevel VERBOSE',
        ...(pathFront ? [`SetEnv PATH=${pathFront}:/usr/local/bin:/usr/bin:/bin`] : []),
        ...(setEnv ? [`SetEnv ${setEnv}`] : []),
        '',
      ].join('\n'),
    );
    const child = spawn('/usr/sbin/sshd', ['-D', '-e', '-f', path.join(dir, 'sshd_config')], {
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    let log = '';
    const listening = new Promise((resolve) => {
      child.stderr.on('data', (c) => {
        log += c.toString();
        if (log.includes(`Server listening on ${host} port ${port}.`)) resolve(true);
      });
      child.on('exit', () => resolve(false));
      setTimeout(() => resolve(false), 15_000);
    });
    exitKills.push(() => killTree(child.pid));
    cleanups.push(() => killTree(child.pid));
    if (await listening) return { host, port };
    killTree(child.pid);
    if (!log.includes('Address already in use')) fail(`sshd did not start:\n${log}`);
  }
  fail('sshd did not start: no free port');
}

export async function launchBrowser(extraArgs = []) {
  const executablePath = findOnPath(['chromium', 'chromium-browser']);
  check(executablePath, 'chromium was not found on PATH (Debian package "chromium")');
  // Signals are ours: the clean-up closes the browser with everything else.
  const browser = await chromium.launch({
    executablePath,
    args: [...kChromiumArgs, ...extraArgs],
    headless: true,
    handleSIGINT: false,
    handleSIGTERM: false,
    handleSIGHUP: false,
  });
  cleanups.push(() => browser.close().catch(() => {}));
  browsers.push(browser);
  const newContext = browser.newContext.bind(browser);
  browser.newContext = async (...args) => {
    const ctx = await newContext(...args);
    ctx.on('page', steadyScreenshots);
    return ctx;
  };
  return browser;
}

// A busy machine makes Chromium refuse a capture now and then ("Unable to capture screenshot");
// the picture is the test's record, not what it checks, so a refused one is taken again.
function steadyScreenshots(page) {
  const shoot = page.screenshot.bind(page);
  page.screenshot = async (options) => {
    for (let attempt = 1; ; attempt++) {
      try {
        return await shoot(options);
      } catch (err) {
        if (attempt >= 3 || !/Unable to capture screenshot/.test(String(err))) throw err;
        await new Promise((resolve) => setTimeout(resolve, 500));
      }
    }
  };
}

// An Xvfb server on a display number nobody uses (a Unix socket only, never reset when its
// last client leaves), stopped by the clean-up; resolves with its DISPLAY value.
export async function startXvfb(width, height) {
  for (let n = 90 + (process.pid % 400); n < 1000; n++) {
    if (existsSync(`/tmp/.X${n}-lock`) || existsSync(`/tmp/.X11-unix/X${n}`)) continue;
    const child = spawn(
      'Xvfb',
      [`:${n}`, '-nolisten', 'tcp', '-noreset', '-screen', '0', `${width}x${height}x24`],
      { stdio: 'ignore' },
    );
    let exited = false;
    const gone = new Promise((resolve) =>
      child.on('exit', () => {
        exited = true;
        resolve();
      }),
    );
    exitKills.push(() => !exited && child.kill('SIGKILL'));
    // Xvfb removes its lock and socket as it leaves on SIGTERM: the clean-up waits for that, so
    // that the kill on the way out does not cut it short and leave them in /tmp.
    cleanups.push(async () => {
      if (exited) return;
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 5_000);
      await gone;
      clearTimeout(timer);
    });
    for (let i = 0; i < 200 && !exited; i++) {
      if (existsSync(`/tmp/.X11-unix/X${n}`)) return `:${n}`;
      await new Promise((r) => setTimeout(r, 25));
    }
    fail(`Xvfb did not come up on :${n}`);
  }
  fail('no free X display number');
}

// What each open page shows, for the failure report: a wait that timed out says only what it
// waited for, not what the page showed instead.
async function describePages() {
  const out = [];
  for (const browser of browsers) {
    for (const ctx of browser.contexts()) {
      for (const page of ctx.pages()) {
        const text = await page
          .evaluate(() => (document.body ? document.body.innerText : ''))
          .catch((err) => `(unreadable: ${err.message})`);
        out.push(`--- page ${page.url()} ---\n${String(text).slice(0, 3000)}`);
      }
    }
  }
  return out.join('\n');
}

// The last lines of a panel's server log.
function serverLogTail(dataDir) {
  try {
    return readFileSync(path.join(dataDir, 'logs', 'server.log'), 'utf8').slice(-6000);
  } catch {
    return '';
  }
}

// How many pixels the page is wider than its window (0 when it fits).
export function sideways(page) {
  return page.evaluate(
    () => document.documentElement.scrollWidth - document.documentElement.clientWidth,
  );
}

// Follows the navigation's link `name` as a person would: on a narrow window the folded
// navigation is opened first.
export async function clickNav(page, name) {
  const menu = page.getByRole('button', { name: 'Open navigation' });
  if (await menu.isVisible()) {
    await menu.click();
    await page.locator('#vl-nav.vl-nav-open').waitFor();
  }
  await page.locator('#vl-nav').getByRole('link', { name, exact: true }).click();
}

// The window sizes the page tests drive: a laptop, a narrow desktop window and a phone.
export const kPageSizes = [
  { name: '1366', width: 1366, height: 768 },
  { name: '800', width: 800, height: 900 },
  { name: '390', width: 390, height: 844 },
];

// Saves the password of environment `envId` in the vault through the signed-in `page`, as the
// environment editor does; gives the answer's status.
export async function saveCredential(page, envId, username, password) {
  return page.evaluate(
    async (body) =>
      (
        await fetch('/api/environments/credential', {
          method: 'POST',
          credentials: 'same-origin',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify(body),
        })
      ).status,
    { envId, username, password },
  );
}

// Opens `url`, which the panel answers with its sign-in form, and signs in as `user`.
export async function signInAt(page, url, user, password) {
  await page.goto(url, { waitUntil: 'load' });
  await page.getByRole('heading', { level: 1, name: 'Sign in' }).waitFor();
  await page.getByLabel('User name').fill(user);
  await page.getByLabel('Password').fill(password);
  await page.getByRole('button', { name: 'Sign in', exact: true }).click();
}

// Records what went wrong in a page: script errors, console errors, failed requests, app files
// fetched without the build's version, and error answers other than those the test provokes
// (allowed: list of {path, status, body} the test expects; body, a pattern the request's body
// must match, narrows an entry to the calls meant).
export function watchProblems(page, problems, allowed = []) {
  page.on('request', (req) => {
    const url = new URL(req.url());
    if (!url.pathname.startsWith('/static/')) return;
    // Files the panel writes itself (the logo, snapshots) are no part of the build.
    if (/^\/static\/(img|snapshots)\//.test(url.pathname)) return;
    const v = url.searchParams.get('v');
    if (!v) problems.push(`unversioned request: ${url.pathname}`);
    else if (v.includes('__VL_BUILD__'))
      problems.push(`build number not filled in: ${url.pathname}?v=${v}`);
  });
  page.on('console', (msg) => {
    // Error answers are judged below, by their address and status.
    if (msg.type() === 'error' && !msg.text().startsWith('Failed to load resource'))
      problems.push(`console error: ${msg.text()}`);
  });
  page.on('pageerror', (err) => problems.push(`script error: ${err.message}`));
  page.on('requestfailed', (req) => {
    const why = req.failure()?.errorText || '';
    // Downloads and sockets the page closes itself end this way.
    if (why === 'net::ERR_ABORTED') return;
    problems.push(`request failed: ${req.url()} (${why})`);
  });
  page.on('response', (res) => {
    if (res.status() < 400) return;
    const url = new URL(res.url());
    const body = res.request().postData() || '';
    if (
      allowed.some(
        (a) =>
          url.pathname === a.path && res.status() === a.status && (!a.body || a.body.test(body)),
      )
    )
      return;
    problems.push(`HTTP ${res.status()} for ${url.pathname}${url.search}`);
  });
}

// One clean-up for every way out; a second caller (a signal during a failing test) waits for the
// same one instead of exiting half way.
let cleaning = null;
function cleanup() {
  if (!cleaning) {
    cleaning = (async () => {
      while (cleanups.length > 0) {
        const fn = cleanups.pop();
        try {
          await fn();
        } catch {
          // keep cleaning
        }
      }
    })();
  }
  return cleaning;
}

// Runs the test body with the binary given on the command line; exits 0 when it passes.
export async function runTest(name, timeoutMs, body) {
  process.on('exit', () => {
    for (const k of exitKills) {
      try {
        k();
      } catch {
        // best effort
      }
    }
  });
  for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
    process.on(sig, () => {
      cleanup().finally(() => process.exit(1));
    });
  }
  const binary = process.argv[2];
  if (!binary) {
    console.error(`usage: node ${path.relative(process.cwd(), process.argv[1])} <velmora binary>`);
    process.exit(2);
  }
  const watchdog = setTimeout(() => {
    console.error(`FAIL: the test did not finish within ${timeoutMs / 1000}s`);
    cleanup().finally(() => process.exit(1));
  }, timeoutMs);
  watchdog.unref();
  const ctx = { binary: path.resolve(binary), panels: [] };
  try {
    accessSync(ctx.binary, fsc.X_OK);
  } catch {
    console.error(`FAIL: no executable panel binary at ${ctx.binary}`);
    process.exit(1);
  }
  try {
    await body(ctx);
    await cleanup();
    console.log(`PASS: ${name}`);
    process.exit(0);
  } catch (err) {
    console.error(`FAIL: ${err.message}`);
    console.error(await describePages());
    for (const p of ctx.panels) {
      if (p.child.output) console.error(`--- panel output ---\n${p.child.output}`);
      const log = p.dataDir ? serverLogTail(p.dataDir) : '';
      if (log) console.error(`--- server log (end) ---\n${log}`);
    }
    await cleanup();
    process.exit(1);
  }
}
