// A loopback stand-in for one Elasticsearch node (no server runs here), speaking the parts of
// its documented REST API the database client uses, over in-memory indices:
//   node elasticsearch_fake.mjs FIXTURE.json   -> prints "PORT" once it listens
//   HEAD / and GET /                        ping and cluster information
//   GET /_cat/indices?format=json[&h=...]   the index listing (docs.count as text)
//   GET /{index}/_mapping                   the mapping, keyed by the concrete index
//   POST /{index}/_count                    {"count": n}
//   POST /{index}/_search?size=n            match_all, term and size; "_source": false
//   POST /_sql?format=json                  SELECT * FROM index, paged by fetch_size with a
//                                           cursor
// The fixture: {"user", "password", "cluster", "indices": {name: {"mappings": {...}, "docs":
// [[id, "doc text"]], "nullCount": bool, "generate": {"count", "pad"}}}, "aliases": {alias:
// index}}. Documents stay JSON text, so their integers keep every digit. An index name is one
// path segment, percent-decoded. GET /test/requests lists the requests received.
import fs from 'node:fs';
import http from 'node:http';

const fixture = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const indices = fixture.indices || {};
const aliases = fixture.aliases || {};
const auth = fixture.user
  ? 'Basic ' + Buffer.from(`${fixture.user}:${fixture.password || ''}`).toString('base64')
  : null;
const requests = [];

function send(res, status, text, type = 'application/json') {
  res.writeHead(status, { 'Content-Type': type, 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}
function sendJSON(res, status, obj) {
  send(res, status, JSON.stringify(obj));
}
function error(res, status, type, reason) {
  sendJSON(res, status, { error: { root_cause: [{ type, reason }], type, reason }, status });
}

function readBody(req) {
  return new Promise((resolve) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => resolve(Buffer.concat(parts).toString('utf8')));
  });
}

function docsOf(name) {
  const ix = indices[name];
  if (ix.generate) {
    const pad = 'x'.repeat(ix.generate.pad || 0);
    return Array.from({ length: ix.generate.count }, (_, i) => [
      `g${i}`,
      JSON.stringify({ i, kind: name, pad }),
    ]);
  }
  return ix.docs || [];
}

function resolve(name) {
  if (name in indices) return name;
  if (name in aliases) return aliases[name];
  return null;
}

function hitsText(name, docs, size, withSource) {
  const hits = docs
    .slice(0, size)
    .map(
      ([id, text]) =>
        `{"_index":${JSON.stringify(name)},"_id":${JSON.stringify(id)},"_score":1.0` +
        (withSource ? `,"_source":${text}` : '') +
        '}',
    );
  return `{"took":1,"timed_out":false,"hits":{"total":{"value":${docs.length},"relation":"eq"},"max_score":1.0,"hits":[${hits.join(',')}]}}`;
}

function matches(doc, query) {
  if (!query || query.match_all) return true;
  if (query.term) {
    const [field, want] = Object.entries(query.term)[0];
    const v = typeof want === 'object' && want !== null ? want.value : want;
    return doc[field] === v;
  }
  return false;
}

const cursors = new Map();
let nextCursor = 1;

function sqlPage(res, columns, rows, fetch) {
  const page = rows.slice(0, fetch);
  const out = { rows: page };
  if (columns) out.columns = columns;
  if (rows.length > fetch) {
    const id = `c${nextCursor++}`;
    cursors.set(id, { rows: rows.slice(fetch), fetch });
    out.cursor = id;
  }
  sendJSON(res, 200, out);
}

async function handle(req, res) {
  const url = new URL(req.url, 'http://x');
  const raw = req.url.split('?')[0];
  if (url.pathname === '/test/requests') return sendJSON(res, 200, requests);
  requests.push({ method: req.method, target: req.url });
  if (auth && req.headers.authorization !== auth) {
    return error(
      res,
      401,
      'security_exception',
      'missing authentication credentials for REST request',
    );
  }
  if (raw === '/' && req.method === 'HEAD') return send(res, 200, '');
  if (raw === '/' && req.method === 'GET') {
    return sendJSON(res, 200, {
      name: 'node-1',
      cluster_name: fixture.cluster || 'fake-cluster',
      version: { number: '8.11.0' },
      tagline: 'You Know, for Search',
    });
  }
  if (raw === '/_cat/indices' && req.method === 'GET') {
    const h = url.searchParams.get('h');
    const rows = Object.keys(indices).map((name) => {
      const ix = indices[name];
      const full = {
        health: 'green',
        status: 'open',
        index: name,
        pri: '1',
        rep: '0',
        'docs.count': ix.nullCount ? null : String(docsOf(name).length),
      };
      if (!h) return full;
      const some = {};
      for (const k of h.split(',')) some[k] = full[k];
      return some;
    });
    return sendJSON(res, 200, rows);
  }
  if (raw === '/_sql' && req.method === 'POST') {
    const body = JSON.parse((await readBody(req)) || '{}');
    if (body.cursor) {
      const c = cursors.get(body.cursor);
      if (!c) return error(res, 404, 'search_context_missing_exception', 'No search context found');
      cursors.delete(body.cursor);
      return sqlPage(res, null, c.rows, c.fetch);
    }
    const m = String(body.query || '').match(/^SELECT \* FROM "?([^"\s]+)"?$/i);
    if (!m) {
      return error(
        res,
        400,
        'parsing_exception',
        `line 1:1: mismatched input '${String(body.query).split(' ')[0]}'`,
      );
    }
    const name = resolve(m[1]);
    if (!name)
      return error(
        res,
        400,
        'verification_exception',
        `Found 1 problem\nline 1:15: Unknown index [${m[1]}]`,
      );
    const props = indices[name].mappings?.properties || {};
    const cols = Object.keys(props).sort();
    const rows = docsOf(name).map(([, text]) => {
      const d = JSON.parse(text);
      return cols.map((c) => (c in d ? d[c] : null));
    });
    return sqlPage(
      res,
      cols.map((c) => ({ name: c, type: props[c].type || 'object' })),
      rows,
      body.fetch_size || 1000,
    );
  }
  const seg = raw.match(/^\/([^/]+)\/(_mapping|_count|_search)$/);
  if (!seg)
    return error(res, 400, 'illegal_argument_exception', `no handler found for uri [${raw}]`);
  const asked = decodeURIComponent(seg[1]);
  const op = seg[2];
  if (asked === '_all' && op === '_search' && req.method === 'POST') {
    let body;
    try {
      body = JSON.parse((await readBody(req)) || '{}');
    } catch (e) {
      return error(res, 400, 'x_content_parse_exception', `[1:2] ${e.message}`);
    }
    const size = body.size ?? 10;
    const all = [];
    for (const name of Object.keys(indices)) {
      for (const d of docsOf(name)) if (matches(JSON.parse(d[1]), body.query)) all.push([name, d]);
    }
    const hits = all
      .slice(0, size)
      .map(
        ([name, [id, text]]) =>
          `{"_index":${JSON.stringify(name)},"_id":${JSON.stringify(id)},"_score":1.0` +
          (body._source === false ? '' : `,"_source":${text}`) +
          '}',
      );
    const aggs = body.aggs ? `,"aggregations":{"n":{"value":${all.length}}}` : '';
    return send(
      res,
      200,
      `{"took":1,"timed_out":false,"hits":{"total":{"value":${all.length},"relation":"eq"},"hits":[${hits.join(',')}]}${aggs}}`,
    );
  }
  const name = resolve(asked);
  if (!name) return error(res, 404, 'index_not_found_exception', `no such index [${asked}]`);
  if (op === '_mapping' && req.method === 'GET') {
    if (fixture.twoIndices && asked === fixture.twoIndices) {
      return sendJSON(res, 200, {
        a: { mappings: indices[name].mappings || {} },
        b: { mappings: indices[name].mappings || {} },
      });
    }
    return sendJSON(res, 200, { [name]: { mappings: indices[name].mappings || {} } });
  }
  if (op === '_count' && req.method === 'POST') {
    return send(res, 200, `{"count":${docsOf(name).length},"_shards":{"total":1,"successful":1}}`);
  }
  if (op === '_search' && req.method === 'POST') {
    await readBody(req);
    const size = Number(url.searchParams.get('size') ?? 10);
    return send(res, 200, hitsText(name, docsOf(name), size, true));
  }
  error(res, 405, 'method_not_allowed', `Incorrect HTTP method for uri [${raw}]`);
}

const server = http.createServer((req, res) => {
  handle(req, res).catch((e) => error(res, 500, 'exception', String(e)));
});
server.listen(0, '127.0.0.1', () => console.log(String(server.address().port)));
