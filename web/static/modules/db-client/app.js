// The database client: saved connections (the catalog's engines, direct or through an
// environment), one tab per open session, the schema tree, previews, a query editor with a row
// limit, and a result grid whose cells can be edited, rows added and deleted, then applied in one
// batch. Connection strings come back from the server with their secrets masked; the page never
// holds a stored password.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { html } from '/static/shell/html.js';
import { api, ErrorNote, getJSON, postJSON, qs } from '/static/shell/api.js';
import {
  Button,
  Check,
  Confirm,
  Empty,
  Field,
  Loading,
  Page,
  Tabs,
  useAction,
  useAsync,
  useConfirm,
} from '/static/shell/ui.js';
import { useLeaveGuard } from '/static/shell/router.js';
import Transfer from '/static/modules/db-client/transfer.js';
import Dumps from '/static/modules/db-client/dumps.js';
import Schedules from '/static/modules/db-client/schedules.js';

const base = '/api/dbclient';

// What the query box of each session held, so that the text survives leaving the page and
// coming back (the sessions stay open on the panel meanwhile).
const queryDrafts = new Map(); // session id -> {sql, limit}

const kDropGridEdits = 'Drop the grid changes that are not applied yet?';
const kDropNewConnection =
  'Leave this page? The new connection you started is not saved and will be lost.';
const sessionPath = (id, what) => `${base}/sessions/${encodeURIComponent(id)}/${what}`;

// The connection string the catalog's fields make: a file path as it is, otherwise a URL of the
// engine's first scheme.
function composeDSN(engine, fields) {
  if (!engine) return '';
  const path = engine.fields.find((f) => f.type === 'path');
  if (path) return fields[path.name] || '';
  const enc = encodeURIComponent;
  const user = fields.user
    ? enc(fields.user) + (fields.password ? `:${enc(fields.password)}` : '') + '@'
    : '';
  const port = fields.port ? `:${fields.port}` : '';
  const db = fields.database ? `/${enc(fields.database)}` : '';
  return `${engine.schemes[0]}://${user}${fields.host || ''}${port}${db}`;
}

function ConnectionForm({ engines, environments, saved, onSaved, onOpened }) {
  const confirm = useConfirm();
  const [form, setForm] = useState({ name: '', type: '', dsn: '', via: '' });
  const [fields, setFields] = useState({});
  const typed =
    Object.values(form).some((v) => v !== '') || Object.values(fields).some((v) => v !== '');
  useLeaveGuard(typed, kDropNewConnection);
  const set = (k) => (e) => setForm({ ...form, [k]: e.currentTarget.value });
  const engine = engines.find((e) => e.name === form.type);
  const setField = (k) => (e) => {
    const next = { ...fields, [k]: e.currentTarget.value };
    setFields(next);
    setForm({ ...form, dsn: composeDSN(engine, next) });
  };
  const save = useAction(async () => {
    const name = form.name.trim();
    const before = (saved || []).find((c) => c.name === name);
    if (
      before &&
      !(await confirm.ask({
        title: `Replace the saved connection ${name}?`,
        body: `A connection called ${name} is saved already (${before.type}, ${before.dsn}); saving replaces it.`,
        confirmLabel: 'Replace',
      }))
    )
      return null;
    const made = await postJSON(`${base}/connections`, form);
    // The typed secret leaves the page once the server keeps it.
    setForm({ name: '', type: '', dsn: '', via: '' });
    setFields({});
    onSaved(made);
    return made;
  });
  const connect = useAction(async () => {
    const s = await postJSON(`${base}/sessions`, {
      type: form.type,
      dsn: form.dsn,
      via: form.via,
      label: form.name,
    });
    onOpened(s);
    return s;
  });
  return html`<form class="vl-card vl-stack" aria-label="New connection"
      onSubmit=${(e) => {
        e.preventDefault();
        save.run();
      }}>
    <h2 class="vl-card-title">New connection</h2>
    <div class="vl-grid">
      <${Field} label="Name"><input value=${form.name} onInput=${set('name')} /><//>
      <${Field} label="Engine">
        <select value=${form.type} onChange=${(e) => {
          setFields({});
          set('type')(e);
        }}>
          <option value="">Choose an engine…</option>
          ${engines.map((e) => html`<option value=${e.name}>${e.label}</option>`)}
        </select>
      <//>
      ${
        engine
          ? engine.fields.map(
              (f) => html`<${Field} label=${f.label} key=${`${engine.name}.${f.name}`}>
              <input type=${f.type === 'password' ? 'password' : f.type === 'number' ? 'number' : 'text'}
                value=${fields[f.name] || ''} placeholder=${f.placeholder}
                autocomplete=${f.type === 'password' ? 'new-password' : 'off'} onInput=${setField(f.name)} />
            <//>`,
            )
          : null
      }
      <${Field} label="Connection string" hint=${engine ? engine.hint : ''}>
        <input value=${form.dsn} onInput=${set('dsn')} placeholder=${engine ? engine.example : ''} autocomplete="off" spellcheck=${false} />
      <//>
      <${Field} label="Through environment">
        <select value=${form.via} onChange=${set('via')}>
          <option value="">Direct</option>
          ${environments.map((e) => html`<option value=${e.id}>${e.name} (${e.host})</option>`)}
        </select>
      <//>
    </div>
    <div class="vl-toolbar">
      <${Button} kind="primary" type="submit" busy=${save.busy}>Save connection<//>
      <${Button} busy=${connect.busy} onClick=${() => connect.run()}>Connect without saving<//>
    </div>
    <${ErrorNote} error=${save.error || connect.error} />
    ${confirm.dialog}
  </form>`;
}

function Connections({ onOpened }) {
  const engines = useAsync(() => getJSON(`${base}/engines`), []);
  const envs = useAsync(() => getJSON(`${base}/environments`), []);
  const list = useAsync(() => getJSON(`${base}/connections`), []);
  const [removing, setRemoving] = useState(null);
  const open = useAction(async (name) =>
    onOpened(await postJSON(`${base}/sessions`, { connection: name })),
  );
  if (engines.loading && !engines.data) return html`<${Loading} />`;
  return html`<div class="vl-stack">
    <section class="vl-card" aria-label="Saved connections">
      <h2 class="vl-card-title">Saved connections</h2>
      <${ErrorNote} error=${list.error || engines.error || envs.error} />
      ${
        list.data && list.data.connections.length === 0
          ? html`<${Empty} title="No saved connections yet" />`
          : html`<div class="vl-table-wrap"><table class="vl-table vl-table-stack vl-dbc-connections">
            <thead><tr><th>Name</th><th>Engine</th><th>Connection string</th><th>Through</th><th><span class="vl-sr-only">Actions</span></th></tr></thead>
            <tbody>
              ${(list.data ? list.data.connections : []).map(
                (c) => html`<tr key=${c.name} data-connection=${c.name}>
                  <td data-label="Name">${c.name}</td><td data-label="Engine">${c.type}</td>
                  <td data-label="Connection string" class="vl-wrap-anywhere"><code>${c.dsn}</code></td><td data-label="Through">${c.via || 'direct'}</td>
                  <td><div class="vl-toolbar">
                    <${Button} kind="primary" busy=${open.busy} onClick=${() => open.run(c.name)}>Open<//>
                    <${Button} kind="danger" onClick=${() => setRemoving(c.name)}>Delete<//>
                  </div></td>
                </tr>`,
              )}
            </tbody>
          </table></div>`
      }
      <${ErrorNote} error=${open.error} />
    </section>
    <${ConnectionForm}
      saved=${list.data ? list.data.connections : []}
      engines=${engines.data ? engines.data.engines : []}
      environments=${envs.data ? envs.data.environments : []}
      onSaved=${() => list.reload()}
      onOpened=${onOpened} />
    ${
      removing
        ? html`<${Confirm} title=${`Delete the connection ${removing}?`} danger confirmLabel="Delete"
          onConfirm=${async () => {
            await api(`${base}/connections/${encodeURIComponent(removing)}`, { method: 'DELETE' });
            list.reload();
          }}
          onClose=${() => setRemoving(null)}>
          <p>The saved connection ${removing} is removed; open sessions stay open.</p>
        <//>`
        : null
    }
  </div>`;
}

// The objects of the session's database; choosing one previews it.
function SchemaTree({ session, onPick, picked }) {
  const objects = useAsync(() => getJSON(sessionPath(session.id, 'objects')), [session.id]);
  return html`<nav class="vl-card vl-dbc-tree" aria-label="Schema">
    <div class="vl-card-head"><h3 class="vl-card-title">Objects</h3>
      <${Button} onClick=${() => objects.reload()} busy=${objects.loading}>Refresh<//></div>
    <${ErrorNote} error=${objects.error} />
    <ul role="tree">
      ${(objects.data ? objects.data.objects : []).map(
        (
          o,
        ) => html`<li role="treeitem" key=${o.name} aria-selected=${picked === o.name ? 'true' : 'false'}>
          <button type="button" class="vl-btn vl-btn-link" onClick=${() => onPick(o.name)}>${o.name}</button>
          <span class="vl-muted"> ${o.kind}</span>
        </li>`,
      )}
    </ul>
  </nav>`;
}

// A number no double holds exactly (an integer beyond 2^53, a decimal of more than 15 digits),
// kept as the text the server wrote: shown and edited as written, and sent back as that number.
class ExactNumber {
  constructor(text) {
    this.text = text;
  }
  toString() {
    return this.text;
  }
  toJSON() {
    return typeof JSON.rawJSON === 'function' ? JSON.rawJSON(this.text) : this.text;
  }
}
const kNumberLiteral = /^-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?$/;
function significantDigits(text) {
  const mantissa = text.replace(/^-/, '').split(/[eE]/)[0].replace('.', '');
  return mantissa.replace(/^0+/, '').length;
}
// JSON.parse's reviver for answers that carry rows: the literal of every number a double would
// round, as an ExactNumber.
function exactNumbers(key, value, context) {
  if (typeof value !== 'number' || Number.isSafeInteger(value)) return value;
  const source = context && context.source;
  if (typeof source !== 'string' || significantDigits(source) <= 15) return value;
  return new ExactNumber(source);
}

function cellText(v) {
  if (v === null || v === undefined) return 'NULL';
  if (v instanceof ExactNumber) return v.text;
  if (typeof v === 'object') return JSON.stringify(v);
  return String(v);
}
// What an edited cell sends: NULL for an emptied cell of a column that takes NULL, a number where
// the column held numbers, else the text.
function typed(text, before, nullable) {
  const t = text.trim();
  if (text === '' && nullable) return null;
  if ((typeof before === 'number' || before instanceof ExactNumber) && kNumberLiteral.test(t)) {
    const n = Number(t);
    if (Number.isSafeInteger(n) || significantDigits(t) <= 15) return n;
    return new ExactNumber(t);
  }
  if (typeof before === 'number' && t !== '' && !Number.isNaN(Number(text))) return Number(text);
  return text;
}

// A cell as the grid shows it: NULL apart from any text, so an empty text reads as empty.
function CellValue({ value }) {
  if (value === null || value === undefined) return html`<span class="vl-dbc-null">NULL</span>`;
  return cellText(value);
}

// The result grid. With a table it can be edited: cells, added rows, deleted rows, applied in one
// batch keyed by the primary key (or, without one, by the whole row as it was read).
// `columnInfo` gives, by name, whether a column takes NULL; `onPending` hears how many changes
// wait to be applied.
function Grid({
  result,
  table,
  keyColumns,
  columnInfo = {},
  onApply,
  applying,
  onPending,
  readOnly = false,
}) {
  const [changes, setChanges] = useState({});
  const [added, setAdded] = useState([]);
  const [deleted, setDeleted] = useState({});
  const [editing, setEditing] = useState(null);
  const confirm = useConfirm();
  // The cell editor takes focus once, when it opens; later renders (typing elsewhere) leave the
  // focus where the user put it.
  const focused = useRef(null);
  // The keyboard's place in the grid: one cell takes Tab (roving tabindex), the arrows move it.
  // `r` counts the rows read, then the added ones; `c` the columns.
  const [at, setAt] = useState({ r: 0, c: 0 });
  const tableRef = useRef(null);
  const refocus = useRef(false); // a closed cell editor gives the focus back to its cell
  useEffect(() => {
    setChanges({});
    setAdded([]);
    setDeleted({});
    setEditing(null);
    setAt({ r: 0, c: 0 });
  }, [result]);
  // As the closed editor leaves the page, before the focus could rest on the page itself.
  useLayoutEffect(() => {
    if (!refocus.current || editing !== null) return;
    refocus.current = false;
    const td =
      tableRef.current && tableRef.current.querySelector(`td[data-cell="${at.r}:${at.c}"]`);
    if (td) td.focus();
  });
  const pending = Object.keys(changes).length + added.length + Object.keys(deleted).length;
  useLeaveGuard(
    pending > 0,
    'Leave this page? The grid changes that are not applied yet will be lost.',
  );
  useEffect(() => {
    if (onPending) onPending(pending);
  }, [pending]);
  useEffect(() => () => onPending && onPending(0), []);
  const cols = result.columns;
  const keyOf = (row) => {
    const names = keyColumns.length ? keyColumns : cols;
    return Object.fromEntries(names.map((c) => [c, row[c] === undefined ? null : row[c]]));
  };
  const apply = async () => {
    const edits = [];
    result.rows.forEach((row, i) => {
      if (deleted[i]) edits.push({ op: 'delete', table, key: keyOf(row) });
      else if (changes[i]) edits.push({ op: 'update', table, key: keyOf(row), values: changes[i] });
    });
    for (const row of added) edits.push({ op: 'insert', table, values: row });
    const removing = edits.filter((e) => e.op === 'delete').length;
    if (
      removing > 0 &&
      !(await confirm.ask({
        title: `Delete ${removing} row${removing === 1 ? '' : 's'} from ${table}?`,
        body: `Applying deletes ${removing === 1 ? 'the row' : 'the rows'} marked Delete from ${table}${edits.length > removing ? ' and makes the other changes' : ''}.`,
        confirmLabel: 'Apply',
      }))
    )
      return;
    onApply(edits);
  };
  // A read-only session opens no cell: its server would refuse the batch. Changes made before
  // the switch went on stay, and come back with editing when it goes off.
  const editable = !!table && !readOnly;
  const keep = (row, i, c, isNew, el) => {
    const info = columnInfo[c];
    const v = typed(el.value, row ? row[c] : undefined, !!(info && info.nullable));
    if (isNew) setAdded(added.map((r, j) => (j === i ? { ...r, [c]: v } : r)));
    else setChanges({ ...changes, [i]: { ...(changes[i] || {}), [c]: v } });
    setEditing(null);
  };
  const rowCount = result.rows.length + added.length;
  const editId = (r, c) =>
    r < result.rows.length ? `r${r}:${cols[c]}` : `n${r - result.rows.length}:${cols[c]}`;
  const place = { r: Math.min(at.r, rowCount - 1), c: Math.min(at.c, cols.length - 1) };
  const moveTo = (r, c) => {
    const next = {
      r: Math.max(0, Math.min(r, rowCount - 1)),
      c: Math.max(0, Math.min(c, cols.length - 1)),
    };
    setAt(next);
    const td = tableRef.current.querySelector(`td[data-cell="${next.r}:${next.c}"]`);
    if (td) td.focus();
  };
  // Keys on a cell, as spreadsheet grids take them: the arrows, Home and End move, Enter or F2
  // opens the cell's editor.
  const onGridKey = (e) => {
    const td = e.target.closest && e.target.closest('td[data-cell]');
    if (!td || td !== e.target) return;
    const [r, c] = td.dataset.cell.split(':').map(Number);
    const moves = {
      ArrowUp: [r - 1, c],
      ArrowDown: [r + 1, c],
      ArrowLeft: [r, c - 1],
      ArrowRight: [r, c + 1],
      Home: [r, 0],
      End: [r, cols.length - 1],
    };
    if (moves[e.key] && !e.altKey && !e.metaKey) {
      e.preventDefault();
      const [nr, nc] =
        e.ctrlKey && (e.key === 'Home' || e.key === 'End')
          ? [e.key === 'Home' ? 0 : rowCount - 1, moves[e.key][1]]
          : moves[e.key];
      moveTo(nr, nc);
    } else if ((e.key === 'Enter' || e.key === 'F2') && editable) {
      e.preventDefault();
      setEditing(editId(r, c));
    }
  };
  const cell = (row, i, c, isNew, ci) => {
    const current = isNew ? added[i][c] : changes[i] && c in changes[i] ? changes[i][c] : row[c];
    const id = `${isNew ? 'n' : 'r'}${i}:${c}`;
    const r = isNew ? result.rows.length + i : i;
    // Closing the editor by a key puts the focus back on its cell.
    const close = () => {
      refocus.current = true;
      setAt({ r, c: ci });
    };
    if (editable && editing === id) {
      const info = columnInfo[c];
      return html`<td><input aria-label=${`Edit ${c}`} value=${current === undefined || current === null ? '' : cellText(current)}
        placeholder=${info && info.nullable ? 'NULL' : ''}
        onKeyDown=${(e) => {
          if (e.key === 'Enter') {
            e.preventDefault();
            close();
            keep(row, i, c, isNew, e.currentTarget);
          }
          if (e.key === 'Escape') {
            close();
            setEditing(null);
          }
        }} ref=${(el) => {
          if (el && focused.current !== el) {
            focused.current = el;
            el.focus();
          }
        }} /></td>`;
    }
    const changed = isNew || (changes[i] && c in changes[i]);
    const here = place.r === r && place.c === ci;
    return html`<td class=${changed ? 'vl-dbc-changed' : ''} data-cell=${`${r}:${ci}`} tabindex=${here ? 0 : -1}
      onFocus=${() => !here && setAt({ r, c: ci })}
      onDblClick=${() => editable && setEditing(id)}><${CellValue} value=${current} /></td>`;
  };
  const nullable = cols.some((c) => columnInfo[c] && columnInfo[c].nullable);
  return html`<div class="vl-stack">
    ${
      table && readOnly
        ? html`<p class="vl-muted" role="note" data-grid-readonly>This connection is read-only: its rows cannot be edited here.${pending ? ` ${pending} change${pending === 1 ? '' : 's'} made before wait${pending === 1 ? 's' : ''} until Read-only is off.` : ''}</p>`
        : null
    }
    ${
      editable
        ? html`<div class="vl-toolbar">
          <${Button} onClick=${() => setAdded([...added, {}])}>Add row<//>
          <${Button} kind="primary" disabled=${!pending} busy=${applying} onClick=${apply}>Apply${pending ? ` (${pending})` : ''}<//>
          <span class="vl-muted">Double-click a cell, or press Enter or F2 on it, to edit it; Enter keeps the change, Escape drops it.${nullable ? ' An emptied cell of a column that takes NULL becomes NULL.' : ''}</span>
        </div>`
        : null
    }
    <div class="vl-table-wrap vl-dbc-grid-wrap"><table class="vl-table vl-dbc-grid" aria-label="Result" ref=${tableRef} onKeyDown=${onGridKey}>
      <thead><tr>${editable ? html`<th></th>` : null}${cols.map((c) => html`<th>${c}</th>`)}</tr></thead>
      <tbody>
        ${result.rows.map(
          (row, i) => html`<tr key=${i} class=${deleted[i] ? 'vl-dbc-deleted' : ''}>
            ${
              editable
                ? html`<td><button type="button" class="vl-btn vl-btn-link" aria-label=${`Delete row ${i + 1}`}
                  onClick=${() => {
                    const d = { ...deleted };
                    if (d[i]) delete d[i];
                    else d[i] = true;
                    setDeleted(d);
                  }}>${deleted[i] ? 'Keep' : 'Delete'}</button></td>`
                : null
            }
            ${cols.map((c, ci) => cell(row, i, c, false, ci))}
          </tr>`,
        )}
        ${added.map(
          (r, i) =>
            html`<tr key=${`n${i}`} class="vl-dbc-added"><td>new</td>${cols.map((c, ci) => cell(null, i, c, true, ci))}</tr>`,
        )}
      </tbody>
    </table></div>
    <p class="vl-muted vl-dbc-foot">
      ${[
        `${result.rows.length} rows${result.truncated ? ' (more exist; the answer was cut at the limit)' : ''}`,
        `${result.durationMs} ms`,
        result.message,
      ]
        .filter(Boolean)
        .join(' · ')}
    </p>
    ${confirm.dialog}
  </div>`;
}

function SessionView({ session, onClosed, onChanged, hidden }) {
  const draft = queryDrafts.get(session.id) || { sql: '', limit: '1000' };
  const [sql, setSqlNow] = useState(draft.sql);
  const [limit, setLimitNow] = useState(draft.limit);
  const setSql = (v) => {
    queryDrafts.set(session.id, { sql: v, limit });
    setSqlNow(v);
  };
  const setLimit = (v) => {
    queryDrafts.set(session.id, { sql, limit: v });
    setLimitNow(v);
  };
  const [view, setView] = useState(null); // {result, table, keys, info}
  // Set when the last read failed: the grid then holds the answer before it.
  const [stale, setStale] = useState(false);
  const [note, setNote] = useState('');
  const pending = useRef(0); // grid changes not applied yet
  // A preview of another object replaces the grid: its changes not applied yet are asked about.
  const mayReplace = () => pending.current === 0 || window.confirm(kDropGridEdits);
  const preview = useAction(async (table) => {
    setStale(false);
    let result, cols;
    try {
      [result, cols] = await Promise.all([
        getJSON(sessionPath(session.id, 'preview') + qs({ object: table }), {
          reviver: exactNumbers,
        }),
        getJSON(sessionPath(session.id, 'columns') + qs({ object: table })).catch(() => ({
          columns: [],
        })),
      ]);
    } catch (err) {
      setStale(true);
      throw err;
    }
    const keys = cols.columns.filter((c) => c.primaryKey).map((c) => c.name);
    const info = Object.fromEntries(cols.columns.map((c) => [c.name, c]));
    setNote('');
    setView({ result, table, keys, info });
  });
  // A query runs until it answers or Cancel drops the request, which ends it on the server.
  const running = useRef(null);
  const run = useAction(async () => {
    setStale(false);
    const ctl = new AbortController();
    running.current = ctl;
    let result;
    try {
      result = await postJSON(
        sessionPath(session.id, 'query'),
        { query: sql, limit: Number(limit) || 0 },
        { reviver: exactNumbers, signal: ctl.signal },
      );
    } catch (err) {
      setStale(true);
      if (err && err.name === 'AbortError') throw new Error('The query was cancelled.');
      throw err;
    } finally {
      running.current = null;
    }
    setNote('');
    setView({ result, table: null, keys: [], info: {} });
  });
  // A typed statement runs at once, as it always has; only picking another object asks.
  const runQuery = () => run.run();
  const apply = useAction(async (edits) => {
    setNote('');
    const r = await postJSON(sessionPath(session.id, 'edits'), { edits });
    await preview.run(view.table);
    setNote(`Applied ${r.applied} change${r.applied === 1 ? '' : 's'}.`);
  });
  // The switch moves at once; a refusal puts it back.
  const [ro, setRo] = useState(session.readOnly);
  const readOnly = useAction(async (on) => {
    setRo(on);
    try {
      const r = await postJSON(sessionPath(session.id, 'readonly'), { readOnly: on });
      onChanged({ ...session, readOnly: r.readOnly });
    } catch (err) {
      setRo(!on);
      throw err;
    }
  });
  const close = useAction(async () => {
    await api(`${base}/sessions/${encodeURIComponent(session.id)}`, { method: 'DELETE' });
    queryDrafts.delete(session.id);
    onClosed(session.id);
  });
  return html`<div class="vl-dbc-session" hidden=${hidden}>
    <${SchemaTree} session=${session} picked=${view && view.table} onPick=${(t) => mayReplace() && preview.run(t)} />
    <div class="vl-stack vl-dbc-main">
      <div class="vl-toolbar">
        <span><strong>${session.label}</strong> <span class="vl-muted">${session.driver} · <code>${session.dsn}</code></span></span>
        <span class="vl-toolbar-spacer"></span>
        <${Check} label="Read-only" checked=${ro} disabled=${readOnly.busy} onChange=${(on) => readOnly.run(on)} />
        <span class="vl-muted vl-dbc-ro-note">Read-only stops grid edits and copies into this connection; statements typed in the query box still run</span>
        <${Button} busy=${close.busy} onClick=${() => mayReplace() && close.run()}>Disconnect<//>
      </div>
      <${ErrorNote} error=${readOnly.error || close.error} />
      <form class="vl-card vl-stack" aria-label="Query editor" onSubmit=${(e) => {
        e.preventDefault();
        runQuery();
      }}>
        <${Field} label="Query">
          <textarea class="vl-dbc-editor" rows="6" spellcheck=${false} value=${sql} onInput=${(e) => setSql(e.currentTarget.value)}
            onKeyDown=${(e) => {
              if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
                e.preventDefault();
                runQuery();
              }
            }}></textarea>
        <//>
        <div class="vl-toolbar">
          <${Button} kind="primary" type="submit" busy=${run.busy} disabled=${!sql.trim()}>Run<//>
          ${run.busy ? html`<${Button} onClick=${() => running.current && running.current.abort()}>Cancel<//>` : null}
          <${Field} label="Row limit"><input type="number" min="1" max="5000" value=${limit} onInput=${(e) => setLimit(e.currentTarget.value)} /><//>
        </div>
        <${ErrorNote} error=${run.error} />
      </form>
      <${ErrorNote} error=${preview.error || apply.error} />
      ${note ? html`<p class="vl-note" role="status">${note}</p>` : null}
      ${preview.busy || run.busy ? html`<${Loading} label="Reading rows…" />` : null}
      ${
        view
          ? html`<section class=${`vl-card${stale ? ' vl-dbc-stale' : ''}`} data-stale=${stale ? 'true' : 'false'}
              aria-label=${`${stale ? 'Previous result: ' : ''}${view.table ? `Preview of ${view.table}` : 'Query result'}`}>
            <h3 class="vl-card-title">${stale ? 'Previous result: ' : ''}${view.table ? `Preview of ${view.table}` : 'Query result'}</h3>
            ${stale ? html`<p class="vl-muted" role="note">The last read failed (its error is above); these rows are from the read before it.</p>` : null}
            <${Grid} result=${view.result} table=${view.table} keyColumns=${view.keys} columnInfo=${view.info} readOnly=${ro}
              applying=${apply.busy} onApply=${(edits) => apply.run(edits)}
              onPending=${(n) => {
                pending.current = n;
              }} />
          </section>`
          : html`<${Empty} title="Pick an object to preview it, or run a query" />`
      }
    </div>
  </div>`;
}

const styles = `
.vl-dbc-session { display: grid; grid-template-columns: minmax(12rem, 16rem) minmax(0, 1fr); gap: 1rem; align-items: start; }
.vl-dbc-main { min-width: 0; }
.vl-dbc-grid-wrap { max-width: 100%; overflow-x: auto; }
.vl-dbc-null { color: var(--vl-text-muted, #5a6676); font-style: italic; }
@media (max-width: 1000px) { .vl-dbc-session { grid-template-columns: minmax(0, 1fr); } }
.vl-dbc-tree ul { list-style: none; margin: 0; padding: 0; }
.vl-dbc-tree li { padding: 0.15rem 0; }
.vl-dbc-tree li[aria-selected='true'] { font-weight: 600; }
.vl-dbc-editor { width: 100%; font-family: var(--vl-mono, monospace); }
.vl-dbc-grid td { white-space: pre; cursor: default; }
.vl-dbc-changed { outline: 2px solid var(--vl-accent, #2b6cb0); outline-offset: -2px; }
.vl-dbc-deleted td { text-decoration: line-through; opacity: 0.6; }
.vl-dbc-added td { font-style: italic; }
.vl-dbc-stale .vl-dbc-grid { opacity: 0.6; }
.vl-dbc-destructive td { background: color-mix(in srgb, var(--vl-danger, #c53030) 12%, transparent); }
`;

// Sessions other callers hold open: an administrator sees who holds each and may close it, to
// give its place in the pool back.
function OtherSessions({ sessions, onClosed }) {
  const [closing, setClosing] = useState(null);
  return html`<section class="vl-card" aria-label="Other callers' sessions">
    <h2>Other callers' sessions</h2>
    <table class="vl-table">
      <thead><tr><th>Session</th><th>Held by</th><th><span class="vl-sr-only">Actions</span></th></tr></thead>
      <tbody>
        ${sessions.map(
          (s) => html`<tr key=${s.id}>
            <td>${s.label} <span class="vl-muted">${s.driver}</span></td>
            <td>${s.owner || 'the local admin'}</td>
            <td><${Button} kind="danger" onClick=${() => setClosing(s)}>Disconnect<//></td>
          </tr>`,
        )}
      </tbody>
    </table>
    ${
      closing
        ? html`<${Confirm} title=${`Disconnect ${closing.owner || 'the local admin'}'s session ${closing.label}?`}
          danger confirmLabel="Disconnect"
          onConfirm=${async () => {
            await api(`${base}/sessions/${encodeURIComponent(closing.id)}`, { method: 'DELETE' });
            onClosed(closing.id);
          }}
          onClose=${() => setClosing(null)}>
          <p>Its connection closes; whatever it was running stops.</p>
        <//>`
        : null
    }
  </section>`;
}

export default function DatabaseClient() {
  const listed = useAsync(() => getJSON(`${base}/sessions`), []);
  const [sessions, setSessions] = useState(null);
  const [tab, setTab] = useState('connections');
  const [folderSeq, setFolderSeq] = useState(0);
  useEffect(() => {
    if (listed.data && sessions === null) setSessions(listed.data.sessions);
  }, [listed.data]);
  // An administrator is also listed other callers' sessions, which it may close but not use.
  const open = (sessions || []).filter((s) => s.mine !== false);
  const others = (sessions || []).filter((s) => s.mine === false);
  // Two sessions of one connection carry its label; the later ones are numbered.
  const tabs = useMemo(() => {
    const seen = new Map();
    return [
      { id: 'connections', label: 'Connections' },
      ...open.map((s) => {
        const n = (seen.get(s.label) || 0) + 1;
        seen.set(s.label, n);
        return { id: s.id, label: n > 1 ? `${s.label} (${n})` : s.label };
      }),
    ];
  }, [open]);
  const active = open.find((s) => s.id === tab);
  return html`<${Page} title="Databases" wide>
    <style>${styles}</style>
    <${ErrorNote} error=${listed.error} />
    <${Tabs} label="Sessions" tabs=${tabs} value=${active ? tab : 'connections'} onChange=${setTab} />
    ${open.map(
      (s) => html`<${SessionView} key=${s.id} session=${s} hidden=${!active || active.id !== s.id}
          onChanged=${(x) => setSessions((list) => list.map((y) => (y.id === x.id ? x : y)))}
          onClosed=${(id) => {
            setSessions((list) => list.filter((x) => x.id !== id));
            setTab('connections');
          }} />`,
    )}
    <div class="vl-stack" hidden=${!!active}>
      <${Connections} onOpened=${(s) => {
        setSessions((list) => [...(list || []), s]);
        setTab(s.id);
      }} />
      ${
        others.length > 0
          ? html`<${OtherSessions} sessions=${others}
            onClosed=${(id) => setSessions((list) => list.filter((x) => x.id !== id))} />`
          : null
      }
      ${open.length >= 2 ? html`<${Transfer} sessions=${open} />` : null}
      ${open.length >= 1 ? html`<${Dumps} sessions=${open} folderSeq=${folderSeq} />` : null}
      <${Schedules} onFolderSet=${() => setFolderSeq((n) => n + 1)} />
    </div>
  <//>`;
}
