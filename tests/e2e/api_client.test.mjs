// Browser test of the API client page against a real panel process and a server of the test's
// own on loopback.
//
//   node tests/e2e/api_client.test.mjs <path to the velmora binary>
//
// Makes a collection, an environment with a {{base}} variable, sends a request whose assertion
// passes and whose variable and cookie the next send reuses, downloads a 2 MiB body kept by the
// panel, resolves a save conflict made from a second tab, drops a Postman collection and sees
// its folders, and sends with an OAuth 2.0 token fetched by client credentials, then cached. Screenshots go to e2e-screenshots/
// in the build folder.
import { statSync, mkdirSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import {
  addUser,
  check,
  launchBrowser,
  runTest,
  startPanel,
  tempDir,
  watchProblems,
} from './harness.mjs';

function startTarget() {
  let tokens = 0;
  const big = JSON.stringify('b'.repeat(2 * 1024 * 1024 - 2));
  const server = http.createServer((req, res) => {
    if (req.url === '/login') {
      res.setHeader('Set-Cookie', 'sid=s1; Path=/');
      res.setHeader('Content-Type', 'application/json');
      res.end(JSON.stringify({ ok: true, token: 'tok-1' }));
    } else if (req.url === '/me') {
      res.setHeader('Content-Type', 'application/json');
      res.end(
        JSON.stringify({ cookie: req.headers.cookie || '', auth: req.headers.authorization || '' }),
      );
    } else if (req.url === '/token' && req.method === 'POST') {
      let form = '';
      req.on('data', (d) => (form += d));
      req.on('end', () => {
        const ok =
          req.headers.authorization ===
            `Basic ${Buffer.from('e2e-client:e2e-secret').toString('base64')}` &&
          new URLSearchParams(form).get('grant_type') === 'client_credentials';
        res.setHeader('Content-Type', 'application/json');
        res.statusCode = ok ? 200 : 401;
        res.end(
          JSON.stringify(
            ok
              ? { access_token: `e2e-tok-${++tokens}`, token_type: 'Bearer', expires_in: 3600 }
              : { error: 'invalid_client' },
          ),
        );
      });
    } else if (req.url === '/big') {
      res.setHeader('Content-Type', 'application/json');
      res.end(big);
    } else {
      res.statusCode = 404;
      res.end('no');
    }
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

runTest('api client page', 240_000, async (t) => {
  const shots = path.resolve(path.dirname(t.binary), '../../e2e-screenshots');
  mkdirSync(shots, { recursive: true });
  const target = await startTarget();
  const base = `http://127.0.0.1:${target.address().port}`;
  const dataDir = tempDir('velmora-e2e-apiclient-');
  const downloads = tempDir('velmora-e2e-apiclient-dl-');
  const password = addUser(t.binary, dataDir, 'alice', 'admin');
  // Kept answer bodies go to the panel's temporary folder: one of this test's own.
  const panel = await startPanel(t.binary, dataDir, {
    TMPDIR: tempDir('velmora-e2e-apiclient-tmp-'),
  });
  t.panels.push(panel);

  const browser = await launchBrowser();
  try {
    const ctx = await browser.newContext({
      viewport: { width: 1280, height: 900 },
      acceptDownloads: true,
    });
    ctx.setDefaultTimeout(20_000);
    const page = await ctx.newPage();
    const problems = [];
    // The conflict of the second tab is answered 409 on purpose.
    watchProblems(page, problems, [{ path: '/api/apiclient/collections', status: 409 }]);
    const shoot = (p, name) =>
      p.screenshot({ path: path.join(shots, `api-client-${name}.png`), fullPage: true });
    const answerPrompt = (p, text) => p.once('dialog', (d) => d.accept(text));

    await page.goto(`${panel.base}/api-client`, { waitUntil: 'load' });
    await page.getByRole('heading', { level: 1, name: 'Sign in' }).waitFor();
    await page.getByLabel('User name').fill('alice');
    await page.getByLabel('Password').fill(password);
    await page.getByRole('button', { name: 'Sign in', exact: true }).click();
    await page.getByRole('heading', { level: 1, name: 'API client' }).waitFor();
    await page.getByText('No collections yet').waitFor();

    // An environment whose variable fills the URL.
    answerPrompt(page, 'Local');
    await page.getByRole('button', { name: 'New environment' }).click();
    await page
      .getByLabel('Environment')
      .getByRole('option', { name: 'Local' })
      .waitFor({ state: 'attached' });
    await page.getByRole('button', { name: 'Variables…' }).click();
    await page.getByLabel('Variables of Local').fill(`base=${base}`);
    await page.getByRole('button', { name: 'Save variables' }).click();
    await page.getByRole('dialog').waitFor({ state: 'detached' });

    answerPrompt(page, 'Shop');
    await page.getByRole('button', { name: 'New collection' }).click();
    await page.getByRole('button', { name: /GET New request/ }).click();
    await page.getByLabel('Name', { exact: true }).fill('Log in');
    await page.getByLabel('URL', { exact: true }).fill('{{base}}/login');
    await page.getByLabel('Assertions').fill('res.status eq 200\nres.body.ok isTruthy');
    await page.getByLabel('Variables from the answer').fill('token = res.body.token');
    await page.getByRole('button', { name: 'Send', exact: true }).click();
    const response = page.getByLabel('Response', { exact: true });
    await response.getByText('200 OK').waitFor();
    check(
      (await response.getByText('pass', { exact: true }).count()) === 2,
      'the assertions did not pass',
    );
    await response.getByText('tok-1').first().waitFor();
    await shoot(page, 'assertion-passed');

    // The variable and the cookie of that answer go with the next send.
    await page.getByLabel('URL', { exact: true }).fill('{{base}}/me');
    await page.getByLabel('Headers').fill('Authorization: Bearer {{token}}');
    await page.getByLabel('Assertions').fill('res.body.auth eq "Bearer tok-1"');
    await page.getByRole('button', { name: 'Send', exact: true }).click();
    await response.locator('.vl-api-jar-sent', { hasText: 'sid=s1' }).waitFor();
    const body = await page.getByLabel('Response body').textContent();
    check(body.includes('"cookie": "sid=s1"'), `the cookie was not sent: ${body}`);
    check(body.includes('"auth": "Bearer tok-1"'), `the variable was not filled: ${body}`);
    await response.getByText('pass', { exact: true }).waitFor();
    await shoot(page, 'variable-and-cookie');

    // A 2 MiB answer is shown cut and downloaded whole.
    await page.getByLabel('URL', { exact: true }).fill('{{base}}/big');
    await page.getByLabel('Assertions').fill('');
    await page.getByRole('button', { name: 'Send', exact: true }).click();
    await response.getByText(/2097152 bytes/).waitFor();
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      response.getByRole('button', { name: 'Download body' }).click(),
    ]);
    const saved = path.join(downloads, 'body.json');
    await download.saveAs(saved);
    check(statSync(saved).size === 2 * 1024 * 1024, `downloaded ${statSync(saved).size} bytes`);
    await shoot(page, 'kept-body');
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByText('Unsaved changes').waitFor({ state: 'detached' });

    // A second tab saves first; this tab's save then meets a conflict and overwrites.
    const other = await ctx.newPage();
    watchProblems(other, problems);
    await other.goto(`${panel.base}/api-client`, { waitUntil: 'load' });
    await other.getByRole('button', { name: /GET Log in/ }).click();
    await other.getByLabel('Name', { exact: true }).fill('Renamed in tab two');
    await other.getByRole('button', { name: 'Save', exact: true }).click();
    await other.getByText('Unsaved changes').waitFor({ state: 'detached' });
    await page.getByLabel('Name', { exact: true }).fill('Renamed in tab one');
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    const dialog = page.getByRole('dialog', { name: 'Someone saved these collections meanwhile' });
    await dialog.getByText('the collections changed since this page read them').waitFor();
    await shoot(page, 'conflict');
    await dialog.getByRole('button', { name: 'Overwrite with mine' }).click();
    await dialog.waitFor({ state: 'detached' });
    await page.getByText('Unsaved changes').waitFor({ state: 'detached' });
    await other.reload({ waitUntil: 'load' });
    await other.getByRole('button', { name: /GET Renamed in tab one/ }).waitFor();
    await shoot(other, 'after-conflict');

    // The cookie-jar editor lists the panel's jar.
    await page.getByRole('button', { name: 'Cookies…' }).click();
    await page
      .getByRole('dialog', { name: 'Cookie jars' })
      .getByText('sid', { exact: true })
      .waitFor();
    await shoot(page, 'cookie-jars');
    await page.keyboard.press('Escape');
    await page.getByRole('dialog', { name: 'Cookie jars' }).waitFor({ state: 'detached' });

    // A Postman collection dropped on the page becomes a collection with its folders.
    const postman = {
      info: { name: 'Shop API', schema: 'https://schema.getpostman.com/json/collection/v2.1.0/' },
      item: [
        {
          name: 'Users',
          item: [{ name: 'Who am I', request: { method: 'GET', url: `${base}/me` } }],
        },
        {
          name: 'Admin',
          item: [{ name: 'Stats', request: { method: 'get', url: { raw: `${base}/stats` } } }],
        },
      ],
    };
    const drop = page.getByLabel('Import an API description');
    const transfer = await page.evaluateHandle((text) => {
      const dt = new DataTransfer();
      dt.items.add(new File([text], 'shop-api.json', { type: 'application/json' }));
      return dt;
    }, JSON.stringify(postman));
    await drop.dispatchEvent('drop', { dataTransfer: transfer });
    const tree = page.getByRole('navigation', { name: 'Collections' });
    await tree.getByText('shop-api', { exact: true }).waitFor();
    await tree
      .getByRole('group', { name: 'Users' })
      .getByRole('button', { name: /GET Who am I/ })
      .waitFor();
    await tree
      .getByRole('group', { name: 'Admin' })
      .getByRole('button', { name: /GET Stats/ })
      .waitFor();
    await shoot(page, 'imported-postman');

    // The imported request goes out with a token the panel fetches, then takes from its cache.
    await tree.getByRole('button', { name: /GET Who am I/ }).click();
    await page.getByText('OAuth 2.0', { exact: true }).click();
    await page.getByLabel('Get an OAuth 2.0 token for this request').check();
    await page.getByLabel('Access token URL').fill(`${base}/token`);
    await page.getByLabel('Client ID').fill('e2e-client');
    await page.getByLabel('Client secret').fill('e2e-secret');
    await page.getByRole('button', { name: 'Send', exact: true }).click();
    await response.locator('.vl-api-oauth-how', { hasText: 'fetched' }).waitFor();
    let me = await page.getByLabel('Response body').textContent();
    check(me.includes('"auth": "Bearer e2e-tok-1"'), `the token was not sent: ${me}`);
    await shoot(page, 'oauth-fetched');
    await page.getByRole('button', { name: 'Send', exact: true }).click();
    await response.locator('.vl-api-oauth-how', { hasText: 'cached' }).waitFor();
    me = await page.getByLabel('Response body').textContent();
    check(me.includes('"auth": "Bearer e2e-tok-1"'), `the cached token was not sent: ${me}`);
    await shoot(page, 'oauth-cached');
    await page.getByRole('button', { name: 'Forget tokens' }).click();
    await page.getByText('Your tokens are forgotten').waitFor();
    await page.getByRole('button', { name: 'Send', exact: true }).click();
    await response.locator('.vl-api-oauth-how', { hasText: 'fetched' }).waitFor();
    await page
      .getByLabel('Send from')
      .getByRole('option', { name: 'The panel' })
      .waitFor({ state: 'attached' });
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByText('Unsaved changes').waitFor({ state: 'detached' });

    // Edits of the open request are asked about before Add request, New collection or a link
    // drop them; No keeps them.
    const name = page.getByLabel('Name', { exact: true });
    await name.fill('Who am I, edited');
    const asked = [];
    const onDialog = (d) => {
      asked.push(d.message());
      d.dismiss();
    };
    page.on('dialog', onDialog);
    await tree.getByRole('button', { name: 'Add request' }).first().click();
    await page.getByRole('button', { name: 'New collection' }).click();
    await page.getByRole('link', { name: 'Overview' }).first().click();
    page.off('dialog', onDialog);
    check(asked.length === 3, `leaving the edits asked ${asked.length} of 3 questions`);
    check((await name.inputValue()) === 'Who am I, edited', 'the edits went');
    check(new URL(page.url()).pathname === '/api-client', `the page left for ${page.url()}`);

    // A variable without a value is named, and the last answer does not stay under the error.
    await page.getByLabel('URL', { exact: true }).fill('{{nowhere}}/me');
    await page.getByRole('button', { name: 'Send', exact: true }).click();
    await page.getByText('The URL uses {{nowhere}}, which has no value').waitFor();
    check((await response.count()) === 0, 'the last answer stayed under the error');
    await page.getByLabel('URL', { exact: true }).fill(`${base}/me`);
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByText('Unsaved changes').waitFor({ state: 'detached' });

    // Requests and collections are deleted after a question that starts on Cancel.
    const focused = () => page.evaluate(() => document.activeElement.textContent.trim());
    await page.getByRole('button', { name: 'Delete request' }).click();
    const askReq = page.getByRole('dialog', { name: 'Delete the request Who am I, edited?' });
    await askReq.waitFor();
    check((await focused()) === 'Cancel', `the question starts on ${await focused()}`);
    await askReq.getByRole('button', { name: 'Delete', exact: true }).click();
    await tree.getByRole('button', { name: /Who am I/ }).waitFor({ state: 'detached' });
    await tree.getByRole('button', { name: 'Delete the collection shop-api' }).click();
    const askColl = page.getByRole('dialog', { name: 'Delete the collection shop-api?' });
    check((await focused()) === 'Cancel', `the question starts on ${await focused()}`);
    await shoot(page, 'delete-collection');
    await askColl.getByRole('button', { name: 'Delete', exact: true }).click();
    await tree.getByText('shop-api', { exact: true }).waitFor({ state: 'detached' });

    // The chosen environment is still chosen after a reload.
    await page.reload({ waitUntil: 'load' });
    await page.getByRole('heading', { level: 1, name: 'API client' }).waitFor();
    await tree.getByText('Shop', { exact: true }).waitFor();
    const chosen = await page
      .getByLabel('Environment')
      .evaluate((el) => (el.selectedOptions[0] ? el.selectedOptions[0].text : ''));
    check(chosen === 'Local', `after a reload the environment is ${chosen}`);
    check(problems.length === 0, `the pages reported problems:\n${problems.join('\n')}`);
  } finally {
    await browser.close();
    target.close();
  }
});
