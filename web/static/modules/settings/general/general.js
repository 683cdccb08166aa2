// Settings → General: the panel's settings document (titles, theme and logo, start-up
// environment, monitoring with its targets and alert channels, the report digest, sign-in
// providers and audit forwarding).
// Secrets arrive as "[REDACTED]" with a "<field>Set" flag: the page shows them as saved and
// offers a field that replaces them, and sends the marker back for those left alone, so no
// secret ever reaches the page. Each alert channel and monitoring target carries its "id" back
// unchanged, so the server fills a marker from the item it was read from however items were
// removed or moved. Before saving it reads the document again and asks before
// overwriting changes someone else made since it was opened.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from '/static/shell/html.js';
import { ApiError, ErrorNote, getJSON, postJSON } from '/static/shell/api.js';
import { useLeaveGuard, useQuery } from '/static/shell/router.js';
import { setPanelTheme } from '/static/shell/theme.js';
import { roleAtLeast, useSession } from '/static/shell/session.js';
import { LogoControl } from '/static/modules/settings/appearance/appearance.js';
import {
  Badge,
  Button,
  Check,
  Confirm,
  Field,
  Loading,
  Page,
  useAction,
  useAsync,
} from '/static/shell/ui.js';

export const kRedacted = '[REDACTED]';
export const kOverwriteQuestion =
  'Settings were changed by someone else since you opened this dialog. Overwrite their changes?';
const kChannelTypes = ['email', 'slack', 'teams', 'webhook', 'pagerduty'];
// Kinds of uptime check: the empty type is HTTP.
const kTargetTypes = [
  ['', 'HTTP'],
  ['tcp', 'TCP'],
  ['db', 'Database connection'],
  ['env', 'HTTP from inside an environment'],
];
const kForwardTypes = ['webhook', 'splunk_hec', 'syslog'];

// The document and its ETag, as the server has them now.
export async function loadSettings() {
  const res = await fetch('/api/config', {
    credentials: 'same-origin',
    headers: { Accept: 'application/json' },
  });
  const text = await res.text();
  if (!res.ok) {
    let message = text.trim() || `The request failed (HTTP ${res.status}).`;
    try {
      message = JSON.parse(text).error || message;
    } catch {
      // a plain-text answer is the sentence itself
    }
    throw new ApiError(message, res.status, null);
  }
  return { doc: JSON.parse(text), etag: res.headers.get('ETag') || '' };
}

// The value at a path of keys; undefined when any step is missing.
export function getAt(obj, path) {
  let cur = obj;
  for (const k of path) {
    if (cur === null || typeof cur !== 'object') return undefined;
    cur = cur[k];
  }
  return cur;
}

// A copy of obj with the value at path replaced (objects made on the way as needed).
export function setAt(obj, path, value) {
  if (path.length === 0) return value;
  const [k, ...rest] = path;
  const base = Array.isArray(obj) ? [...obj] : { ...(obj && typeof obj === 'object' ? obj : {}) };
  base[k] = setAt(base[k], rest, value);
  return base;
}

// "a@x, b@y" → ["a@x", "b@y"]
export function splitList(text) {
  return String(text || '')
    .split(',')
    .map((s) => s.trim())
    .filter(Boolean);
}

// Header lines "Name: value" ↔ the headers object.
export function headersToText(headers) {
  return Object.entries(headers || {})
    .map(([k, v]) => `${k}: ${v}`)
    .join('\n');
}
export function textToHeaders(text) {
  const out = {};
  for (const line of String(text || '').split('\n')) {
    const at = line.indexOf(':');
    if (at <= 0) continue;
    out[line.slice(0, at).trim()] = line.slice(at + 1).trim();
  }
  return out;
}

function Text({ label, doc, path, onChange, type = 'text', hint }) {
  const v = getAt(doc, path);
  return html`<${Field} label=${label} hint=${hint}>
    <input type=${type} value=${v === undefined || v === null ? '' : String(v)} onInput=${(e) => {
      const raw = e.currentTarget.value;
      onChange(path, type === 'number' ? (raw === '' ? undefined : Number(raw)) : raw);
    }} />
  <//>`;
}

function Toggle({ label, doc, path, onChange }) {
  return html`<${Check} label=${label} checked=${!!getAt(doc, path)} onChange=${(v) => onChange(path, v)} />`;
}

// A secret: "saved" while the server holds one and nothing new was typed; typing replaces it,
// and emptying the field again keeps the saved one.
function Secret({ label, doc, path, onChange, visible = false }) {
  const value = getAt(doc, path);
  const saved = value === kRedacted;
  const [typed, setTyped] = useState('');
  const hadSaved = useState(saved)[0];
  return html`<div class="vl-secret">
    ${hadSaved && saved ? html`<${Badge} tone="ok">saved<//>` : null}
    <${Field} label=${label} hint=${hadSaved ? 'A value is saved; type a new one to replace it.' : undefined}>
      <input type=${visible ? 'text' : 'password'} autocomplete=${visible ? 'off' : 'new-password'} value=${typed} placeholder=${hadSaved ? 'Replace the saved value' : ''} onInput=${(
        e,
      ) => {
        const v = e.currentTarget.value;
        setTyped(v);
        onChange(path, v === '' && hadSaved ? kRedacted : v);
      }} />
    <//>
  </div>`;
}

// The forwarding headers. Every saved value comes back as the marker, so a saved header is shown
// by name as saved, like the other secrets, with a field that replaces it and a button that
// drops it; headers to add are typed as "Name: value" lines below.
function Headers({ doc, path, onChange }) {
  const [savedNames] = useState(() =>
    Object.entries(getAt(doc, path) || {})
      .filter(([, v]) => v === kRedacted)
      .map(([k]) => k),
  );
  const [dropped, setDropped] = useState(() => new Set());
  const [text, setText] = useState(() =>
    headersToText(
      Object.fromEntries(Object.entries(getAt(doc, path) || {}).filter(([, v]) => v !== kRedacted)),
    ),
  );
  const kept = savedNames.filter((n) => !dropped.has(n));
  // The saved headers as they stand (marker or replacement), then the typed ones.
  const send = (names, typed) => {
    const current = getAt(doc, path) || {};
    const out = Object.fromEntries(names.map((n) => [n, current[n] ?? kRedacted]));
    onChange(path, Object.assign(out, textToHeaders(typed)));
  };
  return html`<div class="vl-stack">
    ${kept.map(
      (name) => html`<div class="vl-row" key=${name}>
        <${Secret} label=${`Header ${name}`} doc=${doc} path=${[...path, name]} onChange=${onChange} />
        <${Button} onClick=${() => {
          const next = new Set(dropped).add(name);
          setDropped(next);
          send(
            savedNames.filter((n) => !next.has(n)),
            text,
          );
        }}>Remove ${name}<//>
      </div>`,
    )}
    <${Field} label=${kept.length ? 'More headers (one Name: value per line)' : 'Headers (one Name: value per line)'}>
      <textarea rows="3" value=${text} onInput=${(e) => {
        setText(e.currentTarget.value);
        send(kept, e.currentTarget.value);
      }}></textarea>
    <//>
  </div>`;
}

function Section({ title, id, children }) {
  return html`<fieldset class="vl-settings-section" id=${id}><legend>${title}</legend>${children}</fieldset>`;
}

// One monitored endpoint. Its connection name comes back hidden like a secret and stays so
// until a new one is typed.
function Target({ doc, index, onChange, onRemove, readOnly }) {
  const base = ['monitoring', 'targets', index];
  const p = (k) => [...base, k];
  const type = String(getAt(doc, p('type')) || '');
  const n = index + 1;
  return html`<div class="vl-settings-channel" role="group" aria-label=${`Target ${n}`} data-testid=${`target-${index}`}>
    <${Text} label=${`Target ${n} name`} doc=${doc} path=${p('name')} onChange=${onChange} hint="Empty: named after its address or connection." />
    <${Field} label=${`Target ${n} check`}>
      <select value=${kTargetTypes.some(([t]) => t === type) ? type : ''} onChange=${(e) => onChange(p('type'), e.currentTarget.value)}>
        ${kTargetTypes.map(([t, label]) => html`<option value=${t}>${label}</option>`)}
      </select>
    <//>
    ${
      type === 'db'
        ? html`<${Secret} visible label=${`Target ${n} database connection`} doc=${doc} path=${p('connection')} onChange=${onChange} />`
        : html`<${Text} label=${`Target ${n} address`} doc=${doc} path=${p('url')} onChange=${onChange}
            hint=${type === 'tcp' ? 'host:port' : 'An http or https address.'} />`
    }
    ${type === 'env' ? html`<${Text} label=${`Target ${n} environment id`} doc=${doc} path=${p('env')} onChange=${onChange} />` : null}
    ${type === '' || type === 'env' ? html`<${Text} label=${`Target ${n} expected status`} type="number" doc=${doc} path=${p('expectStatus')} onChange=${onChange} hint="Empty: any status from 200 to 399." />` : null}
    <${Text} label=${`Target ${n} time limit (seconds)`} type="number" doc=${doc} path=${p('timeoutSec')} onChange=${onChange} hint="Empty: 10 seconds." />
    <${Text} label=${`Target ${n} behind target`} doc=${doc} path=${p('gate')} onChange=${onChange} hint="The name of a gateway or VPN target it sits behind." />
    <${Toggle} label=${`Target ${n} only reachable over a VPN`} doc=${doc} path=${p('requiresVpn')} onChange=${onChange} />
    ${readOnly ? null : html`<${Button} onClick=${onRemove}>Remove target ${n}<//>`}
  </div>`;
}

function Channel({ doc, index, onChange, onRemove, readOnly }) {
  const base = ['monitoring', 'alerts', 'channels', index];
  const type = String(getAt(doc, [...base, 'type']) || '').toLowerCase();
  const p = (k) => [...base, k];
  return html`<div class="vl-settings-channel" data-testid=${`channel-${index}`}>
    <${Field} label="Channel type">
      <select value=${type} onChange=${(e) => onChange(p('type'), e.currentTarget.value)}>
        ${kChannelTypes.map((t) => html`<option value=${t}>${t}</option>`)}
      </select>
    <//>
    ${
      type === 'email'
        ? html`
      <${Text} label="SMTP server (host:port)" doc=${doc} path=${p('host')} onChange=${onChange} />
      <${Text} label="From" doc=${doc} path=${p('from')} onChange=${onChange} />
      <${Field} label="To (comma-separated)">
        <input value=${(getAt(doc, p('to')) || []).join(', ')} onInput=${(e) => onChange(p('to'), splitList(e.currentTarget.value))} />
      <//>
      <${Text} label="SMTP user name" doc=${doc} path=${p('username')} onChange=${onChange} />
      <${Secret} label="SMTP password" doc=${doc} path=${p('password')} onChange=${onChange} />`
        : null
    }
    ${
      type === 'pagerduty'
        ? html`<${Secret} label="Routing key" doc=${doc} path=${p('routingKey')} onChange=${onChange} />`
        : null
    }
    ${
      type !== 'email'
        ? html`<${Secret} label=${type === 'pagerduty' ? 'Events address (optional)' : 'Address'} doc=${doc} path=${p('url')} onChange=${onChange} />`
        : null
    }
    ${readOnly ? null : html`<${Button} onClick=${onRemove}>Remove channel<//>`}
  </div>`;
}

function StartupRow() {
  const state = useAsync(() => getJSON('/api/startup').catch(() => null), []);
  const change = useAction(async (enabled) => {
    const answer = await postJSON('/api/startup', { enabled });
    state.setData(answer);
    return answer;
  });
  if (!state.data || !state.data.supported) return null;
  return html`<div data-testid="startup-row">
    <${Check} label="Open the panel when I sign in" checked=${state.data.enabled} disabled=${change.busy} onChange=${(v) => change.run(v)} />
    <${ErrorNote} error=${change.error} />
  </div>`;
}

// Below admin the form only shows the settings: every field is disabled and the buttons the
// server would refuse are not offered.
function Form({ loaded, reload, saved, setSaved, readOnly }) {
  const [doc, setDoc] = useState(loaded.doc);
  const [dirty, setDirty] = useState(false);
  const [asking, setAsking] = useState(false);
  useLeaveGuard(dirty);
  const onChange = (path, value) => {
    setDoc((d) => setAt(d, path, value));
    setDirty(true);
    setSaved(false);
  };
  // A saved theme shows at once; a new one also drops this browser's own choice over it, so the
  // one who chose it sees it.
  const applyTheme = () => setPanelTheme(doc.theme, { dropOwn: doc.theme !== loaded.doc.theme });
  const post = useAction(async () => {
    await postJSON('/api/config', doc);
    applyTheme();
    setDirty(false);
    setSaved(true);
    reload();
  });
  const check = useAction(async () => {
    const now = await loadSettings();
    if (now.etag !== loaded.etag) {
      setAsking(true);
      return;
    }
    await post.run();
  });
  const test = useAction(async () => {
    await postJSON('/api/audit/test-forward', doc.auditForward || {});
    return 'The test entry was sent.';
  });
  const channels = getAt(doc, ['monitoring', 'alerts', 'channels']) || [];
  const targets = getAt(doc, ['monitoring', 'targets']) || [];
  const fwd = (k) => ['auditForward', k];
  const fwdType = String(getAt(doc, fwd('type')) || '').toLowerCase();
  return html`<form class="vl-settings-form" data-readonly=${readOnly ? 'true' : undefined} onSubmit=${(
    e,
  ) => {
    e.preventDefault();
    if (!readOnly) check.run();
  }}>
    ${readOnly ? html`<p class="vl-note" role="note">Only an admin changes these settings.</p>` : null}
    <fieldset class="vl-settings-fields" style="border:0;padding:0;margin:0;min-width:0" disabled=${readOnly}>
    <${Section} title="Panel">
      <${Text} label="Title" doc=${doc} path=${['appTitle']} onChange=${onChange} />
      <${Text} label="Subtitle" doc=${doc} path=${['subtitle']} onChange=${onChange} />
      <${Text} label="Start-up environment" doc=${doc} path=${['startupEnv']} onChange=${onChange} hint="__last__ opens the environment used last." />
      <${Text} label="Log lines" type="number" doc=${doc} path=${['logLines']} onChange=${onChange} />
      <${Toggle} label="Collect metrics" doc=${doc} path=${['metricsEnabled']} onChange=${onChange} />
      ${readOnly ? null : html`<${StartupRow} />`}
    <//>
    <${Section} title="Appearance">
      <${Field} label="Theme">
        <select value=${doc.theme || 'theme-dark'} onChange=${(e) => onChange(['theme'], e.currentTarget.value)}>
          <option value="theme-dark">Dark</option>
          <option value="theme-light">Light</option>
        </select>
      <//>
      <div class="vl-settings-logo" role="group" aria-label="Logo">
        <strong>Logo</strong>
        <${LogoControl} value=${doc.logoUrl || ''} disabled=${readOnly} onChange=${(url) => onChange(['logoUrl'], url)} />
      </div>
    <//>
    <${Section} title="Monitoring and alerts" id="vl-settings-monitoring">
      <${Toggle} label="Monitoring on" doc=${doc} path=${['monitoring', 'enabled']} onChange=${onChange} />
      <${Text} label="Seconds between checks" type="number" doc=${doc} path=${['monitoring', 'intervalSeconds']} onChange=${onChange} />
      <h3 class="vl-subtitle">Targets</h3>
      ${targets.length === 0 ? html`<p class="vl-muted">No targets yet: nothing is checked.</p>` : null}
      ${targets.map(
        (t, i) =>
          html`<${Target} key=${(t && t.id) || `new-${i}`} doc=${doc} index=${i} readOnly=${readOnly} onChange=${onChange} onRemove=${() =>
            onChange(
              ['monitoring', 'targets'],
              targets.filter((__, j) => j !== i),
            )} />`,
      )}
      ${
        readOnly
          ? null
          : html`<${Button} onClick=${() => onChange(['monitoring', 'targets'], [...targets, { name: '', url: '' }])}>Add target<//>`
      }
      <h3 class="vl-subtitle">Alerts</h3>
      <${Toggle} label="Send alerts" doc=${doc} path=${['monitoring', 'alerts', 'enabled']} onChange=${onChange} />
      <${Toggle} label="Mute alerts" doc=${doc} path=${['monitoring', 'alerts', 'muted']} onChange=${onChange} />
      ${channels.map(
        (ch, i) =>
          html`<${Channel} key=${(ch && ch.id) || `new-${i}`} doc=${doc} index=${i} readOnly=${readOnly} onChange=${onChange} onRemove=${() =>
            onChange(
              ['monitoring', 'alerts', 'channels'],
              channels.filter((__, j) => j !== i),
            )} />`,
      )}
      ${
        readOnly
          ? null
          : html`<${Button} onClick=${() => onChange(['monitoring', 'alerts', 'channels'], [...channels, { type: 'email' }])}>Add alert channel<//>`
      }
    <//>
    <${Section} title="Report digest">
      <${Toggle} label="Send the digest on its schedule" doc=${doc} path=${['reports', 'digest', 'enabled']} onChange=${onChange} />
      <${Text} label="Schedule (cron)" doc=${doc} path=${['reports', 'digest', 'cron']} onChange=${onChange} />
      <${Text} label="Window in days" type="number" doc=${doc} path=${['reports', 'digest', 'windowDays']} onChange=${onChange} />
      <${Text} label="Digest SMTP server (host:port)" doc=${doc} path=${['reports', 'digest', 'smtpHost']} onChange=${onChange} />
      <${Text} label="Digest sender" doc=${doc} path=${['reports', 'digest', 'from']} onChange=${onChange} />
      <${Field} label="Digest recipients (comma-separated)">
        <input value=${(getAt(doc, ['reports', 'digest', 'to']) || []).join(', ')} onInput=${(e) => onChange(['reports', 'digest', 'to'], splitList(e.currentTarget.value))} />
      <//>
      <${Text} label="Digest SMTP user name" doc=${doc} path=${['reports', 'digest', 'username']} onChange=${onChange} />
      <${Secret} label="Digest SMTP password" doc=${doc} path=${['reports', 'digest', 'password']} onChange=${onChange} />
    <//>
    <${Section} title="Sign-in providers">
      <${Text} label="OpenID Connect issuer" doc=${doc} path=${['oidc', 'issuer']} onChange=${onChange} />
      <${Text} label="OpenID Connect client id" doc=${doc} path=${['oidc', 'clientId']} onChange=${onChange} />
      <${Secret} label="OpenID Connect client secret" doc=${doc} path=${['oidc', 'clientSecret']} onChange=${onChange} />
      ${['google', 'microsoft', 'facebook'].map(
        (p) => html`
        <${Text} label=${`${p} client id`} doc=${doc} path=${['social', p, 'clientId']} onChange=${onChange} />
        <${Secret} label=${`${p} client secret`} doc=${doc} path=${['social', p, 'clientSecret']} onChange=${onChange} />`,
      )}
      <${Secret} label="Apple private key" doc=${doc} path=${['social', 'apple', 'privateKey']} onChange=${onChange} />
      ${['github', 'gitlab', 'bitbucket'].map(
        (p) => html`
        <${Text} label=${`${p} sign-in client id`} doc=${doc} path=${['gitAccounts', p, 'clientId']} onChange=${onChange} />
        <${Secret} label=${`${p} sign-in client secret`} doc=${doc} path=${['gitAccounts', p, 'clientSecret']} onChange=${onChange} />`,
      )}
    <//>
    <${Section} title="Audit forwarding">
      <${Toggle} label="Forward audit entries" doc=${doc} path=${fwd('enabled')} onChange=${onChange} />
      <${Field} label="Forward to">
        <select value=${fwdType} onChange=${(e) => onChange(fwd('type'), e.currentTarget.value)}>
          <option value="">—</option>
          ${kForwardTypes.map((t) => html`<option value=${t}>${t}</option>`)}
        </select>
      <//>
      ${
        fwdType === 'webhook'
          ? html`<${Secret} label="Webhook address" doc=${doc} path=${fwd('url')} onChange=${onChange} />
        <${Headers} doc=${doc} path=${fwd('headers')} onChange=${onChange} />`
          : null
      }
      ${
        fwdType.startsWith('splunk')
          ? html`<${Text} label="HEC address" doc=${doc} path=${fwd('hecUrl')} onChange=${onChange} />
        <${Secret} label="HEC token" doc=${doc} path=${fwd('hecToken')} onChange=${onChange} />
        <${Text} label="Index" doc=${doc} path=${fwd('index')} onChange=${onChange} />
        <${Text} label="Source type" doc=${doc} path=${fwd('sourcetype')} onChange=${onChange} />
        <${Toggle} label="Skip certificate checks" doc=${doc} path=${fwd('insecureSkipVerify')} onChange=${onChange} />`
          : null
      }
      ${
        fwdType === 'syslog'
          ? html`<${Text} label="Syslog address (host:port)" doc=${doc} path=${fwd('address')} onChange=${onChange} />
        <${Field} label="Transport">
          <select value=${getAt(doc, fwd('network')) || 'udp'} onChange=${(e) => onChange(fwd('network'), e.currentTarget.value)}>
            <option value="udp">UDP</option><option value="tcp">TCP</option>
          </select>
        <//>
        <${Text} label="Facility" doc=${doc} path=${fwd('facility')} onChange=${onChange} />
        <${Text} label="App name" doc=${doc} path=${fwd('appName')} onChange=${onChange} />`
          : null
      }
      ${readOnly ? null : html`<${Button} busy=${test.busy} onClick=${() => test.run()}>Test forwarding<//>`}
      ${test.data && !test.error ? html`<p role="status">${test.data}</p>` : null}
      <${ErrorNote} error=${test.error} />
    <//>
    </fieldset>
    ${
      readOnly
        ? null
        : html`<div class="vl-settings-actions">
      <${Button} kind="primary" type="submit" busy=${check.busy || post.busy}>Save settings<//>
      ${saved && !dirty ? html`<span role="status">Settings saved.</span>` : null}
    </div>`
    }
    <${ErrorNote} error=${check.error || post.error} />
    ${
      asking
        ? html`<${Confirm} title="Overwrite settings?" confirmLabel="Overwrite" cancelFirst=${true} onConfirm=${async () => {
            await postJSON('/api/config', doc);
            applyTheme();
            setDirty(false);
            setSaved(true);
            reload();
          }} onClose=${() => setAsking(false)}>${kOverwriteQuestion}<//>`
        : null
    }
  </form>`;
}

// ?section=monitoring (the getting-started checklist links so) brings that section into view
// once the form is shown.
function useSectionInView(ready) {
  const { section } = useQuery();
  const done = useRef(false);
  useEffect(() => {
    if (!ready || done.current || section !== 'monitoring') return;
    done.current = true;
    const el = document.getElementById('vl-settings-monitoring');
    if (el) el.scrollIntoView({ block: 'start' });
  }, [ready, section]);
}

export default function GeneralSettings() {
  const readOnly = !roleAtLeast(useSession(), 'admin');
  const loaded = useAsync(loadSettings, []);
  useSectionInView(!!loaded.data);
  // Kept here: a save reloads the document, which renews the form.
  const [saved, setSaved] = useState(false);
  return html`<${Page} title="General settings">
    ${loaded.data === undefined && loaded.loading ? html`<${Loading} />` : null}
    <${ErrorNote} error=${loaded.error} />
    ${loaded.data ? html`<${Form} key=${loaded.data.etag} loaded=${loaded.data} reload=${loaded.reload} saved=${saved} setSaved=${setSaved} readOnly=${readOnly} />` : null}
  </${Page}>`;
}
