// Phone import: the phones attached to the panel's own machine, their folders with thumbnails,
// a preview of what an import would copy, the import itself with live progress and a Stop
// button, and the phone's contacts read, exported as vCard and merged with uploaded .vcf files.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from '/static/shell/html.js';
import { ErrorNote, api, getJSON, postJSON, qs } from '/static/shell/api.js';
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
import { NetworkSection } from '/static/modules/phone-import/network.js';

const kCategories = ['photo', 'video', 'audio', 'document', 'other'];
const kPollMs = 500;
const kThumbSide = 160;
const kThumbable = /\.(jpe?g|png)$/i;

const statusTone = { ready: 'ok', charging: 'warn', untrusted: 'warn', locked: 'warn' };

// A photo's thumbnail; a picture the panel cannot read (a damaged file) shows a plain box instead
// of a broken image, whose text would repeat the name beside it.
function Thumb({ src }) {
  const [failed, setFailed] = useState(false);
  if (failed)
    return html`<span class="vl-thumb-none" data-testid="phone-thumb-none">No preview</span>`;
  return html`<img loading="lazy" width=${kThumbSide / 2} alt="" src=${src} onError=${() => setFailed(true)} />`;
}

// The one body of both the preview and the import. After a preview, the import takes the files
// still ticked as `include` and the unticked ones as `exclude`.
export function buildRequest(opts, preview = null, unticked = new Set()) {
  const req = {
    deviceId: opts.deviceId,
    paths: [...opts.paths],
    categories: [...opts.categories],
    label: opts.label.trim(),
    renameFiles: !!opts.renameFiles,
    skipExisting: opts.skipExisting !== false,
    deduplicate: !!opts.deduplicate,
  };
  const renames = Object.entries(opts.renames || {}).filter(([, name]) => name.trim() !== '');
  if (renames.length) req.renames = Object.fromEntries(renames);
  if (preview && preview.files) {
    const kept = preview.files.map((f) => f.path).filter((p) => !unticked.has(p));
    if (kept.length) req.include = kept;
  }
  if (unticked.size) req.exclude = [...unticked];
  return req;
}

// Polls the tracker every half second while `active` holds.
function useProgress(active) {
  const [p, setP] = useState(null);
  useEffect(() => {
    if (!active) return undefined;
    let stop = false;
    const tick = async () => {
      try {
        const next = await getJSON('/api/devices/progress');
        if (!stop) setP(next);
      } catch {
        // the run's own answer reports failures
      }
    };
    tick();
    const timer = setInterval(tick, kPollMs);
    return () => {
      stop = true;
      clearInterval(timer);
    };
  }, [active]);
  return active ? p : null;
}

function ProgressLine({ p, onStop, stopping }) {
  if (!p || !p.active) return null;
  const text =
    p.phase === 'copying'
      ? `Copying ${p.done} of ${p.total} — ${p.skipped} skipped, ${p.failed} failed, ${fmtBytes(p.bytes)} of ${fmtBytes(p.totalBytes)}`
      : `Scanning ${p.current || ''} — ${p.found} file(s), ${fmtBytes(p.totalBytes)} so far`;
  return html`<div class="vl-row" data-testid="phone-progress">
    <p class="vl-muted" role="status" aria-live="polite">${text}${p.elapsed ? ` (${p.elapsed})` : ''}</p>
    <${Button} kind="danger" onClick=${onStop} busy=${stopping}>Stop<//>
  </div>`;
}

function DeviceList({ list, chosen, onChoose, reload }) {
  if (!list) return html`<${Loading} />`;
  const devices = list.devices || [];
  return html`<div class="vl-card" data-testid="phone-devices">
    <div class="vl-row">
      <h2 class="vl-card-title">Attached phones</h2>
      <${Button} onClick=${reload}>Refresh<//>
    </div>
    ${list.error ? html`<p class="vl-error" role="alert">${list.error}</p>` : null}
    ${(list.warnings || []).map((w) => html`<p class="vl-warning" key=${w}>${w}</p>`)}
    ${
      devices.length === 0
        ? html`<${Empty} title="No phone attached">Plug a phone in with USB debugging allowed, then refresh.<//>`
        : html`<ul class="vl-list-plain">
          ${devices.map(
            (d) => html`<li key=${d.id} class=${d.id === chosen ? 'vl-selected' : ''}>
              <button type="button" class="vl-btn vl-btn-link" onClick=${() => onChoose(d)} disabled=${d.status !== 'ready'}>${d.name}</button>
              <${Badge} tone=${statusTone[d.status] || 'neutral'}>${d.status}<//>
              <span class="vl-muted"> ${d.provider} · ${d.id}</span>
              ${d.hint ? html`<p class="vl-hint">${d.hint}</p>` : null}
            </li>`,
          )}
        </ul>`
    }
    ${list.destination ? html`<p class="vl-muted">Imports land under <code>${list.destination}</code>.</p>` : null}
  </div>`;
}

function Browser({ device, ticked, onTick }) {
  const [path, setPath] = useState('');
  const folder = useAsync(
    () => getJSON(`/api/devices/browse${qs({ device: device.id, path })}`),
    [device.id, path],
  );
  const parts = path ? path.split('/') : [];
  const entries = (folder.data && folder.data.entries) || [];
  return html`<div class="vl-card" data-testid="phone-browser">
    <nav aria-label="Folder" class="vl-row">
      <button type="button" class="vl-btn vl-btn-link" onClick=${() => setPath('')}>${device.name}</button>
      ${parts.map(
        (p, i) => html` / <button type="button" class="vl-btn vl-btn-link" key=${i}
          onClick=${() => setPath(parts.slice(0, i + 1).join('/'))}>${p}</button>`,
      )}
    </nav>
    <${ErrorNote} error=${folder.error} />
    ${folder.loading && !folder.data ? html`<${Loading} />` : null}
    ${!folder.loading && entries.length === 0 ? html`<${Empty} title="Empty folder" />` : null}
    <ul class="vl-list-plain vl-grid">
      ${entries.map(
        (e) => html`<li key=${e.path} data-path=${e.path}>
          <label class="vl-check">
            <input type="checkbox" aria-label=${`Choose ${e.name}`} checked=${ticked.has(e.path)}
              onChange=${(ev) => onTick(e.path, ev.currentTarget.checked)} />
          </label>
          ${
            e.isDir
              ? html`<button type="button" class="vl-btn vl-btn-link" onClick=${() => setPath(e.path)}>${e.name}/</button>`
              : html`<span>
                ${
                  kThumbable.test(e.name)
                    ? html`<${Thumb} src=${`/api/devices/thumb${qs({ device: device.id, path: e.path, size: e.size, max: kThumbSide })}`} />`
                    : null
                }
                ${e.name} <span class="vl-muted">${fmtBytes(e.size)}</span>
              </span>`
          }
        </li>`,
      )}
    </ul>
  </div>`;
}

function PreviewView({ preview, unticked, onUntick, renames, onRename }) {
  const span =
    preview.oldest && preview.newest
      ? `${fmtTime(preview.oldest)} – ${fmtTime(preview.newest)}`
      : 'no dates';
  return html`<div class="vl-card" data-testid="phone-preview">
    <h2 class="vl-card-title">Preview</h2>
    <p>${preview.count} file(s), ${fmtBytes(preview.bytes)} → <code>${preview.destination}</code></p>
    <p>${preview.existing} already there (${fmtBytes(preview.existingBytes)}); ${span}${preview.undated ? `, ${preview.undated} undated` : ''}</p>
    <p data-testid="phone-fits">${preview.fits ? 'Fits' : 'Does not fit'}${preview.destFree ? ` — ${fmtBytes(preview.destFree)} free` : ''}</p>
    ${preview.truncated ? html`<p class="vl-warning">Only the first files were gathered.</p>` : null}
    <ul class="vl-list-plain vl-row">
      ${(preview.byCategory || []).map((c) => html`<li key=${c.category}>${c.category}: ${c.count} (${fmtBytes(c.bytes)})</li>`)}
    </ul>
    <ul class="vl-list-plain">
      ${(preview.files || []).map(
        (f) => html`<li key=${f.path}>
          <label class="vl-check"><input type="checkbox" checked=${!unticked.has(f.path)}
            aria-label=${`Import ${f.path}`} onChange=${(e) => onUntick(f.path, !e.currentTarget.checked)} /></label>
          ${f.dest ? `${f.dest}/` : ''}<input class="vl-input vl-inline" aria-label=${`Name for ${f.path}`}
            value=${renames[f.path] ?? f.name} onInput=${(e) => onRename(f.path, e.currentTarget.value)} />
          <span class="vl-muted">${fmtBytes(f.size)}${f.existing ? ' · already there' : ''}</span>
        </li>`,
      )}
    </ul>
    ${preview.listed < preview.count ? html`<p class="vl-muted">${preview.listed} of ${preview.count} listed.</p>` : null}
  </div>`;
}

function ReportView({ report }) {
  return html`<div class="vl-card" data-testid="phone-report" role="status">
    <h2 class="vl-card-title">${report.cancelled ? 'Import stopped' : 'Import done'}</h2>
    <p>${report.copied} copied, ${report.skipped} skipped, ${report.failed} failed, ${fmtBytes(report.bytes)} in ${report.duration} → <code>${report.destination}</code></p>
    ${report.dedupeFilesRemoved ? html`<p>Removed ${report.dedupeFilesRemoved} duplicate(s), freed ${fmtBytes(report.dedupeBytesFreed)}.</p>` : null}
    ${(report.errors || []).length ? html`<ul class="vl-list-plain vl-error">${report.errors.map((e) => html`<li key=${e}>${e}</li>`)}</ul>` : null}
  </div>`;
}

function ImportTab({ device }) {
  const [ticked, setTicked] = useState(new Set());
  const [categories, setCategories] = useState([]);
  const [label, setLabel] = useState('');
  const [renameFiles, setRenameFiles] = useState(false);
  const [skipExisting, setSkipExisting] = useState(true);
  const [deduplicate, setDeduplicate] = useState(false);
  const [askDedupe, setAskDedupe] = useState(false);
  const [renames, setRenames] = useState({});
  const [preview, setPreview] = useState(null);
  const [unticked, setUnticked] = useState(new Set());
  const [report, setReport] = useState(null);
  const [running, setRunning] = useState(false);
  const progress = useProgress(running);
  const opts = () => ({
    deviceId: device.id,
    paths: [...ticked],
    categories,
    label,
    renameFiles,
    skipExisting,
    deduplicate,
    renames,
  });
  const choice = useRef(0); // counts changes of what is chosen
  const runPreview = useAction(async () => {
    setRunning(true);
    const madeFor = choice.current;
    try {
      const answer = await postJSON('/api/devices/preview', buildRequest(opts()));
      // A choice changed while the preview ran: it is not this choice's preview.
      if (madeFor === choice.current) setPreview(answer);
      setUnticked(new Set());
      setReport(null);
    } finally {
      setRunning(false);
    }
  });
  const runImport = useAction(async () => {
    setRunning(true);
    try {
      setReport(await postJSON('/api/devices/import', buildRequest(opts(), preview, unticked)));
    } finally {
      setRunning(false);
    }
  });
  const stop = useAction(() => postJSON('/api/devices/cancel'));
  // A preview speaks for the choice it was made of: a change of what is chosen drops it, so
  // Import copies what the page says is chosen, not the files of an earlier preview.
  const dropPreview = () => {
    choice.current++;
    setPreview(null);
    setUnticked(new Set());
  };
  const tick = (path, on) => {
    dropPreview();
    setTicked((s) => {
      const n = new Set(s);
      if (on) n.add(path);
      else n.delete(path);
      return n;
    });
  };
  const toggleCategory = (c) => {
    dropPreview();
    setCategories((cs) => (cs.includes(c) ? cs.filter((x) => x !== c) : [...cs, c]));
  };
  return html`<div>
    <${Browser} device=${device} ticked=${ticked} onTick=${tick} />
    <div class="vl-card">
      <h2 class="vl-card-title">What to import</h2>
      <p class="vl-muted">${ticked.size ? `${ticked.size} item(s) chosen` : `Nothing chosen: the phone's usual folders (${(device.roots || []).join(', ') || 'everything'})`}</p>
      <div class="vl-row" role="group" aria-label="Categories">
        ${kCategories.map(
          (
            c,
          ) => html`<button type="button" key=${c} class=${`vl-btn vl-btn-small ${categories.includes(c) ? 'vl-btn-primary' : 'vl-btn-secondary'}`}
            aria-pressed=${categories.includes(c) ? 'true' : 'false'} onClick=${() => toggleCategory(c)}>${c}</button>`,
        )}
      </div>
      <${Field} label="Folder label" hint="Empty: the phone's name and today's date.">
        <input class="vl-input" value=${label} onInput=${(e) => setLabel(e.currentTarget.value)} />
      <//>
      <${Check} label="Put the label in front of every file name" checked=${renameFiles} onChange=${setRenameFiles} />
      <${Check} label="Skip files already in the destination" checked=${skipExisting} onChange=${setSkipExisting} />
      <${Check} label="Remove duplicates afterwards" checked=${deduplicate}
        onChange=${(on) => (on ? setAskDedupe(true) : setDeduplicate(false))} />
      <div class="vl-row">
        <${Button} onClick=${() => runPreview.run()} busy=${runPreview.busy} disabled=${running}>Preview<//>
        <${Button} kind="primary" onClick=${() => runImport.run()} busy=${runImport.busy} disabled=${running}>Import<//>
      </div>
      <${ProgressLine} p=${progress} onStop=${() => stop.run()} stopping=${stop.busy} />
      <${ErrorNote} error=${runPreview.error || runImport.error || stop.error} />
    </div>
    ${
      askDedupe
        ? html`<${Confirm} title="Remove duplicates?" confirmLabel="Remove duplicates" danger
          onConfirm=${() => setDeduplicate(true)} onClose=${() => setAskDedupe(false)}>
          <p>After copying, files of identical content are removed from the whole destination folder — also files that earlier imports put there. One copy of each is kept.</p>
        <//>`
        : null
    }
    ${
      preview
        ? html`<${PreviewView} preview=${preview} unticked=${unticked} renames=${renames}
          onUntick=${(p, off) =>
            setUnticked((s) => {
              const n = new Set(s);
              if (off) n.add(p);
              else n.delete(p);
              return n;
            })}
          onRename=${(p, name) => setRenames((r) => ({ ...r, [p]: name }))} />`
        : null
    }
    ${report ? html`<${ReportView} report=${report} />` : null}
  </div>`;
}

function ContactsTab({ device }) {
  const [contacts, setContacts] = useState(null);
  const [chosen, setChosen] = useState(new Set());
  const [fromPhone, setFromPhone] = useState(true);
  const [note, setNote] = useState(null);
  const fileRef = useRef(null);
  const read = useAction(async () => {
    const r = await getJSON(`/api/devices/contacts${qs({ device: device.id })}`);
    setContacts(r.contacts || []);
    setChosen(new Set());
    setFromPhone(true);
  });
  const exportChosen = useAction(async () => {
    const body = fromPhone
      ? { deviceId: device.id, ids: [...chosen] }
      : {
          contacts: (contacts || []).filter((c) => chosen.size === 0 || chosen.has(c.id)),
          label: 'merged', // the file is named merged-contacts-<date>.vcf
        };
    const r = await postJSON('/api/devices/contacts/export', body);
    setNote(`${r.count} contact(s) written to ${r.path}`);
  });
  const upload = useAction(async () => {
    const files = fileRef.current ? [...fileRef.current.files] : [];
    if (!files.length) throw new Error('Choose one or more .vcf files first.');
    const form = new FormData();
    for (const f of files) form.append('file', f, f.name);
    const shown = contacts ? contacts.length : 0;
    if (shown) form.append('existing', JSON.stringify(contacts));
    const r = await api('/api/devices/contacts/parse', { method: 'POST', body: form });
    setContacts(r.contacts || []);
    setChosen(new Set());
    setFromPhone(false);
    // The answer's count read includes the contacts already shown, which went with the files.
    setNote(
      `Read ${r.read - shown} contact(s) from ${r.files.join(', ')}; ${r.count} after merging` +
        (shown ? ` with the ${shown} shown` : '') +
        (r.skipped ? `. Skipped: ${r.skipped.join('; ')}` : ''),
    );
  });
  const toggle = (id, on) =>
    setChosen((s) => {
      const n = new Set(s);
      if (on) n.add(id);
      else n.delete(id);
      return n;
    });
  return html`<div class="vl-card" data-testid="phone-contacts">
    <div class="vl-row">
      <${Button} onClick=${() => read.run()} busy=${read.busy}>Read contacts<//>
      <${Button} onClick=${() => exportChosen.run()} busy=${exportChosen.busy} disabled=${!contacts || contacts.length === 0}>
        ${chosen.size ? `Export ${chosen.size} chosen` : 'Export all'}<//>
    </div>
    <${Field} label="Merge .vcf files">
      <input type="file" accept=".vcf,text/vcard" multiple ref=${fileRef} aria-label="vCard files" />
    <//>
    <${Button} onClick=${() => upload.run()} busy=${upload.busy}>Upload and merge<//>
    <${ErrorNote} error=${read.error || exportChosen.error || upload.error} />
    ${note ? html`<p class="vl-muted" role="status">${note}</p>` : null}
    ${
      contacts
        ? contacts.length === 0
          ? html`<${Empty} title="No contacts" />`
          : html`<ul class="vl-list-plain" data-testid="phone-contact-list">
            ${contacts.map(
              (c) => html`<li key=${c.id}>
                <${Check} label=${c.name || '(no name)'} checked=${chosen.has(c.id)} onChange=${(on) => toggle(c.id, on)} />
                <span class="vl-muted">${[...(c.phones || []), ...(c.emails || [])].map((f) => f.value).join(', ')}</span>
              </li>`,
            )}
          </ul>`
        : null
    }
  </div>`;
}

export default function PhoneImportPage() {
  const list = useAsync(() => getJSON('/api/devices'), []);
  const [device, setDevice] = useState(null);
  const [tab, setTab] = useState('files');
  useEffect(() => {
    const devices = (list.data && list.data.devices) || [];
    if (device && !devices.some((d) => d.id === device.id)) setDevice(null);
  }, [list.data]);
  return html`<${Page} title="Phone import">
    <${ErrorNote} error=${list.error} />
    <${DeviceList} list=${list.data} chosen=${device && device.id} onChoose=${setDevice} reload=${list.reload} />
    ${
      list.data
        ? html`<${NetworkSection} nothingAttached=${!(list.data.devices || []).length} onAttached=${list.reload}
      adb=${(list.data.providers || []).find((p) => p.name === 'adb')} />`
        : null
    }
    ${
      device
        ? html`<${Tabs} label="Phone import" value=${tab} onChange=${setTab}
            tabs=${[
              { id: 'files', label: 'Files' },
              { id: 'contacts', label: 'Contacts' },
            ]} />
          ${tab === 'files' ? html`<${ImportTab} key=${device.id} device=${device} />` : html`<${ContactsTab} key=${device.id} device=${device} />`}`
        : null
    }
  <//>`;
}
