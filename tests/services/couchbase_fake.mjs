// A loopback stand-in for a one-node Couchbase cluster (no server runs here), speaking the parts
// of its documented REST interfaces the database client uses, over in-memory documents:
//   node couchbase_fake.mjs FIXTURE.json   -> prints "MANAGER_PORT QUERY_PORT" once it listens
// Cluster manager (basic authentication):
//   GET /pools/default/nodeServices   the node with its "n1ql" port (the query listener)
// Query service (basic authentication):
//   GET /admin/ping                   {}
//   POST /query/service               {"statement", "args", "readonly"}; rows are written one by
//                                     one as the answer streams
// The fixture: {"user", "password", "keyspaces": {"bucket" | "b.scope.coll": [[id, "doc text"]]},
// "infer": {keyspace: answer}, "indexes": [{bucket_id, scope_id, keyspace_id, name, index_key,
// is_primary}], "refuse": [texts whose statements fail], "stall": bool}.
// Documents stay JSON text, so their integers keep every digit. Test controls: GET /test/stats
// tells how the last streamed answer ended ({rowsWritten, completed}); GET /test/requests lists
// the statements received.
import fs from 'node:fs';
import http from 'node:http';

const fixture = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const keyspaces = fixture.keyspaces || {};
const auth =
  'Basic ' + Buffer.from(`${fixture.user || ''}:${fixture.password || ''}`).toString('base64');
const stats = { rowsWritten: 0, completed: false };
const statements = [];

function sendJSON(res, status, obj) {
  const text = JSON.stringify(obj);
  res.writeHead(status, {
    'Content-Type': 'application/json',
    'Content-Length': Buffer.byteLength(text),
  });
  res.end(text);
}

function fail(res, status, code, msg) {
  sendJSON(res, status, { requestID: 'r1', errors: [{ code, msg }], status: 'fatal' });
}

function readBody(req) {
  return new Promise((resolve) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => resolve(Buffer.concat(parts).toString('utf8')));
  });
}

// `a`.`b`.`c` back to a.b.c (a doubled backquote is one).
function keyspaceOf(ref) {
  const parts = [];
  const re = /`((?:[^`]|``)*)`/g;
  let m;
  let rest = ref.trim();
  while ((m = re.exec(rest)) !== null) parts.push(m[1].replaceAll('``', '`'));
  return parts.join('.');
}

function docsOf(name, res) {
  const docs = keyspaces[name] ?? keyspaces[name.replace(/\._default\._default$/, '')];
  if (!docs) {
    fail(res, 500, 12003, `Keyspace not found in CB datastore: default:${name}`);
    return null;
  }
  return docs;
}

function typeName(v) {
  if (v === null) return 'null';
  if (Array.isArray(v)) return 'array';
  return typeof v;
}

// One flavour over all documents, as INFER answers for documents of one shape.
function infer(docs) {
  const props = {};
  for (const [, text] of docs) {
    const d = JSON.parse(text);
    for (const [k, v] of Object.entries(d)) {
      const p = (props[k] ||= { types: new Set(), docs: 0 });
      p.types.add(typeName(v));
      p.docs++;
    }
  }
  const properties = {};
  for (const [k, p] of Object.entries(props)) {
    const types = [...p.types];
    properties[k] = {
      type: types.length === 1 ? types[0] : types,
      '#docs': p.docs,
      '%docs': (100 * p.docs) / docs.length,
    };
  }
  return [
    [
      {
        '#docs': docs.length,
        $schema: 'http://json-schema.org/draft-06/schema',
        properties,
        type: 'object',
      },
    ],
  ];
}

// The answer streamed row by row (rows are JSON texts), waiting for the reader between rows.
async function stream(req, res, rows) {
  res.writeHead(200, { 'Content-Type': 'application/json' });
  stats.rowsWritten = 0;
  stats.completed = false;
  let closed = false;
  res.on('close', () => {
    closed = true;
  });
  const write = (text) =>
    new Promise((resolve) => {
      if (closed) return resolve(false);
      if (res.write(text)) return resolve(true);
      const done = () => {
        res.off('drain', done);
        res.off('close', done);
        resolve(!closed);
      };
      res.on('drain', done);
      res.on('close', done);
    });
  if (!(await write('{"requestID":"r1","signature":{"*":"*"},"results":['))) return;
  let i = 0;
  for (const row of rows) {
    if (!(await write((i > 0 ? ',' : '') + row))) return;
    i++;
    stats.rowsWritten = i;
  }
  if (!(await write(`],"status":"success","metrics":{"resultCount":${i}}}`))) return;
  stats.completed = true;
  res.end();
}

function* range(n) {
  for (let i = 0; i < n; i++) yield String(i);
}

async function query(req, res) {
  let body;
  try {
    body = JSON.parse(await readBody(req));
  } catch {
    return fail(res, 400, 1050, 'No statement or prepared value');
  }
  const s = String(body.statement || '').trim();
  const args = body.args || [];
  statements.push({ statement: s, args, readonly: !!body.readonly });
  for (const r of fixture.refuse || []) {
    if (s.includes(r)) return fail(res, 500, 5000, `refused: ${r}`);
  }
  let m;
  if (s === 'SELECT name FROM system:buckets ORDER BY name') {
    const names = [...new Set(Object.keys(keyspaces).map((k) => k.split('.')[0]))].sort();
    return stream(
      req,
      res,
      names.map((n) => JSON.stringify({ name: n })),
    );
  }
  if (s === 'SELECT id, name, `bucket`, `scope` FROM system:keyspaces ORDER BY name') {
    const rows = Object.keys(keyspaces).map((k) => {
      const p = k.split('.');
      return p.length === 3
        ? { bucket: p[0], scope: p[1], id: p[2], name: p[2] }
        : { id: k, name: k };
    });
    rows.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
    return stream(
      req,
      res,
      rows.map((r) => JSON.stringify(r)),
    );
  }
  if ((m = s.match(/^SELECT name, index_key, is_primary, state FROM system:indexes WHERE (.*)$/))) {
    const where = m[1];
    const all = fixture.indexes || [];
    let keep;
    if (where.includes('bucket_id IS MISSING')) {
      keep = all.filter(
        (x) =>
          (x.keyspace_id === args[0] && x.bucket_id === undefined) ||
          (x.bucket_id === args[0] && x.scope_id === '_default' && x.keyspace_id === '_default'),
      );
    } else if (where.includes('scope_id = $2')) {
      keep = all.filter(
        (x) => x.bucket_id === args[0] && x.scope_id === args[1] && x.keyspace_id === args[2],
      );
    } else {
      keep = all.filter((x) => x.bucket_id === args[0] && x.keyspace_id === args[1]);
    }
    return stream(
      req,
      res,
      keep.map((x) =>
        JSON.stringify({
          name: x.name,
          index_key: x.index_key,
          is_primary: x.is_primary,
          state: 'online',
        }),
      ),
    );
  }
  if ((m = s.match(/^INFER (.+) WITH (\{.*\})$/))) {
    const name = keyspaceOf(m[1]);
    if (fixture.infer && name in fixture.infer)
      return stream(
        req,
        res,
        fixture.infer[name].map((r) => JSON.stringify(r)),
      );
    const docs = docsOf(name, res);
    if (!docs) return;
    return stream(
      req,
      res,
      infer(docs).map((r) => JSON.stringify(r)),
    );
  }
  if ((m = s.match(/^SELECT RAW d FROM (.+) AS d(?: LIMIT (\d+))?$/))) {
    const docs = docsOf(keyspaceOf(m[1]), res);
    if (!docs) return;
    const n = m[2] === undefined ? docs.length : Number(m[2]);
    return stream(
      req,
      res,
      docs.slice(0, n).map(([, text]) => text),
    );
  }
  if ((m = s.match(/^SELECT COUNT\(\*\) AS count FROM (.+)$/))) {
    const docs = docsOf(keyspaceOf(m[1]), res);
    if (!docs) return;
    return stream(req, res, [`{"count":${docs.length}}`]);
  }
  if ((m = s.match(/^SELECT META\(d\)\.id AS _id, d\.\* FROM (.+) AS d LIMIT (\d+)$/))) {
    const docs = docsOf(keyspaceOf(m[1]), res);
    if (!docs) return;
    const rows = docs.slice(0, Number(m[2])).map(([id, text]) => {
      const inner = text.trim().slice(1, -1).trim();
      return `{"_id":${JSON.stringify(id)}${inner ? ',' + inner : ''}}`;
    });
    return stream(req, res, rows);
  }
  if ((m = s.match(/^SELECT RAW n FROM ARRAY_RANGE\(0, (\d+)\) AS n$/))) {
    return stream(req, res, range(Number(m[1])));
  }
  if ((m = s.match(/^SELECT RAW (-?\d+)$/))) return stream(req, res, [m[1]]);
  return fail(res, 400, 3000, `syntax error - at ${s.split(/\s+/)[0] || 'end of input'}`);
}

function authorized(req, res) {
  if (req.headers.authorization === auth) return true;
  res.writeHead(401, { 'Content-Type': 'text/plain' });
  res.end('Unauthorized');
  return false;
}

const queryServer = http.createServer(async (req, res) => {
  const url = new URL(req.url, 'http://x');
  if (url.pathname === '/test/stats') return sendJSON(res, 200, stats);
  if (url.pathname === '/test/requests') return sendJSON(res, 200, statements);
  if (!authorized(req, res)) return;
  if (req.method === 'GET' && url.pathname === '/admin/ping') return sendJSON(res, 200, {});
  if (req.method === 'POST' && url.pathname === '/query/service') return query(req, res);
  sendJSON(res, 404, { error: 'not found' });
});

const manager = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://x');
  if (!authorized(req, res)) return;
  if (req.method === 'GET' && url.pathname === '/pools/default/nodeServices') {
    if (fixture.stall) return; // never answers
    return sendJSON(res, 200, {
      rev: 1,
      nodesExt: [
        {
          services: { mgmt: manager.address().port, kv: 11210, n1ql: queryServer.address().port },
          thisNode: true,
        },
      ],
    });
  }
  sendJSON(res, 404, { error: 'not found' });
});

queryServer.listen(0, '127.0.0.1', () => {
  manager.listen(0, '127.0.0.1', () => {
    console.log(`${manager.address().port} ${queryServer.address().port}`);
  });
});
