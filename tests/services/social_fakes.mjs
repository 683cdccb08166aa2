// Loopback stand-ins for the two social providers that cannot run here, speaking the parts of
// their documented interfaces the panel uses:
//   node social_fakes.mjs APPLE_P8_PATH   -> prints "PORT" once it listens
// Facebook (app "fb-app", secret "fb-secret"):
//   GET /v21.0/dialog/oauth           lists the test accounts; with as=<account> it returns to
//                                     redirect_uri with a code and the state
//   GET /v21.0/oauth/access_token     trades the code (client id, secret and redirect checked)
//   GET /v21.0/me                     the profile; refuses a wrong or missing appsecret_proof
// Apple (team "TEAMID1234", key "KEYID56789", services id "app.velmora.web"):
//   GET  /auth/authorize              lists the accounts; with as=<account> a page whose form
//                                     posts code, state (and user, the first time) back
//   POST /auth/token                  checks the ES256 client secret against the .p8's public
//                                     key (r||s, 64 bytes) and answers an RS256 id_token
//   GET  /auth/keys                   the JSON Web Key Set (RSA keys)
// Test controls: POST /test/mint {kid, alg, claims} signs an identity token with the named key;
// POST /test/rotate publishes key "k2"; GET /test/stats counts key fetches and token calls.
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';

const FB_APP = 'fb-app';
const FB_SECRET = 'fb-secret';
const APPLE_ISS = 'https://appleid.apple.com';
const APPLE_TEAM = 'TEAMID1234';
const APPLE_KEY_ID = 'KEYID56789';
const APPLE_SERVICES = 'app.velmora.web';

const fbUsers = {
  'fb-ada': { id: '1001', name: 'Ada Lovelace', email: 'ada@example.test' },
  'fb-nina': { id: '1002', name: 'Nina New', email: 'nina@fb.test' },
};
const appleUsers = {
  amy: {
    sub: '001.amy',
    email: 'amy@relay.test',
    email_verified: 'true',
    first: 'Amy',
    last: 'Apple',
  },
  ada: {
    sub: '001.ada',
    email: 'ada@example.test',
    email_verified: false,
    first: '',
    last: 'Lovelace',
  },
};

const p8 = fs.readFileSync(process.argv[2], 'utf8');
const applePublic = crypto.createPublicKey(crypto.createPrivateKey(p8));
const rsaKeys = {
  k1: crypto.generateKeyPairSync('rsa', { modulusLength: 2048 }),
  k2: crypto.generateKeyPairSync('rsa', { modulusLength: 2048 }),
};
let published = ['k1'];
const stats = { keyFetches: 0, tokenCalls: 0, secretErrors: [] };
const fbCodes = new Map();
const fbTokens = new Map();
const appleCodes = new Map();
const appleSeen = new Set();

const b64u = (buf) => Buffer.from(buf).toString('base64url');
const json = (res, status, obj) => {
  res.statusCode = status;
  res.setHeader('Content-Type', 'application/json');
  res.end(JSON.stringify(obj));
};
const esc = (s) => String(s).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
const readBody = (req) =>
  new Promise((resolve, reject) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => resolve(body));
    req.on('error', reject);
  });

function signRS256(kid, claims, alg = 'RS256') {
  const head = b64u(JSON.stringify({ alg, kid, typ: 'JWT' }));
  const body = b64u(JSON.stringify(claims));
  const input = `${head}.${body}`;
  const sig =
    alg === 'RS256'
      ? crypto.sign('sha256', Buffer.from(input), rsaKeys[kid].privateKey)
      : Buffer.from('x');
  return `${input}.${b64u(sig)}`;
}

function checkClientSecret(secret) {
  const parts = String(secret).split('.');
  if (parts.length !== 3) return 'not a JWT';
  const head = JSON.parse(Buffer.from(parts[0], 'base64url'));
  const claims = JSON.parse(Buffer.from(parts[1], 'base64url'));
  const sig = Buffer.from(parts[2], 'base64url');
  if (head.alg !== 'ES256' || head.kid !== APPLE_KEY_ID) return 'wrong header';
  if (sig.length !== 64) return `signature is ${sig.length} bytes`;
  const ok = crypto.verify(
    'sha256',
    Buffer.from(`${parts[0]}.${parts[1]}`),
    { key: applePublic, dsaEncoding: 'ieee-p1363' },
    sig,
  );
  if (!ok) return 'signature does not verify';
  const now = Math.floor(Date.now() / 1000);
  if (claims.iss !== APPLE_TEAM || claims.sub !== APPLE_SERVICES || claims.aud !== APPLE_ISS)
    return 'wrong claims';
  if (!(claims.exp > now) || claims.exp - claims.iat !== 300) return 'wrong times';
  return '';
}

function accountList(res, title, base, users) {
  res.setHeader('Content-Type', 'text/html; charset=utf-8');
  res.end(
    `<!doctype html><title>${esc(title)}</title><h1>${esc(title)}</h1><ul>` +
      Object.keys(users)
        .map((k) => `<li><a href="${esc(base + '&as=' + k)}">${esc(k)}</a></li>`)
        .join('') +
      '</ul>',
  );
}

const server = http.createServer(async (req, res) => {
  const url = new URL(req.url, 'http://x');
  const q = url.searchParams;
  try {
    if (url.pathname === '/v21.0/dialog/oauth') {
      const as = q.get('as');
      if (!as) return accountList(res, 'Facebook (test)', req.url, fbUsers);
      if (!fbUsers[as] || q.get('client_id') !== FB_APP)
        return json(res, 400, { error: 'bad request' });
      const code = crypto.randomBytes(12).toString('hex');
      fbCodes.set(code, { user: as, redirect: q.get('redirect_uri') });
      const back = new URL(q.get('redirect_uri'));
      back.searchParams.set('code', code);
      back.searchParams.set('state', q.get('state') || '');
      res.statusCode = 302;
      res.setHeader('Location', back.toString());
      return res.end();
    }
    if (url.pathname === '/v21.0/oauth/access_token') {
      const c = fbCodes.get(q.get('code'));
      if (
        q.get('client_id') !== FB_APP ||
        q.get('client_secret') !== FB_SECRET ||
        !c ||
        c.redirect !== q.get('redirect_uri')
      ) {
        return json(res, 400, {
          error: { message: 'Invalid verification code format.', type: 'OAuthException' },
        });
      }
      fbCodes.delete(q.get('code'));
      const token = crypto.randomBytes(16).toString('hex');
      fbTokens.set(token, c.user);
      return json(res, 200, { access_token: token, token_type: 'bearer', expires_in: 3600 });
    }
    if (url.pathname === '/v21.0/me') {
      const token = q.get('access_token');
      const user = fbTokens.get(token);
      const proof = crypto
        .createHmac('sha256', FB_SECRET)
        .update(token || '')
        .digest('hex');
      if (!user || q.get('appsecret_proof') !== proof) {
        return json(res, 400, {
          error: {
            message: 'Invalid appsecret_proof provided in the API argument',
            type: 'GraphMethodException',
          },
        });
      }
      const u = fbUsers[user];
      return json(res, 200, { id: u.id, name: u.name, email: u.email });
    }
    if (url.pathname === '/auth/authorize') {
      const as = q.get('as');
      if (!as) return accountList(res, 'Apple (test)', req.url, appleUsers);
      const u = appleUsers[as];
      if (!u || q.get('client_id') !== APPLE_SERVICES || q.get('response_mode') !== 'form_post') {
        return json(res, 400, { error: 'invalid_request' });
      }
      const code = crypto.randomBytes(12).toString('hex');
      appleCodes.set(code, { user: as, redirect: q.get('redirect_uri') });
      let user = '';
      if (!appleSeen.has(as)) {
        appleSeen.add(as);
        user = JSON.stringify({ name: { firstName: u.first, lastName: u.last }, email: u.email });
      }
      res.setHeader('Content-Type', 'text/html; charset=utf-8');
      return res.end(`<!doctype html><title>Apple (test)</title>
<form id="f" method="post" action="${esc(q.get('redirect_uri'))}">
<input type="hidden" name="code" value="${esc(code)}">
<input type="hidden" name="state" value="${esc(q.get('state') || '')}">
${user ? `<input type="hidden" name="user" value="${esc(user)}">` : ''}
<button type="submit">Continue</button></form>
<script>document.getElementById('f').submit()</script>`);
    }
    if (url.pathname === '/auth/token' && req.method === 'POST') {
      stats.tokenCalls++;
      const f = new URLSearchParams(await readBody(req));
      const why = checkClientSecret(f.get('client_secret'));
      if (why) {
        stats.secretErrors.push(why);
        return json(res, 400, { error: 'invalid_client' });
      }
      const c = appleCodes.get(f.get('code'));
      if (
        !c ||
        f.get('client_id') !== APPLE_SERVICES ||
        c.redirect !== f.get('redirect_uri') ||
        f.get('grant_type') !== 'authorization_code'
      ) {
        return json(res, 400, { error: 'invalid_grant' });
      }
      appleCodes.delete(f.get('code'));
      const u = appleUsers[c.user];
      const now = Math.floor(Date.now() / 1000);
      const idToken = signRS256('k1', {
        iss: APPLE_ISS,
        aud: APPLE_SERVICES,
        sub: u.sub,
        email: u.email,
        email_verified: u.email_verified,
        iat: now,
        exp: now + 600,
      });
      return json(res, 200, {
        access_token: 'a',
        token_type: 'Bearer',
        expires_in: 3600,
        id_token: idToken,
      });
    }
    if (url.pathname === '/auth/keys') {
      stats.keyFetches++;
      const keys = published.map((kid) => {
        const jwk = rsaKeys[kid].publicKey.export({ format: 'jwk' });
        return { kty: 'RSA', kid, use: 'sig', alg: 'RS256', n: jwk.n, e: jwk.e };
      });
      return json(res, 200, {
        keys: [{ kty: 'EC', kid: 'ec1', crv: 'P-256', x: 'AA', y: 'AA' }, ...keys],
      });
    }
    if (url.pathname === '/test/mint' && req.method === 'POST') {
      const b = JSON.parse(await readBody(req));
      return json(res, 200, { token: signRS256(b.kid || 'k1', b.claims || {}, b.alg || 'RS256') });
    }
    if (url.pathname === '/test/rotate' && req.method === 'POST') {
      published = ['k1', 'k2'];
      return json(res, 200, { published });
    }
    if (url.pathname === '/test/stats') return json(res, 200, stats);
    json(res, 404, { error: 'not found' });
  } catch (err) {
    json(res, 500, { error: String(err && err.message) });
  }
});

server.listen(0, '127.0.0.1', () => process.stdout.write(`${server.address().port}\n`));
