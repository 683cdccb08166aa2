// Browser test of exact numbers in the database client's grid, against DynamoDB (npm dynalite
// behind the signing front of tests/services) and a real PostgreSQL on loopback.
//
//   node tests/e2e/db_client_numbers.test.mjs <path to the velmora binary>
//
// A 20-digit and a 38-digit DynamoDB number, read through PartiQL and through the preview, and a
// 30-digit PostgreSQL numeric show in the grid digit for digit, and the cell editor offers them as
// written.
import { execFileSync } from 'node:child_process';
import { chmodSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { saveConnection } from './dbclient_page.mjs';
import { check, launchBrowser, runTest, startPanel, tempDir, watchProblems } from './harness.mjs';

const services = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'services');
const kTwenty = '12345678901234567890';
const kWidest = '12345678901234567890123456789012345678';
const kThirty = '123456789012345678901234567890.123456';

// Straight to dynalite, which checks the form of a signature but not its value.
async function dynalite(port, op, body) {
  const res = await fetch(`http://127.0.0.1:${port}/`, {
    method: 'POST',
    headers: {
      'Content-Type': 'application/x-amz-json-1.0',
      'X-Amz-Target': `DynamoDB_20120810.${op}`,
      'X-Amz-Date': '20260101T000000Z',
      Authorization:
        'AWS4-HMAC-SHA256 Credential=seed/20260101/us-east-1/dynamodb/aws4_request, ' +
        'SignedHeaders=host;x-amz-date, Signature=00',
    },
    body: JSON.stringify(body),
  });
  const text = await res.text();
  check(res.status === 200, `${op}: ${res.status} ${text}`);
  return text;
}

async function runStatement(page, sql) {
  const editor = page.getByRole('textbox', { name: 'Query', exact: true });
  await editor.fill(sql);
  await page.getByRole('button', { name: 'Run', exact: true }).click();
}

async function cellTexts(page) {
  return page.locator('.vl-dbc-grid tbody td').allTextContents();
}

await runTest('database client numbers', 240_000, async (t) => {
  const peers = tempDir('velmora-e2e-dbnum-');
  chmodSync(peers, 0o755); // the PostgreSQL cluster runs as its own account
  const pgDir = path.join(peers, 'pg');
  const dynDir = path.join(peers, 'dynamo');
  const [pgPort, pgPassword] = execFileSync(
    path.join(services, 'postgres.sh'),
    ['start', pgDir, String(process.pid)],
    { encoding: 'utf8' },
  )
    .trim()
    .split(/\s+/);
  try {
    const [front, engine] = execFileSync(
      path.join(services, 'dynamo_front.sh'),
      ['start', dynDir],
      {
        encoding: 'utf8',
      },
    )
      .trim()
      .split(/\s+/);
    try {
      await dynalite(engine, 'CreateTable', {
        TableName: 'exact',
        AttributeDefinitions: [{ AttributeName: 'pk', AttributeType: 'S' }],
        KeySchema: [{ AttributeName: 'pk', KeyType: 'HASH' }],
        ProvisionedThroughput: { ReadCapacityUnits: 1, WriteCapacityUnits: 1 },
      });
      await dynalite(engine, 'PutItem', {
        TableName: 'exact',
        Item: { pk: { S: 'a' }, twenty: { N: kTwenty }, widest: { N: kWidest } },
      });

      const dataDir = tempDir('velmora-e2e-dbnum-panel-');
      const panel = await startPanel(t.binary, dataDir, {
        AWS_ENDPOINT_URL_DYNAMODB: `http://127.0.0.1:${front}`,
        AWS_ACCESS_KEY_ID: 'AKIDVELMORAFIXTURE', // the front's fixture account
        AWS_SECRET_ACCESS_KEY: 'velmora/fixture+secret',
        AWS_EC2_METADATA_DISABLED: 'true',
        AWS_SHARED_CREDENTIALS_FILE: path.join(dataDir, 'no-credentials'),
        AWS_CONFIG_FILE: path.join(dataDir, 'no-config'),
      });
      t.panels.push(panel);
      const browser = await launchBrowser();
      const ctx = await browser.newContext({ viewport: { width: 1280, height: 900 } });
      ctx.setDefaultTimeout(30_000);
      const page = await ctx.newPage();
      const problems = [];
      watchProblems(page, problems);
      await page.goto(`${panel.base}/dbclient/`, { waitUntil: 'load' });
      await page.getByRole('heading', { name: 'New connection' }).waitFor();

      // DynamoDB: PartiQL, then the preview, then an edit of the 20-digit number.
      await saveConnection(page, 'dyn', 'dynamodb', 'dynamodb://us-east-1');
      await page.locator('tr[data-connection="dyn"]').getByRole('button', { name: 'Open' }).click();
      await page.getByRole('tab', { name: 'dyn' }).waitFor();
      await runStatement(page, 'SELECT * FROM "exact"');
      await page.locator('.vl-dbc-foot', { hasText: '1 rows' }).waitFor();
      let cells = await cellTexts(page);
      check(cells.includes(kTwenty), `PartiQL cells: ${cells.join(' | ')}`);
      check(cells.includes(kWidest), `PartiQL cells: ${cells.join(' | ')}`);
      const tree = page.getByRole('navigation', { name: 'Schema' });
      await tree.getByRole('button', { name: 'Refresh' }).click();
      await tree.getByRole('button', { name: 'exact' }).click();
      await page.getByRole('heading', { name: 'Preview of exact' }).waitFor();
      cells = await cellTexts(page);
      check(cells.includes(kTwenty), `preview cells: ${cells.join(' | ')}`);
      check(cells.includes(kWidest), `preview cells: ${cells.join(' | ')}`);
      // The editor offers the number as written.
      await page
        .locator('.vl-dbc-grid tbody td')
        .filter({ hasText: new RegExp(`^${kTwenty}$`) })
        .dblclick();
      const input = page.getByLabel('Edit twenty');
      check(
        (await input.inputValue()) === kTwenty,
        `the editor offered ${await input.inputValue()}`,
      );
      await input.press('Escape');

      // PostgreSQL: a 30-digit numeric through the query box and the preview.
      await page.getByRole('tab', { name: 'Connections' }).click();
      await saveConnection(
        page,
        'pg',
        'postgres',
        `postgres://postgres:${pgPassword}@127.0.0.1:${pgPort}/postgres?sslmode=disable`,
      );
      await page.locator('tr[data-connection="pg"]').getByRole('button', { name: 'Open' }).click();
      await page.getByRole('tab', { name: 'pg' }).waitFor();
      await runStatement(
        page,
        `CREATE TABLE wide (id int PRIMARY KEY, v numeric); INSERT INTO wide VALUES (1, ${kThirty})`,
      );
      await page.getByRole('heading', { name: 'Query result' }).waitFor();
      await runStatement(page, 'SELECT v, v * 10 AS ten FROM wide');
      // (the foot of the script before it also says "1 rows": wait for the answer's own cells)
      await page.locator('.vl-dbc-grid th', { hasText: 'ten' }).waitFor();
      cells = await cellTexts(page);
      check(cells.includes(kThirty), `query cells: ${cells.join(' | ')}`);
      check(
        cells.includes('1234567890123456789012345678901.234560'),
        `query cells: ${cells.join(' | ')}`,
      );
      const pgTree = page.getByRole('navigation', { name: 'Schema' });
      await pgTree.getByRole('button', { name: 'Refresh' }).click();
      await pgTree.getByRole('button', { name: 'wide' }).click();
      await page.getByRole('heading', { name: 'Preview of wide' }).waitFor();
      cells = await cellTexts(page);
      check(cells.includes(kThirty), `preview cells: ${cells.join(' | ')}`);
      const real = problems.filter((p) => !p.startsWith('unversioned request: '));
      check(real.length === 0, `page problems:\n${real.join('\n')}`);
    } finally {
      execFileSync(path.join(services, 'dynamo_front.sh'), ['stop', dynDir]);
    }
  } finally {
    execFileSync(path.join(services, 'postgres.sh'), ['stop', pgDir]);
  }
});
