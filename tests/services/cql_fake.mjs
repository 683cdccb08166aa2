// A Cassandra stand-in for tests: the native protocol v4 on 127.0.0.1 over in-memory tables,
// with system.local, system.peers and the system_schema tables, paging, bound values and
// PLAIN authentication. No Cassandra server can run here.
//
//   node cql_fake.mjs FIXTURE.json  -> prints "PORT" once it listens
//   node cql_fake.mjs --check       -> runs the fake against the npm cassandra-driver, so the fake
//                                      is known to speak the protocol as a real client reads it
//
// The fixture (JSON):
//   {"auth": {"user": "u", "password": "p"},      optional: PLAIN authentication required
//    "owner": PID,                                 optional: exit once that process is gone
//    "log": "/path/requests.jsonl",                optional: one line per QUERY received
//    "peers": [{"peer": "127.0.0.2", "schema_version": "<uuid>"}],  optional: system.peers rows
//    "keyspaces": {"ks": {
//       "types": {"address": [["street", "text"], ["zip", "int"]]},
//       "tables": {"t": {"columns": [["a", "int", "partition_key", 0], ["c", "text"]],
//                        "indexes": [{"name": "t_c", "target": "c"}],
//                        "rows": [{"a": 1, "c": "x"}], "generate": 6000, "stall": false}},
//       "views": {"v": {"base": "t", "columns": [...]}}}}}
// Columns are [name, type, kind = "regular", position = -1]; "generate": N adds rows whose first
// column runs 0..N-1; a "stall" table never answers a query. Values in rows are JSON: blobs as
// "0x..." hex, timestamps as milliseconds or ISO text, durations as [months, days, nanos], maps
// as objects (or lists of pairs), tuples as lists, user types as objects.

import net from 'node:net';
import fs from 'node:fs';
import crypto from 'node:crypto';

// ---- errors -------------------------------------------------------------------------------------

const ERR_SERVER = 0x0000;
const ERR_PROTOCOL = 0x000a;
const ERR_BAD_CREDENTIALS = 0x0100;
const ERR_SYNTAX = 0x2000;
const ERR_INVALID = 0x2200;
const ERR_ALREADY_EXISTS = 0x2400;

class CqlError extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}
const invalid = (m) => new CqlError(ERR_INVALID, m);

// ---- types --------------------------------------------------------------------------------------

const SIMPLE = {
  ascii: 0x01,
  bigint: 0x02,
  blob: 0x03,
  boolean: 0x04,
  counter: 0x05,
  decimal: 0x06,
  double: 0x07,
  float: 0x08,
  int: 0x09,
  timestamp: 0x0b,
  uuid: 0x0c,
  text: 0x0d,
  varchar: 0x0d,
  varint: 0x0e,
  timeuuid: 0x0f,
  inet: 0x10,
  date: 0x11,
  time: 0x12,
  smallint: 0x13,
  tinyint: 0x14,
};
const DURATION_CLASS = 'org.apache.cassandra.db.marshal.DurationType';

// "map<text, frozen<list<int>>>" -> {name, params}; user types resolved in `udts`.
function parseType(text, udts = {}) {
  let pos = 0;
  const s = text.trim();
  function ident() {
    const m = /^\s*("(?:[^"]|"")*"|[A-Za-z_][A-Za-z0-9_.]*)/.exec(s.slice(pos));
    if (!m) throw invalid(`bad type ${text}`);
    pos += m[0].length;
    return m[1].startsWith('"') ? m[1].slice(1, -1).replace(/""/g, '"') : m[1].toLowerCase();
  }
  function eat(c) {
    while (s[pos] === ' ') pos++;
    if (s[pos] !== c) return false;
    pos++;
    return true;
  }
  function one() {
    const name = ident();
    const params = [];
    if (eat('<')) {
      do params.push(one());
      while (eat(','));
      if (!eat('>')) throw invalid(`bad type ${text}`);
    }
    if (name === 'frozen') return params[0];
    if (name in SIMPLE || name === 'duration') return { name };
    if (['list', 'set', 'map', 'tuple'].includes(name)) return { name, params };
    const udt = udts[name];
    if (!udt) throw invalid(`Unknown type ${name}`);
    return {
      name: 'udt',
      udt: name,
      keyspace: udt.keyspace,
      fields: udt.fields.map(([f, t]) => [f, parseType(t, udts)]),
    };
  }
  const t = one();
  while (s[pos] === ' ') pos++;
  if (pos !== s.length) throw invalid(`bad type ${text}`);
  return t;
}

// ---- the byte forms -----------------------------------------------------------------------------

class Out {
  constructor() {
    this.parts = [];
  }
  raw(b) {
    this.parts.push(Buffer.from(b));
    return this;
  }
  byte(v) {
    return this.raw([v & 0xff]);
  }
  short(v) {
    const b = Buffer.alloc(2);
    b.writeUInt16BE(v);
    return this.raw(b);
  }
  int(v) {
    const b = Buffer.alloc(4);
    b.writeInt32BE(v);
    return this.raw(b);
  }
  string(s) {
    const b = Buffer.from(s, 'utf8');
    return this.short(b.length).raw(b);
  }
  bytes(b) {
    if (b === null || b === undefined) return this.int(-1);
    return this.int(b.length).raw(b);
  }
  stringList(l) {
    this.short(l.length);
    for (const s of l) this.string(s);
    return this;
  }
  buffer() {
    return Buffer.concat(this.parts);
  }
}

class In {
  constructor(buf) {
    this.buf = buf;
    this.pos = 0;
  }
  need(n) {
    if (this.pos + n > this.buf.length) throw new CqlError(ERR_PROTOCOL, 'truncated message');
  }
  byte() {
    this.need(1);
    return this.buf[this.pos++];
  }
  short() {
    this.need(2);
    const v = this.buf.readUInt16BE(this.pos);
    this.pos += 2;
    return v;
  }
  int() {
    this.need(4);
    const v = this.buf.readInt32BE(this.pos);
    this.pos += 4;
    return v;
  }
  long() {
    this.need(8);
    const v = this.buf.readBigInt64BE(this.pos);
    this.pos += 8;
    return v;
  }
  raw(n) {
    this.need(n);
    const b = this.buf.subarray(this.pos, this.pos + n);
    this.pos += n;
    return b;
  }
  string() {
    return this.raw(this.short()).toString('utf8');
  }
  longString() {
    return this.raw(this.int()).toString('utf8');
  }
  bytes() {
    const n = this.int();
    return n < 0 ? null : this.raw(n);
  }
  stringMap() {
    const m = {};
    for (let n = this.short(); n > 0; n--) m[this.string()] = this.string();
    return m;
  }
}

function typeOption(out, t) {
  if (t.name === 'duration') return out.short(0).string(DURATION_CLASS);
  if (t.name in SIMPLE) return out.short(SIMPLE[t.name]);
  if (t.name === 'list' || t.name === 'set') {
    out.short(t.name === 'list' ? 0x20 : 0x22);
    return typeOption(out, t.params[0]);
  }
  if (t.name === 'map') {
    out.short(0x21);
    typeOption(out, t.params[0]);
    return typeOption(out, t.params[1]);
  }
  if (t.name === 'tuple') {
    out.short(0x31).short(t.params.length);
    for (const p of t.params) typeOption(out, p);
    return out;
  }
  out.short(0x30).string(t.keyspace).string(t.udt).short(t.fields.length);
  for (const [f, ft] of t.fields) typeOption(out.string(f), ft);
  return out;
}

function varintBytes(n) {
  n = BigInt(n);
  const bytes = [];
  for (;;) {
    bytes.unshift(Number(n & 0xffn));
    const rest = n >> 8n;
    const sign = bytes[0] & 0x80;
    if ((rest === 0n && !sign) || (rest === -1n && sign)) break;
    n = rest;
  }
  return Buffer.from(bytes);
}
function varintValue(b) {
  if (b.length === 0) return 0n;
  let v = 0n;
  for (const x of b) v = (v << 8n) | BigInt(x);
  if (b[0] & 0x80) v -= 1n << BigInt(8 * b.length);
  return v;
}
function vint(v) {
  let z = BigInt(v);
  z = z >= 0n ? z << 1n : (-z << 1n) - 1n;
  let extra = 0;
  while (extra < 8 && z >= 1n << BigInt(7 * (extra + 1))) extra++;
  const bytes = [];
  for (let i = 0; i <= extra; i++) bytes.unshift(Number((z >> BigInt(8 * i)) & 0xffn));
  if (extra < 8) bytes[0] |= (0xff << (8 - extra)) & 0xff;
  else bytes.unshift(0xff);
  return Buffer.from(bytes);
}
function ipBytes(s) {
  if (net.isIPv4(s)) return Buffer.from(s.split('.').map(Number));
  if (!net.isIPv6(s)) throw invalid(`bad inet ${s}`);
  const [head, tail] = s.includes('::') ? s.split('::') : [s, null];
  const h = head ? head.split(':') : [];
  const t = tail ? tail.split(':') : [];
  const groups = tail === null ? h : [...h, ...Array(8 - h.length - t.length).fill('0'), ...t];
  const b = Buffer.alloc(16);
  groups.forEach((g, i) => b.writeUInt16BE(parseInt(g, 16), i * 2));
  return b;
}
const uuidBytes = (s) => Buffer.from(s.replace(/-/g, ''), 'hex');
const uuidText = (b) => {
  const h = b.toString('hex');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
};
const mapEntries = (v) => (Array.isArray(v) ? v : Object.entries(v));
function mapKey(t, k) {
  if (typeof k !== 'string') return k;
  if (['int', 'smallint', 'tinyint', 'double', 'float'].includes(t.name)) return Number(k);
  if (t.name === 'boolean') return k === 'true';
  return k;
}

// A JSON-ish value in the byte form of its type.
function encode(t, v) {
  if (v === null || v === undefined) return null;
  const b = (n) => Buffer.alloc(n);
  switch (t.name) {
    case 'ascii':
    case 'text':
    case 'varchar':
      return Buffer.from(String(v), 'utf8');
    case 'int': {
      const x = b(4);
      x.writeInt32BE(Number(v));
      return x;
    }
    case 'smallint': {
      const x = b(2);
      x.writeInt16BE(Number(v));
      return x;
    }
    case 'tinyint': {
      const x = b(1);
      x.writeInt8(Number(v));
      return x;
    }
    case 'bigint':
    case 'counter': {
      const x = b(8);
      x.writeBigInt64BE(BigInt(v));
      return x;
    }
    case 'boolean':
      return Buffer.from([v ? 1 : 0]);
    case 'double': {
      const x = b(8);
      x.writeDoubleBE(Number(v));
      return x;
    }
    case 'float': {
      const x = b(4);
      x.writeFloatBE(Number(v));
      return x;
    }
    case 'blob':
      return Buffer.from(String(v).replace(/^0x/, ''), 'hex');
    case 'timestamp': {
      const x = b(8);
      x.writeBigInt64BE(BigInt(typeof v === 'number' ? v : Date.parse(v)));
      return x;
    }
    case 'uuid':
    case 'timeuuid':
      return uuidBytes(v);
    case 'varint':
      return varintBytes(v);
    case 'decimal': {
      const [whole, frac = ''] = String(v).split('.');
      const x = b(4);
      x.writeInt32BE(frac.length);
      return Buffer.concat([x, varintBytes(BigInt(whole + frac))]);
    }
    case 'inet':
      return ipBytes(v);
    case 'date': {
      const days = Math.round(Date.parse(`${v}T00:00:00Z`) / 86400000);
      const x = b(4);
      x.writeUInt32BE(days + 2 ** 31);
      return x;
    }
    case 'time': {
      const [hms, frac = ''] = String(v).split('.');
      const [h, m, s] = hms.split(':').map(BigInt);
      const ns = ((h * 60n + m) * 60n + s) * 1000000000n + BigInt((frac + '000000000').slice(0, 9));
      const x = b(8);
      x.writeBigInt64BE(ns);
      return x;
    }
    case 'duration':
      return Buffer.concat(v.map(vint));
    case 'list':
    case 'set': {
      const out = new Out().int(v.length);
      for (const e of v) out.bytes(encode(t.params[0], e));
      return out.buffer();
    }
    case 'map': {
      const entries = mapEntries(v);
      const out = new Out().int(entries.length);
      for (const [k, e] of entries) {
        out.bytes(encode(t.params[0], mapKey(t.params[0], k)));
        out.bytes(encode(t.params[1], e));
      }
      return out.buffer();
    }
    case 'tuple': {
      const out = new Out();
      t.params.forEach((p, i) => out.bytes(encode(p, v[i])));
      return out.buffer();
    }
    case 'udt': {
      const out = new Out();
      for (const [f, ft] of t.fields) out.bytes(encode(ft, v[f]));
      return out.buffer();
    }
  }
  throw new CqlError(ERR_SERVER, `cannot encode ${t.name}`);
}

// A bound value back to JSON-ish form; the lengths are checked as Cassandra checks them.
function decode(t, b) {
  if (b === null) return null;
  const fixed = { int: 4, bigint: 8, counter: 8, smallint: 2, tinyint: 1, boolean: 1, double: 8 };
  if (t.name in fixed && b.length !== fixed[t.name] && b.length !== 0) {
    throw invalid(`Expected ${fixed[t.name]} or 0 byte ${t.name} (${b.length})`);
  }
  switch (t.name) {
    case 'ascii':
    case 'text':
    case 'varchar':
      return b.toString('utf8');
    case 'int':
      return b.readInt32BE();
    case 'smallint':
      return b.readInt16BE();
    case 'tinyint':
      return b.readInt8();
    case 'bigint':
    case 'counter':
      return b.readBigInt64BE().toString();
    case 'boolean':
      return b[0] !== 0;
    case 'double':
      return b.readDoubleBE();
    case 'uuid':
    case 'timeuuid':
      return uuidText(b);
    case 'varint':
      return varintValue(b).toString();
    case 'blob':
      return '0x' + b.toString('hex');
  }
  throw invalid(`binding a ${t.name} is not supported by this fake`);
}

// ---- the data -----------------------------------------------------------------------------------

function col(name, type, kind = 'regular', position = -1) {
  return { name, type, kind, position };
}

class Store {
  constructor(fixture) {
    this.keyspaces = new Map();
    this.hostId = crypto.randomUUID();
    this.schemaVersion = crypto.randomUUID();
    this.peers = fixture.peers || [];
    for (const [ks, spec] of Object.entries(fixture.keyspaces || {})) {
      const k = this.addKeyspace(ks);
      for (const [name, fields] of Object.entries(spec.types || {})) {
        k.types[name] = { keyspace: ks, fields };
      }
      for (const [name, t] of Object.entries(spec.tables || {})) {
        const table = this.addTable(
          ks,
          name,
          t.columns.map((c) => col(...c)),
        );
        table.indexes = t.indexes || [];
        table.stall = !!t.stall;
        table.rows.push(...(t.rows || []));
        const first = table.columns[0].name;
        for (let i = 0; i < (t.generate || 0); i++) table.rows.push({ [first]: i });
      }
      for (const [name, v] of Object.entries(spec.views || {})) {
        const view = this.addTable(
          ks,
          name,
          v.columns.map((c) => col(...c)),
        );
        view.view = v.base;
      }
    }
  }
  addKeyspace(name) {
    const k = { name, tables: new Map(), types: {} };
    this.keyspaces.set(name, k);
    return k;
  }
  addTable(ks, name, columns) {
    const k = this.keyspaces.get(ks);
    const t = { keyspace: ks, name, columns, rows: [], indexes: [], view: null };
    t.types = new Map(columns.map((c) => [c.name, parseType(c.type, k.types)]));
    k.tables.set(name, t);
    return t;
  }
  // The system tables as they stand now, so that a CREATE TABLE shows in them.
  systemTable(ks, name) {
    const mk = (columns, rows) => {
      const t = { keyspace: ks, name, columns: columns.map((c) => col(...c)), rows, indexes: [] };
      t.types = new Map(t.columns.map((c) => [c.name, parseType(c.type)]));
      return t;
    };
    const all = [...this.keyspaces.values()].flatMap((k) => [...k.tables.values()]);
    const user = all.filter((t) => !t.view);
    if (ks === 'system' && name === 'local') {
      return mk(
        [
          ['key', 'text', 'partition_key', 0],
          ['bootstrapped', 'text'],
          ['broadcast_address', 'inet'],
          ['cluster_name', 'text'],
          ['cql_version', 'text'],
          ['data_center', 'text'],
          ['host_id', 'uuid'],
          ['listen_address', 'inet'],
          ['native_protocol_version', 'text'],
          ['partitioner', 'text'],
          ['rack', 'text'],
          ['release_version', 'text'],
          ['rpc_address', 'inet'],
          ['schema_version', 'uuid'],
          ['tokens', 'set<text>'],
        ],
        [
          {
            key: 'local',
            bootstrapped: 'COMPLETED',
            broadcast_address: '127.0.0.1',
            cluster_name: 'Fake Cluster',
            cql_version: '3.4.5',
            data_center: 'datacenter1',
            host_id: this.hostId,
            listen_address: '127.0.0.1',
            native_protocol_version: '4',
            partitioner: 'org.apache.cassandra.dht.Murmur3Partitioner',
            rack: 'rack1',
            release_version: '4.0.11',
            rpc_address: '127.0.0.1',
            schema_version: this.schemaVersion,
            tokens: ['0'],
          },
        ],
      );
    }
    if (ks === 'system' && name === 'peers') {
      return mk(
        [
          ['peer', 'inet', 'partition_key', 0],
          ['data_center', 'text'],
          ['host_id', 'uuid'],
          ['preferred_ip', 'inet'],
          ['rack', 'text'],
          ['release_version', 'text'],
          ['rpc_address', 'inet'],
          ['schema_version', 'uuid'],
          ['tokens', 'set<text>'],
        ],
        this.peers,
      );
    }
    if (ks !== 'system_schema') return null;
    const ksCol = ['keyspace_name', 'text', 'partition_key', 0];
    switch (name) {
      case 'keyspaces':
        return mk(
          [ksCol, ['durable_writes', 'boolean'], ['replication', 'frozen<map<text, text>>']],
          ['system', 'system_schema', ...this.keyspaces.keys()].map((k) => ({
            keyspace_name: k,
            durable_writes: true,
            replication: { class: 'org.apache.cassandra.locator.SimpleStrategy' },
          })),
        );
      case 'tables':
        return mk(
          [ksCol, ['table_name', 'text', 'clustering', 0], ['comment', 'text'], ['id', 'uuid']],
          user
            .map((t) => ({ keyspace_name: t.keyspace, table_name: t.name, comment: '' }))
            .sort((a, b) => (a.table_name < b.table_name ? -1 : 1)),
        );
      case 'views':
        return mk(
          [ksCol, ['view_name', 'text', 'clustering', 0], ['base_table_name', 'text']],
          all
            .filter((t) => t.view)
            .map((t) => ({
              keyspace_name: t.keyspace,
              view_name: t.name,
              base_table_name: t.view,
            })),
        );
      case 'columns':
        return mk(
          [
            ksCol,
            ['table_name', 'text', 'clustering', 0],
            ['column_name', 'text', 'clustering', 1],
            ['clustering_order', 'text'],
            ['kind', 'text'],
            ['position', 'int'],
            ['type', 'text'],
          ],
          // Rows come in name order, as Cassandra keeps them, not in key order.
          all.flatMap((t) =>
            [...t.columns]
              .sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0))
              .map((c) => ({
                keyspace_name: t.keyspace,
                table_name: t.name,
                column_name: c.name,
                clustering_order: c.kind === 'clustering' ? 'asc' : 'none',
                kind: c.kind,
                position: c.position,
                type: c.type,
              })),
          ),
        );
      case 'indexes':
        return mk(
          [
            ksCol,
            ['table_name', 'text', 'clustering', 0],
            ['index_name', 'text', 'clustering', 1],
            ['kind', 'text'],
            ['options', 'frozen<map<text, text>>'],
          ],
          user.flatMap((t) =>
            t.indexes.map((i) => ({
              keyspace_name: t.keyspace,
              table_name: t.name,
              index_name: i.name,
              kind: 'COMPOSITES',
              options: { target: i.target },
            })),
          ),
        );
      case 'types':
        return mk(
          [
            ksCol,
            ['type_name', 'text', 'clustering', 0],
            ['field_names', 'frozen<list<text>>'],
            ['field_types', 'frozen<list<text>>'],
          ],
          [...this.keyspaces.values()].flatMap((k) =>
            Object.entries(k.types).map(([n, u]) => ({
              keyspace_name: k.name,
              type_name: n,
              field_names: u.fields.map((f) => f[0]),
              field_types: u.fields.map((f) => f[1]),
            })),
          ),
        );
      case 'functions':
      case 'aggregates':
      case 'triggers':
        return mk([ksCol, ['name', 'text', 'clustering', 0]], []);
    }
    return null;
  }
  table(ks, name) {
    const sys = this.systemTable(ks, name);
    if (sys) return sys;
    const k = this.keyspaces.get(ks);
    const t = k && k.tables.get(name);
    if (!t) throw invalid(`unconfigured table ${name}`);
    return t;
  }
}

// ---- CQL ----------------------------------------------------------------------------------------

function tokenize(q) {
  const toks = [];
  const re =
    /\s+|--[^\n]*|\/\/[^\n]*|\/\*[\s\S]*?\*\/|('(?:[^']|'')*')|("(?:[^"]|"")*")|(-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?)|([A-Za-z_][A-Za-z0-9_]*)|(<=|>=|!=|[(),;.*=?<>\[\]{}:])/y;
  let m;
  re.lastIndex = 0;
  while (re.lastIndex < q.length && (m = re.exec(q))) {
    if (m[1]) toks.push({ k: 'str', v: m[1].slice(1, -1).replace(/''/g, "'") });
    else if (m[2]) toks.push({ k: 'id', v: m[2].slice(1, -1).replace(/""/g, '"'), quoted: true });
    else if (m[3]) toks.push({ k: 'num', v: m[3] });
    else if (m[4]) toks.push({ k: 'id', v: m[4].toLowerCase(), word: m[4].toUpperCase() });
    else if (m[5]) toks.push({ k: 'p', v: m[5] });
  }
  if (re.lastIndex < q.length) {
    throw new CqlError(
      ERR_SYNTAX,
      `line 1:${re.lastIndex} token recognition error at: '${q[re.lastIndex]}'`,
    );
  }
  return toks;
}

class Parser {
  constructor(q) {
    this.q = q;
    this.t = tokenize(q);
    this.i = 0;
    this.binds = 0;
  }
  peek(o = 0) {
    return this.t[this.i + o];
  }
  fail() {
    const tok = this.peek();
    const at = tok ? tok.v : '<EOF>';
    throw new CqlError(ERR_SYNTAX, `line 1:0 no viable alternative at input '${at}'`);
  }
  isWord(w, o = 0) {
    const tok = this.peek(o);
    return tok && tok.k === 'id' && tok.word === w;
  }
  word(w) {
    if (!this.isWord(w)) this.fail();
    this.i++;
  }
  maybeWord(w) {
    if (!this.isWord(w)) return false;
    this.i++;
    return true;
  }
  punct(p) {
    const tok = this.peek();
    if (!tok || tok.k !== 'p' || tok.v !== p) this.fail();
    this.i++;
  }
  maybePunct(p) {
    const tok = this.peek();
    if (!tok || tok.k !== 'p' || tok.v !== p) return false;
    this.i++;
    return true;
  }
  ident() {
    const tok = this.peek();
    if (!tok || tok.k !== 'id') this.fail();
    this.i++;
    return tok.v;
  }
  // [ks.]name
  tableRef(session) {
    const a = this.ident();
    if (this.maybePunct('.')) return { ks: a, name: this.ident() };
    if (!session.keyspace) {
      throw invalid(
        'No keyspace has been specified. USE a keyspace, or explicitly specify keyspace.tablename',
      );
    }
    return { ks: session.keyspace, name: a };
  }
  // A literal or a bind marker: {bind: n} or {value}.
  term() {
    const tok = this.peek();
    if (!tok) this.fail();
    if (tok.k === 'p' && tok.v === '?') {
      this.i++;
      return { bind: this.binds++ };
    }
    return { value: this.literal() };
  }
  literal() {
    const tok = this.peek();
    if (!tok) this.fail();
    this.i++;
    if (tok.k === 'str') return tok.v;
    if (tok.k === 'num') return Number(tok.v);
    if (tok.k === 'id' && tok.word === 'TRUE') return true;
    if (tok.k === 'id' && tok.word === 'FALSE') return false;
    if (tok.k === 'id' && tok.word === 'NULL') return null;
    if (tok.k === 'p' && (tok.v === '[' || tok.v === '{' || tok.v === '(')) {
      const close = { '[': ']', '{': '}', '(': ')' }[tok.v];
      const items = [];
      if (!this.maybePunct(close)) {
        do {
          const k = this.literal();
          if (this.maybePunct(':')) {
            items.push([k, this.literal()]);
          } else items.push(k);
        } while (this.maybePunct(','));
        this.punct(close);
      }
      // A map literal comes back as a list of pairs, which the encoder takes as a map.
      return items;
    }
    this.i--;
    this.fail();
  }
  typeText() {
    // A column type up to the next top-level "," or ")".
    let depth = 0;
    const parts = [];
    for (;;) {
      const tok = this.peek();
      if (!tok) this.fail();
      if (tok.k === 'p' && tok.v === '<') depth++;
      if (tok.k === 'p' && tok.v === '>') depth--;
      if (depth === 0 && tok.k === 'p' && (tok.v === ',' || tok.v === ')')) break;
      if (depth === 0 && tok.k === 'id' && tok.word === 'PRIMARY') break;
      parts.push(tok.k === 'p' && tok.v === ',' ? ', ' : tok.v);
      this.i++;
    }
    return parts.join('');
  }
  end() {
    this.maybePunct(';');
    if (this.i < this.t.length) this.fail();
  }
}

// ---- statements ---------------------------------------------------------------------------------

function bindValue(stmt, term, type, values) {
  if (term.bind === undefined) return term.value;
  if (term.bind >= values.length) {
    throw invalid(
      `There were ${stmt.binds} markers(?) in CQL but ${values.length} bound variables`,
    );
  }
  return decode(type, values[term.bind]);
}

function sameValue(a, b) {
  return String(a) === String(b);
}

function execute(session, store, query, values) {
  const p = new Parser(query);
  if (p.isWord('USE')) {
    p.word('USE');
    const ks = p.ident();
    p.end();
    if (!store.keyspaces.has(ks)) throw invalid(`Keyspace '${ks}' does not exist`);
    session.keyspace = ks;
    return { kind: 'keyspace', keyspace: ks };
  }
  if (p.isWord('SELECT')) return select(p, session, store, values);
  if (p.isWord('INSERT')) {
    p.word('INSERT');
    p.word('INTO');
    const ref = p.tableRef(session);
    const t = store.table(ref.ks, ref.name);
    p.punct('(');
    const cols = [];
    do cols.push(p.ident());
    while (p.maybePunct(','));
    p.punct(')');
    p.word('VALUES');
    p.punct('(');
    const terms = [];
    do terms.push(p.term());
    while (p.maybePunct(','));
    p.punct(')');
    p.end();
    if (terms.length !== cols.length) throw invalid('Unmatched column names/values');
    const row = {};
    cols.forEach((c, i) => {
      if (!t.types.has(c)) throw invalid(`Undefined column name ${c}`);
      row[c] = bindValue(p, terms[i], t.types.get(c), values);
    });
    t.rows.push(row);
    return { kind: 'void' };
  }
  if (p.isWord('CREATE') && p.isWord('TABLE', 1)) {
    p.word('CREATE');
    p.word('TABLE');
    const ifNot = p.maybeWord('IF') && (p.word('NOT'), p.word('EXISTS'), true);
    const ref = p.tableRef(session);
    const k = store.keyspaces.get(ref.ks);
    if (!k) throw invalid(`Keyspace '${ref.ks}' does not exist`);
    const columns = [];
    let partition = [];
    let clustering = [];
    p.punct('(');
    do {
      if (p.maybeWord('PRIMARY')) {
        p.word('KEY');
        p.punct('(');
        if (p.maybePunct('(')) {
          do partition.push(p.ident());
          while (p.maybePunct(','));
          p.punct(')');
        } else partition.push(p.ident());
        while (p.maybePunct(',')) clustering.push(p.ident());
        p.punct(')');
        continue;
      }
      const name = p.ident();
      const type = p.typeText();
      if (p.maybeWord('PRIMARY')) {
        p.word('KEY');
        partition = [name];
      }
      columns.push(col(name, type));
    } while (p.maybePunct(','));
    p.punct(')');
    while (p.i < p.t.length && !p.maybePunct(';')) p.i++; // WITH options are not kept
    if (k.tables.has(ref.name)) {
      if (ifNot) return { kind: 'void' };
      throw new CqlError(
        ERR_ALREADY_EXISTS,
        `Cannot add already existing table "${ref.name}" to keyspace "${ref.ks}"`,
      );
    }
    if (partition.length === 0) throw invalid('No PRIMARY KEY specifed (exactly one required)');
    for (const c of columns) {
      const pi = partition.indexOf(c.name);
      const ci = clustering.indexOf(c.name);
      if (pi >= 0) Object.assign(c, { kind: 'partition_key', position: pi });
      if (ci >= 0) Object.assign(c, { kind: 'clustering', position: ci });
    }
    store.addTable(ref.ks, ref.name, columns);
    return { kind: 'schema', change: 'CREATED', target: 'TABLE', keyspace: ref.ks, name: ref.name };
  }
  p.fail();
}

function select(p, session, store, values) {
  p.word('SELECT');
  const sel = [];
  if (p.maybePunct('*')) sel.push({ star: true });
  else {
    do {
      if (p.isWord('COUNT') && p.peek(1)?.v === '(') {
        p.i += 2;
        if (!p.maybePunct('*')) p.literal();
        p.punct(')');
        sel.push({ count: true });
      } else if (p.isWord('NOW') && p.peek(1)?.v === '(') {
        p.i += 2;
        p.punct(')');
        sel.push({ now: true });
      } else sel.push({ col: p.ident() });
    } while (p.maybePunct(','));
  }
  p.word('FROM');
  const ref = p.tableRef(session);
  const t = store.table(ref.ks, ref.name);
  const where = [];
  if (p.maybeWord('WHERE')) {
    do {
      const c = p.ident();
      p.punct('=');
      where.push({ c, term: p.term() });
    } while (p.maybeWord('AND'));
  }
  let order = null;
  if (p.maybeWord('ORDER')) {
    p.word('BY');
    order = { c: p.ident(), desc: p.maybeWord('DESC') };
    if (!order.desc) p.maybeWord('ASC');
  }
  let limit = null;
  if (p.maybeWord('LIMIT')) limit = p.term();
  p.maybeWord('ALLOW') && p.word('FILTERING');
  p.end();

  for (const w of where) {
    if (!t.types.has(w.c)) throw invalid(`Undefined column name ${w.c}`);
    w.value = bindValue(p, w.term, t.types.get(w.c), values);
  }
  let rows = t.rows.filter((r) => where.every((w) => sameValue(r[w.c], w.value)));
  if (order) {
    const dir = order.desc ? -1 : 1;
    rows = [...rows].sort((a, b) =>
      a[order.c] < b[order.c] ? -dir : a[order.c] > b[order.c] ? dir : 0,
    );
  }
  if (limit) {
    const n = bindValue(p, limit, { name: 'int' }, values);
    if (!(n > 0)) throw invalid('LIMIT must be strictly positive');
    rows = rows.slice(0, n);
  }
  if (sel.some((s) => s.count)) {
    return {
      kind: 'rows',
      columns: [{ name: 'count', type: { name: 'bigint' } }],
      rows: [[BigInt(rows.length)]],
      stall: t.stall,
    };
  }
  if (sel.some((s) => s.now)) {
    return {
      kind: 'rows',
      columns: [{ name: 'system.now()', type: { name: 'timeuuid' } }],
      rows: rows.map(() => [crypto.randomUUID()]),
      stall: t.stall,
    };
  }
  const cols = sel.some((s) => s.star)
    ? keyOrder(t.columns).map((c) => c.name)
    : sel.map((s) => {
        if (!t.types.has(s.col)) throw invalid(`Undefined column name ${s.col}`);
        return s.col;
      });
  return {
    kind: 'rows',
    keyspace: t.keyspace,
    table: t.name,
    columns: cols.map((c) => ({ name: c, type: t.types.get(c) })),
    rows: rows.map((r) => cols.map((c) => r[c])),
    stall: t.stall,
  };
}

// SELECT * gives the key columns first, then the rest by name, as Cassandra does.
function keyOrder(columns) {
  const rank = { partition_key: 0, clustering: 1 };
  return [...columns].sort((a, b) => {
    const ra = rank[a.kind] ?? 2;
    const rb = rank[b.kind] ?? 2;
    if (ra !== rb) return ra - rb;
    if (ra < 2) return a.position - b.position;
    return a.name < b.name ? -1 : a.name > b.name ? 1 : 0;
  });
}

// ---- the connection -----------------------------------------------------------------------------

const OP = {
  ERROR: 0x00,
  STARTUP: 0x01,
  READY: 0x02,
  AUTHENTICATE: 0x03,
  OPTIONS: 0x05,
  SUPPORTED: 0x06,
  QUERY: 0x07,
  RESULT: 0x08,
  PREPARE: 0x09,
  EXECUTE: 0x0a,
  REGISTER: 0x0b,
  AUTH_RESPONSE: 0x0f,
  AUTH_SUCCESS: 0x10,
};

function frame(stream, opcode, body) {
  const h = Buffer.alloc(9);
  h[0] = 0x84;
  h[1] = 0;
  h.writeInt16BE(stream, 2);
  h[4] = opcode;
  h.writeUInt32BE(body.length, 5);
  return Buffer.concat([h, body]);
}

function rowsBody(res, pageSize, offset) {
  const out = new Out().int(2);
  const rest = res.rows.length - offset;
  const more = pageSize > 0 && rest > pageSize;
  const count = more ? pageSize : rest;
  out.int(more ? 0x0003 : 0x0001).int(res.columns.length);
  if (more) out.bytes(Buffer.from(String(offset + count)));
  out.string(res.keyspace || 'system').string(res.table || 'local');
  for (const c of res.columns) typeOption(out.string(c.name), c.type);
  out.int(count);
  for (const row of res.rows.slice(offset, offset + count)) {
    res.columns.forEach((c, i) => out.bytes(encode(c.type, row[i])));
  }
  return out.buffer();
}

function resultBody(res, params) {
  switch (res.kind) {
    case 'void':
      return new Out().int(1).buffer();
    case 'keyspace':
      return new Out().int(3).string(res.keyspace).buffer();
    case 'schema':
      return new Out()
        .int(5)
        .string(res.change)
        .string(res.target)
        .string(res.keyspace)
        .string(res.name)
        .buffer();
    case 'rows': {
      const offset = params.pagingState ? Number(params.pagingState.toString()) : 0;
      return rowsBody(res, params.pageSize, offset);
    }
  }
  throw new CqlError(ERR_SERVER, 'unknown result');
}

function queryParams(r) {
  const params = { consistency: r.short() };
  const flags = r.byte();
  params.flags = flags;
  params.values = [];
  if (flags & 0x01) {
    for (let n = r.short(); n > 0; n--) {
      if (flags & 0x40) r.string();
      params.values.push(r.bytes());
    }
  }
  params.pageSize = flags & 0x04 ? r.int() : -1;
  if (flags & 0x08) params.pagingState = r.bytes();
  if (flags & 0x10) params.serialConsistency = r.short();
  if (flags & 0x20) params.timestamp = r.long().toString();
  return params;
}

function serve(fixture) {
  const store = new Store(fixture);
  const log = (entry) => {
    if (fixture.log) fs.appendFileSync(fixture.log, JSON.stringify(entry) + '\n');
  };
  const server = net.createServer((sock) => {
    const session = { keyspace: '', ready: false, authed: !fixture.auth };
    let buf = Buffer.alloc(0);
    sock.on('error', () => {});
    sock.on('data', (chunk) => {
      buf = Buffer.concat([buf, chunk]);
      while (buf.length >= 9) {
        const len = buf.readUInt32BE(5);
        if (buf.length < 9 + len) break;
        const head = buf.subarray(0, 9);
        const body = buf.subarray(9, 9 + len);
        buf = buf.subarray(9 + len);
        const stream = head.readInt16BE(2);
        const reply = (op, b) => sock.write(frame(stream, op, b));
        const fail = (code, msg) => reply(OP.ERROR, new Out().int(code).string(msg).buffer());
        if (head[0] !== 0x04) {
          fail(
            ERR_PROTOCOL,
            `Invalid or unsupported protocol version (${head[0]}); supported versions are (3/v3, 4/v4)`,
          );
          continue;
        }
        try {
          const r = new In(body);
          switch (head[4]) {
            case OP.OPTIONS:
              reply(
                OP.SUPPORTED,
                new Out()
                  .short(2)
                  .string('CQL_VERSION')
                  .stringList(['3.4.5'])
                  .string('COMPRESSION')
                  .stringList([])
                  .buffer(),
              );
              break;
            case OP.STARTUP: {
              const opts = r.stringMap();
              if (!opts.CQL_VERSION) throw new CqlError(ERR_PROTOCOL, 'CQL_VERSION is mandatory');
              session.ready = true;
              if (fixture.auth) {
                reply(
                  OP.AUTHENTICATE,
                  new Out().string('org.apache.cassandra.auth.PasswordAuthenticator').buffer(),
                );
              } else reply(OP.READY, Buffer.alloc(0));
              break;
            }
            case OP.AUTH_RESPONSE: {
              const token = r.bytes() || Buffer.alloc(0);
              const [, user = '', password = ''] = token.toString('utf8').split('\0');
              if (user !== fixture.auth?.user || password !== fixture.auth?.password) {
                throw new CqlError(
                  ERR_BAD_CREDENTIALS,
                  `Provided username ${user} and/or password are incorrect`,
                );
              }
              session.authed = true;
              reply(OP.AUTH_SUCCESS, new Out().bytes(null).buffer());
              break;
            }
            case OP.REGISTER:
              reply(OP.READY, Buffer.alloc(0));
              break;
            case OP.QUERY: {
              if (!session.ready)
                throw new CqlError(ERR_PROTOCOL, 'Unexpected message QUERY, expecting STARTUP');
              if (!session.authed)
                throw new CqlError(
                  ERR_PROTOCOL,
                  'Unexpected message QUERY, expecting AUTH_RESPONSE',
                );
              const query = r.longString();
              const params = queryParams(r);
              log({
                query,
                consistency: params.consistency,
                pageSize: params.pageSize,
                paged: !!params.pagingState,
                timestamp: params.timestamp ?? null,
                values: params.values.map((v) => (v === null ? null : v.toString('hex'))),
              });
              const res = execute(session, store, query, params.values);
              if (res.stall) break; // never answered
              reply(OP.RESULT, resultBody(res, params));
              break;
            }
            default:
              throw new CqlError(
                ERR_PROTOCOL,
                `opcode 0x${head[4].toString(16)} is not supported by this fake`,
              );
          }
        } catch (e) {
          if (e instanceof CqlError) fail(e.code, e.message);
          else fail(ERR_SERVER, String(e && e.stack ? e.stack : e));
        }
      }
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// ---- the check against the npm driver -----------------------------------------------------------

const CHECK_FIXTURE = {
  auth: { user: 'ann', password: 'Check-pw-1' },
  keyspaces: {
    shop: {
      types: {
        address: [
          ['street', 'text'],
          ['zip', 'int'],
        ],
      },
      tables: {
        many: { columns: [['id', 'int', 'partition_key', 0]], generate: 2500 },
        kinds: {
          columns: [
            ['id', 'int', 'partition_key', 0],
            ['big', 'bigint'],
            ['blob_v', 'blob'],
            ['dec', 'decimal'],
            ['dur', 'duration'],
            ['day', 'date'],
            ['addr', 'inet'],
            ['tags', 'list<text>'],
            ['m', 'map<text, int>'],
            ['s', 'set<int>'],
            ['tm', 'time'],
            ['ts', 'timestamp'],
            ['tup', 'frozen<tuple<int, text>>'],
            ['home', 'frozen<address>'],
            ['u', 'uuid'],
            ['vi', 'varint'],
          ],
          rows: [
            {
              id: 1,
              big: '9007199254740993',
              blob_v: '0x00ff',
              dec: '-12.345',
              dur: [14, 3, 3723000000004],
              day: '2024-02-29',
              addr: '::1',
              tags: ['a', 'b'],
              m: { x: 1 },
              s: [3, 1],
              tm: '13:45:07.25',
              ts: '2024-02-29T12:00:00.5Z',
              tup: [7, 'seven'],
              home: { street: 'Main', zip: 1234 },
              u: '123e4567-e89b-12d3-a456-426614174000',
              vi: '-170141183460469231731687303715884105728',
            },
          ],
        },
      },
    },
  },
};

async function check() {
  const assert = (await import('node:assert/strict')).default;
  const cassandra = (await import('cassandra-driver')).default;
  const server = await serve(CHECK_FIXTURE);
  const client = new cassandra.Client({
    contactPoints: [`127.0.0.1:${server.address().port}`],
    localDataCenter: 'datacenter1',
    keyspace: 'shop',
    protocolOptions: { maxVersion: 4 },
    authProvider: new cassandra.auth.PlainTextAuthProvider('ann', 'Check-pw-1'),
  });
  try {
    await client.connect();
    const ks = await client.execute('SELECT keyspace_name FROM system_schema.keyspaces');
    assert.ok(ks.rows.map((r) => r.keyspace_name).includes('shop'));
    const tables = await client.execute(
      'SELECT table_name FROM system_schema.tables WHERE keyspace_name = ?',
      ['shop'],
    );
    assert.deepEqual(
      tables.rows.map((r) => r.table_name),
      ['kinds', 'many'],
    );
    // Paging: the driver follows the paging state until the last page.
    const first = await client.execute('SELECT id FROM many', [], { fetchSize: 1000 });
    assert.equal(first.rows.length, 1000);
    assert.ok(first.pageState);
    let seen = 0;
    for await (const row of client.stream('SELECT id FROM many', [], {
      fetchSize: 1000,
      autoPage: true,
    })) {
      assert.equal(typeof row.id, 'number');
      seen++;
    }
    assert.equal(seen, 2500);
    const limited = await client.execute('SELECT id FROM many LIMIT ?', [3], { hints: ['int'] });
    assert.equal(limited.rows.length, 3);
    // Every type decodes as the driver reads it.
    const r = (await client.execute('SELECT * FROM kinds')).rows[0];
    assert.equal(r.big.toString(), '9007199254740993');
    assert.equal(r.blob_v.toString('hex'), '00ff');
    assert.equal(r.dec.toString(), '-12.345');
    assert.equal(r.dur.toString(), '1y2mo3d1h2m3s4ns');
    assert.equal(r.day.toString(), '2024-02-29');
    assert.equal(r.addr.toString(), '::1');
    assert.deepEqual(r.tags, ['a', 'b']);
    assert.deepEqual(r.m, { x: 1 });
    assert.deepEqual([...r.s].sort(), [1, 3]);
    assert.equal(r.tm.toString(), '13:45:07.25');
    assert.equal(r.ts.toISOString(), '2024-02-29T12:00:00.500Z');
    assert.equal(r.tup.get(0), 7);
    assert.equal(r.tup.get(1), 'seven');
    assert.deepEqual(r.home, { street: 'Main', zip: 1234 });
    assert.equal(r.u.toString(), '123e4567-e89b-12d3-a456-426614174000');
    assert.equal(r.vi.toString(), '-170141183460469231731687303715884105728');
    // Writes and DDL.
    await client.execute('INSERT INTO many (id) VALUES (?)', [99999], { hints: ['int'] });
    const got = await client.execute('SELECT id FROM many WHERE id = ?', [99999], {
      hints: ['int'],
    });
    assert.equal(got.rows.length, 1);
    const created = await client.execute('CREATE TABLE t2 (a int PRIMARY KEY, b text)');
    assert.equal(created.rows, undefined);
    await assert.rejects(client.execute('SELECT * FROM nope'), /unconfigured table nope/);
  } finally {
    await client.shutdown();
    server.close();
  }
  console.log('ok');
}

// ---- main ---------------------------------------------------------------------------------------

if (process.argv[2] === '--check') {
  check().catch((e) => {
    console.error(e && e.stack ? e.stack : e);
    process.exit(1);
  });
} else {
  const fixture = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
  const server = await serve(fixture);
  console.log(String(server.address().port));
  if (fixture.owner) {
    setInterval(() => {
      try {
        process.kill(fixture.owner, 0);
      } catch {
        process.exit(0);
      }
    }, 1000).unref();
  }
}
