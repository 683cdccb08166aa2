// Pull requests of one hosted repository: the list with the viewer's marks, one pull request in
// full with its review bar (comment, approve, merge), and the new pull request form. Every
// provider text (titles, descriptions, comments, patches, check names) is rendered as text.
import { useState } from 'preact/hooks';
import { html } from '/static/shell/html.js';
import { ErrorNote, getJSON, postJSON, qs } from '/static/shell/api.js';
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

const states = [
  ['open', 'Open'],
  ['closed', 'Closed'],
  ['merged', 'Merged'],
  ['all', 'All'],
];

// Only web addresses become links; anything else a provider sends stays plain text.
function safeURL(url) {
  return /^https?:\/\//i.test(url || '') ? url : '';
}

function Marks({ p }) {
  return html`<span class="vl-row git-marks">
    ${p.draft ? html`<span data-mark="draft"><${Badge}>Draft<//></span>` : null}
    ${p.mine ? html`<span data-mark="mine"><${Badge} tone="info">Mine<//></span>` : null}
    ${p.approvedByMe ? html`<span data-mark="approved"><${Badge} tone="ok">Approved by me<//></span>` : null}
    ${p.reviewRequested ? html`<span data-mark="review"><${Badge} tone="warn">Review requested<//></span>` : null}
  </span>`;
}

function CheckList({ checks }) {
  if (!checks || checks.length === 0) return html`<p class="vl-muted">No checks reported.</p>`;
  const tone = (s) => (s === 'success' ? 'ok' : s === 'failure' ? 'bad' : 'neutral');
  return html`<ul class="git-checks">${checks.map((c, i) => {
    const url = safeURL(c.url);
    return html`<li key=${i} data-check=${c.name}><${Badge} tone=${tone(c.state)}>${c.state}<//> ${
      url ? html`<a href=${url} target="_blank" rel="noopener noreferrer">${c.name}</a>` : c.name
    }</li>`;
  })}</ul>`;
}

function Comments({ comments }) {
  if (comments.length === 0) return html`<p class="vl-muted">No comments yet.</p>`;
  const kindLabel = { comment: 'comment', inline: 'on a line', review: 'review' };
  return html`<ul class="git-comments">${comments.map(
    (c, i) => html`<li key=${i} data-kind=${c.kind || 'comment'}>
      <div class="vl-row"><strong>${c.author}</strong>
        <${Badge}>${kindLabel[c.kind] || c.kind || 'comment'}<//>
        ${c.state ? html`<${Badge} tone=${c.state === 'approved' ? 'ok' : 'neutral'}>${c.state.replace('_', ' ')}<//>` : null}
        ${c.path ? html`<span class="vl-mono vl-muted">${c.path}${c.line ? `:${c.line}` : ''}</span>` : null}
        <span class="vl-muted">${c.created}</span></div>
      ${c.body ? html`<pre class="git-text">${c.body}</pre>` : null}
    </li>`,
  )}</ul>`;
}

// The review bar: each write asks first what it will do, shows its progress, and keeps what was
// typed when the server refuses.
// GitLab fixes rebasing per project, so the panel refuses it before anything is sent.
const gitlabRebase =
  'GitLab sets the rebase/fast-forward behaviour per project, not per merge — choose merge or squash';

function ReviewBar({ repo, repoName, provider, d, onDone }) {
  const [comment, setComment] = useState('');
  const [approveText, setApproveText] = useState('');
  const [method, setMethod] = useState('merge');
  const [message, setMessage] = useState('');
  const [asking, setAsking] = useState(null);
  const v = d.viewer || { canApprove: true };
  const where = `#${d.number} of ${repoName}`;
  const send = (path, body) => postJSON(path, { repo, number: d.number, confirm: true, ...body });
  const writes = {
    comment: {
      title: 'Post this comment?',
      text: `Your comment goes on pull request ${where} on the hosting service.`,
      label: 'Post comment',
      run: () => send('/api/git/pull/comment', { body: comment }).then(() => setComment('')),
    },
    approve: {
      title: 'Approve this pull request?',
      text: `Pull request ${where} will be approved${v.login ? ` as ${v.login}` : ''}.`,
      label: 'Approve',
      run: () =>
        send('/api/git/pull/approve', { body: approveText }).then(() => setApproveText('')),
    },
    merge: {
      title: 'Merge this pull request?',
      text: `${d.head} will be merged into ${d.base} (${method}) — pull request ${where}.`,
      label: 'Merge',
      run: () => send('/api/git/pull/merge', { method, message }),
    },
  };
  const open = d.state === 'open';
  const refused = provider === 'gitlab' && method === 'rebase' ? gitlabRebase : '';
  return html`<section class="git-review-bar" data-k="review-bar">
    <h3 class="vl-subtitle">Review</h3>
    <${Field} label="Comment">
      <textarea name="comment" rows="3" value=${comment} onInput=${(e) => setComment(e.currentTarget.value)}></textarea>
    <//>
    <${Button} onClick=${() => setAsking('comment')} disabled=${!comment.trim()} data-act="comment">Comment<//>
    <${Field} label="Approval note (optional)">
      <input name="approve-text" value=${approveText} onInput=${(e) => setApproveText(e.currentTarget.value)} />
    <//>
    <${Button} kind="primary" onClick=${() => setAsking('approve')} disabled=${!v.canApprove} data-act="approve">Approve<//>
    ${v.reason ? html`<p class="vl-muted" data-k="reason">${v.reason}</p>` : null}
    <div class="vl-form-grid">
      <${Field} label="Merge method">
        <select name="method" value=${method} onChange=${(e) => setMethod(e.currentTarget.value)}>
          <option value="merge">Merge commit</option><option value="squash">Squash</option><option value="rebase">Rebase</option>
        </select>
      <//>
      <${Field} label="Merge message (optional)">
        <input name="message" value=${message} onInput=${(e) => setMessage(e.currentTarget.value)} />
      <//>
    </div>
    ${refused ? html`<p class="vl-warn" role="alert" data-k="merge-refused">${refused}</p>` : null}
    <${Button} kind="danger" onClick=${() => setAsking('merge')} disabled=${!open || !!refused} data-act="merge">Merge<//>
    ${
      asking
        ? html`<${Confirm} title=${writes[asking].title} confirmLabel=${writes[asking].label}
            cancelFirst onConfirm=${() => writes[asking].run().then(onDone)} onClose=${() => setAsking(null)}>
            <p>${writes[asking].text}</p><//>`
        : null
    }
  </section>`;
}

function PullDetail({ repo, repoName, provider, number, onBack }) {
  const pr = useAsync(() => getJSON(`/api/git/pull${qs({ repo, number })}`), [repo, number]);
  const d = pr.data;
  return html`<div class="git-pull" data-k="pull">
    <${Button} onClick=${onBack} data-act="back">Back to the list<//>
    <${ErrorNote} error=${pr.error} />
    ${pr.loading && !d ? html`<${Loading} />` : null}
    ${
      d
        ? html`<h2 class="vl-card-title" data-k="title">#${d.number} ${d.title}</h2>
      <p class="vl-row"><${Badge}>${d.state}<//> <${Marks} p=${d} />
        <span class="vl-mono">${d.base} ← ${d.head}</span> <span class="vl-muted">by ${d.author}</span>
        <span>Mergeable: <strong data-k="mergeable">${d.mergeable}</strong></span></p>
      ${d.body ? html`<pre class="git-text" data-k="body">${d.body}</pre>` : html`<p class="vl-muted">No description.</p>`}
      ${
        (d.checks || []).some((c) => c.veto)
          ? html`<h3 class="vl-subtitle">Merge vetoes</h3>
      <ul class="git-checks" data-k="vetoes">${d.checks
        .filter((c) => c.veto)
        .map(
          (c, i) =>
            html`<li key=${i} data-veto=${c.name}><${Badge} tone="bad">veto<//> ${c.name}</li>`,
        )}</ul>`
          : null
      }
      <h3 class="vl-subtitle">Checks</h3>
      <${CheckList} checks=${(d.checks || []).filter((c) => !c.veto)} />
      <h3 class="vl-subtitle">Files (${d.files.length})</h3>
      ${d.truncated ? html`<p class="vl-warn">Not every changed file is listed.</p>` : null}
      ${d.files.map(
        (f) => html`<details key=${f.path} data-file=${f.path}>
          <summary class="vl-mono">${f.oldPath ? `${f.oldPath} → ` : ''}${f.path} <span class="vl-muted">${f.status} +${f.additions} −${f.deletions}</span></summary>
          ${f.binary ? html`<p class="vl-muted">Binary file — no text patch.</p>` : null}
          ${f.patchTruncated ? html`<p class="vl-warn">The patch is cut or was left out by the provider.</p>` : null}
          ${f.patch ? html`<pre class="vl-mono git-diff">${f.patch}</pre>` : null}
        </details>`,
      )}
      <h3 class="vl-subtitle">Discussion</h3>
      <${Comments} comments=${d.comments} />
      <${ReviewBar} repo=${repo} repoName=${repoName} provider=${provider} d=${d} onDone=${pr.reload} />`
        : null
    }
  </div>`;
}

function NewPullForm({ repo, repoName, onClose, onCreated }) {
  const branches = useAsync(
    () => postJSON('/api/git/branches', { repos: [repo] }).then((a) => a.results?.[repo] || {}),
    [repo],
  );
  const [f, setF] = useState({
    base: '',
    head: '',
    title: '',
    body: '',
    draft: false,
    reviewers: '',
  });
  const set = (k) => (e) => setF({ ...f, [k]: e.currentTarget.value });
  const create = useAction(() =>
    postJSON('/api/git/pull/create', {
      repo,
      confirm: true,
      base: f.base,
      head: f.head,
      title: f.title,
      body: f.body,
      draft: f.draft,
      reviewers: f.reviewers
        .split(/[\s,]+/)
        .map((s) => s.trim())
        .filter(Boolean),
    }),
  );
  const names = branches.data?.branches || [];
  // The reviewer picker completes the login being typed (the last one in the list).
  const words = f.reviewers.split(/[\s,]+/);
  const typing = words[words.length - 1] || '';
  const users = useAsync(
    () =>
      [...typing].length >= 2
        ? getJSON(`/api/git/users${qs({ repo, q: typing })}`)
        : Promise.resolve({ users: [] }),
    [repo, typing],
  );
  const before = f.reviewers.slice(0, f.reviewers.length - typing.length);
  const made = create.data;
  return html`<${Dialog} title=${`New pull request in ${repoName}`} onClose=${onClose} busy=${create.busy}
    footer=${html`<${Button} onClick=${onClose} disabled=${create.busy}>${made ? 'Close' : 'Cancel'}<//>
      ${
        made
          ? null
          : html`<${Button} kind="primary" busy=${create.busy} data-act="create"
        onClick=${async () => (await create.run()) && onCreated()}>Open pull request<//>`
      }`}>
    <${ErrorNote} error=${branches.error || branches.data?.error} />
    <datalist id="git-pr-branches">${names.map((b) => html`<option value=${b} />`)}</datalist>
    <div class="vl-form-grid">
      <${Field} label="Base (merge into)"><input name="base" list="git-pr-branches" value=${f.base} onInput=${set('base')} /><//>
      <${Field} label="Head (changes from)"><input name="head" list="git-pr-branches" value=${f.head} onInput=${set('head')} /><//>
    </div>
    <${Field} label="Title"><input name="title" value=${f.title} onInput=${set('title')} /><//>
    <${Field} label="Description"><textarea name="body" rows="4" value=${f.body} onInput=${set('body')}></textarea><//>
    <${Field} label="Reviewers" hint="Logins, separated by commas or spaces.">
      <input name="reviewers" list="git-pr-users" value=${f.reviewers} onInput=${set('reviewers')} />
    <//>
    <datalist id="git-pr-users">${(users.data?.users || []).map((u) => html`<option value=${before + u.name}>${u.display || u.name}</option>`)}</datalist>
    <${Check} label="Open as a draft" checked=${f.draft} onChange=${(v) => setF({ ...f, draft: v })} />
    <${ErrorNote} error=${create.error} />
    ${
      made
        ? html`<div data-k="created">
        <p>${made.existing ? `Pull request #${made.number} for these branches was already open; nothing was created.` : `Pull request #${made.number} was opened.`}
          ${safeURL(made.url) ? html` <a href=${safeURL(made.url)} target="_blank" rel="noopener noreferrer" data-k="created-link">Open #${made.number} on the hosting service</a>` : null}</p>
        ${made.warning ? html`<p class="vl-warn" data-k="warning">${made.warning}</p>` : null}
      </div>`
        : null
    }
  <//>`;
}

export function PullRequests({ repos }) {
  const hosted = repos.filter((r) => r.provider && r.project);
  const [repo, setRepo] = useState('');
  const [state, setState] = useState('open');
  const [open, setOpen] = useState(null);
  const [creating, setCreating] = useState(false);
  const list = useAsync(
    () => (repo ? getJSON(`/api/git/pulls${qs({ repo, state })}`) : Promise.resolve(null)),
    [repo, state],
  );
  const repoName = hosted.find((r) => r.id === repo)?.name || repo;
  const provider = hosted.find((r) => r.id === repo)?.provider || '';
  if (open) {
    return html`<${PullDetail} repo=${repo} repoName=${repoName} provider=${provider} number=${open}
      onBack=${() => {
        setOpen(null);
        list.reload();
      }} />`;
  }
  const pulls = list.data?.pulls || [];
  const viewer = list.data?.viewer;
  return html`<div class="git-pulls">
    <div class="vl-form-grid">
      <${Field} label="Repository">
        <select name="pr-repo" value=${repo} onChange=${(e) => setRepo(e.currentTarget.value)}>
          <option value="">Choose…</option>
          ${hosted.map((r) => html`<option value=${r.id}>${r.name}</option>`)}
        </select>
      <//>
      <${Field} label="State">
        <select name="pr-state" value=${state} onChange=${(e) => setState(e.currentTarget.value)}>
          ${states.map(([v, l]) => html`<option value=${v}>${l}</option>`)}
        </select>
      <//>
    </div>
    ${repo ? html`<${Button} onClick=${() => setCreating(true)} data-act="new-pr">New pull request<//>` : null}
    ${viewer ? html`<p class="vl-muted" data-k="viewer">${viewer.login ? `Acting as ${viewer.login}${viewer.personal ? ' (your own account)' : ' (the shared sign-in)'}` : 'Acting through the shared sign-in'}</p>` : null}
    <${ErrorNote} error=${list.error} />
    ${
      !repo
        ? html`<${Empty} title="Choose a repository">Pull requests are read from the repository's hosting provider.<//>`
        : list.loading && !list.data
          ? html`<${Loading} />`
          : pulls.length === 0
            ? html`<${Empty} title="No pull requests">Nothing in this state.<//>`
            : html`<div class="vl-table-wrap"><table class="vl-table vl-table-stack git-pull-list">
          <thead><tr><th>#</th><th>Title</th><th>Branches</th><th>Author</th><th>Marks</th></tr></thead>
          <tbody>${pulls.map(
            (p) => html`<tr key=${p.number} data-pr=${p.number}>
              <td data-label="#">${p.number}</td>
              <td data-label="Title"><a href="#" onClick=${(e) => {
                e.preventDefault();
                setOpen(p.number);
              }}>${p.title}</a>${p.description ? html`<div class="vl-muted git-text-short">${p.description}</div>` : null}</td>
              <td data-label="Branches" class="vl-mono">${p.base} ← ${p.head}</td>
              <td data-label="Author">${p.author}</td>
              <td data-label="Marks"><${Marks} p=${p} /></td>
            </tr>`,
          )}</tbody>
        </table></div>`
    }
    ${
      creating
        ? html`<${NewPullForm} repo=${repo} repoName=${repoName} onClose=${() => setCreating(false)}
            onCreated=${list.reload} />`
        : null
    }
  </div>`;
}
