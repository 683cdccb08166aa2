// Passkeys of the signed-in account: register one on this device or a security key, see when
// each was last used, and delete those no longer wanted.
import { useState } from 'preact/hooks';
import { html } from '/static/shell/html.js';
import { ErrorNote, api, getJSON } from '/static/shell/api.js';
import {
  passkeyAddressProblem,
  passkeyRoutes,
  passkeysSupported,
  registerPasskey,
} from '/static/shell/passkeys.js';
import {
  Button,
  Confirm,
  Empty,
  Field,
  Loading,
  Page,
  ago,
  fmtTime,
  useAction,
  useAsync,
} from '/static/shell/ui.js';

const kKinds = [
  { id: 'device', label: 'This device (fingerprint, face or PIN)' },
  { id: 'security-key', label: 'A security key' },
  { id: '', label: 'Let the browser offer both' },
];
const kKindNames = { device: 'This device', 'security-key': 'Security key' };

function AddForm({ onAdded }) {
  const [label, setLabel] = useState('');
  const [kind, setKind] = useState('device');
  const add = useAction(async () => {
    const list = await registerPasskey({ label: label.trim(), kind });
    setLabel('');
    onAdded(list);
  });
  const submit = (e) => {
    e.preventDefault();
    add.run();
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
    <${ErrorNote} error=${add.error} />
    <div class="vl-row"><${Button} type="submit" kind="primary" busy=${add.busy}>Add passkey<//></div>
  </form>`;
}

export default function PasskeysPage() {
  const read = useAsync(() => passkeyRoutes().then((base) => getJSON(`${base}/credentials`)), []);
  const [deleting, setDeleting] = useState(null);
  const show = (a) => read.setData(a);
  const passkeys = read.data ? read.data.passkeys || [] : null;
  const list = passkeys || [];
  const addressProblem = passkeyAddressProblem();
  return html`<${Page} title="Passkeys">
    <div class="vl-card">
      <h2 class="vl-card-title">Add a passkey</h2>
      <p class="vl-muted vl-mb">A passkey signs you in without a password, with this device's lock or a security key.</p>
      ${
        !passkeysSupported()
          ? html`<p class="vl-warning">This browser cannot create passkeys.</p>`
          : addressProblem
            ? html`<p class="vl-warning" role="status">${addressProblem}</p>`
            : html`<${AddForm} onAdded=${show} />`
      }
    </div>
    <div class="vl-card">
      <h2 class="vl-card-title">Your passkeys</h2>
      ${read.loading && !passkeys ? html`<${Loading} label="Reading your passkeys…" />` : null}
      <${ErrorNote} error=${read.error} />
      ${passkeys && list.length === 0 ? html`<${Empty} title="No passkeys">Add one above to sign in without a password.<//>` : null}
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
