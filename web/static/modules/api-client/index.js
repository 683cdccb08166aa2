// The API client workbench: collections of requests kept on the panel, environments and
// globals whose {{variables}} fill a request before it goes out, the send through the panel
// or with curl on an environment's host, with its cookie jar and OAuth 2.0 token, the answer with
// its rule results and kept body, and collections made from dropped API descriptions.
import { useEffect, useState } from 'preact/hooks';
import { ErrorNote, downloadFile, postJSON } from '/static/shell/api.js';
import { html } from '/static/shell/html.js';
import {
  Badge,
  Button,
  Check,
  Dialog,
  Empty,
  Field,
  Loading,
  Page,
  useAction,
  useConfirm,
} from '/static/shell/ui.js';
import { useLeaveGuard } from '/static/shell/router.js';
import { envName, useEnvironments } from '/static/shell/envs.js';
import { CookieJars } from '/static/modules/api-client/cookies.js';
import { FileCollections } from '/static/modules/api-client/files.js';
import { DropZone } from '/static/modules/api-client/import.js';
import { OAuthResult, OAuthSettings, oauthOf } from '/static/modules/api-client/oauth.js';
import { Conflict, fillVars, readDoc, saveDoc } from '/static/modules/api-client/docs.js';

const kMethods = ['GET', 'POST', 'PUT', 'PATCH', 'DELETE', 'HEAD', 'OPTIONS'];

// The stylesheet of this build: its address carries the version query of this module's own.
const kVersion = new URL(import.meta.url).search;
function useStylesheet(href) {
  useEffect(() => {
    if (document.querySelector(`link[data-vl-style="${href}"]`)) return;
    const link = document.createElement('link');
    link.rel = 'stylesheet';
    link.href = `${href}${kVersion}`;
    link.dataset.vlStyle = href;
    document.head.appendChild(link);
  }, []);
}

const newId = () => Math.random().toString(36).slice(2, 10);

// The environment chosen on this browser, kept across reloads.
const kEnvKey = 'vl.apiClient.env';
function storedEnv() {
  try {
    return localStorage.getItem(kEnvKey) || '';
  } catch {
    return '';
  }
}
function storeEnv(id) {
  try {
    if (id) localStorage.setItem(kEnvKey, id);
    else localStorage.removeItem(kEnvKey);
  } catch {
    // storage shut: the choice lasts for this page only
  }
}

// The {{names}} a filled text still holds: variables no table gave a value.
function unresolved(text) {
  return [...String(text || '').matchAll(/\{\{([^{}]+)\}\}/g)].map((m) => m[1].trim());
}

const kDropEdits = 'Leave this request without saving your changes?';

function blankRequest(name = 'New request') {
  return {
    id: newId(),
    name,
    method: 'GET',
    url: '',
    headers: '',
    body: '',
    asserts: '',
    vars: '',
    follow: true,
    insecure: false,
    timeoutSec: 30,
    sendFrom: '', // empty: the panel; else the id of the environment whose host sends it
    oauth: null,
  };
}

// The requests of a collection in folder order: [folder, requests] pairs, "" first.
function byFolder(requests) {
  const groups = new Map();
  for (const r of requests || []) {
    const f = r.folder || '';
    if (!groups.has(f)) groups.set(f, []);
    groups.get(f).push(r);
  }
  return [...groups.entries()];
}

// "Name: value" lines.
function parseHeaders(text) {
  return String(text || '')
    .split('\n')
    .map((l) => l.trim())
    .filter(Boolean)
    .map((l) => {
      const i = l.indexOf(':');
      return i < 0
        ? { name: l, value: '' }
        : { name: l.slice(0, i).trim(), value: l.slice(i + 1).trim() };
    });
}

// "res.status eq 200" lines: the path, then the rule.
function parseAsserts(text) {
  return String(text || '')
    .split('\n')
    .map((l) => l.trim())
    .filter(Boolean)
    .map((l) => {
      const i = l.search(/\s/);
      return i < 0 ? { expr: l, rule: '' } : { expr: l.slice(0, i), rule: l.slice(i + 1).trim() };
    });
}

// "name = res.body.token" lines.
function parseVars(text) {
  return String(text || '')
    .split('\n')
    .map((l) => l.trim())
    .filter(Boolean)
    .map((l) => {
      const i = l.indexOf('=');
      return i < 0
        ? { name: l, expr: '' }
        : { name: l.slice(0, i).trim(), expr: l.slice(i + 1).trim() };
    });
}

function varsTable(list) {
  const out = {};
  for (const v of list || []) if (v && v.name) out[v.name] = v.value ?? '';
  return out;
}

function varsText(list) {
  return (list || []).map((v) => `${v.name}=${v.value ?? ''}`).join('\n');
}

function textVars(text) {
  return String(text || '')
    .split('\n')
    .map((l) => l.trim())
    .filter(Boolean)
    .map((l) => {
      const i = l.indexOf('=');
      return i < 0 ? { name: l, value: '' } : { name: l.slice(0, i).trim(), value: l.slice(i + 1) };
    });
}

function prettyBody(body) {
  try {
    return JSON.stringify(JSON.parse(body), null, 2);
  } catch {
    return body;
  }
}

function ConflictDialog({ conflict, onReload, onOverwrite, onClose }) {
  return html`<${Dialog} title="Someone saved these collections meanwhile" onClose=${onClose}
    footer=${html`<${Button} onClick=${onClose} data-autofocus>Cancel<//>
      <${Button} onClick=${onReload}>Reload theirs<//>
      <${Button} kind="danger" onClick=${onOverwrite}>Overwrite with mine<//>`}>
    <p>${conflict.message}.</p>
    <p class="vl-muted">Reload takes the saved copy and drops your unsaved changes; overwrite replaces the saved copy with yours.</p>
  <//>`;
}

function ResponseView({ resp }) {
  const downloading = useAction((id) =>
    downloadFile(`/api/http/response-body?id=${encodeURIComponent(id)}`, 'response-body'),
  );
  const { busy, error } = downloading;
  if (!resp) return null;
  const tone = resp.status >= 500 ? 'danger' : resp.status >= 400 ? 'warn' : 'ok';
  const download = () => downloading.run(resp.fullBodyId);
  return html`<div class="vl-card vl-api-response" aria-label="Response">
    <div class="vl-card-head">
      <h2 class="vl-card-title">Response <${Badge} tone=${tone}>${resp.status} ${resp.statusText}<//></h2>
      <span class="vl-muted">${resp.timeMs} ms · ${resp.size} bytes shown${resp.truncated ? ' (cut)' : ''}</span>
    </div>
    ${
      resp.fullBodyId
        ? html`<p class="vl-row">The whole body (${resp.fullSize} bytes${resp.fullCut ? ', cut at the panel limit' : ''}${resp.binary ? ', binary' : ''}) is kept for 30 minutes.
        <${Button} onClick=${download} busy=${busy}>Download body<//></p>`
        : null
    }
    ${resp.fullError ? html`<p class="vl-error" role="alert">The whole body could not be kept: ${resp.fullError}</p>` : null}
    <${ErrorNote} error=${error} />
    ${
      (resp.assertions || []).length > 0
        ? html`<h3 class="vl-subtitle">Assertions</h3><ul class="vl-api-asserts">${resp.assertions.map(
            (
              a,
              i,
            ) => html`<li key=${i}><${Badge} tone=${a.passed ? 'ok' : 'danger'}>${a.passed ? 'pass' : 'fail'}<//>
              <span class="vl-mono">${a.expr} ${a.rule}</span>${a.error ? html` <span class="vl-muted">${a.error}</span>` : null}</li>`,
          )}</ul>`
        : null
    }
    ${
      (resp.vars || []).length > 0
        ? html`<h3 class="vl-subtitle">Variables</h3><ul class="vl-api-vars">${resp.vars.map(
            (v, i) =>
              html`<li key=${i}><span class="vl-mono">${v.name}</span> ${v.set ? html`= <span class="vl-mono">${v.value}</span>` : html`<span class="vl-muted">${v.error}</span>`}</li>`,
          )}</ul>`
        : null
    }
    <${OAuthResult} result=${resp.oauth2} />
    ${resp.jarCookies ? html`<p>Cookies sent from the jar: <span class="vl-mono vl-api-jar-sent">${resp.jarCookies}</span></p>` : null}
    ${(resp.keptCookies || []).length > 0 ? html`<p>Cookies kept: <span class="vl-mono">${resp.keptCookies.join(', ')}</span></p>` : null}
    <details><summary>Headers (${(resp.headers || []).length})</summary>
      <table class="vl-table"><tbody>${(resp.headers || []).map((h, i) => html`<tr key=${i}><td class="vl-mono">${h.name}</td><td class="vl-mono vl-wrap-anywhere">${h.value}</td></tr>`)}</tbody></table>
    </details>
    ${resp.binary ? html`<p class="vl-muted">The body is binary; download it to look at it.</p>` : html`<pre class="vl-output vl-api-body" aria-label="Response body" tabindex="0">${prettyBody(resp.body)}</pre>`}
  </div>`;
}

export default function ApiClientPage() {
  useStylesheet('/static/modules/api-client/api-client.css');
  const [docs, setDocs] = useState(null); // {collections, environments, globals}: {data, etag}
  const [sel, setSel] = useState(null); // {c: collection id, r: request id}
  const [draft, setDraft] = useState(null);
  const [dirty, setDirty] = useState(false);
  const [envId, setEnvIdNow] = useState(storedEnv);
  const setEnvId = (id) => {
    storeEnv(id);
    setEnvIdNow(id);
  };
  const confirm = useConfirm();
  const [runtime, setRuntime] = useState({});
  const [resp, setResp] = useState(null);
  const [conflict, setConflict] = useState(null);
  const [showJars, setShowJars] = useState(false);
  const [varsDraft, setVarsDraft] = useState(null);
  const hosts = useEnvironments();

  // The page edits its own copy of the three documents, so the read fills that copy; `then` gets
  // the collections just read.
  const reading = useAction(async (then) => {
    const [collections, environments, globals] = await Promise.all([
      readDoc('collections'),
      readDoc('environments'),
      readDoc('globals'),
    ]);
    if (!Array.isArray(collections.data)) collections.data = [];
    if (!Array.isArray(environments.data)) environments.data = [];
    if (!Array.isArray(globals.data)) globals.data = [];
    setDocs({ collections, environments, globals });
    if (then) then(collections);
  });
  const loadError = reading.error;
  useEffect(() => {
    reading.run();
  }, []);
  // Leaving the page (a link, back, closing the tab) asks while the open request has edits.
  useLeaveGuard(dirty, kDropEdits);

  const collections = docs ? docs.collections.data : [];
  const envs = docs ? docs.environments.data : [];
  const env = envs.find((e) => e.id === envId) || null;
  // A remembered environment that is gone is forgotten once the list is read.
  useEffect(() => {
    if (docs && envId && !env) setEnvId('');
  }, [docs]);

  const pick = (c, r) => {
    if (dirty && !window.confirm(kDropEdits)) return;
    setSel({ c: c.id, r: r.id });
    setDraft({ ...blankRequest(), ...r });
    setDirty(false);
    setResp(null);
    sending.setError(null);
  };
  const edit = (k) => (e) => {
    const v = e.currentTarget.type === 'checkbox' ? e.currentTarget.checked : e.currentTarget.value;
    setDraft({ ...draft, [k]: v });
    setDirty(true);
  };

  // A conflict opens its own dialog instead of an error.
  const saving = useAction(async (data, etag) => {
    try {
      const tag = await saveDoc('collections', data, etag);
      setDocs((d) => ({ ...d, collections: { data, etag: tag } }));
      setDirty(false);
    } catch (err) {
      if (!(err instanceof Conflict)) throw err;
      setConflict({ message: err.message, current: err.current, etag: err.etag, data });
    }
  });
  const saveCollections = (data, etag) => saving.run(data, etag);
  const withDraft = () =>
    collections.map((c) =>
      c.id !== sel.c
        ? c
        : { ...c, requests: (c.requests || []).map((r) => (r.id === sel.r ? draft : r)) },
    );
  const save = () => saveCollections(withDraft(), docs.collections.etag);

  const addCollection = () => {
    if (dirty && !window.confirm(kDropEdits)) return;
    const name = window.prompt('Name of the new collection', 'My collection');
    if (!name) return;
    const req = blankRequest();
    const c = { id: newId(), name, requests: [req] };
    // Picked even when the save fails, so that the error shows beside it and an overwrite after a
    // conflict keeps it open.
    saveCollections([...collections, c], docs.collections.etag).then(() => {
      setSel({ c: c.id, r: req.id });
      setDraft(req);
      setDirty(false);
      setResp(null);
    });
  };
  const addRequest = (c) => {
    if (dirty && !window.confirm(kDropEdits)) return;
    const req = blankRequest();
    const next = collections.map((x) =>
      x.id === c.id ? { ...x, requests: [...(x.requests || []), req] } : x,
    );
    saveCollections(next, docs.collections.etag).then(() => {
      setSel({ c: c.id, r: req.id });
      setDraft(req);
      setDirty(false);
      setResp(null);
    });
  };
  // Deleting asks first, naming what goes; the open request closes when it goes with it.
  const removeCollection = async (c) => {
    const n = (c.requests || []).length;
    if (
      !(await confirm.ask({
        title: `Delete the collection ${c.name}?`,
        body: `It goes with its ${n} request${n === 1 ? '' : 's'}.`,
        confirmLabel: 'Delete',
      }))
    )
      return;
    const ok = await saveCollections(
      collections.filter((x) => x.id !== c.id),
      docs.collections.etag,
    );
    if (ok && sel && sel.c === c.id) {
      setSel(null);
      setDraft(null);
      setDirty(false);
      setResp(null);
    }
  };
  const removeRequest = async (c, r) => {
    if (
      !(await confirm.ask({
        title: `Delete the request ${r.name}?`,
        body: `It goes from the collection ${c.name}.`,
        confirmLabel: 'Delete',
      }))
    )
      return;
    const next = collections.map((x) =>
      x.id === c.id ? { ...x, requests: (x.requests || []).filter((y) => y.id !== r.id) } : x,
    );
    const ok = await saveCollections(next, docs.collections.etag);
    if (ok && sel && sel.r === r.id) {
      setSel(null);
      setDraft(null);
      setDirty(false);
      setResp(null);
    }
  };

  const sending = useAction(async () => {
    setResp(null);
    const tables = [runtime, env ? varsTable(env.vars) : null, varsTable(docs.globals.data)];
    const fill = (t) => fillVars(t, tables);
    const url = fill(draft.url);
    const missing = unresolved(url);
    if (missing.length > 0) {
      const where = env ? `the environment ${env.name}, the globals` : 'the globals';
      throw new Error(
        `The URL uses {{${missing[0]}}}, which has no value in ${where} or an earlier answer.`,
      );
    }
    const answer = await postJSON('/api/http/request', {
      method: draft.method,
      url,
      headers: parseHeaders(draft.headers).map((h) => ({
        name: fill(h.name),
        value: fill(h.value),
      })),
      body: fill(draft.body),
      followRedirects: !!draft.follow,
      insecure: !!draft.insecure,
      timeoutSec: Number(draft.timeoutSec) || 30,
      asserts: parseAsserts(draft.asserts).map((a) => ({ expr: a.expr, rule: fill(a.rule) })),
      postVars: parseVars(draft.vars),
      markLabel: draft.name,
      via: draft.sendFrom ? 'ssh' : 'panel',
      envId: draft.sendFrom || '',
      oauth2: oauthOf(draft.oauth, fill),
    });
    setResp(answer);
    const learned = {};
    for (const v of answer.vars || []) if (v.set) learned[v.name] = v.value;
    if (Object.keys(learned).length > 0) setRuntime((r) => ({ ...r, ...learned }));
  });
  const send = () => sending.run();

  // A collection made from an imported description, with the folders' authorisation kept in
  // the folder settings.
  const addImported = async (c) => {
    const { folders, ...collection } = c;
    // Folder settings only for a collection that was saved; the save's error shows on the page.
    if (!(await saveCollections([...collections, collection], docs.collections.etag))) return;
    if (folders.length > 0) {
      const settings = await readDoc('folders');
      const list = Array.isArray(settings.data) ? settings.data : [];
      await saveDoc(
        'folders',
        [...list, ...folders.map((f) => ({ collection: collection.id, ...f }))],
        settings.etag,
      );
    }
  };

  const savingVars = useAction(async () => {
    try {
      const nextEnvs = envs.map((e) =>
        e.id === envId ? { ...e, vars: textVars(varsDraft.env) } : e,
      );
      const nextGlobals = textVars(varsDraft.globals);
      const envTag = env
        ? await saveDoc('environments', nextEnvs, docs.environments.etag)
        : docs.environments.etag;
      const globalTag = await saveDoc('globals', nextGlobals, docs.globals.etag);
      setDocs((d) => ({
        ...d,
        environments: { data: nextEnvs, etag: envTag },
        globals: { data: nextGlobals, etag: globalTag },
      }));
      setVarsDraft(null);
    } catch (err) {
      if (err instanceof Conflict) await reading.run();
      throw err;
    }
  });
  const saveVars = () => savingVars.run();
  const addingEnv = useAction(async (e) => {
    const tag = await saveDoc('environments', [...envs, e], docs.environments.etag);
    setDocs((d) => ({ ...d, environments: { data: [...envs, e], etag: tag } }));
    setEnvId(e.id);
  });
  const addEnv = () => {
    const name = window.prompt('Name of the new environment', 'Local');
    if (name) addingEnv.run({ id: newId(), name, vars: [] });
  };
  // The saves of the collections, the variables and a new environment share one place for
  // their error.
  const saveError = saving.error || savingVars.error || addingEnv.error;

  const actions = html`
    <label class="vl-api-env">Environment
      <select value=${envId} onChange=${(e) => setEnvId(e.currentTarget.value)} aria-label="Environment">
        <option value="">No environment</option>
        ${envs.map((e) => html`<option value=${e.id} key=${e.id}>${e.name}</option>`)}
      </select></label>
    <${Button} onClick=${addEnv}>New environment<//>
    <${Button} onClick=${() => setVarsDraft({ env: env ? varsText(env.vars) : '', globals: varsText(docs && docs.globals.data) })} disabled=${!docs}>Variables…<//>
    <${Button} onClick=${() => setShowJars(true)}>Cookies…<//>`;

  return html`<${Page} title="API client" actions=${actions} wide>
    <${ErrorNote} error=${loadError} />
    ${!docs && !loadError ? html`<${Loading} label="Reading your collections…" />` : null}
    ${
      docs
        ? html`<div class="vl-split vl-api-split">
      <nav class="vl-card vl-api-tree" aria-label="Collections">
        <div class="vl-card-head"><h2 class="vl-card-title">Collections</h2><${Button} onClick=${addCollection} busy=${saving.busy && !draft}>New collection<//></div>
        ${collections.length === 0 ? html`<${Empty} title="No collections yet">Make one to keep your requests.<//>` : null}
        <ul class="vl-api-collections">${collections.map(
          (c) => html`<li key=${c.id}><span class="vl-api-collection">${c.name}</span>
          ${byFolder(c.requests).map(
            ([folder, list]) => html`<div key=${folder} role="group" aria-label=${folder || c.name}>
            ${folder ? html`<div class="vl-api-folder">${folder}</div>` : null}
            <ul>${list.map(
              (
                r,
              ) => html`<li key=${r.id}><button type="button" class=${`vl-api-request${sel && sel.r === r.id ? ' vl-api-selected' : ''}`}
                aria-current=${sel && sel.r === r.id ? 'true' : undefined} onClick=${() => pick(c, r)}>
                <span class="vl-api-method">${r.method}</span> ${r.name}</button></li>`,
            )}</ul></div>`,
          )}
          <div class="vl-row">
            <${Button} onClick=${() => addRequest(c)}>Add request<//>
            <${Button} kind="danger" onClick=${() => removeCollection(c)} aria-label=${`Delete the collection ${c.name}`}>Delete<//>
          </div></li>`,
        )}</ul>
        <${DropZone} onImported=${addImported} />
      </nav>
      <div>
        ${!draft ? html`<div class="vl-card"><${Empty} title="Pick a request">or make a collection to start.<//><${ErrorNote} error=${saveError} /></div>` : null}
        ${
          draft
            ? html`<div class="vl-card vl-api-editor">
          <div class="vl-form-grid">
            <${Field} label="Name"><input value=${draft.name} onInput=${edit('name')} /><//>
            <${Field} label="Method"><select value=${draft.method} onChange=${edit('method')}>${kMethods.map((m) => html`<option key=${m}>${m}</option>`)}</select><//>
            <${Field} label="URL" class="vl-span-all" hint="{{name}} takes a variable of the environment, the globals or an earlier answer"><input value=${draft.url} onInput=${edit('url')} placeholder="https://api.example.com/items" /><//>
            <${Field} label="Headers" hint="One per line: Name: value"><textarea rows="3" value=${draft.headers} onInput=${edit('headers')}></textarea><//>
            <${Field} label="Body"><textarea rows="3" value=${draft.body} onInput=${edit('body')}></textarea><//>
            <${Field} label="Assertions" hint="One per line: res.status eq 200"><textarea rows="3" value=${draft.asserts} onInput=${edit('asserts')}></textarea><//>
            <${Field} label="Variables from the answer" hint="One per line: token = res.body.token"><textarea rows="3" value=${draft.vars} onInput=${edit('vars')}></textarea><//>
            <${Field} label="Send from" hint="An environment's host runs the request with curl, inside its network"><select value=${draft.sendFrom || ''} onChange=${edit('sendFrom')}>
              <option value="">The panel</option>
              ${(hosts.envs || []).map((e) => html`<option value=${e.id} key=${e.id}>${envName(e)}</option>`)}
            </select><//>
            <${Field} label="Time-out (seconds)"><input type="number" min="1" max="120" value=${draft.timeoutSec} onInput=${edit('timeoutSec')} /><//>
          </div>
          <div class="vl-row">
            <${Check} label="Follow redirects" checked=${draft.follow} onChange=${(v) => {
              setDraft({ ...draft, follow: v });
              setDirty(true);
            }} />
            <${Check} label="Do not check the TLS certificate" checked=${draft.insecure} onChange=${(
              v,
            ) => {
              setDraft({ ...draft, insecure: v });
              setDirty(true);
            }} />
          </div>
          <${OAuthSettings} value=${draft.oauth} onChange=${(o) => {
            setDraft({ ...draft, oauth: o });
            setDirty(true);
          }} />
          <${ErrorNote} error=${sending.error || saveError} />
          <div class="vl-row">
            <${Button} kind="primary" onClick=${send} busy=${sending.busy} disabled=${!draft.url.trim()}>Send<//>
            <${Button} onClick=${save} busy=${saving.busy} disabled=${!dirty}>Save<//>
            <${Button} kind="danger" onClick=${() => {
              const c = collections.find((x) => x.id === sel.c);
              const r = c && (c.requests || []).find((x) => x.id === sel.r);
              if (c && r) removeRequest(c, r);
            }}>Delete request<//>
            ${dirty ? html`<span class="vl-muted">Unsaved changes</span>` : null}
            ${Object.keys(runtime).length > 0 ? html`<span class="vl-muted vl-api-runtime">Variables from answers: ${Object.keys(runtime).join(', ')}</span>` : null}
          </div>
        </div>`
            : null
        }
        <${ResponseView} resp=${resp} />
      </div>
    </div>`
        : null
    }
    ${
      conflict
        ? html`<${ConflictDialog} conflict=${conflict} onClose=${() => setConflict(null)}
        onReload=${async () => {
          setConflict(null);
          setDirty(false);
          const read = await reading.run((fresh) => {
            const c = fresh.data.find((x) => sel && x.id === sel.c);
            const r = c && (c.requests || []).find((x) => x.id === sel.r);
            setDraft(r ? { ...blankRequest(), ...r } : null);
          });
          if (!read) setDraft(null);
        }}
        onOverwrite=${() => {
          const { data, etag } = conflict;
          setConflict(null);
          saveCollections(data, etag);
        }} />`
        : null
    }
    ${confirm.dialog}
    <${FileCollections} />
    ${showJars ? html`<${CookieJars} onClose=${() => setShowJars(false)} />` : null}
    ${
      varsDraft
        ? html`<${Dialog} title="Variables" onClose=${() => setVarsDraft(null)} busy=${savingVars.busy}
        footer=${html`<${Button} onClick=${() => setVarsDraft(null)}>Cancel<//><${Button} kind="primary" busy=${savingVars.busy} onClick=${saveVars}>Save variables<//>`}>
        ${env ? html`<${Field} label=${`Variables of ${env.name}`} hint="One per line: name=value"><textarea rows="5" value=${varsDraft.env} onInput=${(e) => setVarsDraft({ ...varsDraft, env: e.currentTarget.value })}></textarea><//>` : html`<p class="vl-muted">Choose an environment to give it variables.</p>`}
        <${Field} label="Globals" hint="One per line: name=value"><textarea rows="5" value=${varsDraft.globals} onInput=${(e) => setVarsDraft({ ...varsDraft, globals: e.currentTarget.value })}></textarea><//>
        <${ErrorNote} error=${saveError} />
      <//>`
        : null
    }
  <//>`;
}
