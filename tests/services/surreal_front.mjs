// A SurrealDB RPC endpoint on loopback for tests: the real SurrealQL engine (npm @surrealdb/node,
// embedded and in memory) behind a WebSocket speaking the server's JSON-RPC text protocol.
//   node surreal_front.mjs          -> prints "PORT" once it listens; the endpoint is ws://127.0.0.1:PORT/rpc
//   node surreal_front.mjs tls:DIR  -> the same as wss:// with DIR/cert.pem and DIR/key.pem
// Every WebSocket connection gets an engine of its own (an empty in-memory datastore), so tests
// seed their data through the connection they check.
// Methods: signin [{user, pass}] (one fixture user, "ann" / "Fixture-pw-51"), use [ns, db],
// query [text] (one entry per statement: status "OK" or "ERR", time, result) and ping.
// Test control: the method "test.calls" answers the methods called so far, one list per
// connection in the order the connections came; "test.dropOthers" drops every other connection,
// as a server does with connections that lay idle too long.
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { Surreal } from 'surrealdb';
import { createNodeEngines } from '@surrealdb/node';
import { WebSocketServer } from 'ws';

const USER = 'ann';
const PASS = 'Fixture-pw-51';

const calls = [];
const conns = [];

// Engine values as JSON the way the server's JSON protocol writes them: record ids, durations,
// decimals and uuids as their text, datetimes as RFC 3339, big integers as numbers.
function plain(v) {
  if (v === undefined || v === null) return null;
  if (typeof v === 'bigint') return Number(v);
  if (v instanceof Date) return v.toISOString();
  if (Array.isArray(v)) return v.map(plain);
  if (v instanceof Map) return Object.fromEntries([...v].map(([k, x]) => [String(k), plain(x)]));
  if (typeof v === 'object') {
    const proto = Object.getPrototypeOf(v);
    if (proto !== Object.prototype && proto !== null) return String(v);
    return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, plain(x)]));
  }
  return v;
}

async function handle(conn, msg) {
  const { id, method, params = [] } = msg;
  conn.log.push(method);
  const reply = (body) => conn.ws.send(JSON.stringify({ id, ...body }));
  const fail = (message) => reply({ error: { code: -32000, message } });
  try {
    switch (method) {
      case 'test.calls':
        return reply({ result: calls });
      case 'test.dropOthers':
        for (const c of conns) if (c !== conn) c.ws.terminate();
        return reply({ result: null });
      case 'ping':
        return reply({ result: null });
      case 'signin': {
        const [auth = {}] = params;
        if (auth.user !== USER || auth.pass !== PASS) {
          return fail('There was a problem with authentication');
        }
        conn.user = auth.user;
        return reply({ result: 'token-' + conn.n });
      }
      case 'use': {
        const [ns, db] = params;
        await conn.db.use({ namespace: ns, database: db });
        return reply({ result: null });
      }
      case 'query': {
        const [text] = params;
        const responses = await conn.db.query(String(text)).responses();
        const out = responses.map((r) => {
          const time = r.stats?.duration ? String(r.stats.duration) : '0ns';
          if (r.success) return { status: 'OK', time, result: plain(r.result) };
          return { status: 'ERR', time, result: String(r.error?.message ?? r.error) };
        });
        return reply({ result: out });
      }
      default:
        return fail(`Method not found: ${method}`);
    }
  } catch (e) {
    return fail(String(e?.message ?? e));
  }
}

const arg = process.argv[2] ?? '';
const notFound = (_, res) => res.writeHead(404).end();
const server = arg.startsWith('tls:')
  ? https.createServer(
      {
        key: fs.readFileSync(`${arg.slice(4)}/key.pem`),
        cert: fs.readFileSync(`${arg.slice(4)}/cert.pem`),
      },
      notFound,
    )
  : http.createServer(notFound);
server.on('tlsClientError', () => {});
const wss = new WebSocketServer({ server, path: '/rpc', maxPayload: 1 << 20 });
let count = 0;
wss.on('connection', (ws) => {
  const conn = { ws, n: ++count, log: [], db: null, ready: null };
  calls.push(conn.log);
  conns.push(conn);
  conn.db = new Surreal({ engines: createNodeEngines() });
  conn.ready = conn.db.connect('mem://');
  conn.ready.catch(() => {});
  let chain = Promise.resolve();
  ws.on('message', (data) => {
    const text = data.toString();
    let msg;
    try {
      msg = JSON.parse(text);
    } catch {
      ws.send(JSON.stringify({ id: null, error: { code: -32700, message: 'Parse error' } }));
      return;
    }
    // One request at a time, in order, as the client sends them.
    chain = chain.then(() => conn.ready).then(() => handle(conn, msg));
  });
  ws.on('close', () => {
    // After the engine is up and the last request answered, or the close races the connect.
    conn.ready
      .then(() => chain)
      .then(() => conn.db.close())
      .catch(() => {});
  });
});
server.listen(0, '127.0.0.1', () => console.log(server.address().port));
