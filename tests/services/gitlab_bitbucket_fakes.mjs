// Loopback fakes of GitLab's v4 API and a Bitbucket Server's REST API for the browser tests of
// the Git page, each on an API base of its own. They keep pull requests in memory and answer
// what the panel asks for a list, one pull request, merging and opening one; every request is
// recorded with method, path (as sent, escapes kept), headers and body.
import http from 'node:http';

function serve(handler) {
  const requests = [];
  const server = http.createServer((req, res) => {
    let raw = '';
    req.on('data', (c) => (raw += c));
    req.on('end', () => {
      const [path] = req.url.split('?');
      const record = { method: req.method, url: req.url, path, headers: req.headers, body: raw };
      requests.push(record);
      let body = {};
      try {
        body = raw ? JSON.parse(raw) : {};
      } catch {
        body = {};
      }
      const send = (status, value, headers = {}) => {
        res.writeHead(status, { 'Content-Type': 'application/json', ...headers });
        res.end(JSON.stringify(value));
      };
      handler(req, record, body, send);
    });
  });
  return { server, requests };
}

async function listen(server) {
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return server.address().port;
}

// GitLab: the project travels as one escaped segment ("group%2Fapp").
export async function startFakeGitLab({ project = 'grp/app', login = 'bot' } = {}) {
  const mrs = new Map();
  const proj = `/api/v4/projects/${encodeURIComponent(project)}`;
  const addMR = (m) =>
    mrs.set(m.iid, {
      state: 'opened',
      description: '',
      source_branch: `feature-${m.iid}`,
      target_branch: 'main',
      merge_status: 'can_be_merged',
      created_at: '2026-12-01T10:00:00Z',
      updated_at: '2026-12-01T10:00:00Z',
      ...m,
    });
  const view = (m) => ({
    ...m,
    author: { username: m.author },
    web_url: `https://gitlab.example/${project}/-/merge_requests/${m.iid}`,
  });
  const { server, requests } = serve((req, rec, body, send) => {
    const p = rec.path;
    let m;
    if (p === '/api/v4/user') return send(200, { username: login, name: 'The Bot' });
    if (p === `${proj}/merge_requests` && req.method === 'GET') {
      const want = new URL(rec.url, 'http://x').searchParams.get('state');
      const list = [...mrs.values()].filter(
        (x) => want === 'all' || x.state === want || (want === 'opened' && x.state === 'locked'),
      );
      return send(200, list.map(view));
    }
    if ((m = p.match(new RegExp(`^${proj}/merge_requests/(\\d+)(/.*)?$`)))) {
      const mr = mrs.get(Number(m[1]));
      if (!mr) return send(404, { message: '404 Not Found' });
      const rest = m[2] || '';
      if (rest === '' && req.method === 'GET') return send(200, view(mr));
      if (rest === '/diffs') return send(200, mr.diffs || []);
      if (rest === '/notes') return send(200, []);
      if (rest === '/approvals') return send(200, { approved_by: [], user_can_approve: true });
      if (rest === '/merge' && req.method === 'PUT') {
        if (mr.state !== 'opened') return send(405, { message: '405 Method Not Allowed' });
        mr.state = 'merged';
        mr.merge = body;
        return send(200, view(mr));
      }
    }
    return send(404, { message: '404 Not Found' });
  });
  const port = await listen(server);
  return {
    base: `http://127.0.0.1:${port}/api/v4`,
    requests,
    mrs,
    addMR,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// Bitbucket Server: "X-AUSERNAME" names the token's owner on every answer; opening a pull
// request for branches that already have an open one answers 409 naming that one.
export async function startFakeBitbucketServer({ key = 'PROJ', slug = 'app', login = 'bot' } = {}) {
  const prs = new Map();
  const repo = `/rest/api/1.0/projects/${key}/repos/${slug}`;
  const addPR = (p) =>
    prs.set(p.id, {
      version: 1,
      state: 'OPEN',
      description: '',
      fromRef: { displayId: `feature-${p.id}`, latestCommit: 'a'.repeat(40) },
      toRef: { displayId: 'main' },
      createdDate: 1767225600000,
      updatedDate: 1767225600000,
      reviewers: [],
      participants: [],
      ...p,
    });
  const view = (p) => ({
    ...p,
    author: { user: { name: p.author, displayName: p.author } },
    links: {
      self: [
        { href: `https://bitbucket.example/projects/${key}/repos/${slug}/pull-requests/${p.id}` },
      ],
    },
  });
  const { server, requests } = serve((req, rec, body, sendRaw) => {
    const send = (status, value) => sendRaw(status, value, { 'X-AUSERNAME': login });
    const p = rec.path;
    let m;
    if (p === `${repo}/branches`) {
      return send(200, {
        isLastPage: true,
        values: ['main', ...[...prs.values()].map((x) => x.fromRef.displayId)].map((b) => ({
          id: `refs/heads/${b}`,
          displayId: b,
          latestCommit: 'c'.repeat(40),
        })),
      });
    }
    if (p === `${repo}/pull-requests` && req.method === 'GET') {
      return send(200, {
        isLastPage: true,
        values: [...prs.values()].filter((x) => x.state === 'OPEN').map(view),
      });
    }
    if (p === `${repo}/pull-requests` && req.method === 'POST') {
      const from = (body.fromRef?.id || '').replace('refs/heads/', '');
      const to = (body.toRef?.id || '').replace('refs/heads/', '');
      const open = [...prs.values()].find(
        (x) => x.state === 'OPEN' && x.fromRef.displayId === from && x.toRef.displayId === to,
      );
      if (open) {
        return send(409, {
          errors: [
            {
              message: `Only one pull request may be open for a given source and target branch`,
              exceptionName: 'com.atlassian.bitbucket.pull.DuplicatePullRequestException',
              existingPullRequest: view(open),
            },
          ],
        });
      }
      const id = Math.max(0, ...prs.keys()) + 1;
      addPR({
        id,
        title: body.title,
        author: login,
        fromRef: { displayId: from },
        toRef: { displayId: to },
      });
      return send(201, view(prs.get(id)));
    }
    if ((m = p.match(new RegExp(`^${repo}/pull-requests/(\\d+)(/[a-z]+)?$`)))) {
      const pr = prs.get(Number(m[1]));
      const rest = m[2] || '';
      if (pr && rest === '') return send(200, view(pr));
      if (pr && rest === '/merge' && req.method === 'GET') {
        return send(200, {
          canMerge: !pr.vetoes?.length,
          conflicted: false,
          vetoes: (pr.vetoes || []).map((summaryMessage) => ({ summaryMessage })),
        });
      }
      if (pr && rest === '/changes') return send(200, { isLastPage: true, values: [] });
      if (pr && rest === '/diff') return send(200, { diffs: [] });
      if (pr && rest === '/activities') return send(200, { isLastPage: true, values: [] });
    }
    if (p === `/rest/build-status/1.0/commits/${'a'.repeat(40)}`) {
      return send(200, {
        isLastPage: true,
        values: [{ key: 'build', name: 'Build', state: 'SUCCESSFUL', url: 'https://ci.example/1' }],
      });
    }
    return send(404, { errors: [{ message: 'Not found.' }] });
  });
  const port = await listen(server);
  return {
    base: `http://127.0.0.1:${port}`,
    requests,
    prs,
    addPR,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
