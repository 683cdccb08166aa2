// The settings clone between workspaces on the backup page: ask another workspace's owner for a
// copy of its settings, decide on the requests others sent here (a tick per document this
// workspace can share), and apply an approved grant once.
import { useState } from 'preact/hooks';
import { html } from '/static/shell/html.js';
import { ErrorNote, getJSON, postJSON } from '/static/shell/api.js';
import { fmtBytes } from '/static/shell/format.js';
import { Button, Check, Field, Loading, useAction, useAsync } from '/static/shell/ui.js';

// "config.json (1.2 KB)"
export function docLabel(d) {
  return `${d.document} (${fmtBytes(d.bytes)})`;
}

// The documents ticked for one request, in the listing's order.
export function pickedDocs(shareable, ticks) {
  return shareable.map((d) => d.document).filter((n) => ticks[n]);
}

function when(t) {
  return t ? new Date(t).toLocaleString() : '';
}

function Incoming({ req, shareable, onDone }) {
  const [ticks, setTicks] = useState({});
  const decide = useAction(async (path, body) => {
    const answer = await postJSON(path, body);
    onDone();
    return answer;
  });
  const docs = pickedDocs(shareable, ticks);
  return html`<li class="vl-clone-request" data-testid="clone-incoming" data-id=${req.id}>
    <p><strong>${req.requesterEmail}</strong> asks for a copy of this workspace's settings
      (until ${when(req.expiresAt)}).</p>
    ${req.note ? html`<blockquote>${req.note}</blockquote>` : null}
    ${
      shareable.length
        ? html`<ul class="vl-backup-docs">${shareable.map(
            (d) =>
              html`<li key=${d.document}><${Check} label=${docLabel(d)} checked=${!!ticks[d.document]} onChange=${(v) => setTicks({ ...ticks, [d.document]: v })} /></li>`,
          )}</ul>`
        : html`<p>This workspace has no settings documents to share.</p>`
    }
    <p class="vl-hint">Secrets are taken out before anything is shared; saved passwords never are.</p>
    <${Button} kind="primary" disabled=${docs.length === 0} busy=${decide.busy} onClick=${() => decide.run('/api/settings/clone/approve', { id: req.id, documents: docs })}>Approve<//>
    <${Button} busy=${decide.busy} onClick=${() => decide.run('/api/settings/clone/deny', { id: req.id })}>Deny<//>
    <${ErrorNote} error=${decide.error} />
  </li>`;
}

function Outgoing({ req, onDone }) {
  const apply = useAction(async () => {
    const answer = await postJSON('/api/settings/clone/apply', { id: req.id });
    onDone();
    return answer;
  });
  return html`<li class="vl-clone-request" data-testid="clone-outgoing" data-id=${req.id}>
    <p><strong>${req.targetEmail}</strong>: <span data-testid="clone-status">${req.status}</span>
      ${req.status === 'pending' ? ` (until ${when(req.expiresAt)})` : ''}
      ${req.decidedAt ? ` — decided ${when(req.decidedAt)}` : ''}
      ${req.appliedAt ? ` — applied ${when(req.appliedAt)}` : ''}</p>
    ${req.grantedDocs ? html`<p>Shared: ${req.grantedDocs.join(', ')}</p>` : null}
    ${
      req.status === 'approved'
        ? html`<${Button} kind="primary" busy=${apply.busy} onClick=${() => apply.run()}>Apply<//>
          <span class="vl-hint">Replaces these documents here; your own saved secrets are kept.</span>`
        : null
    }
    <${ErrorNote} error=${apply.error} />
    ${
      apply.data
        ? html`<ul class="vl-backup-results" data-testid="clone-results">
        ${apply.data.results.map((r) => html`<li key=${r.document}><strong>${r.document}</strong>: ${r.result}</li>`)}
      </ul>`
        : null
    }
  </li>`;
}

function AskBox({ onDone }) {
  const [email, setEmail] = useState('');
  const [note, setNote] = useState('');
  const ask = useAction(async () => {
    const answer = await postJSON('/api/settings/clone/request', { email, note });
    setEmail('');
    setNote('');
    onDone();
    return answer;
  });
  return html`<div>
    <${Field} label="Owner's e-mail address"><input type="email" value=${email} onInput=${(e) => setEmail(e.currentTarget.value)} /><//>
    <${Field} label="Note (optional)"><textarea maxlength="500" value=${note} onInput=${(e) => setNote(e.currentTarget.value)}></textarea><//>
    <${Button} kind="primary" disabled=${!email.trim()} busy=${ask.busy} onClick=${() => ask.run()}>Ask for their settings<//>
    <${ErrorNote} error=${ask.error} />
    ${ask.data ? html`<p data-testid="clone-asked">${ask.data.message}</p>` : null}
  </div>`;
}

export function CloneSection() {
  const listing = useAsync(() => getJSON('/api/settings/clone/requests'), []);
  const data = listing.data;
  return html`<section data-testid="clone-section"><h2>Copy settings between workspaces</h2>
    ${data === undefined && listing.loading ? html`<${Loading} />` : null}
    <${ErrorNote} error=${listing.error} />
    <h3>Ask another workspace</h3>
    <${AskBox} onDone=${listing.reload} />
    ${
      data
        ? html`
      <h3>Requests to this workspace</h3>
      ${
        data.incoming.length
          ? html`<ul>${data.incoming.map((r) => html`<${Incoming} key=${r.id} req=${r} shareable=${data.shareable} onDone=${listing.reload} />`)}</ul>`
          : html`<p>No one is waiting for an answer.</p>`
      }
      <h3>Your requests</h3>
      ${
        data.outgoing.length
          ? html`<ul>${data.outgoing.map((r) => html`<${Outgoing} key=${r.id} req=${r} onDone=${listing.reload} />`)}</ul>`
          : html`<p>You have not asked anyone.</p>`
      }`
        : null
    }
  </section>`;
}
