// Settings → Backup: export every settings document into one file (narrowed to chosen documents
// and entries, saved passwords sealed by a passphrase), import such a file with one result line
// per document, and reset chosen documents to a clean state. The file is saved and sent as the
// bytes the panel wrote, so numbers and layout of the documents travel unchanged.
import { useState } from 'preact/hooks';
import { html } from '/static/shell/html.js';
import { ApiError, ErrorNote, getJSON, saveBlob } from '/static/shell/api.js';
import { useLeaveGuard } from '/static/shell/router.js';
import { useSession } from '/static/shell/session.js';
import {
  Button,
  Check,
  Confirm,
  Dialog,
  Field,
  Loading,
  Page,
  useAction,
  useAsync,
} from '/static/shell/ui.js';
import { CloneSection } from '/static/modules/settings/backup/clone.js';

async function failure(res) {
  const text = await res.text().catch(() => '');
  let message = text.trim() || `The request failed (HTTP ${res.status}).`;
  try {
    message = JSON.parse(text).error || message;
  } catch {
    // plain text is the sentence itself
  }
  return new ApiError(message, res.status, null);
}

// Posts text as it is and gives the answer's response.
async function postRaw(path, text) {
  const res = await fetch(path, {
    method: 'POST',
    credentials: 'same-origin',
    headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
    body: text,
  });
  if (!res.ok && res.status !== 207) throw await failure(res);
  return res;
}

// "3 of 5 environments"
export function countLabel(chosen, total, label) {
  return `${chosen} of ${total} ${label}`;
}

// The export request the dialog's ticks stand for: `items` only for documents with some entries
// unticked. The saved passwords the listing holds back are asked for too, so that the answer
// names them with the panel's reason; none ticked exports none (an empty list would mean all).
export function exportRequest(listing, picked, entries, passwords) {
  const documents = listing.documents.map((d) => d.document).filter((n) => picked[n]);
  const items = {};
  for (const d of listing.documents) {
    if (!picked[d.document] || !d.items) continue;
    const keys = d.items.map((i) => i.key).filter((k) => entries[d.document]?.[k] !== false);
    if (keys.length !== d.items.length) items[d.document] = keys;
  }
  const body = { documents };
  if (Object.keys(items).length) body.items = items;
  if (passwords.include && passwords.ids.length > 0) {
    body.includePasswords = true;
    body.passphrase = passwords.passphrase;
    body.passwordEnvIds = [...passwords.ids, ...heldBack(listing).map((p) => p.id)];
  }
  return body;
}

// The saved passwords this caller may not export, each with the panel's reason.
function heldBack(listing) {
  return Array.isArray(listing.passwordsLeftOut) ? listing.passwordsLeftOut : [];
}

// What an export, import or reset answer left out, each with the panel's reason: whole documents,
// entries of a document (kept as stored, or sent with their secrets hidden) and saved passwords.
export function leftOutLines(answer) {
  const lines = (answer?.leftOut || []).map((l) => ({
    what: l.entry ? `${l.document}: ${l.entry}` : l.document,
    reason: l.reason,
  }));
  for (const p of answer?.passwordsLeftOut || []) {
    lines.push({ what: `saved password: ${p.id}`, reason: p.reason });
  }
  return lines;
}

function LeftOut({ answer, title, testid }) {
  const lines = leftOutLines(answer);
  if (!lines.length) return null;
  return html`<div class="vl-warning" role="status" data-testid=${testid}>
    <p>${title}</p>
    <ul>${lines.map((l, i) => html`<li key=${i}><strong>${l.what}</strong>: ${l.reason}</li>`)}</ul>
  </div>`;
}

// The import request: the file as it is, or wrapped beside the passphrase.
export function importBody(text, passphrase) {
  return passphrase ? `{"bundle":${text.trim()},"passphrase":${JSON.stringify(passphrase)}}` : text;
}

function ExportDialog({ listing, onClose }) {
  const [picked, setPicked] = useState(() =>
    Object.fromEntries(listing.documents.map((d) => [d.document, true])),
  );
  const [entries, setEntries] = useState({});
  const [open, setOpen] = useState(null);
  const [include, setInclude] = useState(false);
  const [passphrase, setPassphrase] = useState('');
  const [ids, setIds] = useState(() => listing.passwordEnvironments.map((p) => p.id));
  const min = listing.minPassphraseLen;
  const [leftOut, setLeftOut] = useState(null); // what the saved file lacks or hides, with why
  const choices = JSON.stringify({ picked, entries, include, passphrase, ids });
  const [opened] = useState(choices);
  const [saved, setSaved] = useState(false);
  // Back or a link while the dialog holds choices not yet exported asks first, as the page
  // forms do; once the file is saved there is nothing left to lose.
  useLeaveGuard(
    !saved && choices !== opened,
    'Leave this page? The export you set up is not saved and will be lost.',
  );
  const run = useAction(async () => {
    const body = exportRequest(listing, picked, entries, { include, passphrase, ids });
    const res = await postRaw('/api/settings/export', JSON.stringify(body));
    const text = await res.text();
    const disposition = res.headers.get('Content-Disposition') || '';
    const m = /filename="([^"]+)"/.exec(disposition);
    saveBlob(new Blob([text], { type: 'application/json' }), m ? m[1] : 'velmora-settings.json');
    setSaved(true);
    let answer = null;
    try {
      answer = JSON.parse(text);
    } catch {
      // the file was saved as it came; nothing more to tell
    }
    // A file that lacks or hides something says so before the dialog goes.
    if (leftOutLines(answer).length) setLeftOut(answer);
    else onClose();
  });
  const short = include && ids.length > 0 && new TextEncoder().encode(passphrase).length < min;
  const held = heldBack(listing);
  return html`<${Dialog} title="Export settings" onClose=${onClose} busy=${run.busy} wide=${true} footer=${html`
    <${Button} onClick=${onClose}>Cancel<//>
    <${Button} kind="primary" busy=${run.busy} disabled=${short} onClick=${() => run.run()}>Export<//>`}>
    <p>The file holds the documents as they are stored, their own secrets (such as passwords in
    alert channels or database connections) in clear. Only the saved environment passwords are
    sealed, by the passphrase below.</p>
    <ul class="vl-backup-docs">
      ${listing.documents.map((d) => {
        const chosen = d.items ? d.items.filter((i) => entries[d.document]?.[i.key] !== false) : [];
        return html`<li key=${d.document}>
          <${Check} label=${d.document} checked=${picked[d.document]} onChange=${(v) => setPicked({ ...picked, [d.document]: v })} />
          ${d.leftOut ? html`<span class="vl-warning">Cannot be exported: ${d.leftOut}</span>` : null}
          ${
            d.items && d.items.length
              ? html`<button type="button" class="vl-link" onClick=${() => setOpen(open === d.document ? null : d.document)}>${countLabel(chosen.length, d.items.length, d.itemLabel)}</button>`
              : null
          }
          ${
            open === d.document
              ? html`<ul>${d.items.map(
                  (i) =>
                    html`<li key=${i.key}><${Check} label=${i.label} hint=${i.detail} checked=${entries[d.document]?.[i.key] !== false} onChange=${(
                      v,
                    ) =>
                      setEntries({
                        ...entries,
                        [d.document]: { ...entries[d.document], [i.key]: v },
                      })} /></li>`,
                )}</ul>`
              : null
          }
        </li>`;
      })}
    </ul>
    ${
      listing.passwordEnvironments.length
        ? html`<${Check} label="Include saved passwords" checked=${include} onChange=${setInclude} />
      ${
        include
          ? html`<${Field} label="Passphrase" hint=${`At least ${min} characters. It is not stored anywhere: without it the passwords in the file cannot be opened.`}>
          <input type="password" autocomplete="new-password" value=${passphrase} onInput=${(e) => setPassphrase(e.currentTarget.value)} />
        <//>
        <ul>${listing.passwordEnvironments.map(
          (p) =>
            html`<li key=${p.id}><${Check} label=${p.name || p.id} hint=${p.username ? `user ${p.username}` : p.orphaned ? 'no longer configured' : ''} checked=${ids.includes(p.id)} onChange=${(
              v,
            ) => setIds(v ? [...ids, p.id] : ids.filter((x) => x !== p.id))} /></li>`,
        )}</ul>`
          : null
      }`
        : null
    }
    ${
      held.length
        ? html`<div class="vl-warning" data-testid="export-passwords-held">
      <p>Saved passwords you cannot export:</p>
      <ul>${held.map((p) => html`<li key=${p.id}><strong>${p.name || p.id}</strong>: ${p.reason}</li>`)}</ul>
    </div>`
        : null
    }
    <${LeftOut} answer=${leftOut} title="The file was saved, leaving out or hiding these:" testid="export-left-out" />
    <${ErrorNote} error=${run.error} />
  <//>`;
}

function Results({ answer, testid }) {
  return html`<ul class="vl-backup-results" data-testid=${testid}>
    ${answer.results.map((r) => html`<li key=${r.document}><strong>${r.document}</strong>: ${r.result}</li>`)}
  </ul>`;
}

function ImportBox({ onDone }) {
  const [file, setFile] = useState(null); // {name, text, parsed}
  const [asking, setAsking] = useState(false);
  const [passphrase, setPassphrase] = useState('');
  const send = useAction(async (pass) => {
    const res = await postRaw('/api/settings/import', importBody(file.text, pass));
    const answer = await res.json();
    onDone();
    return answer;
  });
  const pick = async (e) => {
    const f = e.currentTarget.files[0];
    if (!f) return;
    const text = await f.text();
    let parsed = null;
    try {
      parsed = JSON.parse(text);
    } catch {
      // the panel's answer says what is wrong with it
    }
    setFile({ name: f.name, text, parsed });
    send.reset();
  };
  const bundle = file?.parsed?.bundle || file?.parsed;
  const count = bundle?.documents ? Object.keys(bundle.documents).length : 0;
  const start = () => (bundle?.credentials ? setAsking(true) : send.run(''));
  return html`<div>
    <${Field} label="Settings file"><input type="file" accept=".json,application/json" onChange=${pick} /><//>
    ${file ? html`<p>${file.name}: ${count} documents${bundle?.credentials ? ', saved passwords sealed by a passphrase' : ''}.</p>` : null}
    <${Button} kind="primary" disabled=${!file} busy=${send.busy} onClick=${start}>Import<//>
    <${ErrorNote} error=${send.error} />
    ${send.data ? html`<${Results} answer=${send.data} testid="import-results" />` : null}
    <${LeftOut} answer=${send.data} title="Not imported as the file has them:" testid="import-left-out" />
    ${
      asking
        ? html`<${Dialog} title="Passphrase of the file" onClose=${() => setAsking(false)} footer=${html`
        <${Button} onClick=${() => setAsking(false)}>Cancel<//>
        <${Button} kind="primary" onClick=${() => {
          setAsking(false);
          send.run(passphrase);
        }}>Import<//>`}>
        <${Field} label="Passphrase"><input type="password" value=${passphrase} onInput=${(e) => setPassphrase(e.currentTarget.value)} /><//>
      <//>`
        : null
    }
  </div>`;
}

function ResetBox({ listing, onDone }) {
  const [picked, setPicked] = useState({});
  const [forget, setForget] = useState(false);
  const [asking, setAsking] = useState(false);
  const [answer, setAnswer] = useState(null);
  const names = listing.documents.map((d) => d.document).filter((n) => picked[n]);
  const nothing = names.length === 0 && !forget;
  const named = [...names, ...(forget ? ['the saved passwords'] : [])].join(', ');
  return html`<div>
    <p>Export first: a reset cannot be undone.</p>
    <ul>${listing.documents.map(
      (d) =>
        html`<li key=${d.document}><${Check} label=${d.items ? `${d.document} (${d.items.length} ${d.itemLabel})` : d.document} checked=${!!picked[d.document]} onChange=${(v) => setPicked({ ...picked, [d.document]: v })} /></li>`,
    )}</ul>
    <${Check} label="Also forget the saved environment passwords" hint="They cannot be brought back." checked=${forget} onChange=${setForget} />
    <${Button} kind="danger" disabled=${nothing} onClick=${() => setAsking(true)}>Reset…<//>
    ${answer ? html`<${Results} answer=${answer} testid="reset-results" />` : null}
    <${LeftOut} answer=${answer} title="Not reset:" testid="reset-left-out" />
    ${
      asking
        ? html`<${Confirm} title="Reset settings?" danger=${true} confirmLabel="Reset" onConfirm=${async () => {
            const res = await postRaw(
              '/api/settings/reset',
              JSON.stringify({ documents: names, forgetPasswords: forget }),
            );
            setAnswer(await res.json());
            onDone();
          }} onClose=${() => setAsking(false)}>Reset ${named} to a clean state?<//>`
        : null
    }
  </div>`;
}

export default function BackupSettings() {
  const listing = useAsync(() => getJSON('/api/settings/export/documents'), []);
  const [exporting, setExporting] = useState(false);
  const session = useSession();
  return html`<${Page} title="Backup">
    ${listing.data === undefined && listing.loading ? html`<${Loading} />` : null}
    <${ErrorNote} error=${listing.error} />
    ${
      listing.data
        ? html`
      <section><h2>Export</h2>
        <${Button} kind="primary" onClick=${() => setExporting(true)}>Export settings…<//>
      </section>
      <section><h2>Import</h2><${ImportBox} onDone=${listing.reload} /></section>
      <section><h2>Reset</h2><${ResetBox} listing=${listing.data} onDone=${listing.reload} /></section>
      ${session && session.accountMode ? html`<${CloneSection} />` : null}
      ${exporting ? html`<${ExportDialog} listing=${listing.data} onClose=${() => setExporting(false)} />` : null}`
        : null
    }
  <//>`;
}
