// The database client's gate on a real panel with accounts:
//
//   node tests/e2e/db_client_gate.test.mjs <path to the velmora binary>
//
// A persona without db.read is refused by the persona's feature check before the service sees
// the request; a developer (db.read without db.write) may read but neither edit rows nor change
// them through query text, and the rows stay; another user's session is unknown to a second
// account; a cross-origin write is refused.
import path from 'node:path';

import { addUser, check, runTest, startPanel, tempDir } from './harness.mjs';

await runTest('database client gate', 180_000, async (t) => {
  const dataDir = tempDir('velmora-e2e-dbclient-gate-');
  const passwords = {
    mona: addUser(t.binary, dataDir, 'mona', 'operator', 'manager'),
    dev: addUser(t.binary, dataDir, 'dev', 'operator', 'developer'),
    ada: addUser(t.binary, dataDir, 'ada', 'admin'),
  };
  const panel = await startPanel(t.binary, dataDir);
  t.panels.push(panel);

  const signIn = async (user) => {
    const res = await fetch(`${panel.base}/api/login`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ username: user, password: passwords[user] }),
    });
    check(res.ok, `signing in ${user} answered ${res.status}`);
    const cookie = res.headers
      .getSetCookie()
      .map((c) => c.split(';')[0])
      .join('; ');
    return async (method, p, body, headers = {}) => {
      const r = await fetch(`${panel.base}/api/dbclient/${p}`, {
        method,
        headers: { Cookie: cookie, 'Content-Type': 'application/json', ...headers },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      return { status: r.status, body: await r.json() };
    };
  };

  const mona = await signIn('mona');
  const refused = await mona('GET', 'engines');
  check(refused.status === 403, `manager persona answered ${refused.status}`);
  check(/is not included in your persona$/.test(refused.body.error), refused.body.error);

  const file = path.join(dataDir, 'shop.db');
  const ada = await signIn('ada');
  const own = await ada('POST', 'sessions', { type: 'sqlite', dsn: file });
  check(own.status === 200, `the admin's session: ${JSON.stringify(own.body)}`);
  const made = await ada('POST', `sessions/${own.body.id}/query`, {
    query:
      "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT); INSERT INTO items VALUES (1, 'a'), (2, 'b')",
  });
  check(made.status === 200, `creating the table: ${JSON.stringify(made.body)}`);

  const dev = await signIn('dev');
  const theirs = await dev('POST', `sessions/${own.body.id}/query`, { query: 'SELECT 1' });
  check(
    theirs.status === 404 && theirs.body.error === 'unknown or expired session',
    JSON.stringify(theirs),
  );
  const s = await dev('POST', 'sessions', { type: 'sqlite', dsn: file });
  check(s.status === 200, `the developer's session: ${JSON.stringify(s.body)}`);
  const edit = await dev('POST', `sessions/${s.body.id}/edits`, {
    edits: [{ op: 'delete', table: 'items', key: { id: 1 } }],
  });
  check(
    edit.status === 403 && edit.body.error === 'this action requires write access',
    JSON.stringify(edit),
  );
  const del = await dev('POST', `sessions/${s.body.id}/query`, { query: 'DELETE FROM items' });
  check(del.status === 403, `a DELETE through the query answered ${del.status}`);
  const rows = await dev('POST', `sessions/${s.body.id}/query`, { query: 'SELECT * FROM items' });
  check(rows.body.rows.length === 2, `rows left: ${JSON.stringify(rows.body)}`);
  const save = await dev('POST', 'connections', { name: 'x', type: 'sqlite', dsn: file });
  check(
    save.status === 403 && save.body.error === 'this action requires write access',
    JSON.stringify(save),
  );

  const cross = await ada(
    'POST',
    `sessions/${own.body.id}/query`,
    { query: 'SELECT 1' },
    { Origin: 'http://evil.example' },
  );
  check(cross.status === 403, `a cross-origin query answered ${cross.status}`);
  check(cross.body.error === 'cross-origin request rejected', cross.body.error);
});
