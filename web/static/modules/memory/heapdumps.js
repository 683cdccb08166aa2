// Heap dumps on the Memory page and a service's Memory tab: Dump on a JVM, the dumps kept on
// the host with Fetch, Analyze and Delete, the analysis of a dump, Import of a dump taken
// elsewhere, and the rule that dumps a service automatically.
import { useState } from 'preact/hooks';

import { html } from '/static/shell/html.js';
import { ApiError, getJSON, postJSON, qs } from '/static/shell/api.js';
import { fmtBytes } from '/static/shell/format.js';
import { Button, Check, Confirm, Loading, useAction, useAsync } from '/static/shell/ui.js';

// A process row that looks like a JVM, so that a dump of it can work.
export function canDump(row) {
  if (!row || !(row.pid > 1)) return false;
  const name = (row.name || '').toLowerCase();
  const cmd = (row.command || '').toLowerCase();
  return name === 'java' || name.startsWith('java') || /(^|[\s/])java(\s|$)/.test(cmd);
}

// Asks the host to dump a process (target.pid) or a service (target.service).
export function captureDump(envId, target) {
  const body = { envId };
  if (target && target.service) body.service = target.service;
  else body.pid = Number(target && target.pid);
  if (target && target.label) body.label = target.label;
  return postJSON('/api/heapdump/capture', body);
}

// The dumps of one service: its label, a hyphen, an optional process id and the stamp.
export function belongsTo(name, service) {
  const label = (service || '')
    .trim()
    .replace(/[^A-Za-z0-9._-]+/g, '-')
    .replace(/^[-.]+|[-.]+$/g, '')
    .slice(0, 40);
  const prefix = `${label || 'process'}-`;
  if (!name.startsWith(prefix)) return false;
  return /^([0-9]+-)?[0-9]{8}-[0-9]{6}\.hprof$/.test(name.slice(prefix.length));
}

// Uploads a file as the form field "file", reporting progress as a fraction.
export function uploadDump(file, onProgress) {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', '/api/heapdump/import');
    xhr.setRequestHeader('Accept', 'application/json');
    xhr.upload.onprogress = (e) => e.lengthComputable && onProgress(e.loaded / e.total);
    xhr.onerror = () => reject(new ApiError('The panel did not answer the upload.', 0, null));
    xhr.onload = () => {
      let data = null;
      try {
        data = JSON.parse(xhr.responseText);
      } catch {
        data = null;
      }
      if (xhr.status >= 200 && xhr.status < 300) resolve(data);
      else
        reject(
          new ApiError(
            (data && data.error) || `The upload failed (HTTP ${xhr.status}).`,
            xhr.status,
            data,
          ),
        );
    };
    const form = new FormData();
    form.append('file', file, file.name);
    xhr.send(form);
  });
}

export function AnalysisView({ answer }) {
  if (!answer || !answer.summary) return null;
  const s = answer.summary;
  return html`<div class="vl-card vl-heap-analysis">
    <h3 class="vl-card-title">ANALYSIS · ${answer.name}${answer.cached ? ' · from the cache' : ''}</h3>
    <p class="vl-muted">${s.objects} objects in ${s.classes} classes · ${fmtBytes(s.totalBytes)} shallow · read ${fmtBytes(s.bytesRead)} in ${s.elapsedMs} ms</p>
    ${s.truncated ? html`<p class="vl-error" role="status">The dump was cut short or longer than the limit: these figures cover what was read.</p>` : null}
    <div class="vl-table-wrap"><table class="vl-table vl-heap-top">
      <thead><tr><th>CLASS</th><th>INSTANCES</th><th>BYTES</th><th>%</th></tr></thead>
      <tbody>${(s.top || [])
        .slice(0, 50)
        .map(
          (c) =>
            html`<tr key=${c.name}><td>${c.name}</td><td class="vl-num">${c.instances}</td><td class="vl-num">${fmtBytes(c.bytes)}</td><td class="vl-num">${c.percent}</td></tr>`,
        )}</tbody>
    </table></div>
    <h4>Biggest objects</h4>
    ${
      (s.biggest || []).length === 0
        ? html`<p class="vl-muted">No single object of 1 KB or more.</p>`
        : html`<ul class="vl-heap-biggest">${s.biggest.map(
            (b, i) =>
              html`<li key=${i}>${b.class} · ${fmtBytes(b.bytes)}${b.elements ? ` · ${b.elements} elements` : ''}</li>`,
          )}</ul>`
    }
    ${
      s.roots && s.roots.length
        ? html`<h4>GC roots</h4><p class="vl-muted">${s.roots.map((r) => `${r.kind} ${r.count}`).join(' · ')}</p>`
        : null
    }
    <p class="vl-muted">${s.note}</p>
  </div>`;
}

// The rule of one service, beside its dumps.
function RuleEditor({ env, service, isAdmin }) {
  const state = useAsync(
    () => getJSON(`/api/heapdump/rules${qs({ envId: env.id, service })}`),
    [env.id, service],
  );
  const [form, setForm] = useState(null);
  const save = useAction((body) => postJSON('/api/heapdump/rules', body));
  if (state.loading && !state.data) return html`<${Loading} label="Reading the rule…" />`;
  if (state.error && !state.data)
    return html`<div class="vl-error" role="alert">${state.error.message}</div>`;
  const data = state.data || {};
  if (data.available) return html`<p class="vl-muted vl-heap-available">${data.available}</p>`;
  const stored = (data.rules || [])[0] || {};
  const f = form || {
    enabled: !!stored.enabled,
    limitMb: stored.limitMb || '',
    keep: stored.keep || '',
    cooldownMinutes: stored.cooldownMinutes || '',
  };
  const set = (k, v) => setForm({ ...f, [k]: v });
  const submit = async () => {
    const ok = await save.run({
      envId: env.id,
      service,
      enabled: f.enabled,
      limitMb: Number(f.limitMb) || 0,
      keep: Number(f.keep) || 0,
      cooldownMinutes: Number(f.cooldownMinutes) || 0,
    });
    if (ok) {
      setForm(null);
      state.reload();
    }
  };
  return html`<div class="vl-card vl-heap-rule">
    <h3 class="vl-card-title">AUTOMATIC DUMP</h3>
    <p class="vl-muted">${data.note}${data.envAlertMb ? ` The environment's alert is ${data.envAlertMb} MB.` : ''}</p>
    ${stored.lastResult ? html`<p class="vl-muted">Last: ${stored.lastResult}${stored.lastFile ? ` (${stored.lastFile})` : ''}</p>` : null}
    <div class="vl-row">
      <${Check} label="Dump automatically" checked=${f.enabled} disabled=${!isAdmin} onChange=${(on) => set('enabled', on)} />
      <label>Over <input class="vl-input" type="number" min="0" aria-label="Limit in MB" value=${f.limitMb} disabled=${!isAdmin} onInput=${(e) => set('limitMb', e.currentTarget.value)} /> MB</label>
      <label>Keep <input class="vl-input" type="number" min="0" aria-label="Dumps to keep" value=${f.keep} disabled=${!isAdmin} onInput=${(e) => set('keep', e.currentTarget.value)} /></label>
      <label>Cooldown <input class="vl-input" type="number" min="0" aria-label="Cooldown in minutes" value=${f.cooldownMinutes} disabled=${!isAdmin} onInput=${(e) => set('cooldownMinutes', e.currentTarget.value)} /> min</label>
      ${isAdmin ? html`<${Button} kind="primary" busy=${save.busy} onClick=${submit}>Save rule<//>` : null}
    </div>
    ${save.error ? html`<p class="vl-error" role="alert">${save.error.message}</p>` : null}
    ${save.data && !form ? html`<p class="vl-ok" role="status">Saved${save.data.rule && save.data.rule.armed ? ', armed' : ''}.</p>` : null}
  </div>`;
}

// The dumps kept on the environment's host (narrowed to one service when given), with the
// analysis of one of them, Import, and for a service its rule.
export function HeapDumpPanel({ env, service, mayDump = true, isAdmin = true, refreshKey = 0 }) {
  const list = useAsync(
    () => getJSON(`/api/heapdump/list${qs({ envId: env.id })}`),
    [env.id, refreshKey],
  );
  const [showing, setShowing] = useState(null);
  const [confirm, setConfirm] = useState(null);
  const [progress, setProgress] = useState(null);
  const analyze = useAction((name) => postJSON('/api/heapdump/analyze', { envId: env.id, name }));
  const remove = useAction((name) => postJSON('/api/heapdump/delete', { envId: env.id, name }));
  const capture = useAction(() => captureDump(env.id, { service }));
  const imported = useAction((file) => uploadDump(file, setProgress));

  const dumps = ((list.data && list.data.dumps) || []).filter(
    (d) => !service || belongsTo(d.name, service),
  );
  const runAnalyze = (name) => {
    setShowing('analyze');
    analyze.run(name);
  };
  const onImport = async (e) => {
    const file = e.currentTarget.files && e.currentTarget.files[0];
    if (!file) return;
    setShowing('import');
    setProgress(0);
    await imported.run(file);
    setProgress(null);
  };
  const shown = showing === 'import' ? imported.data : showing === 'analyze' ? analyze.data : null;

  return html`<div class="vl-card vl-heap-dumps">
    <div class="vl-card-head">
      <h3 class="vl-card-title">HEAP DUMPS${service ? ` · ${service}` : ''}</h3>
      <div class="vl-row">
        ${service && mayDump ? html`<${Button} kind="secondary" busy=${capture.busy} onClick=${async () => (await capture.run()) && list.reload()}>Dump<//>` : null}
        ${mayDump ? html`<label class="vl-btn vl-btn-secondary vl-file-pick">Import…<input type="file" class="vl-sr-only" aria-label="Import a heap dump" onChange=${onImport} /></label>` : null}
        <${Button} kind="secondary" onClick=${() => list.reload()}>↻<//>
      </div>
    </div>
    ${capture.error ? html`<p class="vl-error" role="alert">${capture.error.message}</p>` : null}
    ${capture.data ? html`<p class="vl-ok" role="status">${capture.data.name} · ${fmtBytes(capture.data.sizeBytes)}. ${capture.data.note}</p>` : null}
    ${progress !== null ? html`<p class="vl-muted" role="status">Uploading… ${Math.round(progress * 100)}%</p>` : null}
    ${imported.error ? html`<p class="vl-error" role="alert">${imported.error.message}</p>` : null}
    ${list.error ? html`<p class="vl-error" role="alert">${list.error.message}</p>` : null}
    ${list.loading && !list.data ? html`<${Loading} label="Reading the dumps…" />` : null}
    ${list.data && list.data.note ? html`<p class="vl-muted">${list.data.note}</p>` : null}
    ${
      list.data && dumps.length === 0
        ? html`<p class="vl-muted">No heap dumps in ${list.data.dir}.</p>`
        : html`<ul class="vl-heap-list">${dumps.map(
            (d) => html`<li key=${d.name} data-name=${d.name}>
              <span>${d.name}</span> <span class="vl-muted">${fmtBytes(d.sizeBytes)} · ${new Date(d.at).toLocaleString()}</span>
              ${isAdmin ? html`<a class="vl-btn vl-btn-secondary vl-btn-small" href=${`/api/heapdump/fetch${qs({ envId: env.id, name: d.name })}`} download=${d.name}>Fetch</a>` : null}
              ${mayDump ? html`<${Button} kind="secondary" class="vl-btn-small" busy=${analyze.busy} onClick=${() => runAnalyze(d.name)}>Analyze<//>` : null}
              ${mayDump ? html`<${Button} kind="danger" class="vl-btn-small" onClick=${() => setConfirm(d.name)}>Delete<//>` : null}
            </li>`,
          )}</ul>`
    }
    ${analyze.busy ? html`<${Loading} label="Reading the dump from the host…" />` : null}
    ${analyze.error ? html`<p class="vl-error" role="alert">${analyze.error.message}</p>` : null}
    ${remove.error ? html`<p class="vl-error" role="alert">${remove.error.message}</p>` : null}
    <${AnalysisView} answer=${shown} />
    ${service ? html`<${RuleEditor} env=${env} service=${service} isAdmin=${isAdmin} />` : null}
    ${
      confirm
        ? html`<${Confirm} title="Delete heap dump" confirmLabel="Delete" danger=${true}
            onConfirm=${async () => {
              const name = confirm;
              if (await remove.run(name)) list.reload();
            }}
            onClose=${() => setConfirm(null)}><p>Delete ${confirm} from ${env.id}? It cannot be fetched or analysed afterwards.</p><//>`
        : null
    }
  </div>`;
}
