// A loopback fake of GitHub's REST API for the browser tests of the Git page, on an API base
// of its own (http://127.0.0.1:<port>/api/v3). It keeps pull requests in memory and answers
// the paths the panel asks for: pulls, one pull with files, reviews, comments, requested
// reviewers and merge, issue comments, commit status and check runs, branches, the token's
// user and its repositories, and the review search. Each token is one account (`tokens`).
// Every request is recorded with method, path, headers and body; answers can be delayed, and
// any path can be made to answer an error with GitHub's body (`failNext`).
//
// With `oauth`, the same server is also GitHub's OAuth side (see oauthSide below), and the
// tokens it issues open the REST API as their account.
import { createHash, randomBytes } from 'node:crypto';
import http from 'node:http';

const kPaths = {
  github: {
    authorize: '/login/oauth/authorize',
    token: '/login/oauth/access_token',
    device: '/login/device/code',
  },
  gitlab: {
    authorize: '/oauth/authorize',
    token: '/oauth/token',
    device: '/oauth/authorize_device',
  },
  bitbucket: { authorize: '/site/oauth2/authorize', token: '/site/oauth2/access_token' },
};

const b64url = (buf) =>
  Buffer.from(buf).toString('base64').replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');

// A provider's OAuth endpoints in memory: the authorize page (a button that sends the browser
// back with a code), the token endpoint (authorization code with its PKCE check, refresh token,
// password grant, device grant) and the device-code endpoint. Client credentials come as form
// fields, or as HTTP Basic when `basic` (Bitbucket). Each issued access token is added to
// `tokens` (token -> login) so that the REST side answers for it. The device grant answers
// "authorization_pending" until `device.approve(userCode)`, `deny` or `expire`, and
// "slow_down" once for every `device.slowDown(userCode)`.
export function oauthSide({
  kind = 'github',
  clientId = 'app-id',
  clientSecret = 'app-secret',
  basic = kind === 'bitbucket',
  login = 'octo',
  users = {}, // password grant: username -> {password, login}
  tokens,
  expiresIn = 28800,
}) {
  const paths = kPaths[kind];
  const codes = new Map(); // code -> {challenge, redirect, login}
  const refreshes = new Map(); // refresh token -> login
  const devices = new Map(); // device code -> {userCode, state, slowDowns, login}
  const grants = [];
  let n = 0;
  const issue = (who) => {
    n++;
    const access = `tok-${kind}-${n}`;
    const refresh = `ref-${kind}-${n}`;
    tokens[access] = who;
    refreshes.set(refresh, who);
    return {
      access_token: access,
      refresh_token: refresh,
      token_type: 'bearer',
      expires_in: expiresIn,
    };
  };
  const clientOK = (req, form) => {
    if (basic) {
      const want = 'Basic ' + Buffer.from(`${clientId}:${clientSecret}`).toString('base64');
      return req.headers.authorization === want && !form.has('client_id');
    }
    if (form.get('client_id') !== clientId) return false;
    return !form.has('client_secret') || form.get('client_secret') === clientSecret;
  };
  const device = {
    find: (userCode) => [...devices.values()].find((d) => d.userCode === userCode),
    approve: (userCode, who = login) =>
      Object.assign(device.find(userCode), { state: 'ok', login: who }),
    deny: (userCode) => (device.find(userCode).state = 'denied'),
    expire: (userCode) => (device.find(userCode).state = 'expired'),
    slowDown: (userCode) => device.find(userCode).slowDowns++,
  };
  // Answers the request when it is one of the OAuth paths; false otherwise.
  const handle = (req, url, raw, res) => {
    const json = (status, body) => {
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(body));
      return true;
    };
    const p = url.pathname;
    if (p === paths.authorize && req.method === 'GET') {
      const q = url.searchParams;
      const back = new URL(q.get('redirect_uri'));
      back.searchParams.set('state', q.get('state') || '');
      if (q.get('client_id') !== clientId) {
        back.searchParams.set('error', 'invalid_client');
        back.searchParams.set('error_description', 'The client is not known.');
      } else {
        const code = b64url(randomBytes(12));
        codes.set(code, {
          challenge: q.get('code_challenge') || '',
          method: q.get('code_challenge_method') || '',
          redirect: q.get('redirect_uri'),
          login,
        });
        back.searchParams.set('code', code);
      }
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(
        `<!doctype html><title>Authorize</title><h1>Authorize ${clientId}</h1>` +
          `<p>Scope: <span id="scope">${(q.get('scope') || '').replace(/[<&]/g, '')}</span></p>` +
          `<a id="authorize" href="${back.href.replace(/"/g, '&quot;')}">Authorize</a>`,
      );
      return true;
    }
    if (req.method !== 'POST' || (p !== paths.token && p !== paths.device)) return false;
    const form = new URLSearchParams(raw);
    grants.push({ path: p, form: Object.fromEntries(form), headers: req.headers });
    if (!clientOK(req, form)) return json(401, { error: 'invalid_client' });
    if (p === paths.device) {
      const dc = b64url(randomBytes(16));
      const userCode = `${String(++n).padStart(4, '0')}-WXYZ`;
      devices.set(dc, { userCode, state: 'pending', slowDowns: 0, login });
      return json(200, {
        device_code: dc,
        user_code: userCode,
        verification_uri: `https://${kind}.example/login/device`,
        expires_in: 900,
        interval: 5,
      });
    }
    const grant = form.get('grant_type');
    if (grant === 'authorization_code') {
      const c = codes.get(form.get('code'));
      codes.delete(form.get('code'));
      if (!c || c.redirect !== form.get('redirect_uri'))
        return json(400, { error: 'invalid_grant' });
      if (c.challenge) {
        const made = b64url(
          createHash('sha256')
            .update(form.get('code_verifier') || '')
            .digest(),
        );
        if (c.method !== 'S256' || made !== c.challenge)
          return json(400, {
            error: 'invalid_grant',
            error_description: 'PKCE verification failed',
          });
      }
      return json(200, issue(c.login));
    }
    if (grant === 'refresh_token') {
      const who = refreshes.get(form.get('refresh_token'));
      if (!who)
        return json(400, {
          error: 'invalid_grant',
          error_description: 'The refresh token is invalid.',
        });
      refreshes.delete(form.get('refresh_token'));
      return json(200, issue(who));
    }
    if (grant === 'password') {
      const u = users[form.get('username')];
      if (!u || u.password !== form.get('password')) return json(400, { error: 'invalid_grant' });
      return json(200, issue(u.login));
    }
    if (grant === 'urn:ietf:params:oauth:grant-type:device_code') {
      const d = devices.get(form.get('device_code'));
      if (!d) return json(400, { error: 'expired_token' });
      if (d.slowDowns > 0) {
        d.slowDowns--;
        return json(200, { error: 'slow_down' });
      }
      if (d.state === 'pending') return json(200, { error: 'authorization_pending' });
      devices.delete(form.get('device_code'));
      if (d.state === 'denied') return json(200, { error: 'access_denied' });
      if (d.state === 'expired') return json(200, { error: 'expired_token' });
      return json(200, issue(d.login));
    }
    return json(400, { error: 'unsupported_grant_type' });
  };
  return { handle, device, grants, paths };
}

export async function startFakeGitHub({
  owner = 'acme',
  name = 'widgets',
  tokens = {},
  siblings = [],
  oauth,
} = {}) {
  const requests = [];
  const side = oauth ? oauthSide({ kind: 'github', ...oauth, tokens }) : null;
  const failures = new Map(); // "METHOD path" -> {status, body}
  const redirects = new Map(); // path -> {status, location}
  let delayMs = 0;
  const repo = `/api/v3/repos/${owner}/${name}`;
  const pulls = new Map();
  const now = () => new Date().toISOString().replace(/\.\d+Z$/, 'Z');
  const addPull = (p) =>
    pulls.set(p.number, {
      state: 'open',
      merged_at: null,
      body: '',
      draft: false,
      requested_reviewers: [],
      reviews: [],
      comments: [],
      created_at: '2026-12-01T10:00:00Z',
      updated_at: '2026-12-01T10:00:00Z',
      base: { ref: 'main', sha: 'b'.repeat(40) },
      head: { ref: `feature-${p.number}`, sha: `${p.number}`.padStart(40, 'a') },
      files: [],
      ...p,
    });
  const view = (p) => ({
    number: p.number,
    title: p.title,
    state: p.state,
    draft: p.draft,
    body: p.body,
    html_url: `https://github.example/${owner}/${name}/pull/${p.number}`,
    created_at: p.created_at,
    updated_at: p.updated_at,
    merged_at: p.merged_at,
    user: { login: p.author },
    base: p.base,
    head: p.head,
    requested_reviewers: p.requested_reviewers.map((login) => ({ login })),
    mergeable: p.state === 'open' ? true : null,
    mergeable_state: 'clean',
    additions: p.files.reduce((n, f) => n + f.additions, 0),
    deletions: p.files.reduce((n, f) => n + f.deletions, 0),
    changed_files: p.files.length,
  });

  const server = http.createServer((req, res) => {
    let raw = '';
    req.on('data', (c) => (raw += c));
    req.on('end', async () => {
      const url = new URL(req.url, 'http://x');
      requests.push({
        method: req.method,
        path: url.pathname + url.search,
        headers: req.headers,
        body: raw,
      });
      if (delayMs) await new Promise((r) => setTimeout(r, delayMs));
      if (side && side.handle(req, url, raw, res)) return;
      const send = (status, body) => {
        res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8' });
        res.end(body === undefined ? '' : JSON.stringify(body));
      };
      const hop = redirects.get(url.pathname);
      if (hop) {
        res.writeHead(hop.status, { Location: hop.location });
        return res.end();
      }
      const failure = failures.get(`${req.method} ${url.pathname}`);
      if (failure) {
        failures.delete(`${req.method} ${url.pathname}`);
        return send(failure.status, failure.body);
      }
      const auth = req.headers.authorization || '';
      const login = tokens[auth.replace(/^Bearer /, '')];
      if (!login) return send(401, { message: 'Bad credentials' });
      const body = raw ? JSON.parse(raw) : {};
      const p = url.pathname;
      let m;
      if (p === '/api/v3/user') return send(200, { login, name: login.toUpperCase() });
      if (p === '/api/v3/user/repos')
        return send(200, [
          {
            name,
            full_name: `${owner}/${name}`,
            clone_url: `https://github.example/${owner}/${name}.git`,
            archived: false,
          },
        ]);
      if (p === '/api/v3/search/issues') {
        const items = [...pulls.values()]
          .filter((x) => x.state === 'open' && x.requested_reviewers.includes(login))
          .map((x) => ({
            number: x.number,
            repository_url: `http://fake${repo.replace('/api/v3', '')}`,
          }));
        return send(200, { items });
      }
      // The owner's repositories ({name, clone_url}), one page.
      if (p === `/api/v3/orgs/${owner}/repos`)
        return send(
          200,
          url.searchParams.get('page') === '1'
            ? siblings.map((s) => ({ full_name: `${owner}/${s.name}`, archived: false, ...s }))
            : [],
        );
      if (p === '/api/v3/search/users') {
        const q = (url.searchParams.get('q') || '').replace(/ in:login$/, '').toLowerCase();
        const known = [...new Set(Object.values(tokens))];
        return send(200, { items: known.filter((l) => l.includes(q)).map((l) => ({ login: l })) });
      }
      if (p === `${repo}/branches`)
        return send(200, [
          { name: 'main', commit: { sha: 'b'.repeat(40) } },
          ...[...pulls.values()].map((x) => ({ name: x.head.ref, commit: { sha: x.head.sha } })),
        ]);
      if (p === `${repo}/pulls` && req.method === 'GET') {
        const state = url.searchParams.get('state');
        const list = [...pulls.values()].filter(
          (x) =>
            state === 'all' || x.state === state || (state === 'closed' && x.state === 'merged'),
        );
        return send(
          200,
          list.map((x) => ({ ...view(x), state: x.state === 'merged' ? 'closed' : x.state })),
        );
      }
      if (p === `${repo}/pulls` && req.method === 'POST') {
        const n = Math.max(0, ...pulls.keys()) + 1;
        addPull({
          number: n,
          title: body.title,
          body: body.body,
          author: login,
          draft: body.draft,
          base: { ref: body.base, sha: 'b'.repeat(40) },
          head: { ref: body.head, sha: 'c'.repeat(40) },
        });
        return send(201, view(pulls.get(n)));
      }
      if ((m = p.match(new RegExp(`^${repo}/pulls/(\\d+)(/.*)?$`)))) {
        const pr = pulls.get(Number(m[1]));
        if (!pr) return send(404, { message: 'Not Found' });
        const rest = m[2] || '';
        if (rest === '' && req.method === 'GET')
          return send(200, { ...view(pr), state: pr.state === 'merged' ? 'closed' : pr.state });
        if (rest === '' && req.method === 'PATCH') {
          if (body.state === 'closed') pr.state = 'closed';
          return send(200, view(pr));
        }
        if (rest === '/files') return send(200, pr.files);
        if (rest === '/reviews' && req.method === 'GET') return send(200, pr.reviews);
        if (rest === '/reviews' && req.method === 'POST') {
          pr.reviews.push({
            user: { login },
            state: 'APPROVED',
            body: body.body || '',
            submitted_at: now(),
          });
          return send(200, {});
        }
        if (rest === '/comments') return send(200, []);
        if (rest === '/requested_reviewers') {
          pr.requested_reviewers.push(...body.reviewers);
          return send(201, {});
        }
        if (rest === '/merge' && req.method === 'PUT') {
          if (pr.state !== 'open') return send(405, { message: 'Pull Request is not mergeable' });
          pr.state = 'merged';
          pr.merged_at = now();
          pr.merge = body;
          return send(200, { merged: true, message: 'Pull Request successfully merged' });
        }
      }
      if ((m = p.match(new RegExp(`^${repo}/issues/(\\d+)/comments$`)))) {
        const pr = pulls.get(Number(m[1]));
        if (!pr) return send(404, { message: 'Not Found' });
        if (req.method === 'POST') {
          pr.comments.push({ user: { login }, body: body.body, created_at: now() });
          return send(201, {});
        }
        return send(200, pr.comments);
      }
      if ((m = p.match(new RegExp(`^${repo}/commits/([0-9a-f]+)/(status|check-runs)$`)))) {
        if (m[2] === 'status')
          return send(200, {
            statuses: [
              { context: 'ci/build', state: 'success', target_url: 'https://ci.example/build/1' },
            ],
          });
        return send(200, {
          check_runs: [
            {
              name: 'tests',
              status: 'in_progress',
              conclusion: null,
              html_url: 'javascript:alert(1)',
            },
          ],
        });
      }
      return send(404, { message: 'Not Found', documentation_url: 'https://docs.github.com/rest' });
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const port = server.address().port;
  return {
    port,
    base: `http://127.0.0.1:${port}/api/v3`,
    host: `127.0.0.1:${port}`,
    requests,
    pulls,
    addPull,
    failNext: (method, path, status, body) =>
      failures.set(`${method} /api/v3${path}`, { status, body }),
    setDelay: (ms) => (delayMs = ms),
    // A redirect from a path under the API base to any address (same host, another host, or
    // back to itself for a loop).
    redirect: (path, location, status = 302) =>
      redirects.set(`/api/v3${path}`, { status, location }),
    // The OAuth side (oauthSide), when asked for.
    oauth: side,
    root: `http://127.0.0.1:${port}`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
