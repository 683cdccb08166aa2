// The reading of saved API-client post-response scripts into load-test extracts, on the page's
// own module (which parses with acorn and runs nothing):
//
//   node tests/e2e/suite_scripts.test.mjs
import { readScript } from '../../web/static/modules/load-tests/suites/scripts.js';

const cases = [
  // [script, extracts, stores, rest, unreadable]
  [
    "const json = pm.response.json();\npm.environment.set('token', json.data.token);",
    [{ var: 'token', jsonPath: 'data.token' }],
    ['token'],
    false,
    false,
  ],
  [
    "pm.globals.set('id', pm.response.json().items[0].id);",
    [{ var: 'id', jsonPath: 'items.0.id' }],
    ['id'],
    false,
    false,
  ],
  [
    "var d = JSON.parse(responseBody).data;\npm.collectionVariables.set(`user`, d['owner'].name);",
    [{ var: 'user', jsonPath: 'data.owner.name' }],
    ['user'],
    false,
    false,
  ],
  [
    "let r = JSON.parse(pm.response.text()); pm.variables.set('n', r.count)",
    [{ var: 'n', jsonPath: 'count' }],
    ['n'],
    false,
    false,
  ],
  [
    "bru.setEnvVar('sid', res.body.session.id);",
    [{ var: 'sid', jsonPath: 'session.id' }],
    ['sid'],
    false,
    false,
  ],
  // Anything besides holding the reply and storing its fields is counted, not run.
  [
    "pm.test('ok', () => pm.response.to.have.status(200));\npm.environment.set('t', pm.response.json().t);",
    [{ var: 't', jsonPath: 't' }],
    ['t'],
    true,
    false,
  ],
  // A stored value that is no plain reply field is a store without an extract.
  ["pm.environment.set('when', Date.now());", [], ['when'], true, false],
  ["pm.environment.set('x', pm.response.json()[key]);", [], ['x'], true, false],
  ['const j = pm.response.json(); pm.environment.set(name, j.a);', [], [], true, false],
  ['', [], [], false, false],
  ["pm.environment.set('x', json.data.x", [], [], false, true],
];

let failed = 0;
globalThis.__ran = undefined;
for (const [script, extracts, stores, rest, unreadable] of cases) {
  const got = readScript(script);
  const want = { extracts, stores, rest, unreadable };
  if (JSON.stringify(got) !== JSON.stringify(want)) {
    failed++;
    console.error(
      `FAIL: ${JSON.stringify(script)}\n  got  ${JSON.stringify(got)}\n  want ${JSON.stringify(want)}`,
    );
  }
}
// Reading a script never runs it.
readScript('globalThis.__ran = 1; pm.environment.set("a", pm.response.json().a);');
if (globalThis.__ran !== undefined) {
  failed++;
  console.error('FAIL: reading a script ran it');
}
if (failed) process.exit(1);
console.log(`PASS: post-response scripts (${cases.length} cases)`);
