// Scheduled backups of saved connections: the list with each schedule's next run, whether it is
// running and how its last run ended; an editor whose cron text shows its next firing times as
// it is typed; run now (a background job, polled until it ends); switching on and off; delete.
import { useEffect, useState } from 'preact/hooks';
import { html } from '/static/shell/html.js';
import { ErrorNote, getJSON, postJSON, api } from '/static/shell/api.js';
import { roleAtLeast, useSession } from '/static/shell/session.js';
import {
  Badge,
  Button,
  Check,
  Confirm,
  Empty,
  Field,
  fmtTime,
  Loading,
  useAction,
  useAsync,
} from '/static/shell/ui.js';

const base = '/api/dbclient/schedules';
const schedulePath = (id) => `${base}/${encodeURIComponent(id)}`;
const blank = {
  name: '',
  cron: '0 3 * * *',
  enabled: true,
  connection: '',
  database: '',
  objects: '',
  structure: true,
  data: true,
  format: 'sql',
  directory: '',
  keep: 7,
};

const styles = `
.vl-dbc-error { color: var(--vl-danger, #c53030); white-space: pre-wrap; }
.vl-dbc-next { margin: 0; padding-left: 1.5em; }
`;

const names = (text) =>
  text
    .split(',')
    .map((s) => s.trim())
    .filter(Boolean);

// What the page sends: the schedule's own settings, never its run fields.
function bodyOf(form) {
  return {
    name: form.name,
    cron: form.cron,
    enabled: form.enabled,
    connection: form.connection,
    database: form.database,
    objects: names(form.objects),
    structure: form.structure,
    data: form.data,
    format: form.format,
    directory: form.directory,
    keep: Number(form.keep) || 0,
  };
}

function formOf(s) {
  return { ...blank, ...s, objects: (s.objects || []).join(', '), keep: s.keep };
}

// The next firing times of the cron text as it stands, asked for shortly after typing stops.
function Preview({ cron }) {
  const [text, setText] = useState(cron);
  useEffect(() => {
    const t = setTimeout(() => setText(cron), 300);
    return () => clearTimeout(t);
  }, [cron]);
  const preview = useAsync(
    () =>
      text.trim() ? postJSON(`${base}/preview`, { cron: text, count: 5 }) : Promise.resolve(null),
    [text],
  );
  const next = (preview.data && preview.data.next) || [];
  return html`<div class="vl-stack" role="region" aria-label="Next runs">
    <strong>Next runs</strong>
    ${preview.error ? html`<${ErrorNote} error=${preview.error} />` : null}
    ${
      !preview.error && preview.data
        ? next.length
          ? html`<ol class="vl-dbc-next">
              ${next.map((t) => html`<li data-next=${t}>${fmtTime(t)}</li>`)}
            </ol>`
          : html`<p class="vl-hint">This expression never fires.</p>`
        : null
    }
  </div>`;
}

function Editor({ schedule, connections, onSaved, onCancel }) {
  const [form, setForm] = useState(schedule ? formOf(schedule) : blank);
  const [dirty, setDirty] = useState(false);
  const [leaving, setLeaving] = useState(false);
  useEffect(() => {
    if (!dirty) return undefined;
    const warn = (e) => {
      e.preventDefault();
      e.returnValue = '';
    };
    window.addEventListener('beforeunload', warn);
    return () => window.removeEventListener('beforeunload', warn);
  }, [dirty]);
  const set = (k) => (v) => {
    setForm({ ...form, [k]: v });
    setDirty(true);
  };
  const input = (k) => (e) => set(k)(e.currentTarget.value);
  const save = useAction(async () => {
    const saved = schedule
      ? await api(schedulePath(schedule.id), { method: 'PUT', body: bodyOf(form) })
      : await postJSON(base, bodyOf(form));
    setDirty(false);
    onSaved(saved);
    return saved;
  });
  const label = schedule ? `Edit schedule ${schedule.name}` : 'New schedule';
  return html`<form class="vl-stack" aria-label=${label}
      onSubmit=${(e) => {
        e.preventDefault();
        save.run();
      }}>
    <h3>${label}</h3>
    <div class="vl-grid">
      <${Field} label="Schedule name"><input value=${form.name} onInput=${input('name')} required /><//>
      <${Field} label="Cron" hint="minute hour day month weekday, or @hourly, @daily, @weekly, @monthly, @yearly">
        <input value=${form.cron} onInput=${input('cron')} required />
      <//>
      <${Field} label="Saved connection">
        <select value=${form.connection} onChange=${input('connection')}>
          <option value="">Choose a connection</option>
          ${connections.map((c) => html`<option value=${c.name}>${c.name} (${c.type})</option>`)}
        </select>
      <//>
      <${Field} label="Database" hint="empty: the connection's own">
        <input value=${form.database} onInput=${input('database')} />
      <//>
      <${Field} label="Objects" hint="comma-separated; empty backs up everything">
        <input value=${form.objects} onInput=${input('objects')} />
      <//>
      <${Field} label="Format">
        <select value=${form.format} onChange=${input('format')}>
          <option value="sql">SQL script</option>
          <option value="jsonl">JSON Lines</option>
        </select>
      <//>
      <${Field} label="Folder" hint="inside the transfer folder; empty: the transfer folder itself">
        <input value=${form.directory} onInput=${input('directory')} />
      <//>
      <${Field} label="Dumps to keep" hint="0 keeps every dump">
        <input type="number" min="0" value=${form.keep} onInput=${input('keep')} />
      <//>
    </div>
    <div class="vl-row">
      <${Check} label="Structure" checked=${form.structure} onChange=${set('structure')} />
      <${Check} label="Data" checked=${form.data} onChange=${set('data')} />
      <${Check} label="Enabled" checked=${form.enabled} onChange=${set('enabled')} />
    </div>
    <${Preview} cron=${form.cron} />
    <${ErrorNote} error=${save.error} />
    <div class="vl-row">
      <${Button} kind="primary" type="submit" busy=${save.busy}>Save schedule<//>
      <${Button} onClick=${() => (dirty ? setLeaving(true) : onCancel())}>Cancel<//>
    </div>
    ${
      leaving
        ? html`<${Confirm} title="Discard the changes?" confirmLabel="Discard" cancelFirst
            onConfirm=${async () => {
              onCancel();
              return true;
            }}
            onClose=${() => setLeaving(false)}>
            <p>The changes to ${schedule ? schedule.name : 'the new schedule'} are not saved.</p>
          <//>`
        : null
    }
  </form>`;
}

function Outcome({ s }) {
  if (!s.lastOutcome) return html`<span class="vl-muted">never ran</span>`;
  const tone = s.lastOutcome === 'ok' ? 'ok' : s.lastOutcome === 'missed' ? 'warn' : 'danger';
  return html`<div>
    <${Badge} tone=${tone}>${s.lastOutcome}<//> ${s.lastRunAt ? fmtTime(s.lastRunAt) : ''}
    ${s.lastError ? html`<div class="vl-dbc-error">${s.lastError}</div>` : null}
    ${s.lastFile ? html`<div><code>${s.lastFile.split(/[\\/]/).pop()}</code>${s.lastRows ? ` · ${s.lastRows} rows` : ''}</div>` : null}
  </div>`;
}

// The folder on the panel's machine that dumps and backups are written into. Only an admin sets
// it; the typed path stays in the box when the server refuses it.
function TransferFolder({ configured, onSet }) {
  const admin = roleAtLeast(useSession(), 'admin');
  const [dir, setDir] = useState('');
  const save = useAction(async () => {
    const r = await postJSON('/api/dbclient/settings/transferdir', { dir });
    onSet(r);
    return r;
  });
  const set = save.data && save.data.transferDir;
  if (!admin) {
    return configured
      ? null
      : html`<p class="vl-hint" role="note" data-transfer-folder="unset">No transfer folder is configured, so backups cannot run. An admin sets it here, under Backup schedules.</p>`;
  }
  return html`<form class="vl-stack" aria-label="Transfer folder" data-transfer-folder=${configured ? 'set' : 'unset'}
      onSubmit=${(e) => {
        e.preventDefault();
        save.run();
      }}>
    ${
      configured
        ? null
        : html`<p class="vl-hint" role="note">No transfer folder is configured, so backups cannot run. Set it here.</p>`
    }
    <div class="vl-row">
      <${Field} label=${configured ? 'Change the transfer folder' : 'Transfer folder'}
        hint="An existing folder on the panel's machine; dumps, backups and imports are read and written there.">
        <input value=${dir} onInput=${(e) => setDir(e.currentTarget.value)} required spellcheck=${false} autocomplete="off" placeholder="/srv/velmora/transfer" />
      <//>
      <${Button} type="submit" busy=${save.busy} disabled=${!dir.trim()}>Set transfer folder<//>
    </div>
    <${ErrorNote} error=${save.error} />
    ${set ? html`<p class="vl-success" role="status">The transfer folder is <code>${set}</code>.</p>` : null}
  </form>`;
}

// The job of a manual run, read until it ends.
function RunJob({ id, onEnded }) {
  const job = useAsync(
    () => getJSON(`/api/dbclient/transfer/jobs?job=${encodeURIComponent(id)}`),
    [id],
  );
  const info = job.data && job.data.job;
  useEffect(() => {
    if (!info) return undefined;
    if (info.state !== 'running') {
      onEnded();
      return undefined;
    }
    const t = setTimeout(() => job.reload(), 500);
    return () => clearTimeout(t);
  }, [job.data]);
  if (job.error) return html`<${ErrorNote} error=${job.error} />`;
  if (!info) return null;
  return html`<div data-run-job=${info.id} data-state=${info.state}>
    ${info.label}: ${info.state}${info.error ? ` — ${info.error}` : ''}
  </div>`;
}

// `onFolderSet` hears that the transfer folder was set here.
export default function Schedules({ onFolderSet = () => {} }) {
  const list = useAsync(() => getJSON(base), []);
  const conns = useAsync(() => getJSON('/api/dbclient/connections'), []);
  const [editing, setEditing] = useState(null); // null, 'new' or a schedule
  const [deleting, setDeleting] = useState(null);
  const [runs, setRuns] = useState({}); // schedule id -> job id of its latest manual run
  const schedules = (list.data && list.data.schedules) || [];
  const running = schedules.some((s) => s.running);
  useEffect(() => {
    if (!running) return undefined;
    const t = setTimeout(() => list.reload(), 1000);
    return () => clearTimeout(t);
  }, [list.data]);
  const toggle = useAction(async (s) => {
    await postJSON(`${base}/enable`, { schedule: s.id, enabled: !s.enabled });
    list.reload();
  });
  const runNow = useAction(async (s) => {
    const r = await postJSON(`${base}/run`, { schedule: s.id });
    setRuns({ ...runs, [s.id]: r.job.id });
    list.reload();
  });
  const connections = (conns.data && conns.data.connections) || [];
  return html`<style>
      ${styles}
    </style>
    <section class="vl-card vl-stack" aria-label="Backup schedules">
    <h2 class="vl-card-title">Backup schedules</h2>
    ${
      list.data
        ? html`<${TransferFolder} configured=${!!list.data.transferDirConfigured} onSet=${() => {
            list.reload();
            onFolderSet();
          }} />`
        : null
    }
    ${list.data && list.data.saveError ? html`<p class="vl-field-error" role="alert" data-save-error>The schedules could not be saved: ${list.data.saveError}</p>` : null}
    <${ErrorNote} error=${list.error || conns.error || toggle.error || runNow.error} />
    ${list.loading && !list.data ? html`<${Loading} />` : null}
    ${
      list.data && !schedules.length
        ? html`<${Empty} title="No backup schedules">Schedule dumps of a saved connection into the transfer folder.<//>`
        : null
    }
    ${
      schedules.length
        ? html`<table class="vl-table" aria-label="Schedules">
          <thead><tr><th>Name</th><th>When</th><th>Connection</th><th>Next run</th><th>Last run</th><th></th></tr></thead>
          <tbody>
            ${schedules.map(
              (
                s,
              ) => html`<tr key=${s.id} data-schedule=${s.name} data-running=${s.running ? 'true' : 'false'}>
                <td>${s.name}${s.running ? html` <${Badge} tone="accent">running<//>` : null}</td>
                <td><code>${s.cron}</code></td>
                <td>${s.connection}${s.database ? ` / ${s.database}` : ''} · ${s.format}</td>
                <td data-next-run>${s.nextRun ? fmtTime(s.nextRun) : html`<span class="vl-muted">${s.enabled ? 'never' : 'off'}</span>`}</td>
                <td><${Outcome} s=${s} />${runs[s.id] ? html`<${RunJob} id=${runs[s.id]} onEnded=${() => list.reload()} />` : null}</td>
                <td class="vl-row">
                  <${Check} label="On" checked=${s.enabled} disabled=${toggle.busy} onChange=${() => toggle.run(s)} />
                  <${Button} busy=${runNow.busy} disabled=${s.running || !list.data.transferDirConfigured} onClick=${() => runNow.run(s)}>Run now<//>
                  <${Button} onClick=${() => setEditing(s)}>Edit<//>
                  <${Button} kind="danger" onClick=${() => setDeleting(s)}>Delete<//>
                </td>
              </tr>`,
            )}
          </tbody>
        </table>`
        : null
    }
    ${
      editing
        ? html`<${Editor} key=${editing === 'new' ? 'new' : editing.id}
            schedule=${editing === 'new' ? null : editing} connections=${connections}
            onSaved=${() => {
              setEditing(null);
              list.reload();
            }}
            onCancel=${() => setEditing(null)} />`
        : html`<div class="vl-row"><${Button} kind="primary" onClick=${() => {
            conns.reload();
            setEditing('new');
          }}>New schedule<//></div>`
    }
    ${
      deleting
        ? html`<${Confirm} title=${`Delete the schedule ${deleting.name}?`} confirmLabel="Delete" danger
            onConfirm=${async () => {
              await api(schedulePath(deleting.id), { method: 'DELETE' });
              list.reload();
              return true;
            }}
            onClose=${() => setDeleting(null)}>
            <p>${deleting.name} stops running. Its dumps stay in the transfer folder.</p>
          <//>`
        : null
    }
  </section>`;
}
