// Loopback stand-ins for the push services the panel talks to:
//   node push_fakes.mjs PUBLIC_KEY_PEM   -> prints "PORT" once it listens
// Google's token endpoint:
//   POST /token   trades a JWT-bearer assertion for an access token; the assertion must be
//                 RS256-signed with the private half of PUBLIC_KEY_PEM, carry the Firebase
//                 messaging scope, name this endpoint as its audience and not have expired
// Firebase Cloud Messaging (HTTP v1):
//   POST /v1/projects/<id>/messages:send   needs an issued access token; answers by the
//       message's token: "unreg..." 404 with UNREGISTERED in details, "status-only..." 403 with
//       only a status, "nonjson..." 500 with a text body, "slow..." 200 after 150 ms (the
//       highest number of requests open at once is counted), anything else 200
// Push relay:
//   POST .../v1/send   answers one result per message ("unreg..." tokens unregistered); the
//       test controls below can make it refuse a chosen batch or answer no results
// Test controls: GET /test/stats, POST /test/reset, POST /test/relay {refuseBatch, status,
// error, empty, garbage}.
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';

const SCOPE = 'https://www.googleapis.com/auth/firebase.messaging';
const publicKey = crypto.createPublicKey(fs.readFileSync(process.argv[2], 'utf8'));

let stats;
let relay;
const issued = new Set();
let open = 0;
function reset() {
  stats = {
    tokenCalls: 0,
    tokenErrors: [],
    maxOpen: 0,
    fcm: [],
    fcmAuth: [],
    relayBatches: [],
    relayAuth: [],
    relayPaths: [],
    relayMessages: [],
  };
  relay = { refuseBatch: 0, status: 503, error: 'relay is busy', empty: false, garbage: false };
}
reset();

function b64url(s) {
  return Buffer.from(s, 'base64url');
}

function checkAssertion(jwt, audience) {
  const parts = (jwt || '').split('.');
  if (parts.length !== 3) return 'not a JWT';
  const header = JSON.parse(b64url(parts[0]).toString());
  if (header.alg !== 'RS256') return 'alg is not RS256';
  const ok = crypto.verify(
    'sha256',
    Buffer.from(parts[0] + '.' + parts[1]),
    publicKey,
    b64url(parts[2]),
  );
  if (!ok) return 'bad signature';
  const claims = JSON.parse(b64url(parts[1]).toString());
  if (claims.scope !== SCOPE) return 'wrong scope ' + claims.scope;
  if (claims.aud !== audience) return 'wrong audience ' + claims.aud;
  if (!claims.iss) return 'no issuer';
  const now = Math.floor(Date.now() / 1000);
  if (!(claims.exp > now) || !(claims.iat <= now + 5)) return 'expired';
  return '';
}

function answer(res, status, body, type = 'application/json') {
  res.writeHead(status, { 'Content-Type': type });
  res.end(typeof body === 'string' ? body : JSON.stringify(body));
}

const server = http.createServer((req, res) => {
  let chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', async () => {
    const text = Buffer.concat(chunks).toString();
    const url = new URL(req.url, 'http://127.0.0.1');
    const port = server.address().port;
    if (req.method === 'GET' && url.pathname === '/test/stats') return answer(res, 200, stats);
    if (req.method === 'POST' && url.pathname === '/test/reset') {
      reset();
      return answer(res, 200, {});
    }
    if (req.method === 'POST' && url.pathname === '/test/relay') {
      Object.assign(relay, JSON.parse(text || '{}'));
      return answer(res, 200, relay);
    }
    if (req.method === 'POST' && url.pathname === '/token') {
      stats.tokenCalls++;
      const form = new URLSearchParams(text);
      if (form.get('grant_type') !== 'urn:ietf:params:oauth:grant-type:jwt-bearer') {
        return answer(res, 400, { error: 'unsupported_grant_type' });
      }
      const why = checkAssertion(form.get('assertion'), `http://127.0.0.1:${port}/token`);
      if (why) {
        stats.tokenErrors.push(why);
        return answer(res, 400, { error: 'invalid_grant', error_description: why });
      }
      const token = 'at-' + crypto.randomBytes(8).toString('hex');
      issued.add(token);
      return answer(res, 200, { access_token: token, expires_in: 3600, token_type: 'Bearer' });
    }
    const send = url.pathname.match(/^\/v1\/projects\/([^/]+)\/messages:send$/);
    if (req.method === 'POST' && send) {
      const auth = req.headers.authorization || '';
      stats.fcmAuth.push(auth);
      if (!issued.has(auth.replace(/^Bearer /, ''))) {
        return answer(res, 401, { error: { code: 401, status: 'UNAUTHENTICATED' } });
      }
      const body = JSON.parse(text);
      stats.fcm.push({ project: send[1], ...body });
      const token = body.message.token;
      if (token.startsWith('unreg')) {
        return answer(res, 404, {
          error: {
            code: 404,
            message: 'Requested entity was not found.',
            status: 'NOT_FOUND',
            details: [
              { '@type': 'type.googleapis.com/google.firebase.fcm.v1.FcmError', errorCode: '' },
              {
                '@type': 'type.googleapis.com/google.firebase.fcm.v1.FcmError',
                errorCode: 'UNREGISTERED',
              },
            ],
          },
        });
      }
      if (token.startsWith('status-only')) {
        return answer(res, 403, { error: { code: 403, status: 'PERMISSION_DENIED' } });
      }
      if (token.startsWith('nonjson')) return answer(res, 500, 'upstream broke', 'text/plain');
      if (token.startsWith('slow')) {
        open++;
        stats.maxOpen = Math.max(stats.maxOpen, open);
        await new Promise((r) => setTimeout(r, 150));
        open--;
      }
      return answer(res, 200, { name: `projects/${send[1]}/messages/1` });
    }
    if (req.method === 'POST' && url.pathname.endsWith('/v1/send')) {
      stats.relayPaths.push(url.pathname);
      stats.relayAuth.push(req.headers.authorization || '');
      const messages = JSON.parse(text).messages;
      stats.relayBatches.push(messages.length);
      if (stats.relayMessages.length < 50) stats.relayMessages.push(...messages.slice(0, 50));
      if (relay.refuseBatch === stats.relayBatches.length) {
        return answer(res, relay.status, relay.error ? { error: relay.error } : 'no', 'text/plain');
      }
      if (relay.garbage) return answer(res, 200, 'not json', 'text/plain');
      if (relay.empty) return answer(res, 200, { results: [] });
      return answer(res, 200, {
        results: messages.map((m) =>
          m.token.startsWith('unreg')
            ? { token: m.token, ok: false, unregistered: true, error: 'gone' }
            : { token: m.token, ok: true },
        ),
      });
    }
    answer(res, 404, { error: 'no such route' });
  });
});
server.listen(0, '127.0.0.1', () => console.log(String(server.address().port)));
