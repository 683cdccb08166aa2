// Custom actions: the commands an administrator defined once, run on the panel's machine or an
// environment with their output shown live; admins edit the list and try a draft before saving.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from '/static/shell/html.js';
import { ApiError, ErrorNote, getJSON, postJSON, postStream } from '/static/shell/api.js';
import { EnvPicker, lastEnv, rememberEnv, useEnvironments } from '/static/shell/envs.js';
import { useRefetchOn } from '/static/shell/events.js';
import { useLeaveGuard } from '/static/shell/router.js';
import { roleAtLeast, useSession } from '/static/shell/session.js';
import {
  Badge,
  Button,
  Check,
  Confirm,
  Dialog,
  Empty,
  Field,
  Loading,
  Page,
  fmtTime,
  useAction,
  useAsync,
} from '/static/shell/ui.js';

const kBlank = {
  id: '',
  name: '',
  command: '',
  commandLinux: '',
  target: '',
  timeoutSec: 60,
  minRole: '',
  background: false,
  snapshot: false,
  cron: '',
  kind: '',
  language: '',
  code: '',
};

// The snippet languages, until the panel's own table has been read.
const kLanguages = [
  { id: 'go', label: 'Go' },
  { id: 'java', label: 'Java' },
  { id: 'node', label: 'Node.js' },
  { id: 'python', label: 'Python' },
  { id: 'rust', label: 'Rust' },
];

function targetLabel(t) {
  if (!t || t === 'panel' || t === 'local') return 'panel host';
  if (t === 'env') return 'selected environment';
  return t;
}

// The least role an action asks of whoever runs it: operator unless it names another.
const kRoleNames = ['viewer', 'operator', 'deployer', 'admin'];
function actionRole(a) {
  const r = String(a.minRole || '').toLowerCase();
  return kRoleNames.includes(r) ? r : 'operator';
}

// One run: its output as it streams, then how it ended. A run the server refused before it
// started (a role, a workspace target) shows only the refusal.
function RunView({ run, focus = false }) {
  const pre = useRef(null);
  const box = useRef(null);
  useEffect(() => {
    if (pre.current) pre.current.scrollTop = pre.current.scrollHeight;
  }, [run.out]);
  // A run started inside a dialog opens below what the dialog shows: bring it into view, and
  // again once it has ended, with its result under the output.
  useEffect(() => {
    if (focus && box.current) box.current.scrollIntoView({ block: 'nearest' });
  }, [run.startedAt, !!run.end]);
  const end = run.end;
  if (run.refused) {
    return html`<section class="vl-card vl-run" aria-label=${`Run of ${run.name}`} data-run=${run.id} ref=${box}>
      <div class="vl-row"><strong>${run.name}</strong><${Badge} tone="danger">refused<//></div>
      <${ErrorNote} error=${run.refused} />
    </section>`;
  }
  return html`<section class="vl-card vl-run" aria-label=${`Run of ${run.name}`} data-run=${run.id} ref=${box}>
    <div class="vl-row">
      <strong>${run.name}</strong>
      <span>on ${targetLabel(run.target)}</span>
      ${!end && html`<${Badge} tone="info">running<//>`}
      ${end && !end.error && html`<${Badge} tone="ok">exit ${end.exitCode}<//>`}
      ${end && end.error && html`<${Badge} tone="danger">failed<//>`}
    </div>
    <pre class="vl-output" ref=${pre} aria-label="Live output" tabindex="0">${run.out}</pre>
    ${end && end.error && html`<p class="vl-error" role="alert">${end.error}</p>`}
    ${
      end &&
      !run.failure &&
      html`<p class="vl-row">
      <span>${end.durationMs} ms</span>
      ${end.metrics > 0 && html`<span data-test="metrics">${end.metrics} metric line${end.metrics === 1 ? '' : 's'} hidden</span>`}
      ${end.truncated && html`<span>output cut at 8 MiB</span>`}
      ${end.snapshot && html`<a href=${end.snapshot} target="_blank" rel="noopener">Snapshot</a>`}
    </p>`
    }
    <${ErrorNote} error=${run.failure} />
  </section>`;
}

// Streams one run into its own state through `update` (a setter of that run only), so runs
// started one after the other never share output or result.
async function streamRun(path, body, update) {
  let started = false;
  try {
    await postStream(path, body, (ev) => {
      started = true;
      if (ev.t === 'out') update((r) => ({ ...r, out: r.out + ev.d }));
      else if (ev.t === 'end') update((r) => ({ ...r, end: ev }));
    });
  } catch (err) {
    // Refused before the stream began: no run took place, so there is no exit or duration.
    if (!started && err instanceof ApiError && err.status >= 400) {
      update((r) => ({ ...r, refused: err, end: { refused: true } }));
      return;
    }
    update((r) => ({ ...r, failure: err, end: r.end || { exitCode: -1 } }));
  }
}

// Runs started from this browser, kept so that coming back to the page shows the ones the server
// has not finished yet (a run outlives the page that started it).
const kStartedKey = 'vl.customActionRuns';
function readStarted() {
  try {
    const list = JSON.parse(localStorage.getItem(kStartedKey) || '[]');
    return Array.isArray(list) ? list.filter((r) => r && r.until > Date.now()) : [];
  } catch {
    return [];
  }
}
function writeStarted(list) {
  try {
    localStorage.setItem(kStartedKey, JSON.stringify(list));
  } catch {
    // not kept; only the note on return is lost
  }
}

function Editor({ action, envId, onClose, onSaved, all }) {
  const [form, setForm] = useState({ ...kBlank, ...action });
  const [opened] = useState(() => JSON.stringify(form));
  // Back or a link while the dialog holds typed work asks first, as the page forms do.
  useLeaveGuard(
    JSON.stringify(form) !== opened,
    action.id
      ? `Leave this page? Your changes to ${action.name} are not saved and will be lost.`
      : 'Leave this page? The new action you started is not saved and will be lost.',
  );
  const [trial, setTrial] = useState(null);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const toolchains = useAsync(() => getJSON('/api/custom-actions/toolchains'), []);
  const languages = (toolchains.data && toolchains.data.languages) || kLanguages;
  const set = (k) => (e) => setForm({ ...form, [k]: e.currentTarget.value });
  const isCode = form.kind === 'code';
  const draft = () => ({ ...form, timeoutSec: Number(form.timeoutSec) || 0 });
  // The save route replaces the whole list, so a change and a deletion both send all of it.
  const store = useAction(async (next) => {
    await postJSON('/api/custom-actions/save', { actions: next });
    onSaved();
  });
  const save = () =>
    store.run(action.id ? all.map((a) => (a.id === action.id ? draft() : a)) : [...all, draft()]);
  const tryIt = () => {
    setTrial({
      id: 'draft',
      name: form.name || 'Draft',
      target: form.target,
      out: '',
      end: null,
      startedAt: Date.now(),
    });
    streamRun('/api/custom-actions/try', { action: draft(), envId }, setTrial);
  };
  const busy = store.busy;
  return html`<${Dialog} title=${action.id ? `Edit ${action.name}` : 'New action'} onClose=${onClose} wide busy=${busy}
    footer=${html`${action.id ? html`<${Button} kind="danger" class="vl-mr-auto" disabled=${busy} onClick=${() => setConfirmDelete(true)}>Delete…<//>` : null}
      <${Button} onClick=${tryIt} disabled=${trial && !trial.end}>Try<//><${Button} kind="primary" busy=${busy} onClick=${save}>Save<//>`}>
    <div class="vl-form-grid">
      <${Field} label="Name"><input name="name" value=${form.name} onInput=${set('name')} /><//>
      <${Field} label="Id" hint="Made from the name when empty"><input name="id" value=${form.id} onInput=${set('id')} /><//>
      <${Field} label="Kind"><select name="kind" value=${form.kind || ''} onChange=${set('kind')}>
        <option value="">command line</option><option value="code">program (code action)</option>
      </select><//>
      ${
        isCode
          ? html`<${Field} label="Language" hint="Settings > Language runtimes says which program builds and runs it"><select name="language" value=${form.language || ''} onChange=${set('language')}>
              <option value="">choose a language</option>
              ${languages.map((l) => html`<option value=${l.id} key=${l.id}>${l.label}</option>`)}
            </select><//>
            <${Field} label="Program" class="vl-span-all"><textarea name="code" rows="10" spellcheck="false" value=${form.code || ''} onInput=${set('code')}></textarea><//>`
          : html`<${Field} label="Command" class="vl-span-all"><textarea name="command" rows="3" value=${form.command} onInput=${set('command')}></textarea><//>
            <${Field} label="Linux command" hint="Used on Linux hosts instead of the command" class="vl-span-all"><input name="commandLinux" value=${form.commandLinux || ''} onInput=${set('commandLinux')} /><//>`
      }
      <${Field} label="Runs on" hint="Empty: the panel host; env: the environment chosen on the page; or an environment id"><input name="target" value=${form.target || ''} onInput=${set('target')} /><//>
      <${Field} label="Time limit (s)"><input name="timeoutSec" type="number" min="1" max="3600" value=${form.timeoutSec} onInput=${set('timeoutSec')} /><//>
      <${Field} label="Least role"><select name="minRole" value=${form.minRole || ''} onChange=${set('minRole')}>
        <option value="">operator (default)</option><option value="viewer">viewer</option><option value="operator">operator</option><option value="deployer">deployer</option><option value="admin">admin</option>
      </select><//>
      <${Field} label="Schedule" hint="5 cron fields or @hourly"><input name="cron" value=${form.cron || ''} onInput=${set('cron')} /><//>
      <${Check} label="Run in background" checked=${!!form.background} onChange=${(v) => setForm({ ...form, background: v })} />
      <${Check} label="Keep a snapshot of scheduled runs" checked=${!!form.snapshot} onChange=${(v) => setForm({ ...form, snapshot: v })} />
    </div>
    ${toolchains.error ? html`<p class="vl-hint" role="status">The panel's language list could not be read (${toolchains.error.message}); the usual languages are offered.</p>` : null}
    <${ErrorNote} error=${store.error} />
    ${trial && html`<${RunView} run=${trial} focus />`}
    ${
      confirmDelete &&
      html`<${Confirm} title=${`Delete ${action.name}?`} danger confirmLabel="Delete"
        onConfirm=${async () => {
          await postJSON('/api/custom-actions/save', {
            actions: all.filter((a) => a.id !== action.id),
          });
          onSaved();
        }} onClose=${() => setConfirmDelete(false)}>
        <p>The action leaves the list${action.cron ? ' and its schedule stops' : ''}. Runs already going finish.</p>
      <//>`
    }
  <//>`;
}

// What the audit trail says of scheduled runs and of runs still going: the newest failed or
// skipped scheduled run per action, and which runs started here have no finished entry yet.
function useTrail(canRead) {
  const trail = useAsync(
    () => (canRead ? getJSON('/api/monitor/activity') : Promise.resolve(null)),
    [canRead],
  );
  useRefetchOn(['audit'], trail.reload);
  const entries = (trail.data && trail.data.entries) || [];
  const failedSchedule = new Map();
  for (const e of entries) {
    if (e.user !== 'scheduler' || e.action !== 'custom_action.run') continue;
    const bad = e.result && e.result !== 'ok';
    if (!bad) failedSchedule.delete(e.target);
    else failedSchedule.set(e.target, e);
  }
  const finished = (r) =>
    entries.some(
      (e) =>
        e.action === 'custom_action.run' &&
        e.target === r.id &&
        e.user !== 'scheduler' &&
        Date.parse(e.time) >= r.at - 1000,
    );
  return { trail, failedSchedule, finished };
}

export default function CustomActions() {
  const session = useSession();
  const isAdmin = roleAtLeast(session, 'admin');
  const canReadTrail = roleAtLeast(session, 'operator');
  const { envs } = useEnvironments();
  const [envId, setEnvId] = useState(lastEnv() || '');
  const list = useAsync(() => getJSON('/api/custom-actions/list'), []);
  const actions = (list.data && list.data.actions) || [];
  const [runs, setRuns] = useState({}); // action id -> its newest run from this page
  const [order, setOrder] = useState([]); // action ids, newest run first
  const [snap, setSnap] = useState(false);
  const [editing, setEditing] = useState(null);
  const [started, setStarted] = useState(readStarted);
  const { trail, failedSchedule, finished } = useTrail(canReadTrail);

  // Runs started here earlier whose end the audit trail shows are done; the rest still go.
  const elsewhere = started.filter((r) => !runs[r.id] && !(trail.data && finished(r)));
  useEffect(() => {
    if (!trail.data) return;
    const left = readStarted().filter((r) => !finished(r));
    writeStarted(left);
    setStarted(left);
  }, [trail.data]);

  const start = (a) => {
    const limitMs = (Number(a.timeoutSec) || 60) * 1000;
    const mark = { id: a.id, name: a.name, at: Date.now(), until: Date.now() + limitMs + 5000 };
    // Only this run's pane takes this stream's events.
    const update = (f) =>
      setRuns((rs) =>
        rs[a.id] && rs[a.id].startedAt === mark.at ? { ...rs, [a.id]: f(rs[a.id]) } : rs,
      );
    writeStarted([...readStarted().filter((r) => r.id !== a.id), mark]);
    setRuns((rs) => ({
      ...rs,
      [a.id]: {
        id: a.id,
        name: a.name,
        target: a.target === 'env' ? envId : a.target,
        out: '',
        end: null,
        startedAt: mark.at,
      },
    }));
    setOrder((o) => [a.id, ...o.filter((id) => id !== a.id)]);
    streamRun(
      '/api/custom-actions/run',
      { id: a.id, envId, snapshot: snap, stream: true },
      update,
    ).then(() => {
      // Ended while the page looked on: nothing to say about it on return.
      const left = readStarted().filter((r) => !(r.id === a.id && r.at === mark.at));
      writeStarted(left);
      setStarted(left);
    });
  };
  return html`<${Page} title="Custom actions" actions=${isAdmin && html`<${Button} kind="primary" onClick=${() => setEditing({})}>New action<//>`}>
    <div class="vl-row">
      ${
        envs &&
        html`<${EnvPicker} envs=${envs} value=${envId} onChange=${(id) => {
          setEnvId(id);
          rememberEnv(id);
        }} />`
      }
      <${Check} label="Save a snapshot of the output" checked=${snap} onChange=${setSnap} />
    </div>
    <${ErrorNote} error=${list.error} />
    ${list.loading && !list.data && html`<${Loading} />`}
    ${list.data && actions.length === 0 && html`<${Empty} title="No custom actions yet">${isAdmin ? 'Add one with New action.' : 'An administrator defines them.'}<//>`}
    ${
      elsewhere.length > 0 &&
      html`<div class="vl-warning" role="status">${elsewhere.map(
        (r) =>
          html`<p key=${r.id}><strong>${r.name}</strong>, started at ${fmtTime(r.at)}, is still running on the server${trail.data ? '' : ' (or has ended since; the audit trail could not be read)'}. Its result appears under Monitoring > Activity when it ends.</p>`,
      )}</div>`
    }
    ${
      actions.length > 0 &&
      html`<div class="vl-table-wrap"><table class="vl-table vl-table-stack vl-actions-table" aria-label="Custom actions">
      <thead><tr><th>Name</th><th>Runs on</th><th>Schedule</th><th class="vl-actions"><span class="vl-sr-only">Run</span></th></tr></thead>
      <tbody>${actions.map((a) => {
        const role = actionRole(a);
        const allowed = roleAtLeast(session, role);
        const r = runs[a.id];
        const going = !!r && !r.end;
        const failed = failedSchedule.get(a.id);
        return html`<tr key=${a.id} data-action=${a.id}>
          <td data-label="Name">${a.name}${a.background && html` <${Badge}>background<//>`}
            ${!allowed && html` <${Badge} tone="warn" title=${`Running it needs the ${role} role`}>needs ${role}<//>`}
            ${failed && html`<div class="vl-hint vl-danger-text vl-wrap-anywhere" data-test="schedule-failed">Scheduled run ${fmtTime(failed.time)}: ${failed.result}</div>`}</td>
          <td data-label="Runs on">${targetLabel(a.target)}</td>
          <td data-label="Schedule">${a.cron || ''}</td>
          <td class="vl-actions"><div class="vl-row vl-row-end">
            <${Button} onClick=${() => start(a)} busy=${going} disabled=${!allowed}
              title=${allowed ? undefined : `Running it needs the ${role} role`}>Run<//>
            ${isAdmin && html`<${Button} onClick=${() => setEditing(a)}>Edit<//>`}
          </div></td>
        </tr>`;
      })}</tbody>
    </table></div>`
    }
    ${trail.error && html`<p class="vl-hint" role="status">Scheduled runs cannot be shown: ${trail.error.message}</p>`}
    ${order.map((id) => (runs[id] ? html`<${RunView} key=${id} run=${runs[id]} />` : null))}
    ${
      editing &&
      html`<${Editor} action=${editing} envId=${envId} all=${actions} onClose=${() => setEditing(null)} onSaved=${() => {
        setEditing(null);
        list.reload();
      }} />`
    }
  <//>`;
}
