// Sign-in: the page a visitor sees first, and the dialog that asks again when a session ends
// while a page is open (the page underneath keeps what the user typed).
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from './html.js';
import { ApiError, ErrorNote, postJSON } from './api.js';
import { Button, Check, Dialog, Field } from './ui.js';
import { Logo } from './layout.js';
import { passkeySignIn, passkeysUsable } from './passkeys.js';

// A failed single sign-on or social sign-in comes back as /?sso_error=<sentence>, a failed
// link as ?social_error=<sentence>; both are shown as text only.
function ssoError() {
  const q = new URLSearchParams(window.location.search);
  return q.get('sso_error') || q.get('social_error') || '';
}

// A link that succeeded while this browser's session ended: ?social_linked=<provider>.
function socialLinked() {
  const key = new URLSearchParams(window.location.search).get('social_linked') || '';
  const names = { google: 'Google', microsoft: 'Microsoft', apple: 'Apple', facebook: 'Facebook' };
  return key ? names[key] || key : '';
}

function Doors({ session }) {
  const doors = [];
  if (session && session.sso && session.sso.enabled && session.sso.loginUrl) {
    doors.push({ id: 'sso', name: 'Single sign-on', loginUrl: session.sso.loginUrl });
  }
  for (const s of session && Array.isArray(session.social) ? session.social : []) {
    if (s && s.loginUrl) doors.push({ id: s.id, name: s.name || s.id, loginUrl: s.loginUrl });
  }
  if (doors.length === 0) return null;
  return html`<div class="vl-signin-doors">
    <p class="vl-divider"><span>or</span></p>
    ${doors.map((d) => html`<a class="vl-btn vl-btn-secondary vl-btn-block" key=${d.id} href=${d.loginUrl}>Sign in with ${d.name}</a>`)}
  </div>`;
}

// The form itself; onSignedIn runs after the panel accepted the sign-in.
export function SignInForm({ session, onSignedIn, focusFirst = false }) {
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [remember, setRemember] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const [inUse, setInUse] = useState(null); // {error, inUseBy, idleMinutes} of a refusal
  const [passkeyBusy, setPasskeyBusy] = useState(false);
  const sso = ssoError();
  const linked = socialLinked();
  const userRef = useRef(null);
  const passRef = useRef(null);
  useEffect(() => {
    if (focusFirst) userRef.current?.focus();
  }, []);

  const submit = async (force) => {
    if (username.trim() === '') {
      setError('Enter your user name.');
      userRef.current?.focus();
      return;
    }
    if (password === '') {
      setError('Enter your password.');
      passRef.current?.focus();
      return;
    }
    setBusy(true);
    setError(null);
    try {
      await postJSON('/api/login', {
        username: username.trim(),
        password,
        remember,
        force: !!force,
      });
      setInUse(null);
      await onSignedIn();
    } catch (err) {
      if (err instanceof ApiError && err.status === 409 && err.body && err.body.inUseBy) {
        setInUse(err.body);
      } else {
        setInUse(null);
        setError(err);
        if (err instanceof ApiError && err.status === 401) passRef.current?.select();
      }
      setBusy(false);
    }
  };

  const withPasskey = async () => {
    setPasskeyBusy(true);
    setError(null);
    try {
      await passkeySignIn({ username: username.trim(), remember });
      await onSignedIn();
    } catch (err) {
      setError(err);
      setPasskeyBusy(false);
    }
  };
  const offerPasskey = session && session.passkeys === true && passkeysUsable();

  return html`<form class="vl-signin-form" noValidate onSubmit=${(e) => {
    e.preventDefault();
    submit(false);
  }}>
    <${Field} label="User name">
      <input ref=${userRef} name="username" autocomplete="username" autocapitalize="none" spellcheck=${false}
        value=${username} onInput=${(e) => setUsername(e.currentTarget.value)} data-autofocus />
    <//>
    <${Field} label="Password">
      <input ref=${passRef} name="password" type="password" autocomplete="current-password"
        value=${password} onInput=${(e) => setPassword(e.currentTarget.value)} />
    <//>
    <${Check} label="Keep me signed in on this browser" checked=${remember} onChange=${setRemember} />
    ${sso && !error ? html`<p class="vl-error vl-sso-error" role="alert">${sso}</p>` : null}
    ${linked && !sso && !error ? html`<p class="vl-success vl-social-linked" role="status">${linked} is linked; sign in to carry on.</p>` : null}
    <${ErrorNote} error=${error} />
    ${
      inUse
        ? html`<div class="vl-warning" role="alert">
      <p>${inUse.error}</p>
      <p>Signing in anyway ends that session.</p>
      <div class="vl-row">
        <${Button} kind="danger" busy=${busy} onClick=${() => submit(true)}>Sign in anyway<//>
        <${Button} onClick=${() => setInUse(null)} disabled=${busy}>Cancel<//>
      </div>
    </div>`
        : null
    }
    <${Button} kind="primary" type="submit" busy=${busy && !inUse} disabled=${busy || passkeyBusy} class="vl-btn-block">Sign in<//>
    ${
      offerPasskey
        ? html`<${Button} class="vl-btn-block vl-passkey-signin" busy=${passkeyBusy} disabled=${busy} onClick=${withPasskey}>Sign in with a passkey<//>`
        : null
    }
    <${Doors} session=${session} />
  </form>`;
}

export function SignInPage({ session, onSignedIn }) {
  return html`<main class="vl-signin" id="vl-main" tabindex="-1">
    <div class="vl-signin-card vl-card">
      <div class="vl-signin-brand"><${Logo} /><span class="vl-brand-name">Velmora</span></div>
      <h1 class="vl-page-title">Sign in</h1>
      <${SignInForm} session=${session} onSignedIn=${onSignedIn} focusFirst />
    </div>
  </main>`;
}

// Shown over an open page when its session has ended.
export function SignInAgain({ session, onSignedIn }) {
  return html`<${Dialog} title="Your session has ended">
    <p class="vl-muted">Sign in again to carry on; this page keeps what you entered.</p>
    <${SignInForm} session=${session} onSignedIn=${onSignedIn} />
  <//>`;
}
