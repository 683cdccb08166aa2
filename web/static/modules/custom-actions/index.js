// Custom actions: the commands an administrator defined once, run on the panel's machine or an
// environment with their output shown live; admins edit the list and try a draft before saving.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from '/static/shell/html.js';
import { ErrorNote, getJSON, postJSON, postStream } from '/static/shell/api.js';
import { EnvPicker, lastEnv, rememberEnv, useEnvironments } from '/static/shell/envs.js';
import { roleAtLeast, useSession } from '/static/shell/session.js';
import { Badge, Button, Check, Dialog, Empty, Field, Loading, Page } from '/static/shell/ui.js';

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

// One live run: its output as it streams, then how it ended.
function RunView({ run }) {
  const pre = useRef(null);
  useEffect(() => {
    if (pre.current) pre.current.scrollTop = pre.current.scrollHeight;
  }, [run.out]);
  const end = run.end;
  return html`<section class="vl-card" aria-label="Run output">
    <div class="vl-row">
      <strong>${run.name}</strong>
      <span>on ${targetLabel(run.target)}</span>
      ${!end && html`<${Badge} tone="info">running<//>`}
      ${end && !end.error && html`<${Badge} tone="ok">exit ${end.exitCode}<//>`}
      ${end && end.error && html`<${Badge} tone="bad">failed<//>`}
    </div>
    <pre class="vl-output" ref=${pre} aria-label="Live output" tabindex="0">${run.out}</pre>
    ${end && end.error && html`<p class="vl-error" role="alert">${end.error}</p>`}
    ${
      end &&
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

async function streamRun(path, body, setRun) {
  setRun((r) => ({ ...r, out: '', end: null, failure: null }));
  try {
    await postStream(path, body, (ev) => {
      if (ev.t === 'out') setRun((r) => ({ ...r, out: r.out + ev.d }));
      else if (ev.t === 'end') setRun((r) => ({ ...r, end: ev }));
    });
  } catch (err) {
    setRun((r) => ({ ...r, failure: err, end: r.end || { exitCode: -1 } }));
  }
}

function Editor({ action, envId, onClose, onSaved, all }) {
  const [form, setForm] = useState({ ...kBlank, ...action });
  const [error, setError] = useState(null);
  const [busy, setBusy] = useState(false);
  const [trial, setTrial] = useState(null);
  const [languages, setLanguages] = useState(kLanguages);
  useEffect(() => {
    getJSON('/api/custom-actions/toolchains').then(
      (d) => d && d.languages && setLanguages(d.languages),
      () => {},
    );
  }, []);
  const set = (k) => (e) => setForm({ ...form, [k]: e.currentTarget.value });
  const isCode = form.kind === 'code';
  const draft = () => ({ ...form, timeoutSec: Number(form.timeoutSec) || 0 });
  const save = async () => {
    setBusy(true);
    setError(null);
    try {
      const list = all.filter((a) => a.id !== action.id || !action.id);
      const next = action.id
        ? all.map((a) => (a.id === action.id ? draft() : a))
        : [...list, draft()];
      await postJSON('/api/custom-actions/save', { actions: next });
      onSaved();
    } catch (err) {
      setError(err);
    }
    setBusy(false);
  };
  const tryIt = () => {
    const t = { name: form.name || 'Draft', target: form.target, out: '', end: null };
    setTrial(t);
    streamRun('/api/custom-actions/try', { action: draft(), envId }, setTrial);
  };
  return html`<${Dialog} title=${action.id ? `Edit ${action.name}` : 'New action'} onClose=${onClose} wide busy=${busy}
    footer=${html`<${Button} onClick=${tryIt}>Try<//><${Button} kind="primary" busy=${busy} onClick=${save}>Save<//>`}>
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
    <${ErrorNote} error=${error} />
    ${trial && html`<${RunView} run=${trial} />`}
  <//>`;
}

export default function CustomActions() {
  const session = useSession();
  const isAdmin = roleAtLeast(session, 'admin');
  const { envs } = useEnvironments();
  const [envId, setEnvId] = useState(lastEnv() || '');
  const [state, setState] = useState({ loading: true, error: null, actions: [] });
  const [run, setRun] = useState(null);
  const [snap, setSnap] = useState(false);
  const [editing, setEditing] = useState(null);
  const load = () =>
    getJSON('/api/custom-actions/list').then(
      (d) => setState({ loading: false, error: null, actions: d.actions || [] }),
      (error) => setState((s) => ({ ...s, loading: false, error })),
    );
  useEffect(() => {
    load();
  }, []);
  const start = (a) => {
    const r = { name: a.name, target: a.target === 'env' ? envId : a.target, out: '', end: null };
    setRun(r);
    streamRun('/api/custom-actions/run', { id: a.id, envId, snapshot: snap, stream: true }, setRun);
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
    <${ErrorNote} error=${state.error} />
    ${state.loading && html`<${Loading} />`}
    ${!state.loading && state.actions.length === 0 && html`<${Empty} title="No custom actions yet">${isAdmin ? 'Add one with New action.' : 'An administrator defines them.'}<//>`}
    ${
      state.actions.length > 0 &&
      html`<table class="vl-table" aria-label="Custom actions">
      <thead><tr><th>Name</th><th>Runs on</th><th>Schedule</th><th></th></tr></thead>
      <tbody>${state.actions.map(
        (a) => html`<tr key=${a.id}>
          <td>${a.name}${a.background && html` <${Badge}>background<//>`}</td>
          <td>${targetLabel(a.target)}</td>
          <td>${a.cron || ''}</td>
          <td class="vl-row">
            <${Button} onClick=${() => start(a)} busy=${run && run.name === a.name && !run.end}>Run<//>
            ${isAdmin && html`<${Button} onClick=${() => setEditing(a)}>Edit<//>`}
          </td>
        </tr>`,
      )}</tbody>
    </table>`
    }
    ${run && html`<${RunView} run=${run} />`}
    ${
      editing &&
      html`<${Editor} action=${editing} envId=${envId} all=${state.actions} onClose=${() => setEditing(null)} onSaved=${() => {
        setEditing(null);
        load();
      }} />`
    }
  <//>`;
}
