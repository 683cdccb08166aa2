// Collections kept as files in the registered git clones: the linked folders with their
// problems, the link dialog, the tree with git's change marks and branch, and in-place editing
// of requests, folder auth and environments. Every save carries the ETag the tree gave, so a
// change made by git, an editor or someone else is met with the conflict dialog instead of being
// overwritten unseen.
import { useState } from 'preact/hooks';
import { confirmLeave, useLeaveGuard } from '/static/shell/router.js';
import { ApiError, ErrorNote, api, qs } from '/static/shell/api.js';
import { html } from '/static/shell/html.js';
import {
  Badge,
  Button,
  Check,
  Dialog,
  Empty,
  Field,
  Loading,
  useAction,
  useAsync,
} from '/static/shell/ui.js';

const kMethods = ['GET', 'POST', 'PUT', 'PATCH', 'DELETE', 'HEAD', 'OPTIONS'];
const kMarkText = { M: 'changed', A: 'added', D: 'deleted', '?': 'not in git yet' };

const item = (id, method, body) => api(`/api/apiclient/files/item${qs({ id })}`, { method, body });

// An item call whose 409 conflict comes back as {conflict} instead of an error.
async function itemSave(id, method, body) {
  try {
    return await item(id, method, body);
  } catch (err) {
    if (err instanceof ApiError && err.status === 409 && err.body && err.body.conflict)
      return { conflict: err.body };
    throw err;
  }
}

function Mark({ mark }) {
  if (!mark) return null;
  return html`<span class="vl-api-mark" data-mark=${mark} title=${kMarkText[mark] || mark}>${mark}</span>`;
}

function headersText(rows) {
  return (rows || [])
    .map((h) => `${h.enabled === false ? '# ' : ''}${h.key}: ${h.value}`)
    .join('\n');
}
function headerRows(text) {
  return String(text || '')
    .split('\n')
    .map((l) => l.trim())
    .filter(Boolean)
    .map((l) => {
      const enabled = !l.startsWith('#');
      const t = enabled ? l : l.replace(/^#\s*/, '');
      const i = t.indexOf(':');
      return i < 0
        ? { key: t, value: '', enabled }
        : { key: t.slice(0, i).trim(), value: t.slice(i + 1).trim(), enabled };
    });
}

function LinkDialog({ repos, onClose, onLinked }) {
  const [form, setForm] = useState({
    repo: repos[0] ? repos[0].id : '',
    dir: '',
    name: '',
    create: false,
    format: 'bru',
  });
  const linking = useAction(async () => {
    const answer = await api('/api/apiclient/files', { method: 'POST', body: form });
    onLinked(answer.collection);
  });
  const { busy, error } = linking;
  const set = (k) => (e) => setForm({ ...form, [k]: e.currentTarget.value });
  const go = () => linking.run();
  return html`<${Dialog} title="Link a collection folder" onClose=${onClose} busy=${busy}
    footer=${html`<${Button} onClick=${onClose}>Cancel<//><${Button} kind="primary" busy=${busy} onClick=${go} disabled=${!form.repo}>Link<//>`}>
    ${repos.length === 0 ? html`<p class="vl-muted">Register a repository with a local clone on the Git page first.</p>` : null}
    <div class="vl-form-grid">
      <${Field} label="Repository"><select value=${form.repo} onChange=${set('repo')}>
        ${repos.map((r) => html`<option value=${r.id} key=${r.id}>${r.name} (${r.path})</option>`)}
      </select><//>
      <${Field} label="Folder" hint="Inside the clone, like api or tests/bruno; empty for the clone itself"><input value=${form.dir} onInput=${set('dir')} /><//>
      <${Field} label="Name" hint="Empty takes the collection's own name"><input value=${form.name} onInput=${set('name')} /><//>
    </div>
    <${Check} label="Start a new collection here" checked=${form.create} onChange=${(v) => setForm({ ...form, create: v })} />
    ${
      form.create
        ? html`<${Field} label="Layout"><select value=${form.format} onChange=${set('format')}>
        <option value="bru">.bru files (bruno.json)</option>
        <option value="yml">OpenCollection YAML (opencollection.yml)</option>
      </select><//>`
        : null
    }
    <${ErrorNote} error=${error} />
  <//>`;
}

function ConflictDialog({ conflict, onReload, onOverwrite, onClose }) {
  return html`<${Dialog} title="The file changed on disk" onClose=${onClose}
    footer=${html`<${Button} onClick=${onClose} data-autofocus>Cancel<//>
      <${Button} onClick=${onReload}>Reload from disk<//>
      <${Button} kind="danger" onClick=${onOverwrite}>Overwrite with mine<//>`}>
    <p>${conflict.error}</p>
    <p class="vl-muted">Reload shows the file as it is now and drops your unsaved changes; overwrite replaces it with yours.</p>
  <//>`;
}

function RequestEditor({ id, view, onSaved, onConflict }) {
  const [draft, setDraft] = useState(() => ({
    ...view.request,
    headersText: headersText(view.request.headers),
  }));
  const [notes, setNotes] = useState(view.notes || []);
  const [dirty, setDirty] = useState(false);
  useLeaveGuard(dirty, 'Leave this request without saving your changes to its file?');
  const set = (k) => (e) => {
    setDraft({ ...draft, [k]: e.currentTarget.value });
    setDirty(true);
  };
  const request = () => {
    const { headersText: text, ...rest } = draft;
    const out = { ...rest, headers: headerRows(text) };
    if (out.body && (!out.bodyMode || out.bodyMode === 'none')) {
      out.bodyMode = 'raw';
      out.rawLang = out.rawLang || 'json';
    }
    return out;
  };
  const saving = useAction(async (force) => {
    const answer = await itemSave(id, 'PUT', {
      kind: 'request',
      path: view.path,
      etag: view.etag,
      force: !!force,
      request: request(),
    });
    if (answer.conflict) onConflict(answer.conflict, () => save(true));
    else {
      setNotes(answer.notes || []);
      setDirty(false);
      onSaved(answer);
    }
  });
  const { busy, error } = saving;
  const save = (force) => saving.run(force);
  return html`<div class="vl-card vl-api-file-editor" aria-label="File request">
    <div class="vl-card-head"><h3 class="vl-card-title">${view.name}</h3><span class="vl-muted vl-mono">${view.path}</span></div>
    <div class="vl-form-grid">
      <${Field} label="Method"><select value=${draft.method} onChange=${set('method')}>${kMethods.map((m) => html`<option key=${m}>${m}</option>`)}</select><//>
      <${Field} label="URL" class="vl-span-all"><input value=${draft.url} onInput=${set('url')} aria-label="Request URL" /><//>
      <${Field} label="Headers" hint="One per line: Name: value; # at the start switches one off"><textarea rows="3" value=${draft.headersText} onInput=${set('headersText')}></textarea><//>
      <${Field} label="Body"><textarea rows="3" value=${draft.body} onInput=${set('body')}></textarea><//>
    </div>
    ${notes.map((n, i) => html`<p class="vl-muted vl-api-note" key=${i}>${n}</p>`)}
    <${ErrorNote} error=${error} />
    <div class="vl-row"><${Button} kind="primary" busy=${busy} onClick=${() => save(false)}>Save to file<//></div>
  </div>`;
}

const kAuthTypes = ['inherit', 'none', 'basic', 'bearer', 'apikey'];

function FolderEditor({ id, folder, onSaved, onConflict }) {
  const [auth, setAuth] = useState({ ...folder.auth });
  const set = (k) => (e) => setAuth({ ...auth, [k]: e.currentTarget.value });
  const saving = useAction(async (force) => {
    const answer = await itemSave(id, 'PUT', {
      kind: 'folder',
      dir: folder.dir,
      etag: folder.etag,
      force: !!force,
      auth,
    });
    if (answer.conflict) onConflict(answer.conflict, () => save(true));
    else onSaved(answer);
  });
  const { busy, error } = saving;
  const save = (force) => saving.run(force);
  return html`<div class="vl-card" aria-label="Folder settings">
    <div class="vl-card-head"><h3 class="vl-card-title">${folder.dir ? `Folder ${folder.dir}` : 'Collection settings'}</h3></div>
    <div class="vl-form-grid">
      <${Field} label="Auth"><select value=${auth.type} onChange=${set('type')}>${kAuthTypes.map((t) => html`<option key=${t}>${t}</option>`)}</select><//>
      ${auth.type === 'basic' ? html`<${Field} label="User name"><input value=${auth.username || ''} onInput=${set('username')} /><//><${Field} label="Password"><input type="password" value=${auth.password || ''} onInput=${set('password')} /><//>` : null}
      ${auth.type === 'bearer' ? html`<${Field} label="Token" hint="{{name}} keeps the token in a secret variable"><input value=${auth.token || ''} onInput=${set('token')} /><//>` : null}
      ${auth.type === 'apikey' ? html`<${Field} label="Key"><input value=${auth.key || ''} onInput=${set('key')} /><//><${Field} label="Value"><input value=${auth.value || ''} onInput=${set('value')} /><//>` : null}
    </div>
    <${ErrorNote} error=${error} />
    <div class="vl-row"><${Button} busy=${busy} onClick=${() => save(false)}>Save folder auth<//></div>
  </div>`;
}

function EnvEditor({ id, env, onSaved, onConflict }) {
  const [vars, setVars] = useState(() => (env.variables || []).map((v) => ({ ...v })));
  const change = (i, k, v) => setVars(vars.map((x, j) => (j === i ? { ...x, [k]: v } : x)));
  const saving = useAction(async (force) => {
    const answer = await itemSave(id, 'PUT', {
      kind: 'environment',
      name: env.name,
      etag: env.etag,
      force: !!force,
      variables: vars,
    });
    if (answer.conflict) onConflict(answer.conflict, () => save(true));
    else onSaved(answer);
  });
  const { busy, error } = saving;
  const save = (force) => saving.run(force);
  return html`<div class="vl-card" aria-label=${`Environment ${env.name}`}>
    <div class="vl-card-head"><h3 class="vl-card-title">Environment ${env.name}</h3></div>
    <table class="vl-table"><thead><tr><th>Variable</th><th>Value</th><th>Secret</th><th>On</th></tr></thead>
      <tbody>${vars.map(
        (v, i) => html`<tr key=${i}>
        <td><input value=${v.key} aria-label="Variable name" onInput=${(e) => change(i, 'key', e.currentTarget.value)} /></td>
        <td><input type=${v.secret ? 'password' : 'text'} value=${v.value} aria-label=${`Value of ${v.key}`} onInput=${(e) => change(i, 'value', e.currentTarget.value)} /></td>
        <td><input type="checkbox" checked=${v.secret} aria-label=${`${v.key} is secret`} onChange=${(e) => change(i, 'secret', e.currentTarget.checked)} /></td>
        <td><input type="checkbox" checked=${v.enabled} aria-label=${`${v.key} is on`} onChange=${(e) => change(i, 'enabled', e.currentTarget.checked)} /></td>
      </tr>`,
      )}</tbody></table>
    <p class="vl-muted">Secret values are kept in the panel's credential vault, never in the file.</p>
    <${ErrorNote} error=${error} />
    <div class="vl-row">
      <${Button} onClick=${() => setVars([...vars, { key: '', value: '', enabled: true, secret: false }])}>Add variable<//>
      <${Button} kind="primary" busy=${busy} onClick=${() => save(false)}>Save environment<//>
    </div>
  </div>`;
}

function Tree({ coll, onUnlinked }) {
  const tree = useAsync(() => api(`/api/apiclient/files/tree${qs({ id: coll.id })}`), [coll.id]);
  const [open, setOpenNow] = useState(null); // {kind, key}
  // Another item replaces the open editor: its unsaved edits are asked about first.
  const setOpen = (next) => {
    const same = open && next && open.kind === next.kind && open.key === next.key;
    if (same || confirmLeave()) setOpenNow(next);
  };
  const [conflict, setConflict] = useState(null);
  const [gen, setGen] = useState(0);
  const t = tree.data;
  const changes = (t && t.changes) || {};
  const reload = () => {
    setGen((g) => g + 1);
    tree.reload();
  };
  // Every change to the tree reads it again, also one the operator called off at its prompt.
  const acting = useAction(async (fn) => {
    await fn();
    reload();
  });
  const act = (fn) => acting.run(fn);
  const newRequest = (dir) =>
    act(async () => {
      const name = window.prompt('Name of the new request', 'New request');
      if (!name) return;
      const answer = await item(coll.id, 'POST', {
        kind: 'request',
        dir,
        name,
        request: { method: 'GET', url: '' },
      });
      setOpen({ kind: 'request', key: answer.path });
    });
  const newFolder = (dir) =>
    act(async () => {
      const name = window.prompt('Name of the new folder', 'folder');
      if (name) await item(coll.id, 'POST', { kind: 'folder', dir, name });
    });
  const newEnv = () =>
    act(async () => {
      const name = window.prompt('Name of the new environment', 'dev');
      if (!name) return;
      await item(coll.id, 'POST', { kind: 'environment', name, variables: [] });
      setOpen({ kind: 'env', key: name.trim() });
    });
  const rename = (body, promptText, current) =>
    act(async () => {
      const name = window.prompt(promptText, current);
      if (!name) return;
      const answer = await api(`/api/apiclient/files/rename${qs({ id: coll.id })}`, {
        method: 'POST',
        body: { ...body, name: body.kind === 'environment' ? current : name, to: name },
      });
      if (body.kind === 'request') setOpen({ kind: 'request', key: answer.path });
    });
  const remove = (params, what) =>
    act(async () => {
      if (
        !window.confirm(
          `Delete ${what}? The files go from the clone (git still has them if they were committed).`,
        )
      )
        return;
      await api(`/api/apiclient/files/item${qs({ id: coll.id, ...params })}`, { method: 'DELETE' });
      setOpen(null);
    });
  const unlink = () =>
    act(async () => {
      if (!window.confirm(`Unlink ${coll.name}? Its files stay in the clone.`)) return;
      await api(`/api/apiclient/files${qs({ id: coll.id })}`, { method: 'DELETE' });
      onUnlinked();
    });
  const onConflict = (c, overwrite) => setConflict({ ...c, overwrite });

  if (!t)
    return html`${tree.loading ? html`<${Loading} label="Reading the collection…" />` : null}<${ErrorNote} error=${tree.error} />`;
  const folders = [{ ...t.root, dir: '', name: coll.name }, ...t.folders];
  const openReq = open && open.kind === 'request' && t.requests.find((r) => r.path === open.key);
  const openFolder = open && open.kind === 'folder' && folders.find((f) => f.dir === open.key);
  const openEnv = open && open.kind === 'env' && t.environments.find((e) => e.name === open.key);
  return html`<div class="vl-split vl-api-split">
    <nav class="vl-card vl-api-tree" aria-label=${`Files of ${coll.name}`}>
      <div class="vl-card-head"><h3 class="vl-card-title">${coll.name} <${Mark} mark=${changes['']} /></h3>
        ${t.branch !== undefined ? html`<${Badge} title="Current branch">${t.branch || 'detached'}<//>` : null}</div>
      ${t.gitError ? html`<p class="vl-muted">Git: ${t.gitError}</p>` : null}
      <ul class="vl-api-collections">${folders.map(
        (f) => html`<li key=${`f:${f.dir}`} role="group" aria-label=${f.dir || coll.name}>
        <div class="vl-api-folder vl-row">
          <button type="button" class="vl-api-request" onClick=${() => setOpen({ kind: 'folder', key: f.dir })}>${f.dir || 'Collection settings'}</button>
          <${Button} onClick=${() => newRequest(f.dir)}>+ Request<//>
          <${Button} onClick=${() => newFolder(f.dir)}>+ Folder<//>
          ${f.dir ? html`<${Button} onClick=${() => rename({ kind: 'folder', dir: f.dir }, 'New folder name', f.name)}>Rename<//><${Button} kind="danger" onClick=${() => remove({ kind: 'folder', dir: f.dir }, `folder ${f.dir}`)}>Delete<//>` : null}
        </div>
        <ul>${t.requests
          .filter((r) => r.dir === f.dir)
          .map(
            (r) => html`<li key=${r.path} class="vl-row">
            <button type="button" class=${`vl-api-request${openReq && openReq.path === r.path ? ' vl-api-selected' : ''}`} onClick=${() => setOpen({ kind: 'request', key: r.path })}>
              <span class="vl-api-method">${r.request.method}</span> ${r.name} <${Mark} mark=${changes[r.path]} /></button>
            <${Button} onClick=${() => rename({ kind: 'request', path: r.path, etag: r.etag }, 'New request name', r.name)}>Rename<//>
            <${Button} kind="danger" onClick=${() => remove({ kind: 'request', path: r.path }, r.name)}>Delete<//>
          </li>`,
          )}</ul></li>`,
      )}</ul>
      <h4 class="vl-subtitle">Environments</h4>
      <ul class="vl-api-collections">${t.environments.map(
        (
          e,
        ) => html`<li key=${e.name} class="vl-row"><button type="button" class="vl-api-request" onClick=${() => setOpen({ kind: 'env', key: e.name })}>${e.name} <${Mark} mark=${changes[`environments/${e.name}${t.layout.ext}`]} /></button>
          <${Button} onClick=${() => rename({ kind: 'environment' }, 'New environment name', e.name)}>Rename<//>
          <${Button} kind="danger" onClick=${() => remove({ kind: 'environment', name: e.name }, `environment ${e.name}`)}>Delete<//></li>`,
      )}</ul>
      <div class="vl-row"><${Button} onClick=${newEnv}>New environment<//><${Button} onClick=${reload}>Reload<//><${Button} kind="danger" onClick=${unlink}>Unlink<//></div>
      ${
        t.errors.length > 0
          ? html`<details open><summary>Problems (${t.errors.length})</summary><ul class="vl-api-file-errors">${t.errors.map(
              (e, i) =>
                html`<li key=${i}><span class="vl-mono">${e.path || coll.name}</span>: ${e.error}</li>`,
            )}</ul></details>`
          : null
      }
      <${ErrorNote} error=${acting.error} />
    </nav>
    <div>
      ${!open ? html`<div class="vl-card"><${Empty} title="Pick a request, folder or environment">Changes are saved to the files in the clone.<//></div>` : null}
      ${openReq ? html`<${RequestEditor} key=${`${openReq.path}:${openReq.etag}:${gen}`} id=${coll.id} view=${openReq} onSaved=${reload} onConflict=${onConflict} />` : null}
      ${openFolder ? html`<${FolderEditor} key=${`${openFolder.dir}:${openFolder.etag}:${gen}`} id=${coll.id} folder=${openFolder} onSaved=${reload} onConflict=${onConflict} />` : null}
      ${openEnv ? html`<${EnvEditor} key=${`${openEnv.name}:${openEnv.etag}:${gen}`} id=${coll.id} env=${openEnv} onSaved=${reload} onConflict=${onConflict} />` : null}
    </div>
    ${
      conflict
        ? html`<${ConflictDialog} conflict=${conflict} onClose=${() => setConflict(null)}
        onReload=${() => {
          setConflict(null);
          reload();
        }}
        onOverwrite=${() => {
          const { overwrite } = conflict;
          setConflict(null);
          overwrite();
        }} />`
        : null
    }
  </div>`;
}

export function FileCollections() {
  const list = useAsync(() => api('/api/apiclient/files'), []);
  const [linking, setLinking] = useState(false);
  const [openId, setOpenIdNow] = useState('');
  const setOpenId = (id) => {
    if (id === openId || confirmLeave()) setOpenIdNow(id);
  };
  const data = list.data;
  const open = data && data.collections.find((c) => c.id === openId && !c.error);
  return html`<section class="vl-card vl-api-files" aria-label="Collections in git clones">
    <div class="vl-card-head"><h2 class="vl-card-title">Collections in git clones</h2>
      ${data && data.available ? html`<${Button} onClick=${() => setLinking(true)}>Link a folder…<//>` : null}</div>
    ${!data && list.loading ? html`<${Loading} label="Reading the linked collections…" />` : null}
    <${ErrorNote} error=${list.error} />
    ${data && !data.available ? html`<p class="vl-muted">${data.reason}</p>` : null}
    ${data && data.available && data.collections.length === 0 ? html`<${Empty} title="No linked folders">Link a .bru or OpenCollection folder of a registered clone to edit it here.<//>` : null}
    ${
      data && data.collections.length > 0
        ? html`<ul class="vl-api-collections">${data.collections.map(
            (c) => html`<li key=${c.id} class="vl-row">
          <button type="button" class=${`vl-api-request${c.id === openId ? ' vl-api-selected' : ''}`} onClick=${() => setOpenId(c.id)} disabled=${!!c.error}>
            <strong>${c.name}</strong> <span class="vl-muted">${c.repoName || c.repo}${c.dir ? ` / ${c.dir}` : ''}</span></button>
          ${c.error ? html`<span class="vl-error" role="note">${c.error}</span>` : null}
        </li>`,
          )}</ul>`
        : null
    }
    ${
      open
        ? html`<${Tree} key=${open.id} coll=${open} onUnlinked=${() => {
            setOpenId('');
            list.reload();
          }} />`
        : null
    }
    ${
      linking
        ? html`<${LinkDialog} repos=${data.repos} onClose=${() => setLinking(false)} onLinked=${(
            c,
          ) => {
            setLinking(false);
            setOpenId(c.id);
            list.reload();
          }} />`
        : null
    }
  </section>`;
}
