// The duplicates tab: search one location for files of identical content above a size, see each
// group with the copy to keep and the linked and protected copies marked, and (as an
// administrator) delete surplus copies after a dialog that names them. The server never removes
// the last copy of a group, nor a copy whose content changed since the search.
import { useEffect, useState } from 'preact/hooks';
import { html } from '/static/shell/html.js';
import { ErrorNote, postJSON } from '/static/shell/api.js';
import {
  Badge,
  Button,
  Confirm,
  Empty,
  Field,
  Loading,
  fmtTime,
  useAsync,
} from '/static/shell/ui.js';
import { fmtBytes, kMiB } from '/static/shell/format.js';
import { readKept, scopeOptions, useDiskJob } from '/static/modules/disk-cleanup/common.js';

function ProgressLine({ progress }) {
  if (!progress || !progress.active) return null;
  const stage =
    { walk: 'Listing files', compare: 'Comparing contents', done: 'Finishing' }[progress.stage] ||
    'Searching';
  return html`<p class="vl-muted" role="status" aria-live="polite" data-testid="dupfind-progress">
    ${`${stage}: ${progress.scanned} file(s) seen, ${progress.done} of ${progress.compared} compared, ${fmtBytes(progress.hashed)} read`}${progress.current ? ` — now ${progress.current}` : ''}${progress.elapsed ? ` (${progress.elapsed})` : ''}${progress.canceling ? ' — stopping…' : ''}
  </p>`;
}

function deleteSummary(r) {
  let s = `Freed ${fmtBytes(r.bytes)} across ${r.files} copy/ies`;
  for (const [k, label] of [
    ['keptLast', 'kept as the last copy'],
    ['missing', 'already gone'],
    ['inUse', 'in use'],
    ['denied', 'refused for lack of permission'],
    ['refused', 'refused'],
  ]) {
    if (r[k]) s += `; ${r[k]} ${label}`;
  }
  return `${s}.`;
}

// The answer's totals are summed over the groups it holds: a cut answer says so, or its figure
// would read as everything the location could give back.
function totalsLine(res) {
  const n = res.groups.length;
  if (res.truncated) {
    return `${fmtBytes(res.wasted)} reclaimable in the ${n} groups shown (${res.files} surplus copy/ies)`;
  }
  return `${n} group(s), ${fmtBytes(res.wasted)} reclaimable in ${res.files} surplus copy/ies`;
}

function GroupCard({ g, index, admin, chosen, toggle }) {
  return html`<fieldset class="vl-card" data-group=${index}>
    <legend>${g.members.length} copies of ${fmtBytes(g.bytes)} — ${fmtBytes(g.wasted)} reclaimable
      <span class="vl-muted"> (sha256 ${g.digest}…)</span></legend>
    <div class="vl-table-wrap"><table class="vl-table">
      <tbody>
        ${g.members.map((m) => {
          const locked = m.linked || m.protected;
          return html`<tr key=${m.rel} data-rel=${m.rel}>
            ${
              admin
                ? html`<td><input type="checkbox" aria-label=${`Choose ${m.rel}`} disabled=${locked}
                  checked=${chosen.includes(m.rel)} onChange=${(e) => toggle(m.rel, e.currentTarget.checked)} /></td>`
                : null
            }
            <td>${m.rel}</td>
            <td>${fmtTime(m.modAt)}</td>
            <td>
              ${m.keep ? html`<${Badge} tone="ok" title="suggested copy to keep">keep<//> ` : null}
              ${m.linked ? html`<${Badge} title="a hard link of an earlier copy: removing it frees nothing">linked<//> ` : null}
              ${m.protected ? html`<${Badge} tone="warn" title="the deletion guard refuses this copy">protected<//>` : null}
            </td>
          </tr>`;
        })}
      </tbody>
    </table></div>
  </fieldset>`;
}

export function DupFindTab({ scopes }) {
  const options = scopeOptions(scopes);
  const admin = scopes.admin;
  const [scope, setScope] = useState(options.find((o) => !o.locked)?.id || '');
  const [minMiB, setMinMiB] = useState('1');
  const [version, setVersion] = useState(0);
  const [chosen, setChosen] = useState([]);
  const [asking, setAsking] = useState(false);
  const [outcome, setOutcome] = useState(null);
  const results = useAsync(
    () => (scope ? readKept('/api/dupfind/results', { scope }) : Promise.resolve(null)),
    [scope, version],
  );
  const {
    job: search,
    cancel,
    remove,
    progress,
  } = useDiskJob({
    progressUrl: '/api/dupfind/progress',
    cancelUrl: '/api/dupfind/cancel',
    run: async () => {
      const r = await postJSON('/api/dupfind/search', {
        scope,
        minBytes: Math.round((Number(minMiB) || 0) * kMiB),
      });
      setChosen([]);
      setOutcome(null);
      results.setData({ ...r, groups: r.groups || [] });
      return r;
    },
    remove: async () => {
      const r = await postJSON('/api/dupfind/delete', { scope, paths: chosen, confirm: true });
      setOutcome(r);
      setChosen([]);
      setVersion((v) => v + 1);
      return r;
    },
  });
  useEffect(() => {
    setChosen([]);
    setOutcome(null);
  }, [scope]);
  const toggle = (p, on) => setChosen((list) => (on ? [...list, p] : list.filter((x) => x !== p)));
  const res = results.data;
  const surplus = (res?.groups || []).flatMap((g) =>
    g.members.filter((m) => !m.keep && !m.linked && !m.protected).map((m) => m.rel),
  );
  return html`<div data-testid="dupfind-tab">
    <div class="vl-toolbar">
      <${Field} label="Location">
        <select value=${scope} onChange=${(e) => setScope(e.currentTarget.value)} disabled=${search.busy}>
          ${options.map((o) => html`<option key=${o.id} value=${o.id} disabled=${o.locked}>${o.label}</option>`)}
        </select>
      <//>
      <${Field} label="Smallest file (MiB)">
        <input type="number" min="0" step="any" value=${minMiB} onInput=${(e) => setMinMiB(e.currentTarget.value)} />
      <//>
      <${Button} kind="primary" busy=${search.busy} disabled=${!scope || remove.busy} onClick=${() => search.run()}>Search<//>
      ${search.busy ? html`<${Button} onClick=${() => cancel.run()}>Cancel search<//>` : null}
      ${
        admin
          ? html`<${Button} disabled=${surplus.length === 0} onClick=${() => setChosen(surplus)}>Select surplus copies<//>
            <${Button} kind="danger" disabled=${chosen.length === 0 || search.busy} busy=${remove.busy}
              onClick=${() => setAsking(true)}>Delete selected…<//>`
          : null
      }
    </div>
    <${ProgressLine} progress=${progress} />
    <${ErrorNote} error=${search.error || cancel.error || remove.error || results.error} />
    ${outcome ? html`<p role="status" data-testid="dupfind-deleted">${deleteSummary(outcome)}</p>` : null}
    ${outcome?.errors?.length ? html`<ul class="vl-error">${outcome.errors.map((e, i) => html`<li key=${i}>${e}</li>`)}</ul>` : null}
    ${
      results.loading && !res
        ? html`<${Loading} />`
        : !res
          ? html`<${Empty} title="Not searched yet">Press Search to look for duplicates here.<//>`
          : html`<section aria-label="Duplicate groups">
            <p data-testid="dupfind-summary">
              ${`${totalsLine(res)}; ${res.scanned} file(s) seen, ${res.compared} compared, searched ${fmtTime(res.at)}`}${res.elapsed ? ` (${res.elapsed})` : ''}${res.partial ? ' — canceled part way' : ''}${res.truncated ? ' — only the 300 largest groups are shown' : ''}
              ${res.stale ? html` <${Badge} tone="warn">changed since the search<//>` : null}
            </p>
            ${res.groups.length === 0 ? html`<${Empty} title="No duplicates found" />` : null}
            ${res.groups.map(
              (g, i) =>
                html`<${GroupCard} key=${g.digest + i} g=${g} index=${i} admin=${admin} chosen=${chosen} toggle=${toggle} />`,
            )}
          </section>`
    }
    ${
      asking
        ? html`<${Confirm} title="Delete these copies?" danger confirmLabel="Delete copies"
          onClose=${() => setAsking(false)} onConfirm=${() => remove.run()}>
          <p>This deletes these files in ${scope}; the last copy of a group always stays:</p>
          <ul data-testid="dupfind-confirm-list">${chosen.map((p) => html`<li key=${p}>${p}</li>`)}</ul>
        <//>`
        : null
    }
  </div>`;
}
