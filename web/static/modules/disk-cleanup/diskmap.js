// The disk map tab: analyse one location of the panel's machine, open its size tree folder by
// folder, list the largest files by class and size, and (as an administrator) delete chosen
// files and folders after a dialog that names every path; the kept tree updates in place.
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
  const what = progress.op === 'delete' ? 'Deleting' : 'Analysing';
  return html`<p class="vl-muted" role="status" aria-live="polite" data-testid="diskmap-progress">
    ${`${what}: ${progress.dirs} folder(s), ${progress.files} file(s), ${fmtBytes(progress.bytes)}`}${progress.current ? ` — now ${progress.current}` : ''}${progress.elapsed ? ` (${progress.elapsed})` : ''}${progress.canceling ? ' — stopping…' : ''}
  </p>`;
}

function SizeBar({ bytes, total }) {
  const pct = total > 0 ? Math.max(0.5, Math.min(100, (bytes / total) * 100)) : 0;
  return html`<span class="vl-sizebar" aria-hidden="true"
    style=${`display:inline-block;height:0.6em;width:8em;background:var(--vl-border,#ddd);vertical-align:middle`}>
    <span style=${`display:block;height:100%;width:${pct}%;background:var(--vl-accent,#3b82f6)`}></span>
  </span>`;
}

function Breadcrumbs({ rel, onOpen }) {
  const parts = rel ? rel.split('/') : [];
  return html`<nav aria-label="Folder" class="vl-toolbar" data-testid="diskmap-crumbs">
    <${Button} onClick=${() => onOpen('')}>Top<//>
    ${parts.map(
      (p, i) =>
        html`<span key=${i}>/ <${Button} onClick=${() => onOpen(parts.slice(0, i + 1).join('/'))}>${p}<//></span>`,
    )}
  </nav>`;
}

function TreeTable({ listing, admin, chosen, toggle, onOpen }) {
  if (!listing.children)
    return html`<${Empty} title="This folder holds nothing that was counted" />`;
  return html`<div class="vl-table-wrap"><table class="vl-table" data-testid="diskmap-tree">
    <thead>
      <tr>${admin ? html`<th></th>` : null}<th>Name</th><th>Size</th><th></th><th>Files</th><th>Class</th><th>Modified</th></tr>
    </thead>
    <tbody>
      ${listing.children.map(
        (
          n,
        ) => html`<tr key=${n.rel || n.name} data-rel=${n.rel} class=${n.remainder ? 'vl-muted' : ''}>
          ${
            admin
              ? html`<td>${
                  n.remainder
                    ? null
                    : html`<input type="checkbox" aria-label=${`Choose ${n.rel}`} checked=${chosen.includes(n.rel)}
                      onChange=${(e) => toggle(n.rel, e.currentTarget.checked)} />`
                }</td>`
              : null
          }
          <td>
            ${n.dir ? html`<${Button} onClick=${() => onOpen(n.rel)}>${n.name}/<//>` : n.name}
            ${n.capped ? html` <${Badge} title="not every entry inside is shown">capped<//>` : null}
          </td>
          <td>${fmtBytes(n.bytes)}</td>
          <td><${SizeBar} bytes=${n.bytes} total=${listing.bytes} /></td>
          <td>${n.dir || n.remainder ? (n.files ?? '') : ''}</td>
          <td>${n.class || ''}</td>
          <td>${n.remainder ? '' : fmtTime(n.modAt)}</td>
        </tr>`,
      )}
    </tbody>
  </table></div>`;
}

function LargestTable({ data, admin, chosen, toggle }) {
  if (!data.files.length) return html`<${Empty} title="No file matches these filters" />`;
  return html`<div class="vl-table-wrap"><table class="vl-table" data-testid="diskmap-largest">
    <thead><tr>${admin ? html`<th></th>` : null}<th>Path</th><th>Size</th><th>Class</th><th>Modified</th></tr></thead>
    <tbody>
      ${data.files.map(
        (f) => html`<tr key=${f.rel} data-rel=${f.rel}>
          ${
            admin
              ? html`<td><input type="checkbox" aria-label=${`Choose ${f.rel}`} checked=${chosen.includes(f.rel)}
                onChange=${(e) => toggle(f.rel, e.currentTarget.checked)} /></td>`
              : null
          }
          <td>${f.rel}</td><td>${fmtBytes(f.bytes)}</td><td>${f.class}</td><td>${fmtTime(f.modAt)}</td>
        </tr>`,
      )}
    </tbody>
    <tfoot><tr><td colspan=${admin ? 5 : 4} class="vl-muted">
      ${data.files.length} file(s), ${fmtBytes(data.bytes)}${data.truncated ? ' — only the 200 largest files were kept' : ''}
    </td></tr></tfoot>
  </table></div>`;
}

function deleteSummary(r) {
  let s = `Freed ${fmtBytes(r.bytes)} across ${r.files} file(s)`;
  if (r.dirs) s += ` and ${r.dirs} folder(s)`;
  for (const [k, label] of [
    ['missing', 'already gone'],
    ['inUse', 'in use'],
    ['denied', 'refused for lack of permission'],
    ['refused', 'refused by the path guard'],
  ]) {
    if (r[k]) s += `; ${r[k]} ${label}`;
  }
  if (r.canceled) s += '; stopped part way';
  return `${s}.`;
}

export function DiskMapTab({ scopes }) {
  const options = scopeOptions(scopes);
  const admin = scopes.admin;
  const [scope, setScope] = useState(options.find((o) => !o.locked)?.id || '');
  const [rel, setRel] = useState('');
  const [cls, setCls] = useState('all');
  const [minMiB, setMinMiB] = useState('1');
  const [version, setVersion] = useState(0);
  const [chosen, setChosen] = useState([]);
  const [asking, setAsking] = useState(false);
  const [outcome, setOutcome] = useState(null);
  const tree = useAsync(
    () => (scope ? readKept('/api/diskmap/tree', { scope, rel }) : Promise.resolve(null)),
    [scope, rel, version],
  );
  const minBytes = Math.round((Number(minMiB) || 0) * kMiB);
  const largest = useAsync(
    () =>
      scope
        ? readKept('/api/diskmap/largest', { scope, class: cls, minBytes })
        : Promise.resolve(null),
    [scope, cls, minBytes, version],
  );
  const {
    job: analyze,
    cancel,
    remove,
    progress,
  } = useDiskJob({
    progressUrl: '/api/diskmap/progress',
    cancelUrl: '/api/diskmap/cancel',
    run: async () => {
      const r = await postJSON('/api/diskmap/analyze', { scope });
      setRel('');
      setChosen([]);
      setOutcome(null);
      setVersion((v) => v + 1);
      return r;
    },
    remove: async () => {
      const r = await postJSON('/api/diskmap/delete', { scope, paths: chosen, confirm: true });
      setOutcome(r);
      setChosen([]);
      setVersion((v) => v + 1);
      return r;
    },
    removeProgress: true,
  });
  useEffect(() => {
    setRel('');
    setChosen([]);
    setOutcome(null);
  }, [scope]);
  const toggle = (p, on) => setChosen((list) => (on ? [...list, p] : list.filter((x) => x !== p)));
  const scan = analyze.data;
  const listing = tree.data;
  return html`<div data-testid="diskmap-tab">
    <div class="vl-toolbar">
      <${Field} label="Location">
        <select value=${scope} onChange=${(e) => setScope(e.currentTarget.value)} disabled=${analyze.busy}>
          ${options.map((o) => html`<option key=${o.id} value=${o.id} disabled=${o.locked}>${o.label}</option>`)}
        </select>
      <//>
      <${Button} kind="primary" busy=${analyze.busy} disabled=${!scope || remove.busy} onClick=${() => analyze.run()}>Analyze<//>
      ${analyze.busy ? html`<${Button} onClick=${() => cancel.run()}>Cancel analysis<//>` : null}
      ${
        admin
          ? html`<${Button} kind="danger" disabled=${chosen.length === 0 || analyze.busy || remove.busy}
            busy=${remove.busy} onClick=${() => setAsking(true)}>Delete selected…<//>`
          : null
      }
    </div>
    <${ProgressLine} progress=${progress} />
    <${ErrorNote} error=${analyze.error || cancel.error || remove.error || tree.error || largest.error} />
    ${
      scan && scan.scope.id === scope
        ? html`<p data-testid="diskmap-summary">
          ${fmtBytes(scan.bytes)} in ${scan.files} file(s) and ${scan.dirs} folder(s), measured ${fmtTime(scan.at)}
          ${` (${scan.elapsed})`}${scan.partial ? ' — canceled part way' : ''}${scan.denied ? `; ${scan.denied} folder(s) unreadable` : ''}
          ${scan.needsElevation ? ' — run the panel as root to read them' : ''}
        </p>`
        : null
    }
    ${outcome ? html`<p role="status" data-testid="diskmap-deleted">${deleteSummary(outcome)}</p>` : null}
    ${outcome?.errors?.length ? html`<ul class="vl-error">${outcome.errors.map((e, i) => html`<li key=${i}>${e}</li>`)}</ul>` : null}
    ${
      tree.loading && !listing
        ? html`<${Loading} />`
        : !listing
          ? html`<${Empty} title="Nothing measured here yet">Press Analyze to measure this location.<//>`
          : html`<section aria-label="Size tree">
            <h2>
              ${listing.rel || 'Top'}: ${fmtBytes(listing.bytes)} in ${listing.files} file(s)
              ${listing.stale ? html` <${Badge} tone="warn" title="files were deleted since the analysis">changed since the analysis<//>` : null}
              ${listing.partial ? html` <${Badge} tone="warn">partial<//>` : null}
            </h2>
            <${Breadcrumbs} rel=${listing.rel} onOpen=${setRel} />
            <${TreeTable} listing=${listing} admin=${admin} chosen=${chosen} toggle=${toggle} onOpen=${setRel} />
          </section>`
    }
    ${
      largest.data
        ? html`<section aria-label="Largest files">
          <h2>Largest files</h2>
          <div class="vl-toolbar">
            <${Field} label="Class">
              <select value=${cls} onChange=${(e) => setCls(e.currentTarget.value)}>
                ${scopes.classes.map((c) => html`<option key=${c.id} value=${c.id} title=${c.hint}>${c.label}</option>`)}
              </select>
            <//>
            <${Field} label="At least (MiB)">
              <input type="number" min="0" step="1" value=${minMiB} onInput=${(e) => setMinMiB(e.currentTarget.value)} />
            <//>
          </div>
          <${LargestTable} data=${largest.data} admin=${admin} chosen=${chosen} toggle=${toggle} />
        </section>`
        : null
    }
    ${
      asking
        ? html`<${Confirm} title="Delete these from the panel's machine?" danger confirmLabel="Delete"
          onClose=${() => setAsking(false)} onConfirm=${() => remove.run()}>
          <p>A folder takes everything inside it. This deletes, in ${scope}:</p>
          <ul data-testid="diskmap-confirm-list">${chosen.map((p) => html`<li key=${p}>${p}</li>`)}</ul>
        <//>`
        : null
    }
  </div>`;
}
