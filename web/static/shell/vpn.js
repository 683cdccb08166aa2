// The VPN chip of the top bar: the VPN applications of the panel's own machine with the state of
// their tunnels, connect and disconnect, the sign-ins saved for them, and (for administrators)
// VPNs described by their own commands. Shown only when the session document says `vpn`.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { html } from './html.js';
import { ApiError, ErrorNote, api, getJSON, postJSON } from './api.js';
import { Badge, Button, Dialog, Field, Confirm, useAction } from './ui.js';
import { roleAtLeast } from './session.js';
import { lastEnv } from './envs.js';

const kPollMs = 30_000;
const kFollowMs = 2_000;
const kFollowLimitMs = 180_000;
const kAutoKey = 'vl_vpn_autoconnect';
const kAutoEveryMs = 300_000;

const kStateTone = { connected: 'ok', disconnected: 'neutral', unknown: 'neutral' };
const kAttemptTone = {
  connected: 'ok',
  disconnected: 'neutral',
  failed: 'danger',
  dialing: 'accent',
  opened: 'accent',
  'handed-off': 'warn',
};

// The connection remembered for connecting by itself: {client, profile, lastAt}, or null.
function readAuto() {
  try {
    const v = JSON.parse(localStorage.getItem(kAutoKey) || 'null');
    return v && typeof v.client === 'string' ? v : null;
  } catch {
    return null;
  }
}
function writeAuto(v) {
  try {
    if (v) localStorage.setItem(kAutoKey, JSON.stringify(v));
    else localStorage.removeItem(kAutoKey);
  } catch {
    // not remembered; connecting by hand still works
  }
}

const sameConn = (a, client, profile) =>
  !!a && a.client === client && (a.profile || '') === (profile || '');

// The sign-in saved for one connection (or for the whole application when `profile` is empty).
// Password and secret are never shown: the fields start empty, and empty keeps what is saved.
function CredentialsDialog({ client, profile, onClose, onSaved }) {
  const facts = profile || client;
  const [form, setForm] = useState({
    username: facts.username || '',
    password: '',
    server: client.server || '',
    totpSecret: '',
  });
  const [dirty, setDirty] = useState(false);
  const set = (k) => (e) => {
    setForm({ ...form, [k]: e.currentTarget.value });
    setDirty(true);
  };
  const save = useAction(async () => {
    const body = {
      client: client.id,
      profile: profile ? profile.name : '',
      username: form.username,
      password: form.password,
      totpSecret: form.totpSecret,
    };
    if (client.needsServer) body.server = form.server;
    return api('/api/vpn/credentials', { method: 'PUT', body });
  });
  const clear = useAction(() =>
    api('/api/vpn/credentials', {
      method: 'DELETE',
      body: { client: client.id, profile: profile ? profile.name : '' },
    }),
  );
  const busy = save.busy || clear.busy;
  const close = () => {
    if (dirty && !window.confirm('Close the sign-in form? What you typed will be lost.')) return;
    onClose();
  };
  const submit = async (e) => {
    e.preventDefault();
    if (await save.run()) {
      setForm({ ...form, password: '', totpSecret: '' });
      setDirty(false);
      onSaved('Sign-in saved.');
    }
  };
  const label = profile ? `${client.name}: ${profile.name}` : client.name;
  return html`<${Dialog} title=${`Sign-in for ${label}`} onClose=${close} busy=${busy}
    footer=${html`
      ${
        facts.hasCredentials || facts.username
          ? html`<${Button} kind="danger" busy=${clear.busy} disabled=${save.busy}
              onClick=${async () => {
                if (await clear.run()) onSaved('Sign-in cleared.');
              }}>Clear saved sign-in<//>`
          : null
      }
      <${Button} onClick=${close} disabled=${busy}>Cancel<//>
      <${Button} kind="primary" type="submit" form="vl-vpn-cred-form" busy=${save.busy} disabled=${clear.busy}>Save<//>`}>
    <form id="vl-vpn-cred-form" class="vl-form" onSubmit=${submit}>
      <${Field} label="User name"><input name="username" autocomplete="off" value=${form.username} onInput=${set('username')} required /><//>
      <${Field} label="Password" hint=${facts.hasCredentials ? 'A password is saved; leave this empty to keep it.' : undefined}>
        <input name="password" type="password" autocomplete="new-password" value=${form.password} onInput=${set('password')} />
      <//>
      ${
        client.needsServer
          ? html`<${Field} label="Server"><input name="server" autocomplete="off" value=${form.server} onInput=${set('server')} /><//>`
          : null
      }
      <${Field} label="One-time code secret (base32)"
        hint=${facts.hasTOTP ? 'A secret is saved; leave this empty to keep it.' : 'Optional: the panel then sends the current code with the sign-in.'}>
        <input name="totpSecret" type="password" autocomplete="off" value=${form.totpSecret} onInput=${set('totpSecret')} />
      <//>
    </form>
    <${ErrorNote} error=${save.error || clear.error} />
  <//>`;
}

// An administrator's own VPN: commands the panel runs through the shell of its machine.
function CustomDialog({ profile, onClose, onSaved }) {
  const [form, setForm] = useState({
    name: profile ? profile.name : '',
    adapterMatch: (profile && profile.adapterMatch) || '',
    connectCmd: (profile && profile.connectCmd) || '',
    disconnectCmd: (profile && profile.disconnectCmd) || '',
  });
  const [dirty, setDirty] = useState(false);
  const set = (k) => (e) => {
    setForm({ ...form, [k]: e.currentTarget.value });
    setDirty(true);
  };
  const save = useAction(() =>
    postJSON('/api/vpn/custom', {
      id: profile ? profile.id : '',
      ...form,
      needsCreds: true,
    }),
  );
  const close = () => {
    if (dirty && !window.confirm('Close this form? What you typed will be lost.')) return;
    onClose();
  };
  const submit = async (e) => {
    e.preventDefault();
    if (await save.run()) onSaved(profile ? 'Custom VPN saved.' : 'Custom VPN added.');
  };
  return html`<${Dialog} title=${profile ? `Edit ${profile.name}` : 'Add a custom VPN'} wide onClose=${close} busy=${save.busy}
    footer=${html`<${Button} onClick=${close} disabled=${save.busy}>Cancel<//>
      <${Button} kind="primary" type="submit" form="vl-vpn-custom-form" busy=${save.busy}>Save<//>`}>
    <form id="vl-vpn-custom-form" class="vl-form" onSubmit=${submit}>
      <${Field} label="Name"><input name="name" value=${form.name} onInput=${set('name')} required /><//>
      <${Field} label="Connect command" hint="Runs through /bin/sh on the panel's machine with VL_VPN_PROFILE, VL_VPN_USER, VL_VPN_PASS and VL_VPN_OTP set; exit code 0 means connected.">
        <textarea name="connectCmd" rows="3" value=${form.connectCmd} onInput=${set('connectCmd')} required></textarea>
      <//>
      <${Field} label="Disconnect command" hint="Optional; gets VL_VPN_PROFILE only.">
        <textarea name="disconnectCmd" rows="2" value=${form.disconnectCmd} onInput=${set('disconnectCmd')}></textarea>
      <//>
      <${Field} label="Network adapter name contains" hint="Optional; tells the panel when the tunnel is up (for example tun0 or wg0).">
        <input name="adapterMatch" value=${form.adapterMatch} onInput=${set('adapterMatch')} />
      <//>
    </form>
    <${ErrorNote} error=${save.error} />
  <//>`;
}

// One connection of an application, or the application itself when it has none.
function Connection({
  client,
  profile,
  session,
  busy,
  onConnect,
  onDisconnect,
  onCreds,
  onEdit,
  onDelete,
  auto,
  onAuto,
}) {
  const operator = roleAtLeast(session, 'operator');
  const admin = roleAtLeast(session, 'admin');
  // Custom commands run as the panel's account: administrators only.
  const may = client.id === 'custom' ? admin : operator;
  const name = profile ? profile.name : client.name;
  const state = profile && profile.state ? profile.state : profile ? '' : client.state;
  const facts = profile || client;
  const canOff = profile
    ? profile.canDisconnect || (client.canDisconnect && client.id !== 'custom')
    : client.canDisconnect;
  const remembered = sameConn(auto, client.id, profile ? profile.name : '');
  return html`<li class="vl-vpn-conn">
    <span class="vl-vpn-conn-name">${name}</span>
    ${state ? html`<${Badge} tone=${kStateTone[state] || 'neutral'}>${state}<//>` : null}
    ${facts.hasCredentials ? html`<${Badge} title=${facts.username ? `Saved for ${facts.username}` : undefined}>sign-in saved<//>` : null}
    ${facts.hasTOTP ? html`<${Badge}>code<//>` : null}
    ${
      may
        ? html`<span class="vl-vpn-conn-actions">
      <${Button} kind="primary" busy=${busy === `on:${name}`} disabled=${!!busy}
        onClick=${() => onConnect(client, profile)} aria-label=${`Connect ${name}`}>Connect<//>
      ${canOff ? html`<${Button} busy=${busy === `off:${name}`} disabled=${!!busy} onClick=${() => onDisconnect(client, profile)} aria-label=${`Disconnect ${name}`}>Disconnect<//>` : null}
      ${client.supportsCreds ? html`<${Button} onClick=${() => onCreds(client, profile)} aria-label=${`Sign-in for ${name}`}>Sign-in…<//>` : null}
      <label class="vl-check vl-vpn-auto" title="Connect this by itself when the chosen environment does not answer and no VPN is up">
        <input type="checkbox" checked=${remembered} aria-label=${`Connect ${name} by itself`} onChange=${(e) => onAuto(client, profile, e.currentTarget.checked)} />
        <span>Auto</span>
      </label>
      ${
        client.id === 'custom' && admin
          ? html`<${Button} onClick=${() => onEdit(profile)} aria-label=${`Edit ${name}`}>Edit<//>
        <${Button} kind="danger" onClick=${() => onDelete(profile)} aria-label=${`Delete ${name}`}>Delete<//>`
          : null
      }
    </span>`
        : null
    }
  </li>`;
}

function ClientCard({ client, ...rest }) {
  const a = client.attempt;
  return html`<section class="vl-vpn-client" aria-label=${client.name}>
    <header class="vl-vpn-client-head">
      <h3 class="vl-vpn-client-name">${client.name}</h3>
      <${Badge} tone=${kStateTone[client.state] || 'neutral'}>${client.state}<//>
    </header>
    ${client.hint ? html`<p class="vl-hint">${client.hint}</p>` : null}
    ${
      a
        ? html`<p class="vl-vpn-attempt" role="status"><${Badge} tone=${kAttemptTone[a.state] || 'neutral'}>${a.state}<//> ${a.message || ''}</p>`
        : null
    }
    <ul class="vl-vpn-conns">
      ${
        client.profiles && client.profiles.length > 0
          ? client.profiles.map(
              (p) => html`<${Connection} key=${p.name} client=${client} profile=${p} ...${rest} />`,
            )
          : html`<${Connection} client=${client} profile=${null} ...${rest} />`
      }
    </ul>
  </section>`;
}

export function VPNChip({ session }) {
  const [status, setStatus] = useState(null);
  const [error, setError] = useState(null);
  const [open, setOpen] = useState(false);
  const [stopped, setStopped] = useState(false); // refused with 403: no more reads
  const [busy, setBusy] = useState('');
  const [note, setNote] = useState('');
  const [creds, setCreds] = useState(null); // {client, profile}
  const [custom, setCustom] = useState(null); // {profile} for the custom form
  const [removing, setRemoving] = useState(null);
  const [auto, setAuto] = useState(readAuto);
  const follow = useRef(null); // {client, until} while a connect is followed
  const timer = useRef(0);
  const live = useRef(true);

  const read = useCallback(async () => {
    try {
      const st = await getJSON('/api/vpn');
      if (!live.current) return null;
      setStatus(st);
      setError(null);
      return st;
    } catch (err) {
      if (!live.current) return null;
      if (err instanceof ApiError && err.status === 403) setStopped(true);
      setError(err);
      return null;
    }
  }, []);

  // Reads every 30 s, every 2 s while a connect is followed; each read may connect the
  // remembered connection by itself.
  const tick = useCallback(async () => {
    clearTimeout(timer.current);
    const st = await read();
    if (!live.current) return;
    const f = follow.current;
    if (f && st) {
      const c = (st.clients || []).find((x) => x.id === f.client);
      const dialing = c && c.attempt && c.attempt.state === 'dialing';
      if (!dialing || Date.now() > f.until) follow.current = null;
    }
    if (st && !follow.current) await maybeAutoConnect(st);
    if (!live.current) return;
    timer.current = setTimeout(tick, follow.current ? kFollowMs : kPollMs);
  }, []);

  useEffect(() => {
    live.current = true;
    tick();
    return () => {
      live.current = false;
      clearTimeout(timer.current);
    };
  }, []);
  useEffect(() => {
    if (stopped) clearTimeout(timer.current);
  }, [stopped]);

  const startFollowing = (clientId) => {
    follow.current = { client: clientId, until: Date.now() + kFollowLimitMs };
    clearTimeout(timer.current);
    timer.current = setTimeout(tick, kFollowMs);
  };

  const connect = async (client, profile) => {
    const name = profile ? profile.name : client.name;
    setBusy(`on:${name}`);
    setNote('');
    try {
      await postJSON(
        '/api/vpn/connect',
        profile ? { client: client.id, profile: profile.name } : { client: client.id },
      );
      setError(null);
      startFollowing(client.id);
      await read();
    } catch (err) {
      // A dial already under way: follow that one.
      if (err instanceof ApiError && err.status === 409) {
        setNote(err.message);
        startFollowing(client.id);
      } else {
        setError(err);
      }
    } finally {
      if (live.current) setBusy('');
    }
  };

  async function maybeAutoConnect(st) {
    const want = readAuto();
    if (!want || !roleAtLeast(session, 'operator')) return;
    if (want.lastAt && Date.now() - want.lastAt < kAutoEveryMs) return;
    const clients = st.clients || [];
    if (clients.some((c) => c.state === 'connected')) return;
    const client = clients.find((c) => c.id === want.client);
    if (!client) return;
    const env = lastEnv();
    if (!env) return;
    let answers = false;
    try {
      const r = await getJSON(`/api/environments/reachable?ids=${encodeURIComponent(env)}`);
      const one = r && r.reachable ? r.reachable[env] : null;
      answers = !one || one.reachable || one.local;
    } catch {
      return;
    }
    if (answers || !live.current) return;
    const next = { ...want, lastAt: Date.now() };
    writeAuto(next);
    setAuto(next);
    const profile = (client.profiles || []).find((p) => p.name === want.profile) || null;
    await connect(client, profile);
  }

  const disconnect = async (client, profile) => {
    const name = profile ? profile.name : client.name;
    setBusy(`off:${name}`);
    setNote('');
    try {
      await postJSON(
        '/api/vpn/disconnect',
        profile ? { client: client.id, profile: profile.name } : { client: client.id },
      );
      setError(null);
      await read();
    } catch (err) {
      setError(err);
    } finally {
      if (live.current) setBusy('');
    }
  };

  const onAuto = (client, profile, on) => {
    const next = on ? { client: client.id, profile: profile ? profile.name : '' } : null;
    writeAuto(next);
    setAuto(next);
  };

  const saved = async (text) => {
    setCreds(null);
    setCustom(null);
    setNote(text);
    await read();
  };

  const clients = (status && status.clients) || [];
  if (stopped || !status || clients.length === 0) return null;
  const up = clients.some((c) => c.state === 'connected');
  const dialing = clients.some((c) => c.attempt && c.attempt.state === 'dialing');
  const admin = roleAtLeast(session, 'admin');
  const chipTitle = up ? 'VPN: connected' : dialing ? 'VPN: connecting' : 'VPN: not connected';
  const rest = {
    session,
    busy,
    auto,
    onConnect: connect,
    onDisconnect: disconnect,
    onCreds: (client, profile) => setCreds({ client, profile }),
    onEdit: (profile) => setCustom({ profile }),
    onDelete: (profile) => setRemoving(profile),
    onAuto,
  };
  return html`<span class="vl-vpn">
    <button type="button" class=${`vl-vpn-chip${up ? ' vl-vpn-up' : ''}`} aria-haspopup="dialog" aria-expanded=${open ? 'true' : 'false'}
      title=${chipTitle} onClick=${() => setOpen(true)}>
      <span class="vl-vpn-dot" aria-hidden="true"></span>VPN<span class="vl-sr-only">${up ? ' connected' : dialing ? ' connecting' : ' not connected'}</span>
    </button>
    ${
      open
        ? html`<${Dialog} title="VPN on the panel's machine" wide onClose=${() => setOpen(false)}
        footer=${html`${admin ? html`<${Button} onClick=${() => setCustom({ profile: null })}>Add a custom VPN<//>` : null}
          <${Button} onClick=${() => read()}>Refresh<//>
          <${Button} kind="primary" onClick=${() => setOpen(false)}>Done<//>`}>
        ${note ? html`<p class="vl-note" role="status">${note}</p>` : null}
        <${ErrorNote} error=${error} />
        ${clients.map((c) => html`<${ClientCard} key=${c.id} client=${c} ...${rest} />`)}
      <//>`
        : null
    }
    ${creds ? html`<${CredentialsDialog} client=${creds.client} profile=${creds.profile} onClose=${() => setCreds(null)} onSaved=${saved} />` : null}
    ${custom ? html`<${CustomDialog} profile=${custom.profile} onClose=${() => setCustom(null)} onSaved=${saved} />` : null}
    ${
      removing
        ? html`<${Confirm} title=${`Delete ${removing.name}?`} danger confirmLabel="Delete"
        onConfirm=${() => api(`/api/vpn/custom?id=${encodeURIComponent(removing.id)}`, { method: 'DELETE' }).then(() => saved(`${removing.name} deleted.`))}
        onClose=${() => setRemoving(null)}>
        <p>The custom VPN ${removing.name} and its commands are removed from the panel.</p>
      <//>`
        : null
    }
  </span>`;
}
