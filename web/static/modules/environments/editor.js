// The form of one environment, and the rules that turn the form into the entry the panel
// stores (keys written only when set, passwords only when typed).
import { useState } from 'preact/hooks';
import { html } from '/static/shell/html.js';
import { ErrorNote, postJSON } from '/static/shell/api.js';
import { isLocalEnv } from '/static/shell/envs.js';
import { noteConnectionTested } from '/static/shell/onboarding.js';
import { Badge, Button, Check, Field, useAction } from '/static/shell/ui.js';

export const kTypes = [
  { id: 'linux', label: 'Linux host (SSH)' },
  { id: 'docker', label: 'Docker host (SSH)' },
  { id: 'k8s', label: 'Kubernetes cluster (kubectl)' },
  { id: 'windows', label: 'Windows host' },
];

const kPosix = new Set(['', 'linux', 'docker', 'k8s']);
const kInternal = ['_key', '_typed', '_copiedFrom', '_saved', 'passwordSaved'];
const kOptionalText = [
  'rootPath',
  'logsPath',
  'healthPrefix',
  'color',
  'targetUser',
  'targetKey',
  'bastionKey',
  'bastionUser',
  'targetHost',
  'username',
];
const kOnlyTrue = ['debugRestarts', 'protect', 'sudo', 'useCredentials'];
const kPosixKeys = [
  'auth',
  'targetUser',
  'port',
  'targetKey',
  'bastionKey',
  'bastionUser',
  'targetHost',
  'sudo',
];
const kK8sKeys = ['namespace', 'context', 'kubeconfig'];
const kWindowsKeys = ['username', 'useCredentials'];

// Ids hold no slashes and no white space: those become "-", runs of "-" collapse, and the ends
// lose theirs.
export function cleanId(text) {
  return String(text || '')
    .replace(/[\\/\s]+/g, '-')
    .replace(/-+/g, '-')
    .replace(/^-+|-+$/g, '');
}

export function isPosix(type) {
  return kPosix.has(type || '');
}

// The entry as the save route and the connection test receive it.
export function entryOf(draft) {
  const e = {};
  for (const [k, v] of Object.entries(draft)) {
    if (!kInternal.includes(k)) e[k] = v;
  }
  const type = e.type || 'windows';
  for (const k of kOptionalText) {
    if (typeof e[k] === 'string') {
      e[k] = e[k].trim();
      if (e[k] === '') delete e[k];
    }
  }
  for (const k of kOnlyTrue) if (e[k] !== true) delete e[k];
  if (
    e.port === '' ||
    e.port === null ||
    e.port === undefined ||
    !Number.isFinite(Number(e.port)) ||
    Number(e.port) <= 0
  )
    delete e.port;
  else e.port = Number(e.port);
  if (type === 'docker' || type === 'k8s') {
    if (
      e.memAlertMb === '' ||
      e.memAlertMb === null ||
      e.memAlertMb === undefined ||
      !Number.isFinite(Number(e.memAlertMb))
    )
      delete e.memAlertMb;
    else e.memAlertMb = Number(e.memAlertMb);
  } else {
    delete e.memAlertMb;
  }
  if (!isPosix(type)) for (const k of kPosixKeys) delete e[k];
  if (type !== 'k8s') for (const k of kK8sKeys) delete e[k];
  else for (const k of kK8sKeys) e[k] = typeof e[k] === 'string' ? e[k].trim() : '';
  if (type !== 'windows') for (const k of kWindowsKeys) delete e[k];
  for (const k of ['allowedActions', 'protectedServices', 'serviceGroups']) {
    if (Array.isArray(e[k]) && e[k].length === 0) delete e[k];
  }
  if (typeof draft._typed === 'string' && draft._typed !== '') e.password = draft._typed;
  else if (e.password !== '[REDACTED]') delete e.password;
  e.id = String(e.id || '').trim();
  e.name = typeof e.name === 'string' ? e.name.trim() : e.name;
  e.host = typeof e.host === 'string' ? e.host.trim() : e.host;
  return e;
}

function TestConnection({ draft, disabled }) {
  const testing = useAction(async () => {
    const body = { ...entryOf(draft), envId: draft._saved ? draft.id : undefined };
    if (body.password === '[REDACTED]') delete body.password;
    const answer = await postJSON('/api/environments/test', body);
    // The checklist's one step that leaves no trace in the configuration.
    if (answer && answer.ok) noteConnectionTested().catch(() => {});
    return answer;
  });
  const test = () => {
    testing.reset();
    testing.run();
  };
  const state = { busy: testing.busy, error: testing.error };
  const a = testing.busy || testing.error ? null : testing.data || null;
  return html`<div class="vl-stack vl-env-test">
    <div class="vl-row">
      <${Button} onClick=${test} busy=${state.busy} disabled=${disabled}>Test the connection<//>
      ${a ? html`<${Badge} tone=${a.ok ? 'ok' : 'danger'} title=${a.ok ? a.output : a.error}>${a.ok ? '✓ connected' : '✗ failed'}<//>` : null}
      ${a && a.auth ? html`<span class="vl-muted">offered: ${a.auth}</span>` : null}
    </div>
    <${ErrorNote} error=${state.error} />
    ${a && !a.ok ? html`<p class="vl-error" role="alert">${a.error}</p>` : null}
    ${a && a.ok && a.output ? html`<pre class="vl-output">${a.output}</pre>` : null}
  </div>`;
}

// fieldError: {field, error}, the save route's refusal of this entry, shown at that field.
export function EnvEditor({
  draft,
  onChange,
  readOnly,
  mayTest = true,
  hostServices,
  onHostServices,
  onDuplicate,
  onDelete,
  onForgetPassword,
  credentialBusy,
  credentialError,
  fieldError,
}) {
  const errorAt = (field) => (fieldError && fieldError.field === field ? fieldError.error : null);
  const hostTyped = String(draft.host || '').trim() !== '';
  const set = (k) => (e) => onChange({ ...draft, [k]: e.currentTarget.value });
  const setBool = (k) => (v) => onChange({ ...draft, [k]: v });
  const type = draft.type || '';
  const posix = isPosix(type);
  const usesPassword = type === 'windows' || draft.auth === 'password';
  return html`<form class="vl-form" onSubmit=${(e) => e.preventDefault()} aria-label=${`Environment ${draft.name || draft.id}`}>
    <fieldset class="vl-fieldset" disabled=${readOnly}>
      <legend>Environment</legend>
      <div class="vl-form-grid">
        <${Field} label="Id" error=${errorAt('id')} hint=${draft._saved ? 'Fixed once saved: services, passwords and history are kept under it.' : 'Letters, digits and "-"; fixed once saved.'}>
          <input name="id" class="vl-mono" value=${draft.id} readOnly=${draft._saved} autocapitalize="none" spellcheck=${false}
            onInput=${(e) => onChange({ ...draft, id: cleanId(e.currentTarget.value) })} />
        <//>
        <${Field} label="Name"><input name="name" value=${draft.name || ''} onInput=${set('name')} /><//>
        <${Field} label="Type">
          <select name="type" value=${type} onChange=${set('type')}>
            ${kTypes.map((t) => html`<option value=${t.id} key=${t.id}>${t.label}</option>`)}
            ${type && !kTypes.some((t) => t.id === type) ? html`<option value=${type}>${type}</option>` : null}
          </select>
        <//>
        <${Field} label=${draft.bastionKey ? 'Bastion host' : 'Host'} error=${errorAt('host')}
          hint=${hostTyped && isLocalEnv(draft) ? 'This machine: the panel runs its commands here, not over SSH.' : type === 'k8s' ? 'The host that runs kubectl; localhost for this machine' : undefined}>
          <input name="host" value=${draft.host || ''} onInput=${set('host')} autocapitalize="none" spellcheck=${false} placeholder="server.example.com" />
        <//>
        <${Field} label="Colour">
          <input name="color" type="color" value=${/^#[0-9a-f]{6}$/.test(draft.color || '') ? draft.color : '#2b6a84'}
            onInput=${(e) => onChange({ ...draft, color: e.currentTarget.value.toLowerCase() })} />
        <//>
        ${
          type === 'docker' || type === 'k8s'
            ? html`<${Field} label="Memory alert (MB)" hint="Services above it show in red; 0 turns it off; empty means 1024">
          <input name="memAlertMb" type="number" min="0" inputmode="numeric" value=${draft.memAlertMb ?? ''} onInput=${set('memAlertMb')} />
        <//>`
            : null
        }
      </div>
      <div class="vl-row vl-mt">
        <${Check} label="Protected: ask before acting on it" checked=${draft.protect === true} onChange=${setBool('protect')} />
        ${type === 'docker' ? html`<${Check} label="May recreate containers to switch a debugger on" checked=${draft.debugRestarts === true} onChange=${setBool('debugRestarts')} />` : null}
      </div>
    </fieldset>

    ${
      posix
        ? html`<fieldset class="vl-fieldset" disabled=${readOnly}>
      <legend>SSH connection</legend>
      <div class="vl-form-grid">
        <${Field} label="User"><input name="targetUser" value=${draft.targetUser || ''} onInput=${set('targetUser')} autocapitalize="none" spellcheck=${false} /><//>
        <${Field} label="Port" hint="Empty for 22"><input name="port" type="number" min="1" max="65535" value=${draft.port ?? ''} onInput=${set('port')} /><//>
        <${Field} label="Sign in with">
          <select name="auth" value=${draft.auth || 'key'} onChange=${set('auth')}>
            <option value="key">Key</option><option value="password">Password</option>
          </select>
        <//>
        ${
          draft.auth === 'password'
            ? null
            : html`<${Field} label="Private key" hint="A path, a file name in ~/.ssh, or env:, file:, vault: reference">
          <input name="targetKey" value=${draft.targetKey || ''} onInput=${set('targetKey')} autocapitalize="none" spellcheck=${false} />
        <//>`
        }
        <${Field} label="Bastion key" hint="Set it to reach the host through a jump host"><input name="bastionKey" value=${draft.bastionKey || ''} onInput=${set('bastionKey')} /><//>
        ${
          draft.bastionKey
            ? html`<${Field} label="Bastion user"><input name="bastionUser" value=${draft.bastionUser || ''} onInput=${set('bastionUser')} /><//>
          <${Field} label="Target host" hint="The machine behind the bastion"><input name="targetHost" value=${draft.targetHost || ''} onInput=${set('targetHost')} /><//>`
            : null
        }
      </div>
      <div class="vl-row vl-mt"><${Check} label="Run commands with sudo" checked=${draft.sudo === true} onChange=${setBool('sudo')} /></div>
    </fieldset>`
        : null
    }

    ${
      type === 'windows'
        ? html`<fieldset class="vl-fieldset" disabled=${readOnly}>
      <legend>Windows sign-in</legend>
      <div class="vl-form-grid">
        <${Field} label="User"><input name="username" value=${draft.username || ''} onInput=${set('username')} /><//>
      </div>
      <div class="vl-row vl-mt"><${Check} label="Connect with the saved credentials (WinRM)" checked=${draft.useCredentials === true} onChange=${setBool('useCredentials')} /></div>
    </fieldset>`
        : null
    }

    ${
      usesPassword
        ? html`<fieldset class="vl-fieldset" disabled=${readOnly}>
      <legend>Password</legend>
      <div class="vl-form-grid">
        <${Field} label="Password" hint=${draft.password === '[REDACTED]' ? 'Kept as a secret reference; type to replace it.' : draft.passwordSaved ? 'A password is saved; type to replace it.' : "Kept encrypted in the panel's vault, or an env:, file:, vault: reference."}>
          <input name="password" type="password" autocomplete="new-password" value=${draft._typed || ''}
            placeholder=${draft.passwordSaved || draft.password === '[REDACTED]' ? '•••••••• (saved)' : ''}
            onInput=${(e) => onChange({ ...draft, _typed: e.currentTarget.value })} />
        <//>
      </div>
      ${
        draft.passwordSaved && onForgetPassword
          ? html`<div class="vl-row vl-mt">
        <${Button} onClick=${onForgetPassword} busy=${credentialBusy}>Forget the saved password<//>
      </div>`
          : null
      }
      <${ErrorNote} error=${credentialError} />
    </fieldset>`
        : null
    }

    ${
      type === 'k8s'
        ? html`<fieldset class="vl-fieldset" disabled=${readOnly}>
      <legend>Kubernetes</legend>
      <div class="vl-form-grid">
        <${Field} label="Namespaces" hint="Watched namespaces, separated by commas; empty: the context's default">
          <input name="namespace" value=${draft.namespace || ''} onInput=${set('namespace')} />
        <//>
        <${Field} label="Context" hint="Empty: the current one"><input name="context" value=${draft.context || ''} onInput=${set('context')} /><//>
        <${Field} label="Kubeconfig" hint="Path on the host; empty: its default"><input name="kubeconfig" value=${draft.kubeconfig || ''} onInput=${set('kubeconfig')} /><//>
      </div>
    </fieldset>`
        : null
    }

    <details class="vl-fieldset">
      <summary>More: folders, health path, host services</summary>
      <fieldset class="vl-plain-fieldset" disabled=${readOnly}>
        <div class="vl-form-grid">
          <${Field} label="Root folder"><input name="rootPath" value=${draft.rootPath || ''} onInput=${set('rootPath')} /><//>
          <${Field} label="Logs folder"><input name="logsPath" value=${draft.logsPath || ''} onInput=${set('logsPath')} /><//>
          <${Field} label="Health path prefix" hint="Put before the services' health paths, such as /api">
            <input name="healthPrefix" value=${draft.healthPrefix || ''} onInput=${(e) => {
              const v = e.currentTarget.value.trim();
              onChange({
                ...draft,
                healthPrefix: v === '' ? '' : `/${v.replace(/^\/+|\/+$/g, '')}`,
              });
            }} />
          <//>
          <${Field} label="Host services" hint="Ids of the services run on the host, one per line" class="vl-span-all">
            <textarea name="hostServices" rows="4" value=${hostServices} onInput=${(e) => onHostServices(e.currentTarget.value)}></textarea>
          <//>
        </div>
      </fieldset>
    </details>

    ${
      mayTest
        ? html`<div class="vl-row">
      <${TestConnection} draft=${draft} disabled=${!String(draft.host || '').trim() && !draft._saved} />
    </div>`
        : null
    }
    ${
      readOnly
        ? null
        : html`<div class="vl-row">
      <${Button} onClick=${onDuplicate}>Duplicate<//>
      <${Button} kind="danger" onClick=${onDelete}>Delete…<//>
    </div>`
    }
  </form>`;
}
