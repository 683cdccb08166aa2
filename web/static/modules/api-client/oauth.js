// The OAuth 2.0 settings of a request: the panel fetches the token, caches it per user and send
// target, and puts it into the request.
import { useState } from 'preact/hooks';
import { ErrorNote, api } from '/static/shell/api.js';
import { html } from '/static/shell/html.js';
import { Button, Check, Field, useAction } from '/static/shell/ui.js';

export const kNoOAuth = {
  enabled: false,
  grant: 'client_credentials',
  accessTokenUrl: '',
  clientId: '',
  clientSecret: '',
  scope: '',
  username: '',
  password: '',
  credentialsIn: 'basic',
  tokenIn: 'header',
  prefix: 'Bearer',
};

// The request's "oauth2" member, its texts filled by `fill`; undefined when off.
export function oauthOf(o, fill) {
  if (!o || !o.enabled) return undefined;
  const out = {};
  for (const k of Object.keys(kNoOAuth)) if (k !== 'enabled') out[k] = fill(String(o[k] ?? ''));
  return out;
}

export function OAuthSettings({ value, onChange }) {
  const o = { ...kNoOAuth, ...(value || {}) };
  const forgetting = useAction(() => api('/api/http/oauth2', { method: 'DELETE' }));
  const { busy, error } = forgetting;
  const [forgot, setForgot] = useState(false);
  const set = (k) => (e) => onChange({ ...o, [k]: e.currentTarget.value });
  const forget = async () => {
    setForgot(false);
    setForgot(await forgetting.run());
  };
  return html`<details class="vl-api-oauth" open=${o.enabled}>
    <summary>OAuth 2.0${o.enabled ? ' (on)' : ''}</summary>
    <${Check} label="Get an OAuth 2.0 token for this request" checked=${o.enabled} onChange=${(v) => onChange({ ...o, enabled: v })} />
    ${
      o.enabled
        ? html`<div class="vl-form-grid">
      <${Field} label="Grant"><select value=${o.grant} onChange=${set('grant')}>
        <option value="client_credentials">Client credentials</option><option value="password">Password</option></select><//>
      <${Field} label="Access token URL"><input value=${o.accessTokenUrl} onInput=${set('accessTokenUrl')} placeholder="https://auth.example.com/token" /><//>
      <${Field} label="Client ID"><input value=${o.clientId} onInput=${set('clientId')} /><//>
      <${Field} label="Client secret"><input type="password" value=${o.clientSecret} onInput=${set('clientSecret')} autocomplete="off" /><//>
      <${Field} label="Scope"><input value=${o.scope} onInput=${set('scope')} /><//>
      <${Field} label="Client credentials in"><select value=${o.credentialsIn} onChange=${set('credentialsIn')}>
        <option value="basic">Basic header</option><option value="body">Form body</option></select><//>
      ${
        o.grant === 'password'
          ? html`<${Field} label="Username"><input value=${o.username} onInput=${set('username')} /><//>
        <${Field} label="Password"><input type="password" value=${o.password} onInput=${set('password')} autocomplete="off" /><//>`
          : null
      }
      <${Field} label="Token goes in"><select value=${o.tokenIn} onChange=${set('tokenIn')}>
        <option value="header">Authorization header</option><option value="query">access_token query value</option></select><//>
      <${Field} label="Header prefix"><input value=${o.prefix} onInput=${set('prefix')} placeholder="Bearer" /><//>
    </div>`
        : null
    }
    <div class="vl-row">
      <${Button} onClick=${forget} busy=${busy}>Forget tokens<//>
      ${forgot ? html`<span class="vl-muted" role="status">Your tokens are forgotten; the next send fetches a new one.</span>` : null}
    </div>
    <${ErrorNote} error=${error} />
  </details>`;
}

export function OAuthResult({ result }) {
  if (!result) return null;
  return html`<p class="vl-api-oauth-result">OAuth 2.0 token: <strong class="vl-api-oauth-how">${result.token}</strong>
    ${result.expiresIn ? html` · expires in ${result.expiresIn} s` : null}
    ${result.header ? html` · put in <span class="vl-mono">${result.header}</span>` : html` · the request's own Authorization header was kept`}</p>`;
}
