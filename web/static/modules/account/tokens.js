// API tokens for scripts and the command-line client: created with a role, optionally limited
// to some environments and a lifetime; the secret is shown once, right after creating it.
import { useState } from 'preact/hooks';
import { html } from '/static/shell/html.js';
import { ErrorNote, getJSON, postJSON } from '/static/shell/api.js';
import { envName, useEnvironments } from '/static/shell/envs.js';
import { useLeaveGuard } from '/static/shell/router.js';
import {
  Badge,
  Button,
  Check,
  Confirm,
  CopyButton,
  Empty,
  Field,
  Loading,
  Page,
  ago,
  fmtTime,
  useAction,
  useAsync,
} from '/static/shell/ui.js';

const kRoles = ['viewer', 'operator', 'deployer', 'admin'];
const kBlank = { name: '', role: 'viewer', envs: [], ttlDays: '90' };
const kDropNewToken = 'Leave this page? The new token you started is not created and will be lost.';
const kDropSecret = "Leave this page? The new token's secret is not shown again.";

function CreateForm({ onCreated }) {
  const { envs } = useEnvironments();
  const [form, setForm] = useState(kBlank);
  useLeaveGuard(
    form.name !== kBlank.name ||
      form.role !== kBlank.role ||
      form.ttlDays !== kBlank.ttlDays ||
      form.envs.length > 0,
    kDropNewToken,
  );
  const toggleEnv = (id, on) =>
    setForm({ ...form, envs: on ? [...form.envs, id] : form.envs.filter((x) => x !== id) });
  const create = useAction(async () => {
    const ttl = Number.parseInt(form.ttlDays, 10);
    const a = await postJSON('/api/tokens', {
      name: form.name.trim(),
      role: form.role,
      envs: form.envs,
      ttlDays: Number.isFinite(ttl) ? ttl : 0,
    });
    setForm(kBlank);
    onCreated(a);
  });
  const submit = (e) => {
    e.preventDefault();
    create.run();
  };
  const { busy, error } = create;
  return html`<form class="vl-form" onSubmit=${submit}>
    <div class="vl-form-grid">
      <${Field} label="Name" hint="What the token is for, such as the deploy script"><input name="name" value=${form.name} onInput=${(e) => setForm({ ...form, name: e.currentTarget.value })} /><//>
      <${Field} label="Role">
        <select name="role" value=${form.role} onChange=${(e) => setForm({ ...form, role: e.currentTarget.value })}>${kRoles.map((r) => html`<option value=${r} key=${r}>${r}</option>`)}</select>
      <//>
      <${Field} label="Expires after (days)" hint="0 for never"><input name="ttlDays" type="number" min="0" inputmode="numeric" value=${form.ttlDays} onInput=${(e) => setForm({ ...form, ttlDays: e.currentTarget.value })} /><//>
    </div>
    ${
      envs && envs.length > 0
        ? html`<fieldset class="vl-fieldset"><legend>Environments</legend>
      <p class="vl-hint">None ticked: every environment.</p>
      <div class="vl-row">${envs.map((e) => html`<${Check} key=${e.id} label=${envName(e)} checked=${form.envs.includes(e.id)} onChange=${(on) => toggleEnv(e.id, on)} />`)}</div>
    </fieldset>`
        : null
    }
    <${ErrorNote} error=${error} />
    <div class="vl-row"><${Button} type="submit" kind="primary" busy=${busy}>Create token<//></div>
  </form>`;
}

export default function TokensPage() {
  const list = useAsync(async () => {
    const a = await getJSON('/api/tokens');
    return (a && a.tokens) || [];
  }, []);
  const state = { loading: list.loading, error: list.error, tokens: list.data || null };
  const load = list.reload;
  const [created, setCreated] = useState(null);
  const [revoking, setRevoking] = useState(null);
  // The secret is shown this once: leaving before Done asks, as unsaved work does.
  useLeaveGuard(created !== null, kDropSecret);

  const tokens = state.tokens || [];
  return html`<${Page} title="API tokens">
    <div class="vl-card">
      <h2 class="vl-card-title">New token</h2>
      <p class="vl-muted vl-mb">Scripts send a token as <code>Authorization: Bearer …</code>. It acts with its role, never more than the environments it is limited to.</p>
      ${
        created
          ? html`<div class="vl-success vl-new-token" role="status">
        <p>Token <strong>${created.token.name}</strong> was created. Copy its secret now: it is not shown again.</p>
        <p class="vl-secret" aria-label="Token secret">${created.secret}</p>
        <div class="vl-row"><${CopyButton} text=${created.secret} label="Copy secret" /><${Button} onClick=${() => setCreated(null)}>Done<//></div>
      </div>`
          : html`<${CreateForm} onCreated=${(a) => {
              setCreated(a);
              load();
            }} />`
      }
    </div>
    <div class="vl-card">
      <h2 class="vl-card-title">Tokens</h2>
      ${state.loading && !state.tokens ? html`<${Loading} label="Reading the tokens…" />` : null}
      <${ErrorNote} error=${state.error} />
      ${state.tokens && tokens.length === 0 ? html`<${Empty} title="No tokens">Create one above for each script that calls the panel.<//>` : null}
      ${
        tokens.length > 0
          ? html`<div class="vl-table-wrap"><table class="vl-table vl-tokens vl-table-stack">
        <thead><tr><th>Name</th><th>Role</th><th>Environments</th><th>Created</th><th>Expires</th><th>Last used</th><th class="vl-actions"><span class="vl-sr-only">Actions</span></th></tr></thead>
        <tbody>${tokens.map((t) => {
          const expired = t.expiresAt && new Date(t.expiresAt).getTime() < Date.now();
          return html`<tr key=${t.id}>
            <td data-label="Name"><strong>${t.name}</strong></td>
            <td data-label="Role"><${Badge} tone="accent">${t.role}<//></td>
            <td data-label="Environments">${t.envs && t.envs.length > 0 ? t.envs.join(', ') : html`<span class="vl-muted">all</span>`}</td>
            <td data-label="Created" title=${t.createdAt}>${fmtTime(t.createdAt)}</td>
            <td data-label="Expires">${t.expiresAt ? html`<span title=${t.expiresAt} class=${expired ? 'vl-danger-text' : ''}>${expired ? 'expired ' : ''}${fmtTime(t.expiresAt)}</span>` : html`<span class="vl-muted">never</span>`}</td>
            <td data-label="Last used">${t.lastUsed ? html`<span title=${t.lastUsed}>${ago(t.lastUsed)}</span>` : html`<span class="vl-muted">never</span>`}</td>
            <td class="vl-actions"><${Button} class="vl-btn-small" kind="danger" onClick=${() => setRevoking(t)}>Revoke…<//></td>
          </tr>`;
        })}</tbody></table></div>`
          : null
      }
    </div>
    ${
      revoking
        ? html`<${Confirm} title=${`Revoke ${revoking.name}?`} danger confirmLabel="Revoke"
      onConfirm=${async () => {
        await postJSON('/api/tokens/revoke', { id: revoking.id });
        load();
      }} onClose=${() => setRevoking(null)}>
      <p>Scripts that use it are refused from now on. This cannot be undone.</p>
    <//>`
        : null
    }
  <//>`;
}
