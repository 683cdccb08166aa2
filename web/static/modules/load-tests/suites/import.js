// Suites made from requests saved in the API client: one step per ticked request, its folder's
// authorisation where it inherits one, `{{name}}` references turned into `${name}`, the
// referenced variables filled from the chosen environment over the globals, and post-response
// scripts that store reply fields turned into extracts. A request that is not ticked but stores
// a variable the ticked ones send goes first, so every virtual user fetches its own.
import { useState } from 'preact/hooks';
import { html } from '/static/shell/html.js';
import { ErrorNote, getJSON } from '/static/shell/api.js';
import { Button, Dialog, Field, Loading, useAsync } from '/static/shell/ui.js';
import { readScript } from '/static/modules/load-tests/suites/scripts.js';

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
        out.push({
          name: r.name,
          folder: r.folder || '',
          collection: item.name || '',
          request: r,
          folders: item.folders || [],
        });
      }
    } else if (item && item.request) {
      out.push({ name: item.name, folder: item.folder || '', request: item.request, folders: [] });
    }
  }
  return out;
}

// Where a saved request sits, as the import lists it: its collection, then its folder path (which
// may already begin with the collection's name); "Uncategorized" for neither.
export function placeOf(item) {
  const folder = item.folder || '';
  const coll = item.collection || '';
  if (!coll) return folder || 'Uncategorized';
  if (folder === coll || folder.startsWith(`${coll} / `)) return folder;
  return folder ? `${coll} / ${folder}` : coll;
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

function rowsOf(vars) {
  if (Array.isArray(vars)) return vars;
  if (vars && Array.isArray(vars.variables)) return vars.variables;
  return Object.entries(vars || {}).map(([key, value]) => ({ key, value }));
}

// Enabled variables by name (the environment's over the globals), and the names held secret.
function valuesOf(globals, env) {
  const values = new Map();
  const secret = new Set();
  for (const list of [rowsOf(globals), env ? rowsOf(env.variables) : []]) {
    for (const g of list) {
      if (!g || g.enabled === false) continue;
      const k = g.key || g.name;
      if (!k) continue;
      values.set(k, String(g.value ?? ''));
      if (g.secret) secret.add(k);
      else secret.delete(k);
    }
  }
  values.secret = secret;
  return values;
}

// The text with its {{name}} references filled from the globals (JMeter knows none of them).
export function fillRefs(text, globals) {
  return resolve(String(text || ''), valuesOf(globals));
}

// The variable names a saved request sends: in its own text and in the auth it uses.
function sentNames(item) {
  const names = new Set();
  const text = JSON.stringify([
    item.request?.url,
    item.request?.headers,
    item.request?.body,
    item.request?.pathVars,
    effectiveAuth(item),
  ]);
  for (const m of text.matchAll(/\{\{\s*([^}]+?)\s*\}\}/g)) names.add(m[1]);
  return names;
}

const scriptOf = (item) => readScript(item.request?.postScript);

// Requests not chosen that store a variable the chosen ones send and set nowhere themselves.
export function providersFor(chosen, all) {
  const sent = new Set();
  for (const it of chosen) for (const n of sentNames(it)) sent.add(n);
  const covered = new Set(chosen.flatMap((it) => scriptOf(it).stores));
  const out = [];
  for (const it of all) {
    if (chosen.includes(it)) continue;
    const gives = scriptOf(it).stores.filter((n) => sent.has(n) && !covered.has(n));
    if (gives.length === 0) continue;
    for (const n of gives) covered.add(n);
    out.push({ item: it, vars: [...new Set(gives)] });
  }
  return out;
}

function plural(n, one, many) {
  return `${n} ${n === 1 ? one : many}`;
}

// The suite of the chosen saved requests. `all` is every saved request (for the providers),
// `globals` and `env` give the variables' values.
export function buildSuite(
  name,
  chosen,
  { globals = [], env = null, all = [], collection = '' } = {},
) {
  const values = valuesOf(globals, env);
  const providers = providersFor(chosen, all);
  const items = [...providers.map((p) => p.item), ...chosen];
  const used = new Set();
  const flags = {};
  const extracted = new Set();
  const scripts = { turned: 0, pre: 0, rest: 0, unreadable: 0 };
  let dropped = 0;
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
    const mode = String(r.bodyMode || '').toLowerCase();
    if (mode === 'formdata' || mode === 'binary' || mode === 'file') {
      if (r.body || mode !== 'formdata') dropped++;
    } else if (r.body) step.body = turnRefs(r.body, used, flags);
    if (String(r.preScript || '').trim()) scripts.pre++;
    const read = readScript(r.postScript);
    if (read.unreadable) scripts.unreadable++;
    else if (read.rest) scripts.rest++;
    if (read.extracts.length) {
      scripts.turned++;
      step.extract = read.extracts.map((e) => {
        const v = suiteVarName(e.var);
        extracted.add(v);
        return { var: v, jsonPath: e.jsonPath };
      });
    }
    return step;
  });
  const variables = {};
  const missing = [];
  let secrets = 0;
  for (const v of used) {
    const raw = [...values.keys()].find((k) => suiteVarName(k) === v);
    if (raw === undefined) {
      // Left to the extract that sets it.
      if (!extracted.has(v)) missing.push(v);
    } else {
      variables[v] = resolve(values.get(raw), values);
      if (values.secret.has(raw)) secrets++;
    }
  }
  const notes = [`Imported ${steps.length} request(s) as steps, in the order ticked.`];
  for (const p of providers)
    notes.push(
      `Added “${p.item.name}” first: it sets ${p.vars.map((v) => `{{${v}}}`).join(', ')}, which the others send.`,
    );
  if (missing.length) notes.push(`No value for ${missing.join(', ')}.`);
  if (secrets)
    notes.push(
      `Copied ${plural(secrets, 'secret value', 'secret values')} into the suite's variables, in clear.`,
    );
  if (dropped)
    notes.push(
      `Dropped ${plural(dropped, 'form-data or file body', 'form-data or file bodies')}: a suite cannot send them.`,
    );
  if (scripts.turned)
    notes.push(
      `Turned ${plural(scripts.turned, 'post-response script', 'post-response scripts')} into extracts of ${[...extracted].join(', ')}.`,
    );
  const notRun = [];
  if (scripts.pre) notRun.push(plural(scripts.pre, 'pre-request script', 'pre-request scripts'));
  if (scripts.rest)
    notRun.push(
      `${plural(scripts.rest, 'post-response script', 'post-response scripts')} doing more than storing reply fields`,
    );
  if (scripts.unreadable)
    notRun.push(
      `${plural(scripts.unreadable, 'post-response script', 'post-response scripts')} that could not be read`,
    );
  if (notRun.length) notes.push(`Not run: ${notRun.join(', ')}.`);
  if (flags.timestamp) notes.push('$timestamp became ${__timestamp}, which counts milliseconds.');
  const suite = { name, steps, load: { users: 10, rampUpSec: 5, loops: 10 } };
  if (collection) suite.description = `Imported from the API client collection “${collection}”.`;
  if (Object.keys(variables).length) suite.variables = variables;
  return { suite, notes };
}

// The dialog. From the run card it starts with the card's environment, warns when the name is
// taken among `taken`, and its action is the card's (`actionLabel`).
export function ApiClientImport({
  onDone,
  onClose,
  initialEnv = '',
  taken = null,
  actionLabel = 'Add suite',
}) {
  // A caller without the API client sees no saved requests rather than an error.
  const saved = useAsync(
    async () => ({
      items: flattenSaved(await getJSON('/api/apiclient/collections').catch(() => [])),
      globals: await getJSON('/api/apiclient/globals').catch(() => []),
      envs: await getJSON('/api/apiclient/environments').catch(() => []),
    }),
    [],
  );
  const [ticked, setTicked] = useState([]);
  const [name, setName] = useState('');
  const [envName, setEnvName] = useState(initialEnv === '-' ? '' : initialEnv);
  const [error, setError] = useState(null);
  const items = saved.data?.items || [];
  const envs = (Array.isArray(saved.data?.envs) ? saved.data.envs : []).filter((e) => e && e.name);
  const chosen = ticked.map((i) => items[i]);
  const suiteName =
    name.trim() || (chosen[0] && (chosen[0].folder || chosen[0].collection)) || 'Imported requests';
  const go = () => {
    if (items.length === 0)
      return setError(new Error('The API client has no saved requests to import.'));
    if (ticked.length === 0) return setError(new Error('Tick at least one request.'));
    const env = envs.find((e) => e.name === envName) || null;
    const built = buildSuite(suiteName, chosen, {
      globals: saved.data.globals,
      env,
      all: items,
    });
    onDone({ ...built, envName: env ? env.name : '' });
  };
  return html`<${Dialog} title="Import from the API client" onClose=${onClose}
    footer=${html`<${Button} onClick=${onClose}>Cancel<//><${Button} kind="primary" onClick=${go}>${actionLabel}<//>`}>
    ${saved.loading && !saved.data ? html`<${Loading} />` : null}
    <ul class="vl-list" aria-label="Saved requests">
      ${items.map(
        (it, i) => html`<li key=${i}><label><input type="checkbox" checked=${ticked.includes(i)}
          onChange=${() => setTicked((t) => (t.includes(i) ? t.filter((x) => x !== i) : [...t, i]))} />
          ${placeOf(it)} / ${it.name}</label></li>`,
      )}
    </ul>
    <${Field} label="Suite name"><input value=${name} onInput=${(e) => setName(e.currentTarget.value)} /><//>
    <${Field} label="Variables from">
      <select value=${envName} onChange=${(e) => setEnvName(e.currentTarget.value)}>
        <option value="">(globals only)</option>
        ${envs.map((e) => html`<option key=${e.name} value=${e.name}>${e.name}</option>`)}
      </select>
    <//>
    ${
      taken && chosen.length && taken.includes(suiteName)
        ? html`<p class="vl-muted" role="status">A saved suite is already called “${suiteName}”: saving replaces it.</p>`
        : null
    }
    <${ErrorNote} error=${error} />
  <//>`;
}
