// "Your accounts": a person's own accounts on git servers (used for their provider calls
// instead of the shared sign-in). Shown on the Git page and on the profile page. Besides a
// pasted token: Connect (the provider's sign-in page, back here with ?git_connected= or
// ?git_error=), sign-in by code, and GitLab's email and password where the panel offers them.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from '/static/shell/html.js';
import { ErrorNote, api, getJSON, postJSON } from '/static/shell/api.js';
import { replaceQuery } from '/static/shell/router.js';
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

const kNames = { github: 'GitHub', gitlab: 'GitLab', bitbucket: 'Bitbucket' };
const providerName = (p) => kNames[p] || p;

// The outcome of a Connect that came back from the provider: read once, then taken out of
// the address so that a reload does not show it again.
function useConnectOutcome() {
  const [outcome] = useState(() => {
    const q = new URLSearchParams(window.location.search);
    return { connected: q.get('git_connected') || '', error: q.get('git_error') || '' };
  });
  useEffect(() => {
    if (!outcome.connected && !outcome.error) return;
    const q = Object.fromEntries(new URLSearchParams(window.location.search));
    delete q.git_connected;
    delete q.git_error;
    replaceQuery(q);
  }, []);
  return outcome;
}

function ConnectOutcome({ outcome }) {
  if (outcome.error) {
    return html`<p class="vl-error" role="alert" data-k="connect-outcome">${outcome.error}</p>`;
  }
  if (outcome.connected) {
    return html`<p class="vl-success" role="status" data-k="connect-outcome">Your ${providerName(outcome.connected)} account is connected.</p>`;
  }
  return null;
}

function ConnectButtons({ providers }) {
  const start = useAction(async (provider) => {
    const r = await postJSON('/api/git/accounts/oauth/start', { provider });
    window.location.assign(r.url);
  });
  if (providers.length === 0) return null;
  return html`<div class="git-connect" data-k="connect">
    <div class="vl-row">${providers.map(
      (p) =>
        html`<${Button} key=${p} kind="secondary" disabled=${start.busy} onClick=${() => start.run(p)} data-connect=${p}>Connect ${providerName(p)}<//>`,
    )}</div>
    <${ErrorNote} error=${start.error} />
  </div>`;
}

// Sign-in by code: the code, the provider's page to type it on, and polling at the interval
// the panel gives until done, denied or expired.
function DeviceSignIn({ providers, onDone }) {
  const [flow, setFlow] = useState(null); // {provider, id, userCode, verificationUri, ...}
  const [status, setStatus] = useState('');
  const [pollError, setPollError] = useState(null);
  const timer = useRef(0);
  useEffect(() => () => clearTimeout(timer.current), []);
  const poll = (id, seconds) => {
    clearTimeout(timer.current);
    timer.current = setTimeout(
      async () => {
        try {
          const r = await postJSON('/api/git/accounts/device/poll', { id });
          setPollError(null);
          setStatus(r.status);
          if (r.status === 'pending') return poll(id, r.interval || 5);
          if (r.status === 'done') onDone();
        } catch (e) {
          setPollError(e);
          setStatus('failed');
        }
      },
      (seconds || 5) * 1000,
    );
  };
  const start = useAction(async (provider) => {
    const r = await postJSON('/api/git/accounts/device/start', { provider });
    setFlow({ provider, ...r });
    setStatus('pending');
    setPollError(null);
    poll(r.id, r.interval);
  });
  if (providers.length === 0) return null;
  const waiting = flow && status === 'pending';
  return html`<div class="git-device" data-k="device">
    <div class="vl-row">${providers.map(
      (p) =>
        html`<${Button} key=${p} kind="secondary" disabled=${start.busy || waiting} onClick=${() => start.run(p)} data-device=${p}>Sign in to ${providerName(p)} with a code<//>`,
    )}</div>
    <${ErrorNote} error=${start.error} />
    ${
      flow
        ? html`<div class="vl-card git-device-flow" data-k="device-flow">
        <p>Open <a href=${flow.verificationUriComplete || flow.verificationUri} target="_blank" rel="noopener noreferrer" data-k="device-link">${flow.verificationUri}</a> and enter the code</p>
        <p class="vl-mono git-device-code" data-k="device-code">${flow.userCode}</p>
        <p data-k="device-status" role="status">${
          {
            pending: html`Waiting for ${providerName(flow.provider)}…`,
            done: `Your ${providerName(flow.provider)} account is connected.`,
            denied: 'The sign-in was turned down at the provider.',
            expired: 'The code ran out; start again.',
            failed: 'The sign-in stopped.',
          }[status] || ''
        }</p>
        <${ErrorNote} error=${pollError} />
      </div>`
        : null
    }
  </div>`;
}

// GitLab's email (or username) and password, traded at once for tokens; the password is not
// kept, here or on the server.
function PasswordSignIn({ hosts, onSaved }) {
  const [f, setF] = useState({ host: hosts[0] || '', username: '', password: '' });
  const [asking, setAsking] = useState(false);
  const save = () =>
    postJSON('/api/git/accounts', {
      confirm: true,
      method: 'password',
      host: f.host,
      username: f.username,
      token: f.password,
    }).then(() => {
      setF({ ...f, password: '' });
      onSaved();
    });
  if (hosts.length === 0) return null;
  return html`<div class="git-password" data-k="password-signin">
    <h3 class="vl-subtitle">Sign in to GitLab with your email and password</h3>
    <div class="vl-form-grid">
      ${
        hosts.length > 1
          ? html`<${Field} label="Server"><select name="pw-host" value=${f.host} onChange=${(e) => setF({ ...f, host: e.currentTarget.value })}>
          ${hosts.map((h) => html`<option value=${h}>${h}</option>`)}</select><//>`
          : null
      }
      <${Field} label="Email or username"><input name="pw-user" autocomplete="username" value=${f.username} onInput=${(e) => setF({ ...f, username: e.currentTarget.value })} /><//>
      <${Field} label="Password"><input name="pw-password" type="password" autocomplete="current-password" value=${f.password} onInput=${(e) => setF({ ...f, password: e.currentTarget.value })} /><//>
    </div>
    <${Button} kind="primary" disabled=${!f.username.trim() || !f.password.trim()} onClick=${() => setAsking(true)} data-act="password-signin">Sign in<//>
    ${
      asking
        ? html`<${Confirm} title="Sign in to GitLab?" confirmLabel="Sign in" cancelFirst
            onConfirm=${save} onClose=${() => setAsking(false)}>
            <p>Your email and password go to ${f.host} once, for tokens; the panel keeps the tokens, never the password.</p><//>`
        : null
    }
  </div>`;
}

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
  const outcome = useConnectOutcome();
  const accounts = data.data?.accounts || [];
  return html`<section class="git-accounts" data-k="accounts">
    <h2 class="vl-card-title">Your accounts</h2>
    <p class="vl-muted">Where you have your own account, your comments, approvals and merges carry your name; elsewhere the shared sign-in acts.</p>
    <${ConnectOutcome} outcome=${outcome} />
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
          <td data-label="Account">${a.login}${a.name ? ` (${a.name})` : ''} ${a.reconnect ? html`<span data-mark="reconnect"><${Badge} tone="warn" title="Its sign-in ran out or was refused: connect it again">connect again<//></span>` : null}</td>
          <td data-label="Added">${a.connectedAt} <span class="vl-muted">by ${a.via}</span></td>
          <td><${Button} kind="danger" onClick=${() => setRemoving(a)} data-act="remove-account">Remove<//></td>
        </tr>`,
      )}</tbody></table></div>`
    }
    ${data.data ? html`<${ConnectButtons} providers=${data.data.connect || []} />` : null}
    ${data.data ? html`<${DeviceSignIn} providers=${data.data.device || []} onDone=${changed} />` : null}
    ${data.data ? html`<${PasswordSignIn} hosts=${data.data.password || []} onSaved=${changed} />` : null}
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
