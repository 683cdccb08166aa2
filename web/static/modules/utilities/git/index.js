// The Git page: registered repositories (clones on this machine, hosted projects, or both) with
// the shared sign-in of each git server and the person's own accounts, pull requests, and the
// Compare tool over two refs of a repository.
// Commit texts, paths and patches are always rendered as text.
import { useState } from 'preact/hooks';
import { html } from '/static/shell/html.js';
import { ErrorNote, getJSON, postJSON, api, qs } from '/static/shell/api.js';
import { useLeaveGuard } from '/static/shell/router.js';
import { roleAtLeast, useSession } from '/static/shell/session.js';
import { YourAccounts } from '/static/modules/utilities/git/accounts.js';
import { SignInApps } from '/static/modules/utilities/git/signin-apps.js';
import { PullRequests } from '/static/modules/utilities/git/pulls.js';
import { WorkspaceTool } from '/static/modules/utilities/git/workspace.js';
import {
  Badge,
  Button,
  Check,
  Confirm,
  Dialog,
  Empty,
  Field,
  Loading,
  Page,
  Tabs,
  useAction,
  useAsync,
} from '/static/shell/ui.js';

// What the project path looks like on each provider.
const projectHints = {
  github: 'owner/name',
  gitlab: 'group/name, with any subgroups between (group/sub/name)',
  bitbucket: 'workspace/repository',
  'bitbucket-server':
    'PROJECT/repo, the two parts of /scm/PROJECT/repo in the clone URL (~user/repo for a personal project)',
};

const providers = [
  ['', 'None (local clone only)'],
  ['github', 'GitHub'],
  ['gitlab', 'GitLab'],
  ['bitbucket', 'Bitbucket Cloud'],
  ['bitbucket-server', 'Bitbucket Server'],
];

function idFromName(name) {
  return (
    name
      .toLowerCase()
      .replace(/[^a-z0-9._-]+/g, '-')
      .replace(/^[^a-z0-9]+/, '')
      .slice(0, 64) || 'repo'
  );
}

function RepoForm({ initial, onClose, onSaved }) {
  const editing = !!initial;
  const [repo, setRepo] = useState(
    initial
      ? {
          id: initial.id,
          name: initial.name,
          path: initial.path || '',
          provider: initial.provider || '',
          project: initial.project || '',
          apiBase: initial.apiBase || '',
          tokenRef: initial.tokenRef || '',
          insecureTLS: !!initial.insecureTLS,
        }
      : {
          id: '',
          name: '',
          path: '',
          provider: '',
          project: '',
          apiBase: '',
          tokenRef: '',
          insecureTLS: false,
        },
  );
  const [token, setToken] = useState('');
  const [username, setUsername] = useState(initial?.username || '');
  const [clearToken, setClearToken] = useState(false);
  const [found, setFound] = useState(null);
  const typed = JSON.stringify({ repo, token, username, clearToken });
  const [opened] = useState(typed);
  // Back or a link while the dialog holds typed work asks first, as the page forms do.
  useLeaveGuard(
    typed !== opened,
    editing
      ? `Leave this page? Your changes to ${initial.name} are not saved and will be lost.`
      : 'Leave this page? The repository you started to add is not saved and will be lost.',
  );
  // A folder that holds several clones answers with them, to pick from.
  const call = useAction((detect) =>
    postJSON('/api/git/repos', { repo, token, username, clearToken, detect }).catch((err) => {
      if (err.body && Array.isArray(err.body.found)) setFound(err.body.found);
      throw err;
    }),
  );
  const set = (k) => (e) => setRepo({ ...repo, [k]: e.currentTarget.value });

  const save = async (detect) => {
    if (!(await call.run(detect))) return;
    onSaved();
    onClose();
  };
  return html`<${Dialog} title=${editing ? `Edit ${initial.name}` : 'Add a repository'} onClose=${onClose} busy=${call.busy} wide
    footer=${html`<${Button} onClick=${onClose} disabled=${call.busy}>Cancel<//>
      <${Button} onClick=${() => save(true)} busy=${call.busy} disabled=${!repo.path} data-act="detect">Detect and save<//>
      <${Button} kind="primary" onClick=${() => save(false)} busy=${call.busy} data-act="save">Save<//>`}>
    <div class="vl-form-grid">
      <${Field} label="Id"><input value=${repo.id} onInput=${set('id')} disabled=${editing} name="id" /><//>
      <${Field} label="Name"><input value=${repo.name} onInput=${set('name')} name="name" /><//>
      <${Field} label="Local clone folder" hint="A folder on this machine. A folder that holds several clones offers them to pick.">
        <input value=${repo.path} onInput=${set('path')} name="path" />
      <//>
      <${Field} label="Provider">
        <select value=${repo.provider} onChange=${set('provider')} name="provider">
          ${providers.map(([v, l]) => html`<option value=${v}>${l}</option>`)}
        </select>
      <//>
      <${Field} label="Project" hint=${projectHints[repo.provider] || 'owner/name, group/name or PROJECT/repo'}><input value=${repo.project} onInput=${set('project')} name="project" /><//>
      <${Field} label="API base" hint=${
        repo.provider === 'bitbucket-server'
          ? "Required: the server's address, e.g. https://bitbucket.example.com"
          : 'Only for a self-hosted server'
      }><input value=${repo.apiBase} onInput=${set('apiBase')} name="apiBase" /><//>
      <${Field} label="Token reference" hint="env:NAME, file:/path or vault:path#key"><input value=${repo.tokenRef} onInput=${set('tokenRef')} name="tokenRef" /><//>
      <${Field} label="User name"><input value=${username} onInput=${(e) => setUsername(e.currentTarget.value)} name="username" autocomplete="off" /><//>
      <${Field} label=${initial?.tokenSet ? 'Access token (stored; type to replace)' : 'Access token'}>
        <input type="password" value=${token} onInput=${(e) => setToken(e.currentTarget.value)} name="token" autocomplete="new-password" />
      <//>
      ${initial?.tokenSet ? html`<${Check} label="Clear the stored token" checked=${clearToken} onChange=${setClearToken} />` : null}
      <${Check} label="Do not verify the server's TLS certificate" checked=${repo.insecureTLS} onChange=${(v) => setRepo({ ...repo, insecureTLS: v })} />
    </div>
    <${ErrorNote} error=${call.error} />
    ${
      found
        ? html`<${FoundList} found=${found} onDone=${() => {
            onSaved();
            onClose();
          }} />`
        : null
    }
  <//>`;
}

function FoundList({ found, onDone }) {
  const [picked, setPicked] = useState({});
  const call = useAction(async () => {
    for (const f of found.filter((f) => picked[f.path])) {
      await postJSON('/api/git/repos', {
        repo: { id: idFromName(f.name), name: f.name, path: f.path },
        detect: true,
      });
    }
  });
  const add = async () => {
    if (await call.run()) onDone();
  };
  return html`<div class="vl-card git-found" data-k="found">
    <h3 class="vl-subtitle">Clones found</h3>
    ${found.length === 0 ? html`<p class="vl-muted">No clones in this folder.</p>` : null}
    ${found.map(
      (f) =>
        html`<${Check} label=${`${f.name} — ${f.path}`} checked=${!!picked[f.path]} onChange=${(v) => setPicked({ ...picked, [f.path]: v })} />`,
    )}
    <${Button} kind="primary" onClick=${add} busy=${call.busy} disabled=${!Object.values(picked).some(Boolean)}>Add the ticked clones<//>
    <${ErrorNote} error=${call.error} />
  </div>`;
}

function ScanDialog({ onClose, onSaved }) {
  const [folder, setFolder] = useState('');
  const call = useAction(() => postJSON('/api/git/repos/scan', { path: folder }));
  // A new scan drops the clones the last one found.
  const scan = () => {
    call.reset();
    call.run();
  };
  return html`<${Dialog} title="Scan a folder for clones" onClose=${onClose} busy=${call.busy}
    footer=${html`<${Button} onClick=${onClose} disabled=${call.busy}>Close<//>
      <${Button} kind="primary" onClick=${scan} busy=${call.busy} data-act="scan">Scan<//>`}>
    <${Field} label="Folder" hint="The folder itself, its subfolders and theirs are looked at."><input value=${folder} onInput=${(e) => setFolder(e.currentTarget.value)} name="folder" /><//>
    <${ErrorNote} error=${call.error} />
    ${
      call.data
        ? html`<${FoundList} found=${call.data.found} onDone=${() => {
            onSaved();
            onClose();
          }} />`
        : null
    }
  <//>`;
}

function RepoRow({ r, admin, onEdit, onDelete }) {
  const [note, setNote] = useState('');
  const fetchCall = useAction(async () => {
    const res = await postJSON('/api/git/fetch', { repo: r.id });
    setNote(res.output ? `Fetched: ${res.output}` : 'Fetched; nothing new.');
  });
  const updateCall = useAction(async () => {
    const res = await postJSON('/api/git/update', { repo: r.id, confirm: true });
    setNote(
      res.commits > 0
        ? `${res.branch} moved ${res.commits} commit(s) forward.`
        : `${res.branch} is up to date.`,
    );
  });
  const fetch = async () => {
    if (!(await fetchCall.run())) setNote('');
  };
  const update = async () => {
    if (!(await updateCall.run())) setNote('');
  };
  return html`<tr data-repo=${r.id}>
    <td data-label="Repository"><strong>${r.name}</strong> <span class="vl-muted vl-mono">${r.id}</span></td>
    <td data-label="Clone" class="vl-mono vl-wrap-anywhere">${
      r.localBlocked
        ? html`<span class="vl-warn">local clones are not available here</span>`
        : r.path || html`<span class="vl-muted">—</span>`
    }</td>
    <td data-label="Provider">${r.remote ? html`${r.provider} <span class="vl-mono">${r.project}</span>` : html`<span class="vl-muted">—</span>`}</td>
    <td data-label="Token">${r.tokenSet ? html`<${Badge} tone="ok">token<//>` : r.hostAuth ? html`<${Badge}>server sign-in<//>` : html`<span class="vl-muted">none</span>`}</td>
    <td data-label="Actions">
      <div class="vl-row">
        ${
          r.local
            ? html`<${Button} onClick=${fetch} busy=${fetchCall.busy} data-act="fetch">Fetch<//>
          <${Button} onClick=${update} busy=${updateCall.busy} data-act="update">Update<//>`
            : null
        }
        ${admin ? html`<${Button} onClick=${onEdit} data-act="edit">Edit<//><${Button} kind="danger" onClick=${onDelete} data-act="delete">Delete<//>` : null}
      </div>
      ${note ? html`<p class="vl-muted" data-k="note">${note}</p>` : null}
      <${ErrorNote} error=${fetchCall.error || updateCall.error} />
    </td>
  </tr>`;
}

function HostRow({ h, onSaved }) {
  const [username, setUsername] = useState(h.username || '');
  const [password, setPassword] = useState('');
  const call = useAction((clear) =>
    postJSON('/api/git/hosts', { host: h.host, username, password, clear }),
  );
  // The answer of the last save only: a new one drops the old test line.
  const save = async (clear) => {
    call.reset();
    if (!(await call.run(clear))) return;
    setPassword('');
    onSaved();
  };
  const test = call.data && call.data.test;
  return html`<tr data-host=${h.host}>
    <td data-label="Server" class="vl-mono">${h.host}</td>
    <td data-label="Repositories">${h.repos}</td>
    <td data-label="Sign-in">
      <div class="vl-row">
        <input aria-label="User name" placeholder="user name" value=${username} onInput=${(e) => setUsername(e.currentTarget.value)} />
        <input aria-label="Password or access token" type="password" placeholder=${h.saved ? 'stored' : 'password or token'} value=${password} onInput=${(e) => setPassword(e.currentTarget.value)} autocomplete="new-password" />
        <${Button} onClick=${() => save(false)} busy=${call.busy}>Save<//>
        ${h.saved ? html`<${Button} onClick=${() => save(true)} busy=${call.busy}>Clear<//>` : null}
      </div>
      ${test ? html`<p class=${test.ok ? 'vl-muted' : 'vl-warn'}>${test.ok ? `Signed in; ${test.repo} answered.` : `Saved, but ${test.repo} did not answer: ${test.error}`}</p>` : null}
      <${ErrorNote} error=${call.error} />
    </td>
  </tr>`;
}

function Repositories({ admin }) {
  const repos = useAsync(() => getJSON('/api/git/repos'), []);
  const hosts = useAsync(() => getJSON('/api/git/hosts'), []);
  const [editing, setEditing] = useState(null);
  const [deleting, setDeleting] = useState(null);
  const [scanning, setScanning] = useState(false);
  const reload = () => {
    repos.reload();
    hosts.reload();
  };
  const rows = repos.data?.repos || [];
  const groups = new Map();
  for (const r of rows) {
    const key = r.folder || '';
    if (!groups.has(key)) groups.set(key, []);
    groups.get(key).push(r);
  }
  return html`<div class="git-repos">
    <div class="vl-card-head">
      <h2 class="vl-card-title">Repositories</h2>
      ${
        admin
          ? html`<div class="vl-row"><${Button} onClick=${() => setScanning(true)} data-act="scan">Scan a folder<//>
          <${Button} kind="primary" onClick=${() => setEditing({})} data-act="add">Add a repository<//></div>`
          : null
      }
    </div>
    <${ErrorNote} error=${repos.error} />
    ${
      repos.loading && !repos.data
        ? html`<${Loading} />`
        : rows.length === 0
          ? html`<${Empty} title="No repositories yet">Register a clone on this machine or a project at GitHub, GitLab or Bitbucket.<//>`
          : [...groups.entries()].map(
              ([folder, list]) => html`<section class="git-group" data-folder=${folder}>
          <h3 class="vl-subtitle vl-mono">${folder || 'Hosted only'}</h3>
          <div class="vl-table-wrap"><table class="vl-table vl-table-stack">
            <thead><tr><th>Repository</th><th>Clone</th><th>Provider</th><th>Token</th><th>Actions</th></tr></thead>
            <tbody>${list.map(
              (r) =>
                html`<${RepoRow} key=${r.id} r=${r} admin=${admin} onEdit=${() => setEditing(r)} onDelete=${() => setDeleting(r)} />`,
            )}</tbody>
          </table></div>
        </section>`,
            )
    }
    <h2 class="vl-card-title">Shared sign-in</h2>
    <p class="vl-muted">One sign-in per git server, used by everyone who has no account of their own there.</p>
    <${ErrorNote} error=${hosts.error} />
    ${
      (hosts.data?.hosts || []).length === 0
        ? html`<p class="vl-muted">No hosted repositories yet.</p>`
        : html`<div class="vl-table-wrap"><table class="vl-table vl-table-stack">
        <thead><tr><th>Server</th><th>Repositories</th><th>Sign-in</th></tr></thead>
        <tbody>${hosts.data.hosts.map((h) => html`<${HostRow} key=${h.host} h=${h} onSaved=${reload} />`)}</tbody>
      </table></div>`
    }
    ${
      editing
        ? html`<${RepoForm} initial=${editing.id ? editing : null} onClose=${() => setEditing(null)} onSaved=${reload} />`
        : null
    }
    ${scanning ? html`<${ScanDialog} onClose=${() => setScanning(false)} onSaved=${reload} />` : null}
    ${
      deleting
        ? html`<${Confirm} title=${`Delete ${deleting.name}?`} danger confirmLabel="Delete"
        onConfirm=${() => api('/api/git/repos', { method: 'DELETE', body: { id: deleting.id } }).then(reload)}
        onClose=${() => setDeleting(null)}>
        <p>This removes the repository <strong>${deleting.name}</strong> (${deleting.id}) from the panel with its stored token. The clone on disk stays.</p>
      <//>`
        : null
    }
  </div>`;
}

function RefSelect({ label, refs, value, onChange, name }) {
  return html`<${Field} label=${label}>
    <input list=${`git-refs-${name}`} value=${value} onInput=${(e) => onChange(e.currentTarget.value)} name=${name} />
    <datalist id=${`git-refs-${name}`}>${refs.map((r) => html`<option value=${r.name}>${r.kind}</option>`)}</datalist>
  <//>`;
}

function FilePatch({ req, file }) {
  const call = useAction(() =>
    postJSON('/api/git/compare/file', { ...req, path: file.path, oldPath: file.oldPath || '' }),
  );
  const open = () => call.run();
  const fc = call.data;
  return html`<div class="git-patch">
    ${fc ? null : html`<${Button} onClick=${open} busy=${call.busy} data-act="patch">Show patch<//>`}
    <${ErrorNote} error=${call.error} />
    ${
      fc
        ? html`${fc.binary ? html`<p class="vl-muted" data-k="binary">Binary file — no text patch.</p>` : null}
        ${fc.patchTruncated ? html`<p class="vl-warn" data-k="cut">The patch is cut at 512 KiB.</p>` : null}
        ${!fc.binary && !fc.patch ? html`<p class="vl-muted">No text changes (mode or rename only).</p>` : null}
        ${fc.patch ? html`<pre class="vl-mono git-diff" data-k="patch">${fc.patch}</pre>` : null}`
        : null
    }
  </div>`;
}

function CompareTool({ repos }) {
  const [repo, setRepo] = useState('');
  const [source, setSource] = useState('');
  const [base, setBase] = useState('');
  const [head, setHead] = useState('');
  const [mode, setMode] = useState('three-dot');
  const refs = useAsync(
    () => (repo ? getJSON(`/api/git/refs${qs({ repo, source })}`) : Promise.resolve(null)),
    [repo, source],
  );
  const call = useAction((req) => postJSON('/api/git/compare', req));
  const [asked, setAsked] = useState(null);
  // A new comparison drops the last one's answer, whose patches belong to the refs asked then.
  const run = () => {
    const req = { repo, source, base, head, mode };
    setAsked(req);
    call.reset();
    call.run(req);
  };
  const c = call.data;
  return html`<div class="git-compare">
    <div class="vl-form-grid">
      <${Field} label="Repository">
        <select value=${repo} onChange=${(e) => setRepo(e.currentTarget.value)} name="repo">
          <option value="">Choose…</option>
          ${repos.map((r) => html`<option value=${r.id}>${r.name}</option>`)}
        </select>
      <//>
      <${Field} label="Source">
        <select value=${source} onChange=${(e) => setSource(e.currentTarget.value)} name="source">
          <option value="">Automatic</option><option value="local">Local clone</option><option value="remote">Provider</option>
        </select>
      <//>
      <${RefSelect} label="Base" name="base" refs=${refs.data?.refs || []} value=${base} onChange=${setBase} />
      <${RefSelect} label="Head" name="head" refs=${refs.data?.refs || []} value=${head} onChange=${setHead} />
      <${Field} label="Mode">
        <select value=${mode} onChange=${(e) => setMode(e.currentTarget.value)} name="mode">
          <option value="three-dot">What head changed since it left base (three-dot)</option>
          <option value="two-dot">The two trees as they are (two-dot)</option>
        </select>
      <//>
    </div>
    <${ErrorNote} error=${refs.error} />
    <${Button} kind="primary" onClick=${run} busy=${call.busy} disabled=${!repo || !base || !head} data-act="compare">Compare<//>
    <${ErrorNote} error=${call.error} />
    ${
      c
        ? html`<div class="git-result" data-k="result">
      <dl class="vl-kv">
        <dt>Ahead</dt><dd data-k="ahead">${c.ahead}</dd>
        <dt>Behind</dt><dd data-k="behind">${c.behind < 0 ? 'unknown' : c.behind}</dd>
        <dt>Merge base</dt><dd class="vl-mono">${c.mergeBase ? c.mergeBase.slice(0, 12) : '—'}</dd>
        <dt>Lines</dt><dd>+${c.additions} −${c.deletions}</dd>
      </dl>
      ${c.truncated ? html`<p class="vl-warn">The list is cut: at most 250 commits and 1,000 files are shown; the line totals count every file.</p>` : null}
      <h3 class="vl-subtitle">Commits (${c.commits.length})</h3>
      <ul class="git-commits">${c.commits.map((m) => html`<li key=${m.sha}><span class="vl-mono">${m.short}</span> ${m.subject} <span class="vl-muted">— ${m.author}, ${m.date}</span></li>`)}</ul>
      <h3 class="vl-subtitle">Files (${c.files.length})</h3>
      <div class="vl-table-wrap"><table class="vl-table vl-table-stack git-files">
        <thead><tr><th>File</th><th>Status</th><th>Lines</th><th>Patch</th></tr></thead>
        <tbody>${c.files.map(
          (f) => html`<tr key=${f.path} data-file=${f.path}>
          <td data-label="File" class="vl-mono">${f.oldPath ? `${f.oldPath} → ` : ''}${f.path}</td>
          <td data-label="Status">${f.status}${f.binary ? html` <${Badge}>binary<//>` : null}</td>
          <td data-label="Lines">+${f.additions} −${f.deletions}</td>
          <td data-label="Patch"><${FilePatch} req=${asked} file=${f} /></td>
        </tr>`,
        )}</tbody>
      </table></div>
    </div>`
        : null
    }
  </div>`;
}

export default function GitPage() {
  const session = useSession();
  const admin = roleAtLeast(session, 'admin');
  const [tab, setTab] = useState('repos');
  const repos = useAsync(() => getJSON('/api/git/repos'), [tab]);
  return html`<${Page} title="Git" wide>
    <${Tabs} label="Git tools" value=${tab} onChange=${setTab} tabs=${[
      { id: 'repos', label: 'Repositories' },
      { id: 'pulls', label: 'Pull requests' },
      { id: 'compare', label: 'Compare' },
      { id: 'workspace', label: 'Workspace' },
    ]} />
    ${tab === 'repos' ? html`<${Repositories} admin=${admin} /><${YourAccounts} />${admin ? html`<${SignInApps} />` : null}` : null}
    ${tab === 'pulls' ? html`<${PullRequests} repos=${repos.data?.repos || []} />` : null}
    ${tab === 'compare' ? html`<${CompareTool} repos=${repos.data?.repos || []} />` : null}
    ${tab === 'workspace' ? html`<${WorkspaceTool} repos=${repos.data?.repos || []} onReposChanged=${repos.reload} />` : null}
  <//>`;
}
