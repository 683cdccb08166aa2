// The signed-in workspace account: who and where, signing out, changing the sign-in address
// (a link goes to the new one) and the second factor (turned on on its own page, turned off
// with the password or a current code). API tokens have their own page.
import { useState } from 'preact/hooks';
import { html } from '/static/shell/html.js';
import { ErrorNote, getJSON, postJSON } from '/static/shell/api.js';
import { Badge, Button, Field, Loading, Page, useAction, useAsync } from '/static/shell/ui.js';

function EmailChange({ current }) {
  const [form, setForm] = useState({ email: '', password: '' });
  const [pending, setPending] = useState('');
  const change = useAction(async () => {
    const a = await postJSON('/api/account/email', form);
    setPending(a.pendingEmail);
    setForm({ email: '', password: '' });
  });
  const undo = useAction(async () => {
    await postJSON('/api/account/email/cancel');
    setPending('');
  });
  const submit = (e) => {
    e.preventDefault();
    change.run();
  };
  const cancel = () => undo.run();
  const busy = change.busy;
  const error = change.error || undo.error;
  return html`<form class="vl-form" onSubmit=${submit}>
    <h2 class="vl-card-title">Sign-in address</h2>
    <p class="vl-muted">You sign in as <strong>${current}</strong>.</p>
    ${
      pending
        ? html`<p>Check ${pending} for a link to confirm the change.
          <${Button} onClick=${cancel}>Cancel the change<//></p>`
        : null
    }
    <${Field} label="New address"><input type="email" required value=${form.email}
      onInput=${(e) => setForm({ ...form, email: e.target.value })} /><//>
    <${Field} label="Current password"><input type="password" required autocomplete="current-password"
      value=${form.password} onInput=${(e) => setForm({ ...form, password: e.target.value })} /><//>
    <${ErrorNote} error=${error} />
    <${Button} kind="primary" type="submit" busy=${busy}>Send confirmation link<//>
  </form>`;
}

function SecondFactor({ doc, onChanged }) {
  const [form, setForm] = useState({ password: '', code: '' });
  const turnOff = useAction(async () => {
    await postJSON('/api/account/2fa/disable', form);
    setForm({ password: '', code: '' });
    onChanged();
  });
  const { busy, error } = turnOff;
  if (!doc.twoFactor) {
    return html`<div class="vl-form">
      <h2 class="vl-card-title">Two-step verification <${Badge}>off<//></h2>
      <p><a href="/account/2fa/setup" target="_top">Turn on two-step verification</a></p>
    </div>`;
  }
  const submit = (e) => {
    e.preventDefault();
    turnOff.run();
  };
  return html`<form class="vl-form" onSubmit=${submit}>
    <h2 class="vl-card-title">Two-step verification <${Badge} tone="ok">on<//></h2>
    <p class="vl-muted">${doc.recoveryCodesLeft} recovery code(s) left.</p>
    <${Field} label="Password"><input type="password" autocomplete="current-password"
      value=${form.password} onInput=${(e) => setForm({ ...form, password: e.target.value })} /><//>
    <${Field} label="Or a current code"><input inputmode="numeric" maxlength="6" value=${form.code}
      onInput=${(e) => setForm({ ...form, code: e.target.value })} /><//>
    <${ErrorNote} error=${error} />
    <${Button} type="submit" busy=${busy}>Turn off<//>
  </form>`;
}

export default function WorkspaceAccountPage() {
  const session = useAsync(() => getJSON('/api/account/session'), []);
  const doc = session.data || null;
  const error = doc ? null : session.error;
  const load = session.reload;
  const signOut = async () => {
    try {
      await postJSON('/api/account/logout');
    } finally {
      window.location.assign('/login');
    }
  };
  if (error) return html`<${Page} title="Account"><${ErrorNote} error=${error} /><//>`;
  if (!doc) return html`<${Page} title="Account"><${Loading} /><//>`;
  return html`<${Page} title="Account" actions=${html`<${Button} onClick=${signOut}>Sign out<//>`}>
    <p>${doc.email} · ${doc.tenantName} (${doc.tenant}) · <${Badge}>${doc.role}<//></p>
    <${EmailChange} current=${doc.email} />
    <${SecondFactor} doc=${doc} onChanged=${load} />
    <p><a href="/tokens">API tokens</a></p>
  <//>`;
}
