// Disk cleanup: the categories of leftovers on the panel's own machine, what a scan says each
// would free, a clean of the chosen ones after a confirmation that names them, the run's
// progress while it goes, and the schedules that measure or clean on cron; beside them the disk
// map and the duplicate finder, each in a tab of its own.
import { useEffect, useState } from 'preact/hooks';
import { html } from '/static/shell/html.js';
import { ErrorNote, getJSON, postJSON } from '/static/shell/api.js';
import { useLeaveGuard } from '/static/shell/router.js';
import {
  Badge,
  Button,
  Check,
  Confirm,
  Empty,
  Field,
  Loading,
  Page,
  Tabs,
  fmtTime,
  useAction,
  useAsync,
} from '/static/shell/ui.js';
import { fmtBytes } from '/static/shell/format.js';
import { useWalkProgress } from '/static/modules/disk-cleanup/common.js';
import { DiskMapTab } from '/static/modules/disk-cleanup/diskmap.js';
import { DupFindTab } from '/static/modules/disk-cleanup/dupfind.js';

function ProgressLine({ progress }) {
  if (!progress || !progress.active) return null;
  return html`<p class="vl-muted" role="status" aria-live="polite" data-testid="hostclean-progress">
    ${
      `${progress.op === 'clean' ? 'Cleaning' : 'Scanning'}: ${progress.done} of ${progress.total} ` +
      `categories done${progress.current ? ` — now ${progress.current}` : ''}; ` +
      `${fmtBytes(progress.bytes)} in ${progress.files} file(s) so far` +
      `${progress.elapsed ? ` (${progress.elapsed})` : ''}`
    }
  </p>`;
}

function CleanupTab({ data, reloadCategories }) {
  const admin = data.admin;
  const [chosen, setChosen] = useState([]);
  const [report, setReport] = useState(null);
  const [asking, setAsking] = useState(false);
  const scan = useAction(async () => {
    const r = await postJSON('/api/hostclean/scan', { ids: chosen });
    setReport(r);
    return r;
  });
  const clean = useAction(async () => {
    const r = await postJSON('/api/hostclean/clean', { ids: chosen, confirm: true });
    setReport(r);
    reloadCategories();
    return r;
  });
  const progress = useWalkProgress('/api/hostclean/progress', scan.busy || clean.busy);
  const results = new Map((report?.categories || []).map((c) => [c.id, c]));
  const toggle = (id, on) => setChosen((ids) => (on ? [...ids, id] : ids.filter((x) => x !== id)));
  const labels = data.categories.filter((c) => chosen.includes(c.id)).map((c) => c.label);
  return html`<div>
    <div class="vl-toolbar">
      <${Button} busy=${scan.busy} disabled=${clean.busy} onClick=${() => scan.run()}>
        ${chosen.length ? 'Scan selected' : 'Scan all'}
      <//>
      <${Button} kind="danger" busy=${clean.busy} disabled=${scan.busy || chosen.length === 0}
        onClick=${() => setAsking(true)}>Clean selected…<//>
    </div>
    <${ProgressLine} progress=${progress} />
    <${ErrorNote} error=${scan.error || clean.error} />
    ${
      report
        ? html`<p data-testid="hostclean-summary">
          ${
            `${report.dryRun ? 'Scan' : 'Clean'} at ${fmtTime(report.at)}: ` +
            `${report.dryRun ? 'would free' : 'freed'} ${fmtBytes(report.totalBytes)} in ` +
            `${report.totalFiles} file(s)${report.totalInUse ? `, ${report.totalInUse} in use` : ''}` +
            `${report.totalDenied ? `, ${report.totalDenied} denied` : ''} (${report.elapsed}).`
          }
        </p>`
        : null
    }
    <div class="vl-table-wrap"><table class="vl-table vl-table-fit" data-testid="hostclean-categories">
      <thead>
        <tr><th></th><th>Category</th><th>Group</th><th>Size</th><th>Description</th></tr>
      </thead>
      <tbody>
        ${data.categories.map((c) => {
          const locked = c.adminOnly && !admin;
          const r = results.get(c.id);
          return html`<tr key=${c.id} data-category=${c.id} class=${locked ? 'vl-locked' : ''}>
            <td>
              <input type="checkbox" aria-label=${`Choose ${c.label}`} disabled=${locked}
                checked=${chosen.includes(c.id)} onChange=${(e) => toggle(c.id, e.currentTarget.checked)} />
            </td>
            <td>
              ${c.label} ${c.adminOnly ? html`<${Badge} tone=${locked ? 'warn' : 'neutral'}>admin only<//>` : null}
            </td>
            <td>${c.group}</td>
            <td>
              ${
                r
                  ? r.skipped
                    ? html`<span class="vl-muted">${r.skipped}</span>`
                    : html`${fmtBytes(r.bytes)} <span class="vl-muted">(${r.files} files${r.tooNew ? `, ${r.tooNew} too new` : ''})</span>`
                  : html`<span class="vl-muted">not scanned</span>`
              }
              ${r?.errors?.length ? html`<div class="vl-error">${r.errors.join('; ')}</div>` : null}
            </td>
            <td class="vl-muted">
              ${c.description}${c.minAgeHours ? ` Files younger than ${c.minAgeHours} h stay.` : ''}
            </td>
          </tr>`;
        })}
      </tbody>
    </table></div>
    ${
      asking
        ? html`<${Confirm} title="Delete files on this machine?" danger confirmLabel="Clean"
          onClose=${() => setAsking(false)} onConfirm=${() => clean.run()}>
          <p>This deletes files of these categories on the panel's own machine:</p>
          <ul data-testid="hostclean-confirm-list">${labels.map((l) => html`<li key=${l}>${l}</li>`)}</ul>
        <//>`
        : null
    }
  </div>`;
}

const kNewSchedule = () => ({
  id: '',
  name: '',
  cron: '0 3 * * *',
  enabled: false,
  dryRun: true,
  ids: [],
});

function ScheduleEditor({ s, categories, admin, onChange, onRemove }) {
  const set = (patch) => onChange({ ...s, ...patch });
  const history = (s.history || []).slice(0, 5);
  return html`<fieldset class="vl-card" data-schedule=${s.id || 'new'}>
    <legend>${s.name || 'New schedule'}</legend>
    <${Field} label="Name"><input value=${s.name} onInput=${(e) => set({ name: e.currentTarget.value })} /><//>
    <${Field} label="Cron expression" hint="five fields, or @daily"><input value=${s.cron}
      onInput=${(e) => set({ cron: e.currentTarget.value })} /><//>
    <${Check} label="Enabled" checked=${s.enabled} onChange=${(v) => set({ enabled: v })} />
    <${Check} label="Measure only (no deletion)" checked=${s.dryRun} onChange=${(v) => set({ dryRun: v })} />
    <div role="group" aria-label="Categories">
      ${categories.map((c) => {
        const locked = c.adminOnly && !admin;
        return html`<${Check} key=${c.id} label=${c.label + (c.adminOnly ? ' (admin only)' : '')}
          disabled=${locked} checked=${s.ids.includes(c.id)}
          onChange=${(v) => set({ ids: v ? [...s.ids, c.id] : s.ids.filter((x) => x !== c.id) })} />`;
      })}
      ${(s.unknown || []).map(
        (id) =>
          html`<p key=${id} class="vl-muted">${id}: no such category here, it will be skipped</p>`,
      )}
    </div>
    ${s.nextRun ? html`<p class="vl-muted">Next run ${fmtTime(s.nextRun)}</p>` : null}
    ${
      history.length
        ? html`<ul class="vl-muted" data-testid="schedule-history">
          ${history.map(
            (h, i) =>
              html`<li key=${i}>${fmtTime(h.at)}: ${h.result}${
                h.result === 'ok'
                  ? ` — ${h.dryRun ? 'measured' : 'freed'} ${fmtBytes(h.bytes)} in ${h.files} file(s)`
                  : ''
              }</li>`,
          )}
        </ul>`
        : null
    }
    <${Button} onClick=${onRemove}>Remove<//>
  </fieldset>`;
}

function SchedulesTab() {
  const list = useAsync(() => getJSON('/api/hostclean/schedules'), []);
  const [work, setWork] = useState(null);
  const [dirty, setDirty] = useState(false);
  const [asking, setAsking] = useState(null);
  const [outcome, setOutcome] = useState('');
  useLeaveGuard(dirty);
  useEffect(() => {
    if (list.data && !dirty) setWork(list.data.schedules);
  }, [list.data]);
  const save = useAction(async () => {
    const body = {
      schedules: work.map(({ id, name, cron, enabled, dryRun, ids }) => ({
        id,
        name,
        cron,
        enabled,
        dryRun,
        ids,
      })),
    };
    const r = await postJSON('/api/hostclean/schedules', body);
    setDirty(false);
    list.setData(r);
    setWork(r.schedules);
    return r;
  });
  const runNow = useAction(async (s) => {
    const r = await postJSON('/api/hostclean/schedules/run', { id: s.id, confirm: true });
    list.setData(r);
    setWork(r.schedules);
    const first = r.schedules.find((x) => x.id === s.id)?.history?.[0];
    setOutcome(first ? `${s.name}: ${first.result}` : `${s.name}: the run recorded nothing`);
    return r;
  });
  if (!list.data && list.loading) return html`<${Loading} />`;
  if (!list.data) return html`<${ErrorNote} error=${list.error} />`;
  const data = list.data;
  const edit = (i, s) => {
    setWork(work.map((x, j) => (j === i ? s : x)));
    setDirty(true);
  };
  const deleting = (work || []).filter((s) => s.enabled && !s.dryRun);
  const trySave = () => (deleting.length ? setAsking({ kind: 'save' }) : save.run());
  const tryRun = (s) => (s.dryRun ? runNow.run(s) : setAsking({ kind: 'run', s }));
  return html`<div>
    ${
      data.running
        ? null
        : html`<p class="vl-warning" role="alert">Saved schedules do not run on this install (workspace mode or VL_HOSTCLEAN=0).</p>`
    }
    <div class="vl-toolbar">
      <${Button} onClick=${() => {
        setWork([...(work || []), kNewSchedule()]);
        setDirty(true);
      }}>Add schedule<//>
      <${Button} kind="primary" busy=${save.busy} disabled=${!dirty} onClick=${trySave}>Save<//>
    </div>
    <${ErrorNote} error=${save.error || runNow.error} />
    ${outcome ? html`<p role="status" data-testid="schedule-outcome">${outcome}</p>` : null}
    ${(work || []).length === 0 ? html`<${Empty} title="No schedules" />` : null}
    ${(work || []).map(
      (s, i) => html`<div key=${i}>
        <${ScheduleEditor} s=${s} categories=${data.categories} admin=${data.admin}
          onChange=${(next) => edit(i, next)}
          onRemove=${() => {
            setWork(work.filter((_, j) => j !== i));
            setDirty(true);
          }} />
        ${
          s.id
            ? html`<${Button} busy=${runNow.busy} disabled=${dirty} title=${dirty ? 'Save your edits first' : undefined}
              onClick=${() => tryRun(s)}>Run ${s.name} now<//>`
            : null
        }
      </div>`,
    )}
    ${
      asking?.kind === 'save'
        ? html`<${Confirm} title="Save schedules that delete files?" danger confirmLabel="Save"
          onClose=${() => setAsking(null)} onConfirm=${() => save.run()}>
          <p>These schedules will delete files on the panel's machine when they fire:</p>
          <ul>${deleting.map((s) => html`<li key=${s.name}>${s.name} (${s.ids.join(', ')})</li>`)}</ul>
        <//>`
        : null
    }
    ${
      asking?.kind === 'run'
        ? html`<${Confirm} title=${`Run ${asking.s.name} now?`} danger confirmLabel="Run now"
          onClose=${() => setAsking(null)} onConfirm=${() => runNow.run(asking.s)}>
          <p>This deletes files of ${asking.s.ids.join(', ')} on the panel's own machine.</p>
        <//>`
        : null
    }
  </div>`;
}

// Both tabs stay mounted, so unsaved schedule edits survive a look at the other tab.
export default function DiskCleanup() {
  const [tab, setTab] = useState('cleanup');
  const cats = useAsync(() => getJSON('/api/hostclean/categories'), []);
  let cleanup = html`<${Loading} />`;
  if (cats.data)
    cleanup = html`<${CleanupTab} data=${cats.data} reloadCategories=${cats.reload} />`;
  else if (!cats.loading) cleanup = html`<${ErrorNote} error=${cats.error} />`;
  // The disk map and the duplicate finder share the list of locations.
  const scopes = useAsync(() => getJSON('/api/diskmap/scopes'), []);
  const withScopes = (Tab) => {
    if (scopes.data) return html`<${Tab} scopes=${scopes.data} />`;
    if (scopes.loading) return html`<${Loading} />`;
    return html`<${ErrorNote} error=${scopes.error} />`;
  };
  return html`<${Page} title="Disk cleanup" wide>
    <${Tabs} label="Disk cleanup" value=${tab} onChange=${setTab}
      tabs=${[
        { id: 'cleanup', label: 'Cleanup' },
        { id: 'schedules', label: 'Schedules' },
        { id: 'diskmap', label: 'Disk map' },
        { id: 'duplicates', label: 'Duplicates' },
      ]} />
    <div hidden=${tab !== 'cleanup'}>${cleanup}</div>
    <div hidden=${tab !== 'schedules'}><${SchedulesTab} /></div>
    <div hidden=${tab !== 'diskmap'}>${withScopes(DiskMapTab)}</div>
    <div hidden=${tab !== 'duplicates'}>${withScopes(DupFindTab)}</div>
  <//>`;
}
