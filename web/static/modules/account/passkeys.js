// Passkeys of the signed-in account: register one on this device or a security key, see when
// each was last used, and delete those no longer wanted. The sign-in page uses passkeySignIn.
import { useEffect, useState } from 'preact/hooks';
import { html } from '/static/shell/html.js';
import { ApiError, ErrorNote, api, getJSON, postJSON } from '/static/shell/api.js';
import { Button, Confirm, Empty, Field, Loading, Page, ago, fmtTime } from '/static/shell/ui.js';

const kKinds = [
  { id: 'device', label: 'This device (fingerprint, face or PIN)' },
  { id: 'security-key', label: 'A security key' },
  { id: '', label: 'Let the browser offer both' },
];
const kKindNames = { device: 'This device', 'security-key': 'Security key' };

// The passkey routes of this panel: a workspace account's own under /api/account/webauthn
// (the session document says accountMode), otherwise the single-host panel's.
let routesBase = null;
function passkeyRoutes() {
  routesBase ??= getJSON('/api/session').then(
    (doc) => (doc && doc.accountMode === true ? '/api/account/webauthn' : '/api/webauthn'),
    () => '/api/webauthn',
  );
  return routesBase;
}

export function passkeysSupported() {
  return (
    typeof window.PublicKeyCredential === 'function' &&
    typeof PublicKeyCredential.parseCreationOptionsFromJSON === 'function'
  );
}

// The browser's answer as JSON; a cancelled prompt becomes a plain sentence.
async function ask(run) {
  try {
    const cred = await run();
    if (!cred) throw new ApiError('The browser returned no passkey.', 0, null);
    return cred.toJSON();
  } catch (err) {
    if (err instanceof ApiError) throw err;
    if (err && err.name === 'NotAllowedError') {
      throw new ApiError('The passkey prompt was closed or timed out.', 0, null);
    }
    if (err && err.name === 'InvalidStateError') {
      throw new ApiError('That device is already registered.', 0, null);
    }
    throw new ApiError((err && err.message) || String(err), 0, null);
  }
}

// Signs in with a passkey; `username` may be empty (the browser then offers every passkey).
export async function passkeySignIn({ username, remember }) {
  const opts = await postJSON('/api/webauthn/login/begin', { username: username || '' });
  const publicKey = PublicKeyCredential.parseRequestOptionsFromJSON(opts.publicKey);
  const answer = await ask(() => navigator.credentials.get({ publicKey }));
  return postJSON(`/api/webauthn/login/finish${remember ? '?remember=1' : ''}`, answer);
}

async function registerPasskey({ label, kind }) {
  const base = await passkeyRoutes();
  const opts = await postJSON(`${base}/register/begin`, { label, kind });
  const publicKey = PublicKeyCredential.parseCreationOptionsFromJSON(opts.publicKey);
  const answer = await ask(() => navigator.credentials.create({ publicKey }));
  return postJSON(`${base}/register/finish`, answer);
}

function AddForm({ onAdded }) {
  const [label, setLabel] = useState('');
  const [kind, setKind] = useState('device');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const submit = async (e) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      const list = await registerPasskey({ label: label.trim(), kind });
      setLabel('');
      onAdded(list);
    } catch (err) {
      setError(err);
    }
    setBusy(false);
  };
  return html`<form class="vl-form vl-passkey-add" onSubmit=${submit}>
    <div class="vl-form-grid">
      <${Field} label="Name" hint="So you can tell it apart later, such as “Work laptop”">
        <input name="label" maxlength="60" value=${label} onInput=${(e) => setLabel(e.currentTarget.value)} />
      <//>
      <${Field} label="Kind">
        <select name="kind" value=${kind} onChange=${(e) => setKind(e.currentTarget.value)}>
          ${kKinds.map((k) => html`<option value=${k.id} key=${k.id}>${k.label}</option>`)}
        </select>
      <//>
    </div>
    <${ErrorNote} error=${error} />
    <div class="vl-row"><${Button} type="submit" kind="primary" busy=${busy}>Add passkey<//></div>
  </form>`;
}

export default function PasskeysPage() {
  const [state, setState] = useState({ loading: true, error: null, passkeys: null });
  const [deleting, setDeleting] = useState(null);
  const show = (a) => setState({ loading: false, error: null, passkeys: (a && a.passkeys) || [] });
  const load = () =>
    passkeyRoutes()
      .then((base) => getJSON(`${base}/credentials`))
      .then(show, (error) => setState((s) => ({ ...s, loading: false, error })));
  useEffect(() => {
    load();
  }, []);

  const list = state.passkeys || [];
  return html`<${Page} title="Passkeys">
    <div class="vl-card">
      <h2 class="vl-card-title">Add a passkey</h2>
      <p class="vl-muted vl-mb">A passkey signs you in without a password, with this device's lock or a security key.</p>
      ${
        passkeysSupported()
          ? html`<${AddForm} onAdded=${show} />`
          : html`<p class="vl-warning">This browser cannot create passkeys.</p>`
      }
    </div>
    <div class="vl-card">
      <h2 class="vl-card-title">Your passkeys</h2>
      ${state.loading && !state.passkeys ? html`<${Loading} label="Reading your passkeys…" />` : null}
      <${ErrorNote} error=${state.error} />
      ${state.passkeys && list.length === 0 ? html`<${Empty} title="No passkeys">Add one above to sign in without a password.<//>` : null}
      ${
        list.length > 0
          ? html`<div class="vl-table-wrap"><table class="vl-table vl-passkeys vl-table-stack">
        <thead><tr><th>Name</th><th>Kind</th><th>Added</th><th>Last used</th><th class="vl-actions"><span class="vl-sr-only">Actions</span></th></tr></thead>
        <tbody>${list.map(
          (p) => html`<tr key=${p.id}>
            <td data-label="Name"><strong>${p.label}</strong></td>
            <td data-label="Kind" class="vl-passkey-kind">${p.kind ? kKindNames[p.kind] || p.kind : html`<span class="vl-muted">not told</span>`}</td>
            <td data-label="Added" title=${p.addedAt}>${fmtTime(p.addedAt)}</td>
            <td data-label="Last used">${p.lastUsed ? html`<span title=${p.lastUsed}>${ago(p.lastUsed)}</span>` : html`<span class="vl-muted">never</span>`}</td>
            <td class="vl-actions"><${Button} class="vl-btn-small" kind="danger" onClick=${() => setDeleting(p)}>Delete…<//></td>
          </tr>`,
        )}</tbody></table></div>`
          : null
      }
    </div>
    ${
      deleting
        ? html`<${Confirm} title=${`Delete ${deleting.label}?`} danger confirmLabel="Delete"
      onConfirm=${async () => {
        show(
          await api(`${await passkeyRoutes()}/credentials?id=${encodeURIComponent(deleting.id)}`, {
            method: 'DELETE',
          }),
        );
      }} onClose=${() => setDeleting(null)}>
      <p>It can no longer sign you in. Remove it from the device too if you like.</p>
    <//>`
        : null
    }
  <//>`;
}
