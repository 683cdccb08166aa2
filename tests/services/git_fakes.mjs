// A loopback fake of GitHub's REST API for the browser tests of the Git page, on an API base
// of its own (http://127.0.0.1:<port>/api/v3). It keeps pull requests in memory and answers
// the paths the panel asks for: pulls, one pull with files, reviews, comments, requested
// reviewers and merge, issue comments, commit status and check runs, branches, the token's
// user and its repositories, and the review search. Each token is one account (`tokens`).
// Every request is recorded with method, path, headers and body; answers can be delayed, and
// any path can be made to answer an error with GitHub's body (`failNext`).
import http from 'node:http';

export async function startFakeGitHub({
  owner = 'acme',
  name = 'widgets',
  tokens = {},
  siblings = [],
} = {}) {
  const requests = [];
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
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
