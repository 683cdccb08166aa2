// Suites made from requests saved in the API client: one step per ticked request, its folder's
// authorisation where it inherits one, `{{name}}` references turned into `${name}` and the
// referenced variables filled from the globals.
import { useState } from 'preact/hooks';
import { html } from '/static/shell/html.js';
import { ErrorNote, getJSON } from '/static/shell/api.js';
import { Button, Dialog, Field, Loading, useAsync } from '/static/shell/ui.js';

const kDynamic = {
  $guid: '${__uuid}',
  $randomUUID: '${__uuid}',
  $timestamp: '${__timestamp}',
  $isoTimestamp: '${__isoTime}',
  $randomInt: '${__randInt(0,1000)}',
};

// A variable name of the API client as a suite variable name.
export function suiteVarName(name) {
  return String(name)
    .trim()
    .replace(/[^A-Za-z0-9_.-]/g, '_');
}

// {{name}} -> ${name}; the dynamic variables become built-in functions. Names go into `used`.
export function turnRefs(text, used, notes) {
  return String(text || '').replace(/\{\{\s*([^}]+?)\s*\}\}/g, (_, name) => {
    if (kDynamic[name]) {
      if (name === '$timestamp') notes.timestamp = true;
      return kDynamic[name];
    }
    const v = suiteVarName(name);
    used.add(v);
    return `\${${v}}`;
  });
}

// The saved requests as {name, folder, request, folders}, from either form of the document:
// a list of saved requests, or collections holding requests and folder settings.
export function flattenSaved(doc) {
  const out = [];
  for (const item of Array.isArray(doc) ? doc : []) {
    if (Array.isArray(item.requests)) {
      for (const r of item.requests) {
        out.push({ name: r.name, folder: r.folder || '', request: r, folders: item.folders || [] });
      }
    } else if (item && item.request) {
      out.push({ name: item.name, folder: item.folder || '', request: item.request, folders: [] });
    }
  }
  return out;
}

export function headerRows(h) {
  if (Array.isArray(h)) {
    return h
      .filter((r) => r.enabled !== false && String(r.key || r.name || '').trim() !== '')
      .map((r) => ({ name: String(r.key || r.name).trim(), value: String(r.value ?? '') }));
  }
  return String(h || '')
    .split('\n')
    .map((l) => l.trim())
    .filter((l) => l && !l.startsWith('#') && l.includes(':'))
    .map((l) => ({
      name: l.slice(0, l.indexOf(':')).trim(),
      value: l.slice(l.indexOf(':') + 1).trim(),
    }));
}

function authOf(request) {
  return request.auth || request.imported?.auth || null;
}

// The request's own auth, or for "inherit" (or none) the nearest folder's that is not "inherit".
export function effectiveAuth(item) {
  const own = authOf(item.request);
  if (own && own.type && own.type !== 'inherit') return own;
  const parts = String(item.folder || '')
    .split(' / ')
    .filter(Boolean);
  for (let n = parts.length; n > 0; n--) {
    const path = parts.slice(0, n).join(' / ');
    const f = (item.folders || []).find((x) => x.path === path);
    if (f && f.auth && f.auth.type && f.auth.type !== 'inherit') return f.auth;
  }
  return null;
}

// A value of Postman's [{key, value}] lists or a plain member.
function authValue(auth, kind, key) {
  const v = auth[kind];
  if (Array.isArray(v)) return (v.find((e) => e.key === key) || {}).value ?? '';
  if (v && typeof v === 'object') return v[key] ?? '';
  if (key === 'token' && typeof v === 'string') return v;
  return auth[key] ?? '';
}

function resolve(text, values, depth = 0) {
  if (depth >= 10) return text;
  const next = String(text).replace(/\{\{\s*([^}]+?)\s*\}\}/g, (m, name) =>
    values.has(name) ? values.get(name) : m,
  );
  return next === text ? text : resolve(next, values, depth + 1);
}

function valuesOf(globals) {
  const values = new Map();
  const list = Array.isArray(globals) ? globals : globals?.variables || [];
  for (const g of list) {
    if (g.enabled === false) continue;
    const k = g.key || g.name;
    if (k) values.set(k, String(g.value ?? ''));
  }
  return values;
}

// The text with its {{name}} references filled from the globals (JMeter knows none of them).
export function fillRefs(text, globals) {
  return resolve(String(text || ''), valuesOf(globals));
}

export function buildSuite(name, items, globals) {
  const values = valuesOf(globals);
  const used = new Set();
  const flags = {};
  const steps = items.map((it) => {
    const r = it.request || {};
    const headers = headerRows(r.headers).map((h) => ({
      name: turnRefs(h.name, used, flags),
      value: turnRefs(h.value, used, flags),
    }));
    const has = (n) => headers.some((h) => h.name.toLowerCase() === n.toLowerCase());
    const auth = effectiveAuth(it);
    if (auth && auth.type === 'bearer') {
      const token = authValue(auth, 'bearer', 'token');
      if (String(token).trim() && !has('Authorization')) {
        headers.push({ name: 'Authorization', value: `Bearer ${turnRefs(token, used, flags)}` });
      }
    } else if (auth && auth.type === 'basic' && !has('Authorization')) {
      const user = resolve(authValue(auth, 'basic', 'username'), values);
      const pass = resolve(authValue(auth, 'basic', 'password'), values);
      if (user || pass)
        headers.push({ name: 'Authorization', value: `Basic ${btoa(`${user}:${pass}`)}` });
    }
    const step = {
      name: it.name,
      method: String(r.method || 'GET').toUpperCase(),
      url: turnRefs(r.url, used, flags),
    };
    if (headers.length) step.headers = headers;
    if (r.body) step.body = turnRefs(r.body, used, flags);
    return step;
  });
  const variables = {};
  const missing = [];
  for (const v of used) {
    const raw = [...values.keys()].find((k) => suiteVarName(k) === v);
    if (raw === undefined) missing.push(v);
    else variables[v] = resolve(values.get(raw), values);
  }
  const notes = [`Imported ${items.length} request(s) as steps, in the order ticked.`];
  if (missing.length) notes.push(`No value for ${missing.join(', ')}.`);
  if (flags.timestamp) notes.push('$timestamp became ${__timestamp}, which counts milliseconds.');
  const suite = { name, steps, load: { users: 10, rampUpSec: 5, loops: 10 } };
  if (Object.keys(variables).length) suite.variables = variables;
  return { suite, notes };
}

export function ApiClientImport({ onDone, onClose }) {
  // A caller without the API client sees no saved requests rather than an error.
  const saved = useAsync(
    async () => ({
      items: flattenSaved(await getJSON('/api/apiclient/collections').catch(() => [])),
      globals: await getJSON('/api/apiclient/globals').catch(() => []),
    }),
    [],
  );
  const [ticked, setTicked] = useState([]);
  const [name, setName] = useState('');
  const [error, setError] = useState(null);
  const items = saved.data?.items || [];
  const go = () => {
    if (items.length === 0)
      return setError(new Error('The API client has no saved requests to import.'));
    if (ticked.length === 0) return setError(new Error('Tick at least one request.'));
    const chosen = ticked.map((i) => items[i]);
    const suiteName = name.trim() || chosen[0].folder || 'Imported requests';
    onDone(buildSuite(suiteName, chosen, saved.data.globals));
  };
  return html`<${Dialog} title="Import from the API client" onClose=${onClose}
    footer=${html`<${Button} onClick=${onClose}>Cancel<//><${Button} kind="primary" onClick=${go}>Add suite<//>`}>
    ${saved.loading && !saved.data ? html`<${Loading} />` : null}
    <ul class="vl-list" aria-label="Saved requests">
      ${items.map(
        (it, i) => html`<li key=${i}><label><input type="checkbox" checked=${ticked.includes(i)}
          onChange=${() => setTicked((t) => (t.includes(i) ? t.filter((x) => x !== i) : [...t, i]))} />
          ${it.folder || 'Uncategorized'} / ${it.name}</label></li>`,
      )}
    </ul>
    <${Field} label="Suite name"><input value=${name} onInput=${(e) => setName(e.currentTarget.value)} /><//>
    <${ErrorNote} error=${error} />
  <//>`;
}
