// A real OpenID Connect provider (npm oidc-provider) on loopback http for the sign-in tests.
//   node oidc_provider.mjs REDIRECT_URI[,REDIRECT_URI...]
// prints "PORT" once it listens. Client "velmora" (secret "velmora-secret", sent in the form)
// may use the given redirect addresses; PKCE with S256 is required. Its own login page at
// /interaction/<uid> takes an account name below (any password) and grants every scope.
import http from 'node:http';
import Provider, { interactionPolicy } from 'oidc-provider';

const accounts = {
  alice: {
    email: 'alice@example.test',
    email_verified: true,
    name: 'Alice Admin',
    groups: ['panel-admins', 'panel-ops'],
  },
  oscar: {
    email: 'oscar@example.test',
    email_verified: true,
    name: 'Oscar Ops',
    groups: ['panel-ops', 'panel-admins'],
  },
  ursula: {
    email: 'ursula@example.test',
    email_verified: true,
    name: 'Ursula Unmapped',
    groups: ['visitors'],
  },
  nemo: {
    email: 'ada',
    email_verified: false,
    name: 'Nemo',
    groups: ['panel-admins'],
  },
  sam: { groups: ['panel-ops'] },
  // For social sign-in as Google and Microsoft.
  gwen: { email: 'gwen@corp.test', email_verified: true, name: 'Gwen Google' },
  gus: { email: 'gus@other.test', email_verified: 'TRUE', name: 'Gus' },
  gil: { email: 'gil@corp.test', email_verified: false, name: 'Gil' },
  dora: { email: 'dora@example.test', email_verified: true, name: 'Dora' },
  pat: {
    name: 'Pat Personal',
    preferred_username: 'pat@outlook.test',
    tid: '9188040d-6c67-4c5b-b112-36a304b66dad',
  },
  wes: { email: 'wes@work.test', name: 'Wes Work', tid: 'c0ffee00-0000-4000-8000-000000000001' },
  xena: {
    email: 'xena@work.test',
    name: 'Xena',
    tid: 'c0ffee00-0000-4000-8000-000000000001',
    xms_edov: true,
  },
};

// Google and Microsoft accept prompt=select_account; the login page below resolves it.
const policy = interactionPolicy.base();
policy.add(new interactionPolicy.Prompt({ name: 'select_account', requestable: true }), 0);

const redirects = (process.argv[2] || '').split(',').filter(Boolean);
const server = http.createServer();

function escapeHTML(s) {
  return String(s).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

function readForm(req) {
  return new Promise((resolve, reject) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => resolve(new URLSearchParams(body)));
    req.on('error', reject);
  });
}

server.listen(0, '127.0.0.1', () => {
  const port = server.address().port;
  const issuer = `http://127.0.0.1:${port}`;
  const provider = new Provider(issuer, {
    clients: [
      {
        client_id: 'velmora',
        client_secret: 'velmora-secret',
        redirect_uris: redirects,
        grant_types: ['authorization_code'],
        response_types: ['code'],
        token_endpoint_auth_method: 'client_secret_post',
      },
    ],
    pkce: { required: () => true },
    claims: {
      openid: ['sub'],
      email: ['email', 'email_verified'],
      profile: ['name', 'groups', 'preferred_username', 'tid', 'xms_edov'],
    },
    conformIdTokenClaims: false,
    cookies: { keys: ['velmora-test-cookie-key'] },
    features: { devInteractions: { enabled: false } },
    interactions: { policy, url: (ctx, interaction) => `/interaction/${interaction.uid}` },
    async findAccount(ctx, id) {
      if (!accounts[id]) return undefined;
      return { accountId: id, claims: async () => ({ sub: id, ...accounts[id] }) };
    },
    async loadExistingGrant(ctx) {
      const grant = new ctx.oidc.provider.Grant({
        clientId: ctx.oidc.client.clientId,
        accountId: ctx.oidc.session.accountId,
      });
      grant.addOIDCScope('openid email profile');
      grant.addOIDCClaims([
        'email',
        'email_verified',
        'name',
        'groups',
        'preferred_username',
        'tid',
        'xms_edov',
      ]);
      await grant.save();
      return grant;
    },
  });
  const callback = provider.callback();

  server.on('request', async (req, res) => {
    // The access log, after the port line: tests count discovery fetches in it.
    process.stdout.write(`${req.method} ${req.url.split('?')[0]}\n`);
    const m = req.url.match(/^\/interaction\/([^/?]+)/);
    if (!m) return callback(req, res);
    try {
      const details = await provider.interactionDetails(req, res);
      if (req.method === 'GET') {
        res.setHeader('Content-Type', 'text/html; charset=utf-8');
        res.end(`<!doctype html><title>Test provider sign-in</title>
<h1>Test provider</h1>
<form method="post" action="/interaction/${escapeHTML(details.uid)}">
<label>Account <input name="login" autofocus></label>
<label>Password <input name="password" type="password"></label>
<button type="submit">Sign in</button></form>`);
        return;
      }
      const form = await readForm(req);
      const login = form.get('login') || '';
      if (!accounts[login]) {
        res.statusCode = 400;
        res.end('unknown account');
        return;
      }
      await provider.interactionFinished(
        req,
        res,
        { login: { accountId: login }, select_account: {} },
        { mergeWithLastSubmission: false },
      );
    } catch (err) {
      res.statusCode = 500;
      res.end(String(err && err.message));
    }
  });
  process.stdout.write(`${port}\n`);
});
