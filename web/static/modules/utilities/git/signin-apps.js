// "Sign-in apps" (admins): the OAuth app registered with each provider, through which people
// connect their own accounts. The client secret is never shown, only whether one is set; an
// empty secret field keeps the stored one.
import { useState } from 'preact/hooks';
import { html } from '/static/shell/html.js';
import { ErrorNote, getJSON, postJSON } from '/static/shell/api.js';
import {
  Button,
  Check,
  Confirm,
  CopyButton,
  Field,
  Loading,
  useAction,
  useAsync,
} from '/static/shell/ui.js';

const kProviders = [
  ['github', 'GitHub'],
  ['gitlab', 'GitLab'],
  ['bitbucket', 'Bitbucket'],
];

function AppForm({ provider, name, view, onSaved }) {
  const [f, setF] = useState({
    clientId: view.clientId || '',
    clientSecret: '',
    device: !!view.device,
  });
  const [removing, setRemoving] = useState(false);
  const save = useAction(() =>
    postJSON('/api/git/accounts/apps', {
      provider,
      clientId: f.clientId,
      clientSecret: f.clientSecret,
      device: f.device,
    }).then(() => {
      setF({ ...f, clientSecret: '' });
      onSaved();
    }),
  );
  const remove = () => postJSON('/api/git/accounts/apps', { provider, clear: true }).then(onSaved);
  return html`<div class="vl-card git-signin-app" data-app=${provider}>
    <h3 class="vl-subtitle">${name}</h3>
    <div class="vl-form-grid">
      <${Field} label="Client ID"><input name=${`${provider}-client-id`} value=${f.clientId} onInput=${(e) => setF({ ...f, clientId: e.currentTarget.value })} /><//>
      <${Field} label="Client secret" hint=${view.clientSecretSet ? 'A secret is set; type a new one to replace it.' : 'No secret is set.'}>
        <input name=${`${provider}-client-secret`} type="password" autocomplete="off" value=${f.clientSecret}
          placeholder=${view.clientSecretSet ? '(set)' : ''} onInput=${(e) => setF({ ...f, clientSecret: e.currentTarget.value })} /><//>
    </div>
    ${view.canDevice ? html`<${Check} label="Offer sign-in by code" checked=${f.device} onChange=${(v) => setF({ ...f, device: v })} />` : null}
    <div class="vl-row">
      <${Button} kind="primary" disabled=${save.busy} onClick=${() => save.run()} data-act="save-app">Save<//>
      ${view.clientId ? html`<${Button} kind="danger" onClick=${() => setRemoving(true)} data-act="remove-app">Remove<//>` : null}
    </div>
    <${ErrorNote} error=${save.error} />
    ${
      removing
        ? html`<${Confirm} title=${`Remove the ${name} sign-in app?`} danger confirmLabel="Remove"
            onConfirm=${remove} onClose=${() => setRemoving(false)}>
            <p>People can no longer connect ${name} accounts through it; accounts already connected keep working until their sign-in runs out.</p><//>`
        : null
    }
  </div>`;
}

export function SignInApps() {
  const data = useAsync(() => getJSON('/api/git/accounts/apps'), []);
  const d = data.data;
  return html`<section class="git-signin-apps" data-k="signin-apps">
    <h2 class="vl-card-title">Sign-in apps</h2>
    <p class="vl-muted">Register an OAuth app with a provider and enter it here; people can then connect their own accounts by signing in there instead of pasting a token.</p>
    <${ErrorNote} error=${data.error} />
    ${data.loading && !d ? html`<${Loading} />` : null}
    ${
      d
        ? html`<p>Callback address to register with the app: <code data-k="callback">${d.callback}</code> <${CopyButton} text=${d.callback} /></p>
      ${
        d.redirectAvailable
          ? null
          : html`<p class="vl-note" data-k="no-redirect">This panel serves workspaces, so providers cannot send anyone back to it: only sign-in by code can be offered.</p>`
      }
      ${kProviders.map(
        ([p, name]) =>
          html`<${AppForm} key=${`${p}:${d.apps[p]?.clientId}:${d.apps[p]?.clientSecretSet}`} provider=${p} name=${name} view=${d.apps[p] || {}} onSaved=${data.reload} />`,
      )}`
        : null
    }
  </section>`;
}
