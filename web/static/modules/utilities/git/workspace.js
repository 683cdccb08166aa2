// The Git page's Workspace tool: named sets of registered repositories with the status of each
// clone (branch, upstream, ahead and behind, changes, last commit) and its actions (fetch,
// update, switch branch, push), a branch created on the hosting service across the set, a
// sibling repository cloned beside a clone, and the pull requests of the set or of every
// repository with their merge status and bulk approve, merge and decline.
// Every text from git or a provider is rendered as text.
import { useState } from 'preact/hooks';
import { html } from '/static/shell/html.js';
import { ErrorNote, api, errorMessage, getJSON, postJSON } from '/static/shell/api.js';
import { roleAtLeast, useSession } from '/static/shell/session.js';
import {
  Badge,
  Button,
  Check,
  Confirm,
  Dialog,
  Empty,
  Field,
  Loading,
  useAction,
  useAsync,
} from '/static/shell/ui.js';

// Runs `fn` over the items six at a time (the panel works on six repositories at once too).
async function eachLimited(items, fn) {
  let next = 0;
  const worker = async () => {
    while (next < items.length) await fn(items[next++]);
  };
  await Promise.all(Array.from({ length: Math.min(6, items.length) }, worker));
}

function WorkspaceEditor({ initial, repos, onClose, onSaved }) {
  const [name, setName] = useState(initial?.name || '');
  const [ticked, setTicked] = useState(new Set(initial?.repos || []));
  const save = useAction(async () => {
    const res = await postJSON('/api/git/workspaces', {
      workspace: {
        id: initial?.id || '',
        name,
        repos: repos.filter((r) => ticked.has(r.id)).map((r) => r.id),
      },
    });
    onSaved(res.workspace);
  });
  const toggle = (id, on) => {
    const next = new Set(ticked);
    if (on) next.add(id);
    else next.delete(id);
    setTicked(next);
  };
  const go = () => save.run();
  return html`<${Dialog} title=${initial ? `Edit ${initial.name}` : 'New workspace'} onClose=${onClose} busy=${save.busy}
    footer=${html`<${Button} onClick=${onClose} disabled=${save.busy}>Cancel<//>
      <${Button} kind="primary" busy=${save.busy} onClick=${go} data-act="save-workspace">Save<//>`}>
    <${Field} label="Name"><input name="ws-name" value=${name} maxlength="60" onInput=${(e) => setName(e.currentTarget.value)} /><//>
    <fieldset class="git-ws-repos"><legend>Repositories</legend>
      ${repos.map(
        (r) =>
          html`<div data-repo=${r.id}><${Check} label=${r.name} checked=${ticked.has(r.id)} onChange=${(v) => toggle(r.id, v)} /></div>`,
      )}
    </fieldset>
    <${ErrorNote} error=${save.error} />
  <//>`;
}

// The sentence a finished row action leaves in place.
function doneText(kind, res) {
  if (kind === 'fetch') return 'Fetched.';
  if (kind === 'update')
    return res.commits ? `Updated by ${res.commits} commit(s).` : 'Already up to date.';
  if (kind === 'push')
    return res.commits ? `Pushed ${res.commits} commit(s) to ${res.upstream}.` : 'Nothing to push.';
  if (kind === 'checkout') {
    if (res.already) return `Already on ${res.branch}.`;
    return `Switched to ${res.branch}${res.created ? ' (new local branch tracking the remote’s)' : ''}.`;
  }
  return 'Done.';
}

function CheckoutDialog({ repo, onClose, onDone }) {
  const branches = useAsync(
    () =>
      postJSON('/api/git/branches', { repos: [repo.id] }).then((a) => a.results?.[repo.id] || {}),
    [repo.id],
  );
  const [branch, setBranch] = useState('');
  const names = branches.data?.branches || [];
  return html`<${Confirm} title=${`Switch ${repo.name} to another branch`} confirmLabel="Switch"
    onClose=${onClose}
    onConfirm=${() => postJSON('/api/git/checkout', { repo: repo.id, branch, confirm: true }).then((res) => onDone('checkout', res))}>
    <${ErrorNote} error=${branches.error || (branches.data?.error ? new Error(branches.data.error) : null)} />
    <${Field} label="Branch">
      <input name="checkout-branch" list="git-ws-branches" value=${branch} onInput=${(e) => setBranch(e.currentTarget.value)} />
    <//>
    <datalist id="git-ws-branches">${names.map((b) => html`<option value=${b} />`)}</datalist>
    <p>Local changes are never thrown away: a clone with uncommitted changes is left as it is.</p>
  <//>`;
}

function StatusRow({ id, repo, row, deployer, onChanged }) {
  const [asking, setAsking] = useState(null);
  const [note, setNote] = useState(null);
  const name = repo?.name || id;
  const finish = (kind, res) => {
    setNote({ ok: true, text: doneText(kind, res) });
    onChanged();
  };
  const action = (kind, path, body, words) => ({ kind, path, body, words });
  const acts = {
    fetch: action('fetch', '/api/git/fetch', { repo: id }, `Fetch every remote of ${name}?`),
    update: action(
      'update',
      '/api/git/update',
      { repo: id, confirm: true },
      `Fast-forward ${name} from its upstream branch?`,
    ),
    push: action(
      'push',
      '/api/git/push',
      { repo: id, confirm: true },
      `Push the commits of ${name}'s current branch to its upstream branch?`,
    ),
  };
  const a = asking && acts[asking];
  const changes = row.error ? null : (row.changed || 0) + (row.untracked || 0);
  return html`<tr data-row=${id} class=${row.missing ? 'git-missing' : ''}>
    <td data-label="Repository">${name}</td>
    ${
      row.error
        ? html`<td colspan="5" data-k="row-error">${row.missing ? html`<${Badge} tone="bad">Missing<//> ` : null}${row.error}</td>`
        : html`<td data-label="Branch" data-k="branch" class="vl-mono">${row.detached ? html`<${Badge} tone="warn">detached<//>` : row.branch}</td>
      <td data-label="Upstream" class="vl-mono">${row.upstream || '—'}</td>
      <td data-label="Ahead / behind" data-k="ahead-behind">↑${row.ahead} ↓${row.behind}</td>
      <td data-label="Changes" data-k="changes">${changes ? html`<${Badge} tone="warn">${changes}<//>` : '—'}${row.conflicts ? html` <${Badge} tone="bad">${row.conflicts} conflicted<//>` : null}</td>
      <td data-label="Last commit">${row.lastMsg || ''} <span class="vl-muted">${row.lastBy ? `— ${row.lastBy}` : ''} ${row.lastDate || ''}</span></td>`
    }
    <td data-label="Actions">
      <div class="vl-row">
        <${Button} onClick=${() => setAsking('fetch')} disabled=${!!row.error} data-act="fetch">Fetch<//>
        <${Button} onClick=${() => setAsking('update')} disabled=${!!row.error} data-act="update">Update<//>
        <${Button} onClick=${() => setAsking('checkout')} disabled=${!!row.error} data-act="checkout">Checkout<//>
        ${deployer ? html`<${Button} onClick=${() => setAsking('push')} disabled=${!!row.error} data-act="push">Push<//>` : null}
      </div>
      ${note ? html`<p class=${note.ok ? 'vl-ok' : 'vl-warn'} data-k="row-note">${note.text}</p>` : null}
      ${
        a
          ? html`<${Confirm} title=${a.words} confirmLabel=${a.kind[0].toUpperCase() + a.kind.slice(1)}
        onClose=${() => setAsking(null)}
        onConfirm=${() => postJSON(a.path, a.body).then((res) => finish(a.kind, res))} />`
          : null
      }
      ${asking === 'checkout' ? html`<${CheckoutDialog} repo=${{ id, name }} onClose=${() => setAsking(null)} onDone=${finish} />` : null}
    </td>
  </tr>`;
}

function BranchAcross({ ids, byId, onClose }) {
  const [name, setName] = useState('');
  const [from, setFrom] = useState('main');
  const [results, setResults] = useState({});
  const hosted = ids.filter((id) => byId[id]?.provider && byId[id]?.project);
  // Each repository's own answer is shown beside it, so one failure stops none of the others.
  const creating = useAction(async () => {
    setResults({});
    await eachLimited(hosted, async (id) => {
      try {
        await postJSON('/api/git/branch/create', { repo: id, name, from, confirm: true });
        setResults((r) => ({ ...r, [id]: { ok: true } }));
      } catch (err) {
        setResults((r) => ({ ...r, [id]: { error: errorMessage(err) } }));
      }
    });
  });
  const busy = creating.busy;
  const run = () => creating.run();
  return html`<${Dialog} title="Create a branch on the hosting service" onClose=${onClose} busy=${busy}
    footer=${html`<${Button} onClick=${onClose} disabled=${busy}>Close<//>
      <${Button} kind="primary" busy=${busy} onClick=${run} disabled=${!name || hosted.length === 0} data-act="create-branch">Create in ${hosted.length} repositories<//>`}>
    <div class="vl-form-grid">
      <${Field} label="New branch"><input name="new-branch" value=${name} onInput=${(e) => setName(e.currentTarget.value)} /><//>
      <${Field} label="From"><input name="from" value=${from} onInput=${(e) => setFrom(e.currentTarget.value)} /><//>
    </div>
    <ul class="git-ws-results">${hosted.map(
      (id) =>
        html`<li data-result=${id}>${byId[id]?.name || id}: ${
          results[id]
            ? results[id].ok
              ? html`<${Badge} tone="ok">created<//>`
              : html`<span class="vl-warn">${results[id].error}</span>`
            : '—'
        }</li>`,
    )}</ul>
  <//>`;
}

function CloneBeside({ ids, byId, workspace, workspaces, onClose, onCloned }) {
  const local = ids.filter((id) => byId[id]?.local && byId[id]?.provider);
  const [source, setSource] = useState(local[0] || '');
  const [refresh, setRefresh] = useState(0);
  const [into, setInto] = useState(workspace || '');
  const [cloning, setCloning] = useState(null);
  const [done, setDone] = useState(null);
  const list = useAsync(
    () =>
      source
        ? postJSON('/api/git/siblings', { repo: source, refresh: refresh > 0 })
        : Promise.resolve(null),
    [source, refresh],
  );
  const sibs = list.data?.repos || [];
  return html`<${Dialog} title="Clone beside" onClose=${onClose} wide
    footer=${html`<${Button} onClick=${onClose}>Close<//>`}>
    <div class="vl-form-grid">
      <${Field} label="Beside">
        <select name="clone-source" value=${source} onChange=${(e) => setSource(e.currentTarget.value)}>
          ${local.map((id) => html`<option value=${id}>${byId[id]?.name || id}</option>`)}
        </select>
      <//>
      <${Field} label="Add to workspace">
        <select name="clone-workspace" value=${into} onChange=${(e) => setInto(e.currentTarget.value)}>
          <option value="">None</option>
          ${workspaces.map((w) => html`<option value=${w.id}>${w.name}</option>`)}
        </select>
      <//>
    </div>
    <${Button} onClick=${() => setRefresh(refresh + 1)} busy=${list.loading} data-act="refresh-siblings">Refresh<//>
    ${list.data?.folder ? html`<p class="vl-muted">New clones go into <span class="vl-mono">${list.data.folder}</span>.</p>` : null}
    <${ErrorNote} error=${list.error} />
    ${done ? html`<p class=${done.warning ? 'vl-warn' : 'vl-ok'} data-k="clone-done">${done.warning || `Cloned and registered as ${done.repo.id}.`}</p>` : null}
    ${list.loading && !list.data ? html`<${Loading} />` : null}
    <ul class="git-siblings">${sibs.map(
      (s) => html`<li data-sibling=${s.name}>
        <span class="vl-mono">${s.project}</span>
        ${s.archived ? html` <${Badge}>archived<//>` : null}
        ${s.registeredAs ? html` <${Badge} tone="info">registered<//>` : null}
        ${s.path ? html` <${Badge} tone="ok">cloned<//>` : html` <${Button} onClick=${() => setCloning(s)} data-act="clone">Clone<//>`}
      </li>`,
    )}</ul>
    ${
      cloning
        ? html`<${Confirm} title=${`Clone ${cloning.project} onto this machine?`} confirmLabel="Clone"
      onClose=${() => setCloning(null)}
      onConfirm=${() =>
        postJSON('/api/git/clone', {
          repo: source,
          project: cloning.project,
          workspace: into,
          confirm: true,
        }).then((res) => {
          setDone(res);
          setRefresh(refresh + 1);
          onCloned();
        })}>
      <p>It is cloned next to ${byId[source]?.name || source} and registered.</p>
    <//>`
        : null
    }
  <//>`;
}

function PullStatus({ repo, number }) {
  const st = useAsync(() => postJSON('/api/git/pull/status', { repo, number }), [repo, number]);
  if (st.loading) return html`<span class="vl-muted">…</span>`;
  if (st.error) return html`<span class="vl-warn">${errorMessage(st.error)}</span>`;
  const s = st.data || {};
  return html`<span data-k="pr-status">${s.mergeable || 'unknown'}${s.approvals?.length ? ` · ${s.approvals.length} approval(s)` : ''}</span>`;
}

function WorkspacePulls({ ids, byId, deployer }) {
  const [scope, setScope] = useState('workspace');
  const [picked, setPicked] = useState(new Set());
  const [bulk, setBulk] = useState(null);
  const [notes, setNotes] = useState({});
  const hostedAll = Object.values(byId)
    .filter((r) => r.provider && r.project)
    .map((r) => r.id);
  const scoped = (
    scope === 'workspace' ? ids.filter((id) => byId[id]?.provider && byId[id]?.project) : hostedAll
  ).slice(0, 100);
  const list = useAsync(
    () =>
      scoped.length
        ? postJSON('/api/git/pulls/multi', { repos: scoped, state: 'open' })
        : Promise.resolve({ results: {} }),
    [scope, scoped.join(',')],
  );
  const rows = [];
  for (const [id, set] of Object.entries(list.data?.results || {})) {
    for (const p of set.pulls || []) rows.push({ id, p, key: `${id}#${p.number}` });
  }
  const errors = Object.entries(list.data?.results || {}).filter(([, s]) => s.error);
  const toggle = (key, on) => {
    const next = new Set(picked);
    if (on) next.add(key);
    else next.delete(key);
    setPicked(next);
  };
  const routes = {
    approve: '/api/git/pull/approve',
    merge: '/api/git/pull/merge',
    decline: '/api/git/pull/decline',
  };
  const runBulk = async (kind) => {
    const chosen = rows.filter((r) => picked.has(r.key));
    await eachLimited(chosen, async (r) => {
      try {
        await postJSON(routes[kind], { repo: r.id, number: r.p.number, confirm: true });
        setNotes((n) => ({ ...n, [r.key]: { ok: true, text: `${kind} done` } }));
      } catch (err) {
        setNotes((n) => ({ ...n, [r.key]: { text: errorMessage(err) } }));
      }
    });
    setPicked(new Set());
    list.reload();
  };
  return html`<div class="git-ws-pulls">
    <div class="vl-row">
      <label><input type="radio" name="pr-scope" checked=${scope === 'workspace'} onChange=${() => setScope('workspace')} /> This workspace</label>
      <label><input type="radio" name="pr-scope" checked=${scope === 'all'} onChange=${() => setScope('all')} /> All repositories</label>
      <${Button} onClick=${() => setBulk('approve')} disabled=${picked.size === 0} data-act="bulk-approve">Approve<//>
      ${deployer ? html`<${Button} onClick=${() => setBulk('merge')} disabled=${picked.size === 0} data-act="bulk-merge">Merge<//>` : null}
      ${deployer ? html`<${Button} kind="danger" onClick=${() => setBulk('decline')} disabled=${picked.size === 0} data-act="bulk-decline">Decline<//>` : null}
    </div>
    <${ErrorNote} error=${list.error} />
    ${errors.map(([id, s]) => html`<p class="vl-warn" data-pr-error=${id}>${byId[id]?.name || id}: ${s.error}</p>`)}
    ${list.loading && !list.data ? html`<${Loading} />` : null}
    ${
      rows.length === 0 && list.data
        ? html`<${Empty} title="No open pull requests" />`
        : html`<div class="vl-table-wrap"><table class="vl-table vl-table-stack">
      <thead><tr><th></th><th>Repository</th><th>Pull request</th><th>Author</th><th>Status</th></tr></thead>
      <tbody>${rows.map(
        (r) => html`<tr key=${r.key} data-pr=${r.key}>
        <td><input type="checkbox" aria-label=${`Pick ${r.key}`} checked=${picked.has(r.key)} onChange=${(e) => toggle(r.key, e.currentTarget.checked)} /></td>
        <td data-label="Repository">${byId[r.id]?.name || r.id}</td>
        <td data-label="Pull request">#${r.p.number} ${r.p.title} ${r.p.mine ? html`<${Badge} tone="info">Mine<//>` : null}${r.p.reviewRequested ? html`<${Badge} tone="warn">Review requested<//>` : null}</td>
        <td data-label="Author">${r.p.author}</td>
        <td data-label="Status"><${PullStatus} repo=${r.id} number=${r.p.number} />${
          notes[r.key]
            ? html` <span class=${notes[r.key].ok ? 'vl-ok' : 'vl-warn'} data-k="pr-note">${notes[r.key].text}</span>`
            : null
        }</td>
      </tr>`,
      )}</tbody></table></div>`
    }
    ${
      bulk
        ? html`<${Confirm} title=${`${bulk[0].toUpperCase() + bulk.slice(1)} ${picked.size} pull request(s)?`} danger=${bulk === 'decline'}
      confirmLabel=${bulk[0].toUpperCase() + bulk.slice(1)} onClose=${() => setBulk(null)} onConfirm=${() => runBulk(bulk)}>
      <p>One request is sent for each pull request; each row shows its own result.</p>
    <//>`
        : null
    }
  </div>`;
}

export function WorkspaceTool({ repos, onReposChanged }) {
  const session = useSession();
  const admin = roleAtLeast(session, 'admin');
  const deployer = roleAtLeast(session, 'deployer');
  const [chosen, setChosen] = useState('');
  const [editing, setEditing] = useState(null);
  const [deleting, setDeleting] = useState(false);
  const [dialog, setDialog] = useState(null);
  const [view, setView] = useState('status');
  const all = useAsync(() => getJSON('/api/git/workspaces'), []);
  const workspaces = all.data?.workspaces || [];
  const ws = workspaces.find((w) => w.id === chosen) || workspaces[0];
  const ids = ws?.repos || [];
  const byId = Object.fromEntries(repos.map((r) => [r.id, r]));
  const status = useAsync(
    () =>
      ids.length
        ? postJSON('/api/git/workspace', { repos: ids })
        : Promise.resolve({ results: {} }),
    [ids.join(',')],
  );
  if (all.loading && !all.data) return html`<${Loading} />`;
  return html`<div class="git-workspace">
    <div class="vl-row">
      <${Field} label="Workspace">
        <select name="workspace" value=${ws?.id || ''} onChange=${(e) => setChosen(e.currentTarget.value)}>
          ${workspaces.map((w) => html`<option value=${w.id}>${w.name}</option>`)}
        </select>
      <//>
      ${
        admin
          ? html`<${Button} onClick=${() => setEditing({})} data-act="new-workspace">New workspace<//>
        ${
          ws
            ? html`<${Button} onClick=${() => setEditing(ws)} data-act="edit-workspace">Edit<//>
        <${Button} kind="danger" onClick=${() => setDeleting(true)} data-act="delete-workspace">Delete<//>`
            : null
        }`
          : null
      }
    </div>
    <${ErrorNote} error=${all.error} />
    ${workspaces.length === 0 ? html`<${Empty} title="No workspaces yet">An admin groups registered repositories into named workspaces.<//>` : null}
    ${
      ws
        ? html`<div class="vl-row">
      <label><input type="radio" name="ws-view" checked=${view === 'status'} onChange=${() => setView('status')} /> Clones</label>
      <label><input type="radio" name="ws-view" checked=${view === 'pulls'} onChange=${() => setView('pulls')} /> Pull requests</label>
      <${Button} onClick=${() => status.reload()} data-act="reload-status">Reload<//>
      <${Button} onClick=${() => setDialog('branch')} data-act="branch-across">Create branch<//>
      ${admin ? html`<${Button} onClick=${() => setDialog('clone')} data-act="clone-beside">Clone beside<//>` : null}
    </div>`
        : null
    }
    ${
      ws && view === 'status'
        ? html`<${ErrorNote} error=${status.error} />
      ${ws.repos.length === 0 ? html`<p class="vl-muted">This workspace has no repositories left; edit it to add some.</p>` : null}
      <div class="vl-table-wrap"><table class="vl-table vl-table-stack git-ws-status">
        <thead><tr><th>Repository</th><th>Branch</th><th>Upstream</th><th>Ahead / behind</th><th>Changes</th><th>Last commit</th><th>Actions</th></tr></thead>
        <tbody>${ids.map((id) => {
          const row = status.data?.results?.[id];
          return row
            ? html`<${StatusRow} key=${id} id=${id} repo=${byId[id]} row=${row} deployer=${deployer} onChanged=${() => status.reload()} />`
            : html`<tr key=${id}><td>${byId[id]?.name || id}</td><td colspan="6"><${Loading} /></td></tr>`;
        })}</tbody>
      </table></div>`
        : null
    }
    ${ws && view === 'pulls' ? html`<${WorkspacePulls} ids=${ids} byId=${byId} deployer=${deployer} />` : null}
    ${
      editing
        ? html`<${WorkspaceEditor} initial=${editing.id ? editing : null} repos=${repos} onClose=${() => setEditing(null)}
      onSaved=${(saved) => {
        setEditing(null);
        if (saved) setChosen(saved.id);
        all.reload();
      }} />`
        : null
    }
    ${
      deleting && ws
        ? html`<${Confirm} title=${`Delete the workspace ${ws.name}?`} danger confirmLabel="Delete" onClose=${() => setDeleting(false)}
      onConfirm=${() =>
        api('/api/git/workspaces', { method: 'DELETE', body: { id: ws.id } }).then(() => {
          setChosen('');
          all.reload();
        })}>
      <p>Its repositories stay registered and their clones stay on disk.</p>
    <//>`
        : null
    }
    ${dialog === 'branch' ? html`<${BranchAcross} ids=${ids} byId=${byId} onClose=${() => setDialog(null)} />` : null}
    ${
      dialog === 'clone'
        ? html`<${CloneBeside} ids=${ids} byId=${byId} workspace=${ws?.id} workspaces=${workspaces}
      onClose=${() => setDialog(null)} onCloned=${() => {
        all.reload();
        onReposChanged();
      }} />`
        : null
    }
  </div>`;
}
