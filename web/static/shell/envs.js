// The environments as the pages share them: one read of /api/environments reused by every
// page until something changes them, a picker, and the last environment the user chose.
import { useEffect, useState } from 'preact/hooks';
import { html } from './html.js';
import { getJSON } from './api.js';
import { useAsync } from './ui.js';

const kLastEnvKey = 'vl.env';

let cached = null; // promise of the list
const listeners = new Set();

// Reads the list; a panel without environments answers an empty object, which means none.
export function loadEnvironments({ fresh = false } = {}) {
  if (!cached || fresh) {
    const p = getJSON('/api/environments').then((doc) =>
      Array.isArray(doc) ? doc.filter((e) => e && typeof e === 'object') : [],
    );
    cached = p;
    p.catch(() => {
      if (cached === p) cached = null;
    });
  }
  return cached;
}

// Called after a change to the list; pages that show it read it again.
export function invalidateEnvironments() {
  cached = null;
  for (const cb of [...listeners]) cb();
}

export function useEnvironments() {
  const [tick, setTick] = useState(0);
  useEffect(() => {
    const cb = () => setTick((t) => t + 1);
    listeners.add(cb);
    return () => listeners.delete(cb);
  }, []);
  const read = useAsync(() => loadEnvironments(), [tick]);
  return {
    envs: read.data || null,
    error: read.error,
    loading: read.loading,
    reload: () => invalidateEnvironments(),
  };
}

export function envName(env) {
  if (!env) return '';
  const n = typeof env.name === 'string' ? env.name.trim() : '';
  return n || env.id;
}

export function lastEnv() {
  try {
    return localStorage.getItem(kLastEnvKey) || '';
  } catch {
    return '';
  }
}

export function rememberEnv(id) {
  try {
    if (id) localStorage.setItem(kLastEnvKey, id);
  } catch {
    // not remembered; the page still works
  }
}

// The environment to start with: the one asked for, else the last one used, else the first.
export function pickEnv(envs, wanted) {
  if (!envs || envs.length === 0) return '';
  for (const id of [wanted, lastEnv()]) {
    if (id && envs.some((e) => e.id === id)) return id;
  }
  return envs[0].id;
}

const kLoopback = new Set(['', 'localhost', '127.0.0.1', '::1']);
let localEnvType = 'linux'; // the type of the panel's own machine, from the session document

export function setLocalEnvType(type) {
  if (typeof type === 'string' && type !== '') localEnvType = type;
}

// The environment is the panel's own machine: its commands run here, nothing is reached over
// the network.
export function isLocalEnv(env) {
  if (!env) return false;
  const host = String(env.host || '')
    .trim()
    .toLowerCase();
  return (
    kLoopback.has(host) &&
    !env.targetHost &&
    !env.bastionKey &&
    ['k8s', 'docker', localEnvType].includes(env.type)
  );
}

// Types whose services the panel's native actions read: POSIX and Docker hosts, clusters.
export function nativeType(type) {
  return (
    type === '' || type === undefined || type === 'linux' || type === 'docker' || type === 'k8s'
  );
}

export function typeLabel(type) {
  switch (type) {
    case 'linux':
      return 'Linux host';
    case 'docker':
      return 'Docker host';
    case 'k8s':
      return 'Kubernetes';
    case 'windows':
      return 'Windows host';
    case '':
    case undefined:
      return 'POSIX host';
    default:
      return type;
  }
}

export function EnvPicker({ envs, value, onChange, label = 'Environment', allowAll = false, id }) {
  return html`<label class="vl-inline-field">
    <span>${label}</span>
    <select id=${id} value=${value} onChange=${(e) => onChange(e.currentTarget.value)}>
      ${allowAll ? html`<option value="">All environments</option>` : null}
      ${(envs || []).map((e) => html`<option value=${e.id} key=${e.id}>${envName(e)}</option>`)}
    </select>
  </label>`;
}
