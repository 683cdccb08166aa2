// The browser side of passkeys: whether this page can use them at all, the prompt's answer as
// JSON, sign-in with one, and registering a new one. The sign-in page and the passkeys page share
// it.
import { ApiError, getJSON, postJSON } from './api.js';

// The passkey routes of this panel: a workspace account's own under /api/account/webauthn
// (the session document says accountMode), otherwise the single-host panel's.
let routesBase = null;
export function passkeyRoutes() {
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

// Browsers bind a passkey to a registrable host name and refuse it on a bare IP address, and
// on plain HTTP anywhere but localhost ("This is an invalid domain."). Null when this address
// can use passkeys, else the sentence that says why not.
export const kPasskeyAddress =
  'Passkeys need this panel opened over HTTPS under a host name, or at http://localhost on this machine.';

export function passkeyAddressProblem(loc = window.location) {
  const host = String(loc.hostname || '').toLowerCase();
  const ip = /^[0-9.]+$/.test(host) || host.includes(':') || host.startsWith('[');
  const local = host === 'localhost' || host.endsWith('.localhost');
  if (ip) return kPasskeyAddress;
  if (loc.protocol !== 'https:' && !local) return kPasskeyAddress;
  return null;
}

// Passkeys can be used from this page: the browser has the calls and the address suits them.
export function passkeysUsable() {
  return passkeysSupported() && passkeyAddressProblem() === null;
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
    if (err && err.name === 'SecurityError') throw new ApiError(kPasskeyAddress, 0, null);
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

export async function registerPasskey({ label, kind }) {
  const base = await passkeyRoutes();
  const opts = await postJSON(`${base}/register/begin`, { label, kind });
  const publicKey = PublicKeyCredential.parseCreationOptionsFromJSON(opts.publicKey);
  const answer = await ask(() => navigator.credentials.create({ publicKey }));
  return postJSON(`${base}/register/finish`, answer);
}
