// Browser test of Settings > Updates and the header's update chip against a copy of the panel.
//
//   node tests/e2e/updates.test.mjs <path to the velmora binary>
//
// A loopback release feed offers 99.0.0, whose executable (the test build itself, signed with
// a release key made here) comes from a loopback HTTPS server with a test CA. Without
// VL_UPDATE_KEY the chip and the page show the release and Install stays disabled with the
// reason; with the key the page installs it, shows the progress and the restart, and reconnects
// to the panel, which came back with the same PID. Everything runs in a temporary folder with a
// copy of the executable. Screenshots go to e2e-screenshots/ in the build folder.
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import {
  copyFileSync,
  createReadStream,
  mkdirSync,
  readFileSync,
  statSync,
  writeFileSync,
} from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';

import {
  check,
  freePort,
  launchBrowser,
  runTest,
  startPanel,
  tempDir,
  watchProblems,
} from './harness.mjs';

function sh(cmd, cwd) {
  const r = spawnSync('/bin/sh', ['-c', cmd], { cwd, encoding: 'utf8' });
  check(r.status === 0, `${cmd}: ${r.stderr}`);
  return r.stdout;
}

function sha256(file) {
  return createHash('sha256').update(readFileSync(file)).digest('hex');
}

function listen(server) {
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () => resolve(server.address().port)),
  );
}

await runTest('updates', 420_000, async (t) => {
  const shots = path.resolve(path.dirname(t.binary), '../../e2e-screenshots');
  mkdirSync(shots, { recursive: true });
  const root = tempDir('velmora-e2e-updates-');
  for (const d of ['bin', 'data', 'pki']) mkdirSync(path.join(root, d));
  const exe = path.join(root, 'bin', 'velmora');
  copyFileSync(t.binary, exe);
  // The release is the test build itself, served as it stands rather than copied.
  const release = t.binary;
  sh('chmod 755 ../bin/velmora', path.join(root, 'pki'));

  // The test CA, the artifact server's certificate and the release key.
  const pki = path.join(root, 'pki');
  sh(
    'openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key ' +
      '-out ca.pem -subj /CN=velmora-test-ca -days 2 -addext basicConstraints=critical,CA:TRUE ' +
      '-addext keyUsage=keyCertSign,cRLSign',
    pki,
  );
  writeFileSync(path.join(pki, 'ext.cnf'), 'subjectAltName=IP:127.0.0.1\n');
  sh(
    'openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout srv.key ' +
      '-out srv.csr -subj /CN=127.0.0.1 && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key ' +
      '-CAcreateserial -out srv.pem -days 2 -extfile ext.cnf',
    pki,
  );
  sh(
    'openssl genpkey -algorithm ed25519 -out key.pem && openssl pkey -in key.pem -pubout -out pub.pem',
    pki,
  );

  const arch = process.arch === 'arm64' ? 'arm64' : 'amd64';
  const artifacts = https.createServer(
    { cert: readFileSync(path.join(pki, 'srv.pem')), key: readFileSync(path.join(pki, 'srv.key')) },
    (req, res) => {
      res.writeHead(200, { 'Content-Length': statSync(release).size });
      createReadStream(release).pipe(res);
    },
  );
  const artifactPort = await listen(artifacts);
  const artifact = {
    os: 'linux',
    arch,
    kind: 'executable',
    url: `https://127.0.0.1:${artifactPort}/velmora-linux`,
    size: statSync(release).size,
    sha256: sha256(release),
  };
  writeFileSync(
    path.join(pki, 'stmt'),
    `velmora update\n99.0.0\nlinux/${arch}\n${artifact.sha256}\n`,
  );
  sh('openssl pkeyutl -sign -rawin -inkey key.pem -in stmt -out sig', pki);
  artifact.signature = readFileSync(path.join(pki, 'sig')).toString('base64');
  const manifestOf = (version) =>
    JSON.stringify({
      product: 'velmora',
      version,
      notes: 'Faster checks and a signed installer.',
      artifacts: [artifact],
    });
  let manifest = manifestOf('99.0.0');
  const feed = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(manifest);
  });
  const feedPort = await listen(feed);
  t.cleanups = [() => artifacts.close(), () => feed.close()];

  const env = (key) => ({
    VL_UPDATE_URL: `http://127.0.0.1:${feedPort}/updates.json`,
    SSL_CERT_FILE: path.join(pki, 'ca.pem'),
    VL_UPDATE_KEY: key ? path.join(pki, 'pub.pem') : '',
  });
  const data = path.join(root, 'data');

  const browser = await launchBrowser();
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  ctx.setDefaultTimeout(30_000);

  // Without a release key: the release shows, Install does not.
  {
    const panel = await startPanel(exe, data, env(false));
    t.panels.push(panel);
    const page = await ctx.newPage();
    const problems = [];
    watchProblems(page, problems);
    const shoot = (name) =>
      page.screenshot({ path: path.join(shots, `updates-${name}.png`), fullPage: true });
    await page.goto(`${panel.base}/updates`, { waitUntil: 'load' });
    await page.getByTestId('update-check').click();
    await page.getByRole('heading', { name: /Release 99\.0\.0/ }).waitFor();
    await page
      .getByTestId('update-notes')
      .getByText('Faster checks and a signed installer.')
      .waitFor();
    await page
      .getByTestId('update-why')
      .getByText(
        'this install has no update signing key; set VL_UPDATE_KEY to the release public key to install updates',
      )
      .waitFor();
    check(
      await page.getByTestId('update-install').isDisabled(),
      'Install is enabled without a key',
    );
    await page.reload({ waitUntil: 'load' });
    await page.getByTestId('update-chip').getByText('Update 99.0.0').waitFor();
    await shoot('no-key');

    // Skipped: neither the page nor the chip offers 99.0.0 any more, also after a reload.
    await page.getByRole('button', { name: 'Skip this version' }).click();
    await page.getByText('Skipping 99.0.0.').waitFor();
    await page.getByTestId('update-chip').waitFor({ state: 'detached' });
    await page.reload({ waitUntil: 'load' });
    await page.getByRole('heading', { name: 'Release 99.0.0 skipped' }).waitFor();
    await page.waitForTimeout(500); // the chip's first read has come back
    check(
      (await page.getByTestId('update-chip').count()) === 0,
      'the chip offers the skipped release',
    );
    check(
      (await page.getByTestId('update-install').count()) === 0,
      'the page offers the skipped release',
    );
    await shoot('skipped');
    // The next release is offered again.
    manifest = manifestOf('99.1.0');
    await page.getByTestId('update-check').click();
    await page.getByTestId('update-install').getByText('Install 99.1.0').waitFor();
    await page.reload({ waitUntil: 'load' });
    await page.getByTestId('update-chip').getByText('Update 99.1.0').waitFor();
    await shoot('next-after-skipped');
    manifest = manifestOf('99.0.0');
    await page.getByRole('button', { name: 'Stop skipping' }).click();
    await page.getByText('Skipping 99.0.0.').waitFor({ state: 'detached' });
    check(problems.length === 0, `page problems: ${problems.join('; ')}`);
    await page.close();
    panel.child.kill('SIGTERM');
    await panel.child.exited;
  }

  // With the key: install, watch the progress and the restart, and reconnect.
  const port = await freePort();
  const panel = await startPanel(exe, data, env(true), { port });
  t.panels.push(panel);
  const page = await ctx.newPage();
  const problems = [];
  watchProblems(page, problems);
  const shoot = (name) =>
    page.screenshot({ path: path.join(shots, `updates-${name}.png`), fullPage: true });
  await page.goto(`${panel.base}/updates`, { waitUntil: 'load' });
  await page.getByTestId('update-check').click();
  await page.getByTestId('update-chip').getByText('Update 99.0.0').waitFor();
  const install = page.getByTestId('update-install');
  await install.waitFor();
  check(!(await install.isDisabled()), 'Install is disabled with a key');
  await shoot('ready');
  await install.click();
  const dialog = page.getByRole('dialog', { name: 'Install 99.0.0?' });
  await dialog.waitFor();
  await dialog.getByRole('button', { name: 'Install and restart' }).click();
  await page
    .locator(
      '[data-testid="update-progress"], [data-testid="update-installing"], [data-testid="update-restarting"]',
    )
    .first()
    .waitFor();
  await shoot('progress');
  await page.getByTestId('update-back').waitFor({ timeout: 240_000 });
  await shoot('back');
  const ping = await (await fetch(`${panel.base}/api/ping`)).json();
  check(ping.app === 'velmora', 'the panel did not come back');
  check(panel.child.exitStatus === undefined, 'the panel process ended instead of restarting');
  check(sha256(exe) === artifact.sha256, 'the executable was not replaced by the release');
  const log = readFileSync(path.join(data, 'logs', 'server.log'), 'utf8');
  check(
    /updates: 99\.0\.0 was installed from this panel but it is still running/.test(log),
    'the restarted panel did not note the installation',
  );
  // Requests that failed while the panel restarted are expected; nothing else is.
  const others = problems.filter(
    (p) => !/request failed: .*\/api\/updates|ERR_CONNECTION|ERR_EMPTY_RESPONSE/.test(p),
  );
  check(others.length === 0, `page problems: ${others.join('; ')}`);
  artifacts.close();
  feed.close();
});
