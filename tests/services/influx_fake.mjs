// A loopback stand-in for an InfluxDB 2 server (Debian's 1.6 has neither Flux nor the v2 API),
// speaking the parts of its documented HTTP API the database client uses, over in-memory points:
//   node influx_fake.mjs FIXTURE.json   -> prints "PORT" once it listens
//   GET /ready                          {"status": "ready"} (fixture "notReady": another status)
//   POST /api/v2/query?org=ORG          Flux (JSON body {"query", "type", "dialect"}) with
//                                       Authorization: Token; answers annotated CSV
// The Flux it runs: buckets(); schema.measurements, measurementTagKeys and measurementFieldKeys;
// from |> range |> filter(_measurement ==) |> group() |> sort |> limit(n:); generate.from(count:
// N) streamed row by row; die(msg: "...") after three rows, as an error table in the answer.
// The fixture: {"token", "org", "buckets": {bucket: {measurement: [{"time", "tags": {}, "fields":
// {}}]}}}. Test controls: GET /test/requests lists what was received (target, headers, query);
// GET /test/stats tells how the last streamed answer ended ({rowsWritten, completed}).
import fs from 'node:fs';
import http from 'node:http';

const fixture = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const buckets = fixture.buckets || {};
const requests = [];
const stats = { rowsWritten: 0, completed: false };

function sendJSON(res, status, obj) {
  const text = JSON.stringify(obj);
  res.writeHead(status, {
    'Content-Type': 'application/json',
    'Content-Length': Buffer.byteLength(text),
  });
  res.end(text);
}

function readBody(req) {
  return new Promise((resolve) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => resolve(Buffer.concat(parts).toString('utf8')));
  });
}

// A Flux string literal's content back to its text.
function unquote(s) {
  return s.replace(/\\(\$\{|.)/g, (_, c) => ({ n: '\n', t: '\t', r: '\r' })[c] ?? c);
}
const STR = '"((?:[^"\\\\]|\\\\.)*)"';

function cell(v) {
  const s = v === null || v === undefined ? '' : String(v);
  return /[",\n\r]/.test(s) ? `"${s.replaceAll('"', '""')}"` : s;
}
function fluxType(v) {
  if (typeof v === 'boolean') return 'boolean';
  if (typeof v === 'number') return Number.isInteger(v) ? 'long' : 'double';
  return 'string';
}

// Tables of {columns: [[name, type]], rows: [[...]]} as annotated CSV, one block per table.
function* csv(tables) {
  let t = 0;
  for (const table of tables) {
    if (t > 0) yield '\n';
    const types = ['#datatype', 'string', 'long', ...table.columns.map((c) => c[1])];
    const group = ['#group', 'false', 'false', ...table.columns.map(() => 'false')];
    const defaults = ['#default', '_result', '', ...table.columns.map(() => '')];
    const header = ['', 'result', 'table', ...table.columns.map((c) => c[0])];
    yield [types, group, defaults, header].map((r) => r.map(cell).join(',')).join('\n') + '\n';
    for (const row of table.rows) yield ['', '', String(t), ...row.map(cell)].join(',') + '\n';
    t++;
  }
}

async function stream(res, chunks) {
  res.writeHead(200, { 'Content-Type': 'text/csv; charset=utf-8' });
  stats.rowsWritten = 0;
  stats.completed = false;
  let closed = false;
  res.on('close', () => {
    closed = true;
  });
  for (const chunk of chunks) {
    if (closed) return;
    if (!res.write(chunk)) {
      await new Promise((resolve) => {
        const done = () => {
          res.off('drain', done);
          res.off('close', done);
          resolve();
        };
        res.on('drain', done);
        res.on('close', done);
      });
    }
    stats.rowsWritten++;
  }
  if (closed) return;
  stats.completed = true;
  res.end();
}

function values(name, list) {
  return [{ columns: [[name, 'string']], rows: list.map((v) => [v]) }];
}

function* generated(count) {
  yield '#datatype,string,long,dateTime:RFC3339,long\n#group,false,false,false,false\n#default,_result,,,\n,result,table,_time,_value\n';
  const start = Date.parse('2021-01-01T00:00:00Z');
  for (let i = 0; i < count; i++) yield `,,0,${new Date(start + i * 1000).toISOString()},${i}\n`;
}

function run(flux, res) {
  let m;
  const bucketOf = (name) => {
    if (!(name in buckets)) {
      sendJSON(res, 404, {
        code: 'not found',
        message: `failed to initialize execute state: could not find bucket "${name}"`,
      });
      return null;
    }
    return buckets[name];
  };
  if (flux === 'buckets()') {
    const names = Object.keys(buckets);
    return stream(
      res,
      csv([
        {
          columns: [
            ['name', 'string'],
            ['id', 'string'],
            ['retentionPeriod', 'long'],
          ],
          rows: names.map((n, i) => [n, `id${i}`, 0]),
        },
      ]),
    );
  }
  if (
    (m = flux.match(
      new RegExp(`^import "influxdata/influxdb/schema" schema\\.measurements\\(bucket: ${STR}\\)$`),
    ))
  ) {
    const b = bucketOf(unquote(m[1]));
    if (!b) return;
    return stream(res, csv(values('_value', Object.keys(b).sort())));
  }
  if (
    (m = flux.match(
      new RegExp(
        `^import "influxdata/influxdb/schema" schema\\.measurement(Tag|Field)Keys\\(bucket: ${STR}, measurement: ${STR}\\)$`,
      ),
    ))
  ) {
    const b = bucketOf(unquote(m[2]));
    if (!b) return;
    const points = b[unquote(m[3])] || [];
    const keys = new Set(m[1] === 'Tag' ? ['_start', '_stop', '_field', '_measurement'] : []);
    for (const p of points)
      for (const k of Object.keys(m[1] === 'Tag' ? p.tags : p.fields)) keys.add(k);
    return stream(res, csv(values('_value', [...keys].sort())));
  }
  if (
    (m = flux.match(
      new RegExp(
        `^from\\(bucket: ${STR}\\)\\n  \\|> range\\(start: (-\\d+d)\\)\\n  \\|> filter\\(fn: \\(r\\) => r\\._measurement == ${STR}\\)\\n  \\|> group\\(\\)\\n  \\|> sort\\(columns: \\["_time"\\], desc: true\\)\\n  \\|> limit\\(n: (\\d+)\\)$`,
      ),
    ))
  ) {
    const b = bucketOf(unquote(m[1]));
    if (!b) return;
    const name = unquote(m[3]);
    const now = Date.now();
    const start = new Date(now - 30 * 86400e3).toISOString();
    const stop = new Date(now).toISOString();
    const rows = [];
    for (const p of b[name] || []) {
      for (const [field, value] of Object.entries(p.fields)) rows.push({ p, field, value });
    }
    rows.sort((a, c) => (a.p.time < c.p.time ? 1 : a.p.time > c.p.time ? -1 : 0));
    const kept = rows.slice(0, Number(m[4]));
    const tagKeys = [...new Set(kept.flatMap((r) => Object.keys(r.p.tags)))].sort();
    // One table per run of rows of one value type, as a schema change starts a new table.
    const tables = [];
    for (const r of kept) {
      const type = fluxType(r.value);
      let t = tables[tables.length - 1];
      if (!t || t.type !== type) {
        t = {
          type,
          columns: [
            ['_start', 'dateTime:RFC3339'],
            ['_stop', 'dateTime:RFC3339'],
            ['_time', 'dateTime:RFC3339'],
            ['_value', type],
            ['_field', 'string'],
            ['_measurement', 'string'],
            ...tagKeys.map((k) => [k, 'string']),
          ],
          rows: [],
        };
        tables.push(t);
      }
      t.rows.push([
        start,
        stop,
        r.p.time,
        r.value,
        r.field,
        name,
        ...tagKeys.map((k) => r.p.tags[k] ?? null),
      ]);
    }
    return stream(res, csv(tables));
  }
  if ((m = flux.match(/generate\.from\(count: (\d+)/))) {
    const count = Number(m[1]);
    if ((m = flux.match(/die\(msg: "([^"]*)"\)/))) {
      const msg = m[1];
      return stream(
        res,
        (function* () {
          yield* generated(3);
          yield `\n#datatype,string,string\n#group,true,true\n#default,,\n,error,reference\n,${cell('runtime error @1:50-1:70: ' + msg)},\n`;
        })(),
      );
    }
    return stream(res, generated(count));
  }
  sendJSON(res, 400, {
    code: 'invalid',
    message: `compilation failed: error @1:1-1:${flux.length + 1}: undefined identifier ${flux.split(/[\s(]/)[0]}`,
  });
}

const server = http.createServer(async (req, res) => {
  const url = new URL(req.url, 'http://x');
  if (url.pathname === '/test/requests') return sendJSON(res, 200, requests);
  if (url.pathname === '/test/stats') return sendJSON(res, 200, stats);
  const body = await readBody(req);
  requests.push({
    method: req.method,
    target: req.url,
    authorization: req.headers.authorization || '',
    body,
  });
  if (req.method === 'GET' && url.pathname === '/ready') {
    return sendJSON(res, 200, {
      status: fixture.notReady ? 'starting' : 'ready',
      started: '2026-01-01T00:00:00Z',
      up: '1h',
    });
  }
  if (req.method === 'POST' && url.pathname === '/api/v2/query') {
    if (req.headers.authorization !== `Token ${fixture.token}`) {
      return sendJSON(res, 401, { code: 'unauthorized', message: 'unauthorized access' });
    }
    const org = url.searchParams.get('org');
    if (org !== fixture.org)
      return sendJSON(res, 404, {
        code: 'not found',
        message: `organization name "${org}" not found`,
      });
    let q;
    try {
      q = JSON.parse(body);
    } catch {
      return sendJSON(res, 400, { code: 'invalid', message: 'failed to decode request body' });
    }
    return run(String(q.query || ''), res);
  }
  sendJSON(res, 404, { code: 'not found', message: 'path not found' });
});
server.listen(0, '127.0.0.1', () => console.log(String(server.address().port)));
