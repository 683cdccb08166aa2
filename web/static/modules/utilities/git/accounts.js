// "Your accounts": a person's own accounts on git servers (used for their provider calls
// instead of the shared sign-in). Shown on the Git page and on the profile page.
import { useState } from 'preact/hooks';
import { html } from '/static/shell/html.js';
import { ErrorNote, api, getJSON, postJSON } from '/static/shell/api.js';
import {
  Badge,
  Button,
  Check,
  Confirm,
  Field,
  Loading,
  useAction,
  useAsync,
} from '/static/shell/ui.js';

const kinds = [
  ['github', 'GitHub Enterprise'],
  ['gitlab', 'GitLab'],
  ['bitbucket-server', 'Bitbucket Server'],
];

function AddAccount({ servers, onSaved }) {
  const [f, setF] = useState({
    host: servers[0]?.host || '',
    other: false,
    provider: 'github',
    serverUrl: '',
    insecureTLS: false,
    username: '',
    token: '',
  });
  const set = (k) => (e) => setF({ ...f, [k]: e.currentTarget.value });
  const [asking, setAsking] = useState(false);
  const host = f.other ? f.serverUrl : f.host;
  const save = () =>
    postJSON('/api/git/accounts', {
      confirm: true,
      method: 'token',
      host: f.other ? '' : f.host,
      provider: f.other ? f.provider : '',
      serverUrl: f.other ? f.serverUrl : '',
      insecureTLS: f.other && f.insecureTLS,
      username: f.username,
      token: f.token,
    }).then(() => {
      setF({ ...f, token: '' });
      onSaved();
    });
  return html`<div class="git-account-add" data-k="add-account">
    <h3 class="vl-subtitle">Add your account</h3>
    <div class="vl-form-grid">
      <${Field} label="Server">
        <select name="acct-host" value=${f.other ? '' : f.host}
          onChange=${(e) => setF({ ...f, other: e.currentTarget.value === '', host: e.currentTarget.value })}>
          ${servers.map((s) => html`<option value=${s.host}>${s.host}</option>`)}
          <option value="">Another server…</option>
        </select>
      <//>
      ${
        f.other
          ? html`<${Field} label="Kind of server">
          <select name="acct-provider" value=${f.provider} onChange=${set('provider')}>
            ${kinds.map(([v, l]) => html`<option value=${v}>${l}</option>`)}
          </select><//>
        <${Field} label="Address"><input name="acct-url" placeholder="https://git.example.com" value=${f.serverUrl} onInput=${set('serverUrl')} /><//>`
          : null
      }
      <${Field} label="User name (optional)"><input name="acct-user" value=${f.username} onInput=${set('username')} /><//>
      <${Field} label="Access token"><input name="acct-token" type="password" autocomplete="off" value=${f.token} onInput=${set('token')} /><//>
    </div>
    ${f.other ? html`<${Check} label="Do not verify the server's certificate" checked=${f.insecureTLS} onChange=${(v) => setF({ ...f, insecureTLS: v })} />` : null}
    <${Button} kind="primary" disabled=${!f.token.trim() || !host.trim()} onClick=${() => setAsking(true)} data-act="add-account">Add account<//>
    ${
      asking
        ? html`<${Confirm} title="Store your sign-in?" confirmLabel="Add account" cancelFirst
            onConfirm=${save} onClose=${() => setAsking(false)}>
            <p>The token is checked with ${host.trim()}, then stored for you alone. Your calls to that server then act as your account.</p><//>`
        : null
    }
  </div>`;
}

export function YourAccounts({ onChange }) {
  const data = useAsync(() => getJSON('/api/git/accounts'), []);
  const [removing, setRemoving] = useState(null);
  const changed = () => {
    data.reload();
    if (onChange) onChange();
  };
  const accounts = data.data?.accounts || [];
  return html`<section class="git-accounts" data-k="accounts">
    <h2 class="vl-card-title">Your accounts</h2>
    <p class="vl-muted">Where you have your own account, your comments, approvals and merges carry your name; elsewhere the shared sign-in acts.</p>
    <${ErrorNote} error=${data.error} />
    ${data.loading && !data.data ? html`<${Loading} />` : null}
    ${
      accounts.length === 0
        ? data.data
          ? html`<p class="vl-muted">You have no accounts of your own yet.</p>`
          : null
        : html`<div class="vl-table-wrap"><table class="vl-table vl-table-stack">
      <thead><tr><th>Server</th><th>Account</th><th>Added</th><th></th></tr></thead>
      <tbody>${accounts.map(
        (a) => html`<tr key=${a.host} data-account=${a.host}>
          <td data-label="Server" class="vl-mono">${a.host}</td>
          <td data-label="Account">${a.login}${a.name ? ` (${a.name})` : ''} ${a.reconnect ? html`<${Badge} tone="warn">connect again<//>` : null}</td>
          <td data-label="Added">${a.connectedAt} <span class="vl-muted">by ${a.via}</span></td>
          <td><${Button} kind="danger" onClick=${() => setRemoving(a)} data-act="remove-account">Remove<//></td>
        </tr>`,
      )}</tbody></table></div>`
    }
    ${data.data ? html`<${AddAccount} servers=${data.data.servers || []} onSaved=${changed} />` : null}
    ${
      removing
        ? html`<${Confirm} title=${`Remove your account on ${removing.host}?`} danger confirmLabel="Remove"
            onConfirm=${() => api(`/api/git/accounts?host=${encodeURIComponent(removing.host)}`, { method: 'DELETE' }).then(changed)}
            onClose=${() => setRemoving(null)}>
            <p>The panel forgets your token for ${removing.host} (${removing.login}); calls there use the shared sign-in again. The token stays valid at the provider.</p><//>`
        : null
    }
  </section>`;
}
