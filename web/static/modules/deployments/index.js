// The deploy history: what was deployed where, the build each environment runs now, recording
// a deployment, and rolling back to the previous good build.
import { useEffect, useState } from 'preact/hooks';
import { html } from '/static/shell/html.js';
import { ErrorNote, getJSON, postJSON } from '/static/shell/api.js';
import { EnvPicker, envName, lastEnv, rememberEnv, useEnvironments } from '/static/shell/envs.js';
import { useEvent } from '/static/shell/events.js';
import { replaceQuery, useQuery } from '/static/shell/router.js';
import { roleAtLeast, roleOn, roleRank, useSession } from '/static/shell/session.js';
import {
  Badge,
  Button,
  Dialog,
  Empty,
  Field,
  Loading,
  Page,
  ReadAt,
  fmtTime,
  useAction,
  useAsync,
} from '/static/shell/ui.js';

function splitList(text) {
  return text
    .split(',')
    .map((s) => s.trim())
    .filter(Boolean);
}

function RecordForm({ envId, onRecorded }) {
  const [form, setForm] = useState({ build: '', source: '', services: '', result: 'ok', note: '' });
  const set = (k) => (e) => setForm({ ...form, [k]: e.currentTarget.value });
  const recording = useAction(async () => {
    await postJSON('/api/deploy/record', {
      envId,
      build: form.build.trim(),
      source: form.source.trim(),
      services: splitList(form.services),
      result: form.result,
      note: form.note.trim(),
    });
    setForm({ build: '', source: form.source, services: '', result: 'ok', note: '' });
    onRecorded();
  });
  const submit = (e) => {
    e.preventDefault();
    recording.run();
  };
  const { busy, error } = recording;
  return html`<form class="vl-form" onSubmit=${submit}>
    <div class="vl-form-grid">
      <${Field} label="Build"><input name="build" value=${form.build} onInput=${set('build')} placeholder="1.4.2 or a commit" /><//>
      <${Field} label="Source" hint="Where the build came from, such as your CI server"><input name="source" value=${form.source} onInput=${set('source')} /><//>
      <${Field} label="Services" hint="Separated by commas"><input name="services" value=${form.services} onInput=${set('services')} /><//>
      <${Field} label="Result">
        <select name="result" value=${form.result} onChange=${set('result')}><option value="ok">ok</option><option value="failed">failed</option></select>
      <//>
      <${Field} label="Note" class="vl-span-all"><input name="note" value=${form.note} onInput=${set('note')} /><//>
    </div>
    <${ErrorNote} error=${error} />
    <div class="vl-row"><${Button} type="submit" kind="primary" busy=${busy}>Record deployment<//></div>
  </form>`;
}

// Rollback: the panel names the build to go back to; once it is deployed again, the result is
// recorded with the source "rollback".
function RollbackDialog({ env, onClose, onRecorded }) {
  // The route answers the build to go back to; asking it changes nothing.
  const target = useAsync(() => postJSON('/api/deploy/rollback', { envId: env.id }), []);
  const [result, setResult] = useState('ok');
  const [note, setNote] = useState('');
  const t = target.data || null;
  const recording = useAction(async () => {
    await postJSON('/api/deploy/record', {
      envId: env.id,
      source: 'rollback',
      build: t.targetBuild,
      services: t.services || [],
      result,
      note: note.trim(),
    });
    onRecorded();
    onClose();
  });
  const record = () => recording.run();
  const { busy, error } = recording;
  return html`<${Dialog} title=${`Roll back ${envName(env)}`} onClose=${onClose} busy=${busy}
    footer=${html`<${Button} onClick=${onClose} disabled=${busy}>Cancel<//>
      ${t ? html`<${Button} kind="primary" busy=${busy} onClick=${record}>Record the rollback<//>` : null}`}>
    ${target.loading ? html`<${Loading} label="Finding the previous good build…" />` : null}
    <${ErrorNote} error=${target.error} />
    ${
      t
        ? html`
      <p>The previous good build is <strong class="vl-mono">${t.targetBuild}</strong> from ${t.targetSource || 'an unnamed source'}${t.services && t.services.length > 0 ? html`, with ${t.services.join(', ')}` : ''}.</p>
      <p class="vl-muted">Deploy that build again the way it was deployed, then record how it went; the history then shows it as a rollback.</p>
      <div class="vl-form-grid">
        <${Field} label="Result"><select value=${result} onChange=${(e) => setResult(e.currentTarget.value)}><option value="ok">ok</option><option value="failed">failed</option></select><//>
        <${Field} label="Note"><input value=${note} onInput=${(e) => setNote(e.currentTarget.value)} /><//>
      </div>
      <${ErrorNote} error=${error} />`
        : null
    }
  <//>`;
}

function RecordLine({ r }) {
  if (!r) return html`<span class="vl-muted">none</span>`;
  return html`<span><strong class="vl-mono">${r.build}</strong> <span class="vl-muted">${r.source ? `from ${r.source}, ` : ''}${fmtTime(r.time)}</span></span>`;
}

export default function DeploymentsPage() {
  const session = useSession();
  const query = useQuery();
  const { envs } = useEnvironments();
  // Until the environments are read, the one to show is not known.
  let envId = null;
  if (envs) {
    if (query.env) envId = query.env;
    else if (query.all) envId = '';
    else envId = envs.some((e) => e.id === lastEnv()) ? lastEnv() : '';
  }
  const env = (envs || []).find((e) => e.id === envId) || null;
  const [rollback, setRollback] = useState(false);
  const [showForm, setShowForm] = useState(false);
  // Recording and rolling back take the deployer role on the environment shown: an account
  // whose role is lowered there reads it as that role allows.
  const roleThere = env ? roleOn(session, env.id) : session.role;
  const canDeploy = roleAtLeast(session, 'deployer') && roleRank(roleThere) >= roleRank('deployer');
  const lowered = roleAtLeast(session, 'deployer') && !canDeploy;

  const read = useAsync(async () => {
    if (envId === null) return null;
    const q = envId ? `?env=${encodeURIComponent(envId)}` : '';
    return { env: envId, data: await getJSON(`/api/deploy/history${q}`), at: Date.now() };
  }, [envId]);
  const load = read.reload;
  useEffect(() => {
    if (envId) rememberEnv(envId);
  }, [envId]);
  // What another environment's read answered is not shown under this one.
  const mine = read.data && read.data.env === envId ? read.data : null;
  const state = {
    loading: read.loading,
    error: read.error,
    data: mine ? mine.data : null,
    at: mine ? mine.at : null,
  };

  // A deployment recorded anywhere (this page, another browser, the CI webhook) shows at once.
  useEvent('deploy', () => load());

  const history = (state.data && state.data.history) || [];
  const names = new Map((envs || []).map((e) => [e.id, envName(e)]));
  const actions = html`<${EnvPicker} envs=${envs} value=${env ? envId : ''} allowAll onChange=${(id) => replaceQuery(id ? { env: id } : { all: 1 })} />
    <${Button} onClick=${load} busy=${state.loading && !!state.data}>Refresh<//>`;

  return html`<${Page} title="Deployments" actions=${actions}>
    ${
      env
        ? html`<div class="vl-card">
      <div class="vl-card-head">
        <h2 class="vl-card-title">${envName(env)}</h2>
        ${
          canDeploy
            ? html`<div class="vl-row">
          <${Button} onClick=${() => setShowForm(!showForm)} aria-expanded=${showForm ? 'true' : 'false'}>Record a deployment…<//>
          <${Button} onClick=${() => setRollback(true)} disabled=${!state.data || !state.data.rollbackTarget}>Roll back…<//>
        </div>`
            : null
        }
      </div>
      ${lowered ? html`<p class="vl-note" data-role-note>You hold the ${roleThere} role on ${envName(env)}: recording a deployment or rolling back takes the deployer role there.</p>` : null}
      <dl class="vl-kv">
        <dt>Running now</dt><dd class="vl-current"><${RecordLine} r=${state.data && state.data.current} /></dd>
        <dt>Rollback target</dt><dd class="vl-rollback-target"><${RecordLine} r=${state.data && state.data.rollbackTarget} /></dd>
      </dl>
      ${showForm && canDeploy ? html`<div class="vl-section"><h3 class="vl-subtitle">Record a deployment</h3><${RecordForm} envId=${env.id} onRecorded=${load} /></div>` : null}
    </div>`
        : null
    }
    <div class="vl-card">
      <div class="vl-card-head">
        <h2 class="vl-card-title">${env ? 'History' : envId ? `History of ${envId}` : 'Recent deployments of every environment'}</h2>
        <${ReadAt} at=${state.at} />
      </div>
      <${ErrorNote} error=${state.error} />
      ${state.loading && !state.data ? html`<${Loading} label="Reading the history…" />` : null}
      ${
        state.data && history.length === 0
          ? html`<${Empty} title="No deployments recorded">
        ${env ? 'Record one here, or let your CI server report them through the webhook.' : 'Pick an environment to record one.'}<//>`
          : null
      }
      ${
        history.length > 0
          ? html`<div class="vl-table-wrap"><table class="vl-table vl-history vl-table-stack">
        <thead><tr><th>When</th>${envId ? null : html`<th>Environment</th>`}<th>Build</th><th>Source</th><th>Services</th><th>By</th><th>Result</th><th>Note</th></tr></thead>
        <tbody>${history.map(
          (r) => html`<tr key=${r.id}>
          <td data-label="When" title=${r.time}>${fmtTime(r.time)}</td>
          ${envId ? null : html`<td data-label="Environment">${names.get(r.envId) || r.envId}</td>`}
          <td data-label="Build" class="vl-mono">${r.build || html`<span class="vl-muted">—</span>`}</td>
          <td data-label="Source">${r.source === 'rollback' ? html`<${Badge} tone="warn">rollback<//>` : r.source}</td>
          <td data-label="Services" class="vl-wrap-anywhere">${(r.services || []).join(', ')}</td>
          <td data-label="By">${r.user}</td>
          <td data-label="Result"><${Badge} tone=${r.result === 'ok' ? 'ok' : 'danger'}>${r.result}<//></td>
          <td data-label="Note" class="vl-wrap-anywhere">${r.note || null}</td>
        </tr>`,
        )}</tbody></table></div>`
          : null
      }
    </div>
    ${rollback && env ? html`<${RollbackDialog} env=${env} onClose=${() => setRollback(false)} onRecorded=${load} />` : null}
  <//>`;
}
