// A loopback stand-in for a Neo4j server (none runs here), speaking the documented Bolt
// handshake, chunking and PackStream over plain TCP:
//   node bolt_fake.mjs [4.4]   -> prints "PORT" once it listens; with 4.4 it speaks only Bolt 4.4
//   node bolt_fake.mjs tls:DIR -> the same over TLS with DIR/cert.pem and DIR/key.pem
//   node bolt_fake.mjs check   -> runs the npm neo4j-driver against a fake of its own, prints "ok"
// It accepts Bolt 5.0 to 5.4 (HELLO, then LOGON from 5.1 on) and 4.4 (credentials in HELLO),
// checks basic auth against two accounts ("neo4j" with an empty password, "ann" with
// "Fixture-pw-51"), and answers RUN, PULL {n} (paging with has_more), DISCARD, RESET and
// GOODBYE. The statements it knows are the database client's fixed catalog texts, the MATCH
// patterns it builds for one label or relationship type, and a few test statements below, over a
// small in-memory graph; anything else fails as a syntax error.
// Test statements: "CALL test.log()" answers and clears the log of what clients sent (one `line`
// per message: "HELLO <user_agent>", "AUTH <principal>", "RUN <text>", "PULL <n>",
// "DISCARD <n>", "RESET", "GOODBYE", "END <text>" once a statement's records are all sent or
// dropped); "CALL test.failRelTypes(true|false)" makes the relationship-type listing fail;
// "CALL test.closeIdle()" answers one record and then closes the connection, as a server does
// with a connection that lay idle too long.
import fs from 'node:fs';
import net from 'node:net';
import tls from 'node:tls';

const ACCOUNTS = { neo4j: '', ann: 'Fixture-pw-51' };

class Float {
  constructor(v) {
    this.v = v;
  }
}
class Struct {
  constructor(tag, fields) {
    this.tag = tag;
    this.fields = fields;
  }
}
const F = (v) => new Float(v);

// ---- PackStream ------------------------------------------------------------------------------

function pack(v, out) {
  const u8 = (b) => out.push(Buffer.from([b]));
  const sized = (n, tiny, base) => {
    if (tiny !== null && n < 16) return u8(tiny | n);
    if (n < 0x100) return out.push(Buffer.from([base, n]));
    if (n < 0x10000) {
      const b = Buffer.alloc(3);
      b[0] = base + 1;
      b.writeUInt16BE(n, 1);
      return out.push(b);
    }
    const b = Buffer.alloc(5);
    b[0] = base + 2;
    b.writeUInt32BE(n, 1);
    out.push(b);
  };
  if (v === null || v === undefined) return u8(0xc0);
  if (v === true) return u8(0xc3);
  if (v === false) return u8(0xc2);
  if (v instanceof Float) {
    const b = Buffer.alloc(9);
    b[0] = 0xc1;
    b.writeDoubleBE(v.v, 1);
    return out.push(b);
  }
  if (typeof v === 'number' || typeof v === 'bigint') {
    const n = BigInt(v);
    if (n >= -16n && n < 128n) return out.push(Buffer.from([Number(BigInt.asUintN(8, n))]));
    // The smallest width that holds the value, as servers write it.
    for (const [marker, bytes] of [
      [0xc8, 1],
      [0xc9, 2],
      [0xca, 4],
    ]) {
      const lim = 1n << BigInt(8 * bytes - 1);
      if (n >= -lim && n < lim) {
        const b = Buffer.alloc(1 + bytes);
        b[0] = marker;
        b.writeIntBE(Number(n), 1, bytes);
        return out.push(b);
      }
    }
    const b = Buffer.alloc(9);
    b[0] = 0xcb;
    b.writeBigInt64BE(n, 1);
    return out.push(b);
  }
  if (typeof v === 'string') {
    const s = Buffer.from(v, 'utf8');
    sized(s.length, 0x80, 0xd0);
    return out.push(s);
  }
  if (Buffer.isBuffer(v)) {
    sized(v.length, null, 0xcc);
    return out.push(v);
  }
  if (Array.isArray(v)) {
    sized(v.length, 0x90, 0xd4);
    return v.forEach((e) => pack(e, out));
  }
  if (v instanceof Struct) {
    out.push(Buffer.from([0xb0 | v.fields.length, v.tag]));
    return v.fields.forEach((e) => pack(e, out));
  }
  const entries = Object.entries(v);
  sized(entries.length, 0xa0, 0xd8);
  for (const [k, e] of entries) {
    pack(k, out);
    pack(e, out);
  }
}

function unpack(buf, pos) {
  const m = buf[pos.p++];
  const n = (bytes) => {
    const v =
      bytes === 1 ? buf[pos.p] : bytes === 2 ? buf.readUInt16BE(pos.p) : buf.readUInt32BE(pos.p);
    pos.p += bytes;
    return v;
  };
  const str = (len) => {
    const s = buf.toString('utf8', pos.p, pos.p + len);
    pos.p += len;
    return s;
  };
  const list = (len) => Array.from({ length: len }, () => unpack(buf, pos));
  const map = (len) => {
    const o = {};
    for (let i = 0; i < len; i++) {
      const k = unpack(buf, pos);
      o[k] = unpack(buf, pos);
    }
    return o;
  };
  if (m < 0x80) return m;
  if (m >= 0xf0) return m - 256;
  switch (m & 0xf0) {
    case 0x80:
      return str(m & 0x0f);
    case 0x90:
      return list(m & 0x0f);
    case 0xa0:
      return map(m & 0x0f);
    case 0xb0: {
      const tag = buf[pos.p++];
      return new Struct(tag, list(m & 0x0f));
    }
  }
  switch (m) {
    case 0xc0:
      return null;
    case 0xc1: {
      const v = buf.readDoubleBE(pos.p);
      pos.p += 8;
      return v;
    }
    case 0xc2:
      return false;
    case 0xc3:
      return true;
    case 0xc8: {
      const v = buf.readInt8(pos.p);
      pos.p += 1;
      return v;
    }
    case 0xc9: {
      const v = buf.readInt16BE(pos.p);
      pos.p += 2;
      return v;
    }
    case 0xca: {
      const v = buf.readInt32BE(pos.p);
      pos.p += 4;
      return v;
    }
    case 0xcb: {
      const v = buf.readBigInt64BE(pos.p);
      pos.p += 8;
      return Number(v);
    }
    case 0xd0:
    case 0xd1:
    case 0xd2:
      return str(n(1 << (m - 0xd0)));
    case 0xd4:
    case 0xd5:
    case 0xd6:
      return list(n(1 << (m - 0xd4)));
    case 0xd8:
    case 0xd9:
    case 0xda:
      return map(n(1 << (m - 0xd8)));
  }
  throw new Error(`unknown marker 0x${m.toString(16)}`);
}

// ---- The graph -------------------------------------------------------------------------------

const nodes = [
  { id: 1, labels: ['Person'], props: { name: 'Ann', age: 41, code: 'A1' } },
  { id: 2, labels: ['Person'], props: { name: 'Bob', age: 22, code: 7, _id: 'b-1' } },
  { id: 3, labels: ['[:]'], props: { x: 1 } },
  { id: 4, labels: ['We`ird'], props: { w: true } },
  { id: 5, labels: ['Loose'], props: { a: 1, b: 'x' } },
  { id: 6, labels: ['Loose'], props: { a: F(2.5) } },
  { id: 7, labels: ['Empty'], props: {} },
  { id: 8, labels: ['Floaty'], props: {} },
];
const rels = [
  { id: 10, type: 'KNOWS', start: 1, end: 2, props: { since: 2020 } },
  { id: 11, type: 'LIKES', start: 2, end: 1, props: {} },
];
const counts = { Floaty: F(2.9) }; // a count the server reports as a float

const nodeTypeProperties = [
  ['Person', 'name', ['String'], true],
  ['Person', 'age', ['Long'], true],
  ['Person', 'code', ['String', 'Long'], false],
  ['Person', 'note', [], false],
  ['[:]', 'x', ['Long'], true],
  ['We`ird', 'w', ['Boolean'], true],
  ['Empty', null, null, false],
  ['Floaty', null, null, false],
].map(([label, propertyName, propertyTypes, mandatory]) => [
  ':`' + label.replaceAll('`', '``') + '`',
  [label],
  propertyName,
  propertyTypes,
  mandatory,
]);
const relTypeProperties = [
  [':`KNOWS`', 'since', ['Long'], true],
  [':`LIKES`', null, null, false],
];
const indexRows = [
  ['person_name', ['Person'], ['name'], null, null],
  ['person_code_key', ['Person'], ['code'], 'person_code_unique', null],
  ['legacy_age', ['Person'], ['age', 'name'], null, 'UNIQUE'],
  ['index_lookup', null, null, null, null],
  ['knows_since', ['KNOWS'], ['since'], null, null],
  ['', ['Person'], ['x'], null, null],
];

const log = [];
let failRelTypes = false;

const ident = String.raw`\`((?:[^\`]|\`\`)*)\``;
const nodePattern = new RegExp(
  String.raw`^MATCH \(n:${ident}\) RETURN (?:n AS entity LIMIT (\d+|\$limit)|count\(n\) AS count)$`,
);
const relPattern = new RegExp(
  String.raw`^MATCH \(\)-\[r:${ident}\]->\(\) RETURN (?:r AS entity LIMIT (\d+|\$limit)|count\(r\) AS count)$`,
);

// A statement's answer: its keys and its records (lists of values).
function answer(text, params, v5) {
  const node = (n) =>
    new Struct(0x4e, v5 ? [n.id, n.labels, n.props, `4:fake:${n.id}`] : [n.id, n.labels, n.props]);
  const rel = (r) =>
    new Struct(
      0x52,
      v5
        ? [
            r.id,
            r.start,
            r.end,
            r.type,
            r.props,
            `5:fake:${r.id}`,
            `4:fake:${r.start}`,
            `4:fake:${r.end}`,
          ]
        : [r.id, r.start, r.end, r.type, r.props],
    );
  const labels = [...new Set(nodes.flatMap((n) => n.labels))].sort();
  const types = [...new Set(rels.map((r) => r.type))].sort();
  switch (text) {
    case 'SHOW DATABASES YIELD name RETURN name ORDER BY name':
      return { keys: ['name'], records: [['neo4j'], ['system']] };
    case 'CALL db.labels() YIELD label RETURN label ORDER BY label':
      return { keys: ['label'], records: labels.map((l) => [l]) };
    case 'CALL db.relationshipTypes() YIELD relationshipType RETURN relationshipType ORDER BY relationshipType':
      if (failRelTypes)
        return { code: 'Neo.ClientError.Security.Forbidden', message: 'Access denied' };
      return { keys: ['relationshipType'], records: types.map((t) => [t]) };
    case 'CALL db.schema.nodeTypeProperties()':
      return {
        keys: ['nodeType', 'nodeLabels', 'propertyName', 'propertyTypes', 'mandatory'],
        records: nodeTypeProperties,
      };
    case 'CALL db.schema.relTypeProperties()':
      return {
        keys: ['relType', 'propertyName', 'propertyTypes', 'mandatory'],
        records: relTypeProperties,
      };
    case 'SHOW INDEXES':
      return {
        keys: ['name', 'labelsOrTypes', 'properties', 'owningConstraint', 'uniqueness'],
        records: indexRows,
      };
    case 'RETURN 1 AS x':
      return { keys: ['x'], records: [[1]] };
    case 'RETURN 1 AS x LIMIT 0':
      return { keys: ['x'], records: [] };
    case 'MATCH (n:Person) RETURN n, [n] AS inList':
      return {
        keys: ['n', 'inList'],
        records: nodes.filter((n) => n.labels.includes('Person')).map((n) => [node(n), [node(n)]]),
      };
    case 'MATCH ()-[r:KNOWS]->() RETURN r':
      return { keys: ['r'], records: rels.filter((r) => r.type === 'KNOWS').map((r) => [rel(r)]) };
    case 'UNWIND range(1, 6000) AS i RETURN i':
    case 'UNWIND range(1, 6000) AS i CREATE (:Tmp {i: i}) RETURN i':
      return { keys: ['i'], records: Array.from({ length: 6000 }, (_, i) => [i + 1]) };
    case 'CALL test.log()': {
      const lines = log.splice(0).map((l) => [l]);
      return { keys: ['line'], records: lines };
    }
    case 'CALL test.closeIdle()':
      return { keys: ['ok'], records: [[true]], closeAfter: true };
    case 'CALL test.failRelTypes(true)':
    case 'CALL test.failRelTypes(false)':
      failRelTypes = text.endsWith('(true)');
      return { keys: [], records: [] };
  }
  const limitOf = (lim) => (lim === '$limit' ? params.limit : Number(lim));
  let m = text.match(nodePattern);
  if (m) {
    const name = m[1].replaceAll('``', '`');
    const hits = nodes.filter((n) => n.labels.includes(name));
    if (m[2] === undefined) return { keys: ['count'], records: [[counts[name] ?? hits.length]] };
    return { keys: ['entity'], records: hits.slice(0, limitOf(m[2])).map((n) => [node(n)]) };
  }
  m = text.match(relPattern);
  if (m) {
    const name = m[1].replaceAll('``', '`');
    const hits = rels.filter((r) => r.type === name);
    if (m[2] === undefined) return { keys: ['count'], records: [[hits.length]] };
    return { keys: ['entity'], records: hits.slice(0, limitOf(m[2])).map((r) => [rel(r)]) };
  }
  return { code: 'Neo.ClientError.Statement.SyntaxError', message: `Invalid input: ${text}` };
}

// ---- Connections -----------------------------------------------------------------------------

function serve(only44, tlsDir) {
  const onConnection = (sock) => {
    let buf = Buffer.alloc(0);
    let version = null; // [major, minor]
    let authed = false;
    let failed = false;
    let stream = null; // { text, records, at }
    const send = (tag, ...fields) => {
      const out = [];
      pack(new Struct(tag, fields), out);
      const body = Buffer.concat(out);
      const parts = [];
      for (let at = 0; at < body.length; at += 0xffff) {
        const chunk = body.subarray(at, at + 0xffff);
        const hdr = Buffer.alloc(2);
        hdr.writeUInt16BE(chunk.length);
        parts.push(hdr, chunk);
      }
      parts.push(Buffer.from([0, 0]));
      sock.write(Buffer.concat(parts));
    };
    const success = (meta = {}) => send(0x70, meta);
    const failure = (code, message) => {
      failed = true;
      send(0x7f, { code, message });
    };
    const auth = (meta) => {
      log.push(`AUTH ${meta.principal}`);
      const ok = meta.scheme === 'basic' && ACCOUNTS[meta.principal] === meta.credentials;
      if (!ok) {
        failure(
          'Neo.ClientError.Security.Unauthorized',
          'The client is unauthorized due to authentication failure.',
        );
        sock.end();
        return false;
      }
      authed = true;
      return true;
    };
    const endStream = () => {
      log.push(`END ${stream.text}`);
      stream = null;
    };
    const onMessage = (msg) => {
      const [major, minor] = version;
      const [a, b] = msg.fields;
      const name = {
        0x01: 'HELLO',
        0x02: 'GOODBYE',
        0x0f: 'RESET',
        0x10: 'RUN',
        0x2f: 'DISCARD',
        0x3f: 'PULL',
        0x6a: 'LOGON',
      }[msg.tag];
      if (name === 'RESET') {
        log.push('RESET');
        failed = false;
        stream = null;
        return success();
      }
      if (name === 'GOODBYE') {
        log.push('GOODBYE');
        return sock.end();
      }
      if (failed) return send(0x7e);
      switch (name) {
        case 'HELLO':
          log.push(`HELLO ${a.user_agent}`);
          if (major === 5 && minor >= 1) {
            authed = false;
            return success({ server: 'Neo4j/5.26.0', connection_id: 'bolt-1' });
          }
          if (auth(a))
            success({
              server: major === 5 ? 'Neo4j/5.0.0' : 'Neo4j/4.4.0',
              connection_id: 'bolt-1',
            });
          return;
        case 'LOGON':
          if (auth(a)) success();
          return;
        case 'RUN': {
          log.push(`RUN ${a}`);
          if (!authed) return failure('Neo.ClientError.Security.Unauthorized', 'Not authenticated');
          const r = answer(a, b ?? {}, major === 5);
          if (r.code) return failure(r.code, r.message);
          stream = { text: a, records: r.records, at: 0, closeAfter: r.closeAfter };
          return success({ fields: r.keys, t_first: 0 });
        }
        case 'PULL': {
          const n = a?.n ?? -1;
          log.push(`PULL ${n}`);
          if (!stream) return failure('Neo.ClientError.Request.Invalid', 'Nothing to pull');
          const end =
            n < 0 ? stream.records.length : Math.min(stream.records.length, stream.at + n);
          for (; stream.at < end; stream.at++) send(0x71, stream.records[stream.at]);
          if (stream.at < stream.records.length) return success({ has_more: true });
          const closeAfter = stream.closeAfter;
          endStream();
          success({ type: 'r', t_last: 0, db: 'neo4j' });
          if (closeAfter) sock.end();
          return;
        }
        case 'DISCARD': {
          log.push(`DISCARD ${a?.n}`);
          if (!stream) return failure('Neo.ClientError.Request.Invalid', 'Nothing to discard');
          endStream();
          return success({ type: 'r', t_last: 0, db: 'neo4j' });
        }
        default:
          return failure(
            'Neo.ClientError.Request.Invalid',
            `unknown message 0x${msg.tag.toString(16)}`,
          );
      }
    };
    sock.on('data', (data) => {
      buf = Buffer.concat([buf, data]);
      if (!version) {
        if (buf.length < 20) return;
        if (buf.readUInt32BE(0) !== 0x6060b017) return sock.destroy();
        for (let i = 0; i < 4 && !version; i++) {
          const [, range, minor, major] = buf.subarray(4 + 4 * i, 8 + 4 * i);
          const lowest = minor - range;
          if (!only44 && major === 5 && lowest <= 4) version = [5, Math.min(minor, 4)];
          if (major === 4 && minor >= 4 && lowest <= 4) version = [4, 4];
        }
        if (!version) {
          sock.end(Buffer.alloc(4));
          return;
        }
        sock.write(Buffer.from([0, 0, version[1], version[0]]));
        buf = buf.subarray(20);
      }
      // Whole messages: chunks up to the 0x0000 end marker.
      for (;;) {
        let at = 0;
        const parts = [];
        let complete = false;
        while (at + 2 <= buf.length) {
          const n = buf.readUInt16BE(at);
          if (n === 0) {
            at += 2;
            if (parts.length > 0) {
              complete = true;
              break;
            }
            continue; // a keep-alive
          }
          if (at + 2 + n > buf.length) break;
          parts.push(buf.subarray(at + 2, at + 2 + n));
          at += 2 + n;
        }
        if (!complete) return;
        buf = buf.subarray(at);
        onMessage(unpack(Buffer.concat(parts), { p: 0 }));
      }
    });
    sock.on('error', () => {});
  };
  if (!tlsDir) return net.createServer(onConnection);
  const key = fs.readFileSync(`${tlsDir}/key.pem`);
  const cert = fs.readFileSync(`${tlsDir}/cert.pem`);
  const server = tls.createServer({ key, cert }, onConnection);
  server.on('tlsClientError', () => {});
  return server;
}

// ---- Entry points ----------------------------------------------------------------------------

async function check() {
  const { default: neo4j } = await import('neo4j-driver');
  const server = serve(false);
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const url = `bolt://127.0.0.1:${server.address().port}`;
  const driver = neo4j.driver(url, neo4j.auth.basic('ann', ACCOUNTS.ann), {
    disableLosslessIntegers: true,
  });
  const fail = (what) => {
    throw new Error(what);
  };
  try {
    const session = driver.session();
    const one = await session.run('RETURN 1 AS x');
    if (one.records[0].get('x') !== 1) fail('RETURN 1 AS x');
    const people = await session.run('MATCH (n:Person) RETURN n, [n] AS inList');
    const ann = people.records[0].get('n');
    if (
      ann.elementId !== '4:fake:1' ||
      ann.labels[0] !== 'Person' ||
      ann.properties.name !== 'Ann'
    ) {
      fail('node ' + JSON.stringify(ann));
    }
    const knows = (await session.run('MATCH ()-[r:KNOWS]->() RETURN r')).records[0].get('r');
    if (knows.type !== 'KNOWS' || knows.startNodeElementId !== '4:fake:1') fail('relationship');
    const many = await session.run('UNWIND range(1, 6000) AS i RETURN i');
    if (many.records.length !== 6000 || many.records[5999].get('i') !== 6000) fail('paging');
    const pulls = log.filter((l) => l.startsWith('PULL')).length;
    if (pulls < 2) fail(`expected paged PULLs, saw ${pulls}`);
    const preview = await session.run('MATCH (n:`We``ird`) RETURN n AS entity LIMIT $limit', {
      limit: neo4j.int(5),
    });
    if (preview.records.length !== 1) fail('preview');
    await session.close();
    let refused = false;
    const bad = neo4j.driver(url, neo4j.auth.basic('ann', 'wrong'));
    try {
      await bad.session().run('RETURN 1 AS x');
    } catch (e) {
      refused = e.code === 'Neo.ClientError.Security.Unauthorized';
    }
    await bad.close();
    if (!refused) fail('a wrong password was not refused');
    console.log('ok');
  } finally {
    await driver.close();
    server.close();
  }
}

if (process.argv[2] === 'check') {
  check().then(
    () => process.exit(0),
    (e) => {
      console.error(String(e?.stack ?? e));
      process.exit(1);
    },
  );
} else {
  const arg = process.argv[2] ?? '';
  const server = serve(arg === '4.4', arg.startsWith('tls:') ? arg.slice(4) : null);
  server.listen(0, '127.0.0.1', () => console.log(server.address().port));
}
