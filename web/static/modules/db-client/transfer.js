// Copying tables between two open sessions: the options, the dry-run plan (destructive steps
// marked, columns that will not map, warnings), and the copy jobs with their progress, result
// and a cancel button. The jobs list is polled while any job runs.
import { useEffect, useState } from 'preact/hooks';
import { html } from '/static/shell/html.js';
import { ErrorNote, getJSON, postJSON } from '/static/shell/api.js';
import { Button, Check, Field, useAction, useAsync, useConfirm } from '/static/shell/ui.js';

const base = '/api/dbclient/transfer';
const policies = [
  ['skip', 'Skip'],
  ['append', 'Append'],
  ['truncate', 'Empty, then load'],
  ['drop', 'Drop and recreate'],
];

// "1 view, 2 functions to create", in the order the copy creates them.
const kindOrder = [
  'type',
  'sequence',
  'view',
  'materialized_view',
  'function',
  'procedure',
  'trigger',
];
function countWords(counts) {
  const kinds = Object.keys(counts || {}).sort(
    (a, b) => kindOrder.indexOf(a) - kindOrder.indexOf(b),
  );
  if (!kinds.length) return 'none to create';
  const word = (k, n) => {
    const w = k === 'materialized_view' ? 'materialised view' : k;
    return n === 1 ? w : `${w}s`;
  };
  return `${kinds.map((k) => `${counts[k]} ${word(k, counts[k])}`).join(', ')} to create`;
}

function PlanView({ plan }) {
  return html`<div class="vl-stack" aria-label="Copy plan" role="region">
    <table class="vl-table">
      <thead><tr><th>Table</th><th>Target</th><th>Action</th><th>Issues</th></tr></thead>
      <tbody>
        ${plan.objects.map(
          (
            o,
          ) => html`<tr key=${o.name} data-plan=${o.name} class=${o.destructive ? 'vl-dbc-destructive' : ''}>
            <td><code>${o.name}</code></td>
            <td>${o.target || (o.exists ? 'exists' : 'new')}</td>
            <td>${o.action}${o.destructive ? html` <strong>(destroys data)</strong>` : null}</td>
            <td>${(o.typeIssues || []).map((t) => html`<div>${t}</div>`)}</td>
          </tr>`,
        )}
      </tbody>
    </table>
    ${
      (plan.schemaObjects || []).length
        ? html`<table class="vl-table" aria-label="Schema objects">
          <caption>Views, routines, triggers, sequences and types: ${countWords(plan.schemaObjectCounts)}</caption>
          <thead><tr><th>Kind</th><th>Name</th><th>Target</th><th>Action</th></tr></thead>
          <tbody>
            ${plan.schemaObjects.map(
              (
                o,
              ) => html`<tr key=${`${o.kind} ${o.name}`} data-plan-object=${o.name} class=${o.destructive ? 'vl-dbc-destructive' : ''}>
                <td>${o.kind}</td>
                <td><code>${o.name}</code></td>
                <td>${o.target || (o.exists ? 'exists' : 'new')}</td>
                <td>${o.action}${o.destructive ? html` <strong>(destroys data)</strong>` : null}</td>
              </tr>`,
            )}
          </tbody>
        </table>`
        : null
    }
    ${
      (plan.warnings || []).length
        ? html`<ul class="vl-hint" aria-label="Plan warnings">
          ${plan.warnings.map((w) => html`<li>${w}</li>`)}
        </ul>`
        : null
    }
  </div>`;
}

function JobRow({ job, onCancel }) {
  const p = job.progress || {};
  const result = job.result;
  return html`<tr data-job=${job.id} data-state=${job.state}>
    <td>${job.label}</td>
    <td>${job.state}</td>
    <td>${p.phase || ''}${p.object ? ` ${p.object}` : ''} · ${p.objectsDone || 0}/${p.objectsTotal || 0} objects · ${p.rows || 0} rows</td>
    <td>
      ${job.error ? html`<div>${job.error}</div>` : null}
      ${
        result && result.objects
          ? result.objects.map(
              (o) =>
                html`<div>${o.name}: ${o.error ? o.error : o.skipped ? `skipped (${o.reason})` : `${o.rows} rows`}</div>`,
            )
          : null
      }
    </td>
    <td>${job.state === 'running' ? html`<${Button} kind="danger" onClick=${() => onCancel(job.id)}>Cancel<//>` : null}</td>
  </tr>`;
}

// Whether two sessions are open on one connection.
function sameConnection(sessions, a, b) {
  const x = sessions.find((s) => s.id === a);
  const y = sessions.find((s) => s.id === b);
  return !!x && !!y && x.label === y.label && x.dsn === y.dsn;
}

// The session to copy into by default: the first one of another connection than the source.
function otherThan(sessions, sourceId) {
  const pick =
    sessions.find((s) => s.id !== sourceId && !sameConnection(sessions, s.id, sourceId)) ||
    sessions.find((s) => s.id !== sourceId);
  return pick ? pick.id : '';
}

export default function Transfer({ sessions }) {
  const [source, setSource] = useState(sessions[0] ? sessions[0].id : '');
  const [target, setTarget] = useState(() =>
    otherThan(sessions, sessions[0] ? sessions[0].id : ''),
  );
  // A chosen session that was closed gives way to the defaults again.
  useEffect(() => {
    const ids = new Set(sessions.map((s) => s.id));
    const src = ids.has(source) ? source : sessions[0] ? sessions[0].id : '';
    if (src !== source) setSource(src);
    const best = otherThan(sessions, src);
    const sameSide = target === src || sameConnection(sessions, target, src);
    if (!ids.has(target) || (sameSide && !sameConnection(sessions, best, src))) setTarget(best);
  }, [sessions]);
  const confirm = useConfirm();
  const [opts, setOpts] = useState({
    structure: true,
    data: true,
    foreignKeys: true,
    onExisting: 'skip',
    continueOnError: false,
    schemaObjects: false,
  });
  const [objects, setObjects] = useState('');
  const jobs = useAsync(() => getJSON(`${base}/jobs`), []);
  const running = ((jobs.data && jobs.data.jobs) || []).some((j) => j.state === 'running');
  useEffect(() => {
    if (!running) return undefined;
    const t = setTimeout(() => jobs.reload(), 500);
    return () => clearTimeout(t);
  }, [jobs.data]);
  const body = () => ({
    source,
    target,
    options: {
      ...opts,
      objects: objects
        .split(',')
        .map((s) => s.trim())
        .filter(Boolean),
    },
  });
  const plan = useAction(() => postJSON(`${base}/plan`, body()));
  const copy = useAction(async () => {
    if (opts.onExisting === 'drop') {
      const to = sessions.find((x) => x.id === target);
      const names = body().options.objects;
      const what = names.length ? names.join(', ') : 'every table it copies';
      if (
        !(await confirm.ask({
          title: `Drop and recreate tables in ${to ? to.label : 'the target'}?`,
          body: `Tables that exist in ${to ? to.label : 'the target'} are dropped with their rows and made again from the source: ${what}.`,
          confirmLabel: 'Drop and copy',
        }))
      )
        return null;
    }
    const r = await postJSON(`${base}/copy`, body());
    jobs.reload();
    return r;
  });
  const cancel = useAction(async (id) => {
    await postJSON(`${base}/cancel`, { job: id });
    jobs.reload();
  });
  const set = (k) => (v) => setOpts({ ...opts, [k]: v });
  const pick = (value, onChange, label) => html`<${Field} label=${label}>
    <select value=${value} onChange=${(e) => onChange(e.currentTarget.value)}>
      <option value="">Choose a session</option>
      ${sessions.map((s) => html`<option value=${s.id}>${s.label} (${s.driver})</option>`)}
    </select>
  <//>`;
  return html`<section class="vl-card vl-stack" aria-label="Copy tables">
    <h2 class="vl-card-title">Copy tables</h2>
    <div class="vl-grid">
      ${pick(source, setSource, 'From')}
      ${pick(target, setTarget, 'To')}
      <${Field} label="Tables" hint="comma-separated; empty copies every table">
        <input value=${objects} onInput=${(e) => setObjects(e.currentTarget.value)} />
      <//>
      <${Field} label="When a table exists">
        <select value=${opts.onExisting} onChange=${(e) => set('onExisting')(e.currentTarget.value)}>
          ${policies.map(([v, l]) => html`<option value=${v}>${l}</option>`)}
        </select>
      <//>
    </div>
    <div class="vl-row">
      <${Check} label="Structure" checked=${opts.structure} onChange=${set('structure')} />
      <${Check} label="Data" checked=${opts.data} onChange=${set('data')} />
      <${Check} label="Foreign keys" checked=${opts.foreignKeys} onChange=${set('foreignKeys')} />
      <${Check} label="Continue after a failed table" checked=${opts.continueOnError} onChange=${set('continueOnError')} />
      <${Check} label="Views, routines, triggers, sequences and types" checked=${opts.schemaObjects} onChange=${set('schemaObjects')} />
    </div>
    <div class="vl-row">
      <${Button} busy=${plan.busy} onClick=${() => plan.run()}>Show plan<//>
      <${Button} kind="primary" busy=${copy.busy} onClick=${() => copy.run()}>Start copy<//>
    </div>
    <${ErrorNote} error=${plan.error || copy.error || cancel.error || jobs.error} />
    ${plan.data ? html`<${PlanView} plan=${plan.data} />` : null}
    ${confirm.dialog}
    <h3>Transfer jobs</h3>
    <table class="vl-table" aria-label="Transfer jobs">
      <thead><tr><th>Job</th><th>State</th><th>Progress</th><th>Result</th><th></th></tr></thead>
      <tbody>
        ${((jobs.data && jobs.data.jobs) || []).map(
          (j) => html`<${JobRow} key=${j.id} job=${j} onCancel=${(id) => cancel.run(id)} />`,
        )}
      </tbody>
    </table>
  </section>`;
}
