// A loopback fake of the Firestore REST API (v1) over in-memory documents, with the token
// endpoints the client's credentials use.
//   node firestore_fake.mjs DIR
// prints "PORT" once it listens, after writing DIR/service_account.json (a service account key
// made for this run, its token_uri this fake's /token) and DIR/authorized_user.json.
//
// Requests without an Authorization header are served as the emulator serves them; a bearer
// token must be one that /token or the metadata endpoint handed out (401 UNAUTHENTICATED
// otherwise). /token checks the RS256 assertion against the key it made (iss, aud, scope, exp),
// or the refresh token of the authorized user. The metadata server's token endpoint wants
// "Metadata-Flavor: Google". GET /log answers "METHOD PATH AUTH" per request so far, AUTH being
// "none" or the token.
//
// Supported: createDocument (POST .../documents/<collection path>), get and delete of a document,
// runQuery with from/limit (documents in name order), runAggregationQuery with one count, and
// listCollectionIds of the root with pageSize/pageToken.
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

const dir = process.argv[2] || '.';
const { privateKey, publicKey } = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 });
const EMAIL = 'velmora-fixture@fixture-project.iam.gserviceaccount.com';
const REFRESH = 'fixture-refresh-token';
const tokens = new Set();
const docs = new Map(); // full document path "users/abc" -> { fields, createTime, updateTime }
const log = [];
let issued = 0;

function send(res, status, obj) {
  const text = JSON.stringify(obj);
  res.writeHead(status, {
    'Content-Type': 'application/json',
    'Content-Length': Buffer.byteLength(text),
  });
  res.end(text);
}
function fail(res, status, code, message) {
  send(res, status, { error: { code: status, message, status: code } });
}
function issue() {
  const t = 'fixture-access-' + ++issued;
  tokens.add(t);
  return { access_token: t, expires_in: 3600, token_type: 'Bearer' };
}

function tokenEndpoint(res, form) {
  const grant = form.get('grant_type');
  if (grant === 'refresh_token') {
    if (form.get('refresh_token') !== REFRESH || form.get('client_id') !== 'fixture-client') {
      return send(res, 400, { error: 'invalid_grant', error_description: 'Bad refresh token.' });
    }
    return send(res, 200, issue());
  }
  if (grant !== 'urn:ietf:params:oauth:grant-type:jwt-bearer') {
    return send(res, 400, {
      error: 'unsupported_grant_type',
      error_description: 'Invalid grant_type.',
    });
  }
  const parts = String(form.get('assertion') || '').split('.');
  if (parts.length !== 3)
    return send(res, 400, { error: 'invalid_grant', error_description: 'Malformed assertion.' });
  const header = JSON.parse(Buffer.from(parts[0], 'base64url').toString('utf8'));
  const claims = JSON.parse(Buffer.from(parts[1], 'base64url').toString('utf8'));
  const ok = crypto.verify(
    'sha256',
    Buffer.from(parts[0] + '.' + parts[1]),
    publicKey,
    Buffer.from(parts[2], 'base64url'),
  );
  const now = Math.floor(Date.now() / 1000);
  const why = !ok
    ? 'Invalid JWT Signature.'
    : header.alg !== 'RS256'
      ? 'Unsupported algorithm.'
      : header.kid !== 'fixture-key-id'
        ? 'Unknown key.'
        : claims.iss !== EMAIL
          ? 'Unknown issuer.'
          : claims.aud !== tokenURI
            ? 'Invalid audience.'
            : !String(claims.scope || '')
                  .split(' ')
                  .includes('https://www.googleapis.com/auth/datastore')
              ? 'Missing scope.'
              : !(claims.exp > now && claims.exp - claims.iat <= 3600 && claims.iat <= now + 60)
                ? 'Invalid JWT: Token must be a short-lived token.'
                : null;
  if (why) return send(res, 400, { error: 'invalid_grant', error_description: why });
  return send(res, 200, issue());
}

function docJSON(name, d) {
  return {
    name: `projects/${project}/databases/(default)/documents/${name}`,
    fields: d.fields,
    createTime: d.createTime,
    updateTime: d.updateTime,
  };
}
let project = '';

// The documents directly in collection `coll` (a path with an odd number of segments).
function inCollection(coll) {
  const depth = coll.split('/').length + 1;
  return [...docs.keys()]
    .filter((k) => k.startsWith(coll + '/') && k.split('/').length === depth)
    .sort();
}

function documents(req, res, rest, body) {
  // rest: "" or "/a/b..." possibly ending in ":verb"
  const [p, verb] = rest.split(':');
  const segs = p
    .split('/')
    .filter((s) => s !== '')
    .map(decodeURIComponent);
  const full = segs.join('/');
  const now = new Date().toISOString();
  if (verb === 'runQuery' || verb === 'runAggregationQuery') {
    const sq =
      verb === 'runQuery' ? body.structuredQuery : body.structuredAggregationQuery.structuredQuery;
    const coll = [...segs, sq.from[0].collectionId].join('/');
    let names = inCollection(coll);
    if (verb === 'runAggregationQuery') {
      return send(res, 200, [
        {
          result: { aggregateFields: { count: { integerValue: String(names.length) } } },
          readTime: now,
        },
      ]);
    }
    if (sq.limit !== undefined) names = names.slice(0, sq.limit);
    const out = names.map((n) => ({ document: docJSON(n, docs.get(n)), readTime: now }));
    return send(res, 200, out.length ? out : [{ readTime: now }]);
  }
  if (verb === 'listCollectionIds') {
    if (segs.length) return fail(res, 400, 'INVALID_ARGUMENT', 'only the root is listed here');
    const ids = [...new Set([...docs.keys()].map((k) => k.split('/')[0]))].sort();
    const from = Number(body.pageToken || 0);
    const size = body.pageSize || 100;
    const page = { collectionIds: ids.slice(from, from + size) };
    if (from + size < ids.length) page.nextPageToken = String(from + size);
    return send(res, 200, page);
  }
  if (verb) return fail(res, 400, 'INVALID_ARGUMENT', 'unknown method ' + verb);
  if (req.method === 'POST' && segs.length % 2 === 1) {
    const id = crypto.randomBytes(10).toString('hex');
    const d = { fields: body.fields || {}, createTime: now, updateTime: now };
    docs.set(full + '/' + id, d);
    return send(res, 200, docJSON(full + '/' + id, d));
  }
  if (req.method === 'PATCH' && segs.length % 2 === 0) {
    const d = { fields: body.fields || {}, createTime: now, updateTime: now };
    docs.set(full, d);
    return send(res, 200, docJSON(full, d));
  }
  if (segs.length === 0 || segs.length % 2 === 1)
    return fail(res, 400, 'INVALID_ARGUMENT', 'not a document path: ' + full);
  if (req.method === 'GET') {
    const d = docs.get(full);
    if (!d)
      return fail(
        res,
        404,
        'NOT_FOUND',
        `Document "projects/${project}/databases/(default)/documents/${full}" not found.`,
      );
    return send(res, 200, docJSON(full, d));
  }
  if (req.method === 'DELETE') {
    docs.delete(full);
    return send(res, 200, {});
  }
  return fail(res, 405, 'INVALID_ARGUMENT', 'method not allowed');
}

let tokenURI = '';
const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const raw = Buffer.concat(chunks).toString('utf8');
    const auth = req.headers.authorization || '';
    try {
      if (req.url === '/log') {
        res.writeHead(200, { 'Content-Type': 'text/plain' });
        return res.end(log.join('\n'));
      }
      log.push(`${req.method} ${req.url} ${auth ? auth.replace(/^Bearer /, '') : 'none'}`);
      if (req.url === '/token' && req.method === 'POST')
        return tokenEndpoint(res, new URLSearchParams(raw));
      if (req.url.startsWith('/computeMetadata/v1/instance/service-accounts/default/token')) {
        if (req.headers['metadata-flavor'] !== 'Google')
          return send(res, 403, { error: 'Missing Metadata-Flavor' });
        return send(res, 200, issue());
      }
      const m = /^\/v1\/projects\/([^/]+)\/databases\/\(default\)\/documents(.*)$/.exec(req.url);
      if (!m) return fail(res, 404, 'NOT_FOUND', 'no route ' + req.url);
      if (auth && !tokens.has(auth.replace(/^Bearer /, ''))) {
        return fail(res, 401, 'UNAUTHENTICATED', 'Request had invalid authentication credentials.');
      }
      project = decodeURIComponent(m[1]);
      return documents(req, res, m[2], raw ? JSON.parse(raw) : {});
    } catch (err) {
      fail(res, 500, 'INTERNAL', String(err));
    }
  });
});
server.listen(0, '127.0.0.1', () => {
  const port = server.address().port;
  tokenURI = `http://127.0.0.1:${port}/token`;
  fs.writeFileSync(
    path.join(dir, 'service_account.json'),
    JSON.stringify({
      type: 'service_account',
      project_id: 'fixture-project',
      private_key_id: 'fixture-key-id',
      private_key: privateKey.export({ type: 'pkcs8', format: 'pem' }),
      client_email: EMAIL,
      client_id: '1',
      token_uri: tokenURI,
    }),
  );
  fs.writeFileSync(
    path.join(dir, 'authorized_user.json'),
    JSON.stringify({
      type: 'authorized_user',
      client_id: 'fixture-client',
      client_secret: 'fixture-secret',
      refresh_token: REFRESH,
      token_uri: tokenURI,
    }),
  );
  process.stdout.write(`${port}\n`);
});
