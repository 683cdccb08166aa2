// Dumps and imports of one open session: export chosen tables as an SQL script or JSON Lines
// (a plain download link the browser streams to disk, or a file in the server's transfer
// folder), a zip archive of every database, and imports of a dump or CSV file, uploaded with
// progress or taken from the transfer folder. The jobs they start are listed with their result.
import { useEffect, useState } from 'preact/hooks';
import { html } from '/static/shell/html.js';
import { ApiError, ErrorNote, getJSON, postJSON, qs } from '/static/shell/api.js';
import { Button, Check, Field, useAction, useAsync } from '/static/shell/ui.js';

const base = '/api/dbclient/transfer';
const formats = [
  ['sql', 'SQL script'],
  ['jsonl', 'JSON Lines (exact)'],
];
const importFormats = [...formats, ['csv', 'CSV into one table']];
const policies = [
  ['skip', 'Skip'],
  ['append', 'Append'],
  ['truncate', 'Empty, then load'],
  ['drop', 'Drop and recreate'],
];

const flag = (on) => (on ? '1' : '0');
const names = (text) =>
  text
    .split(',')
    .map((s) => s.trim())
    .filter(Boolean);

// Sends a file as the request body, reporting progress as a fraction; resolves with the answer.
function upload(path, file, onProgress) {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', path);
    xhr.setRequestHeader('Accept', 'application/json');
    xhr.setRequestHeader('Content-Type', 'application/octet-stream');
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
    xhr.send(file);
  });
}

// A SQL script's import runs statements and counts them, not rows: its line names the
// statements instead of showing a count of 0.
function script(result) {
  const objects = (result && result.objects) || [];
  return objects.find((o) => /^\(SQL script: /.test(o.name)) || null;
}
function rowsOf(job) {
  const r = job.result;
  if (!r) return (job.progress && job.progress.rows) || 0;
  if (!r.rows && script(r)) return '—';
  return r.rows;
}

function JobList({ jobs }) {
  const list = jobs.filter((j) => j.kind === 'export' || j.kind === 'import');
  if (!list.length) return null;
  return html`<table class="vl-table" aria-label="Dump and import jobs">
    <thead><tr><th>Job</th><th>State</th><th>Rows</th><th>Result</th></tr></thead>
    <tbody>
      ${list.map((j) => {
        const r = j.result;
        return html`<tr key=${j.id} data-job=${j.id} data-state=${j.state}>
          <td>${j.label}</td>
          <td>${j.state}</td>
          <td data-rows>${rowsOf(j)}</td>
          <td>
            ${j.error ? html`<div>${j.error}</div>` : null}
            ${script(r) ? html`<div>${script(r).name}</div>` : null}
            ${((r && r.warnings) || []).slice(0, 5).map((w) => html`<div class="vl-hint">${w}</div>`)}
          </td>
        </tr>`;
      })}
    </tbody>
  </table>`;
}

// `folderSeq` changes when the transfer folder was set on this page, so the folder is read again.
export default function Dumps({ sessions, folderSeq = 0 }) {
  const [session, setSession] = useState(sessions[0] ? sessions[0].id : '');
  const [ex, setEx] = useState({
    format: 'sql',
    structure: true,
    data: true,
    foreignKeys: true,
    objects: '',
    name: '',
    path: '',
  });
  const [im, setIm] = useState({
    format: 'sql',
    structure: true,
    data: true,
    foreignKeys: true,
    onExisting: 'skip',
    continueOnError: false,
    object: '',
    path: '',
  });
  const [file, setFile] = useState(null);
  const [progress, setProgress] = useState(null);
  const caps = useAsync(
    () => (session ? getJSON(`${base}/capabilities${qs({ session })}`) : Promise.resolve(null)),
    [session, folderSeq],
  );
  const folder = caps.data && caps.data.transferDirConfigured;
  const files = useAsync(() => getJSON(`${base}/files`), [folder]);
  const jobs = useAsync(() => getJSON(`${base}/jobs`), []);
  const running = ((jobs.data && jobs.data.jobs) || []).some((j) => j.state === 'running');
  useEffect(() => {
    if (!running) return undefined;
    const t = setTimeout(() => jobs.reload(), 500);
    return () => clearTimeout(t);
  }, [jobs.data]);
  const done = (r) => {
    jobs.reload();
    files.reload();
    return r;
  };

  const options = () => ({
    format: ex.format,
    structure: ex.structure,
    data: ex.data,
    foreignKeys: ex.foreignKeys,
    objects: names(ex.objects),
  });
  // A plain link: the browser's download manager streams the dump to disk.
  const downloadHref = (archive) => {
    const p = new URLSearchParams({
      session,
      format: ex.format,
      structure: flag(ex.structure),
      data: flag(ex.data),
      foreignKeys: flag(ex.foreignKeys),
    });
    if (ex.name.trim()) p.set('name', ex.name.trim());
    if (archive) p.set('archive', '1');
    else for (const o of names(ex.objects)) p.append('object', o);
    return `${base}/download?${p}`;
  };
  const toFile = useAction(async (archive) =>
    done(
      await postJSON(`${base}/export`, {
        session,
        destination: 'file',
        path: ex.path.trim(),
        archive,
        options: archive ? { ...options(), objects: [] } : options(),
      }),
    ),
  );
  const importOptions = () => ({
    format: im.format,
    structure: im.structure,
    data: im.data,
    foreignKeys: im.foreignKeys,
    onExisting:
      im.format === 'csv' && !['append', 'truncate'].includes(im.onExisting)
        ? 'append'
        : im.onExisting,
    continueOnError: im.continueOnError,
    objects: im.object.trim() ? [im.object.trim()] : [],
  });
  const sendUpload = useAction(async () => {
    if (!file) throw new ApiError('Choose a file to upload first.', 0, null);
    const o = importOptions();
    const p = new URLSearchParams({
      session,
      format: o.format,
      onExisting: o.onExisting,
      structure: flag(o.structure),
      data: flag(o.data),
      foreignKeys: flag(o.foreignKeys),
      continueOnError: flag(o.continueOnError),
    });
    if (im.object.trim()) p.set('object', im.object.trim());
    setProgress(0);
    try {
      return done(await upload(`${base}/import?${p}`, file, setProgress));
    } finally {
      setProgress(null);
    }
  });
  const fromFolder = useAction(async () =>
    done(
      await postJSON(`${base}/import`, { session, path: im.path.trim(), options: importOptions() }),
    ),
  );

  const setE = (k) => (v) => setEx({ ...ex, [k]: v });
  const setI = (k) => (v) => setIm({ ...im, [k]: v });
  const folderFiles = (files.data && files.data.files) || [];
  return html`<section class="vl-card vl-stack" aria-label="Dumps and imports">
    <h2 class="vl-card-title">Dumps and imports</h2>
    <${Field} label="Session">
      <select value=${session} onChange=${(e) => setSession(e.currentTarget.value)}>
        ${sessions.map((s) => html`<option value=${s.id}>${s.label} (${s.driver})</option>`)}
      </select>
    <//>
    <h3>Export</h3>
    <div class="vl-grid">
      <${Field} label="Export format">
        <select value=${ex.format} onChange=${(e) => setE('format')(e.currentTarget.value)}>
          ${formats.map(([v, l]) => html`<option value=${v}>${l}</option>`)}
        </select>
      <//>
      <${Field} label="Export tables" hint="comma-separated; empty exports every table">
        <input value=${ex.objects} onInput=${(e) => setE('objects')(e.currentTarget.value)} />
      <//>
      <${Field} label="Download name" hint="the start of the file name">
        <input value=${ex.name} onInput=${(e) => setE('name')(e.currentTarget.value)} />
      <//>
    </div>
    <div class="vl-row">
      <${Check} label="Structure" checked=${ex.structure} onChange=${setE('structure')} />
      <${Check} label="Data" checked=${ex.data} onChange=${setE('data')} />
      <${Check} label="Foreign keys" checked=${ex.foreignKeys} onChange=${setE('foreignKeys')} />
    </div>
    <div class="vl-row">
      <a class="vl-btn vl-btn-primary" href=${downloadHref(false)} download>Download dump</a>
      <a class="vl-btn vl-btn-secondary" href=${downloadHref(true)} download>Download archive of all databases</a>
    </div>
    ${
      folder
        ? html`<div class="vl-row">
          <${Field} label="File in the transfer folder" hint=${caps.data.transferDir}>
            <input value=${ex.path} onInput=${(e) => setE('path')(e.currentTarget.value)} />
          <//>
          <${Button} busy=${toFile.busy} onClick=${() => toFile.run(false)}>Export to file<//>
          <${Button} busy=${toFile.busy} onClick=${() => toFile.run(true)}>Archive to file<//>
        </div>`
        : html`<p class="vl-hint">No transfer folder is configured: exports are downloads only.</p>`
    }
    <${ErrorNote} error=${toFile.error || caps.error} />

    <h3>Import</h3>
    <div class="vl-grid">
      <${Field} label="Import format">
        <select value=${im.format} onChange=${(e) => setI('format')(e.currentTarget.value)}>
          ${importFormats.map(([v, l]) => html`<option value=${v}>${l}</option>`)}
        </select>
      <//>
      <${Field} label="When a table exists">
        <select value=${im.onExisting} onChange=${(e) => setI('onExisting')(e.currentTarget.value)}>
          ${policies.map(([v, l]) => html`<option value=${v}>${l}</option>`)}
        </select>
      <//>
      <${Field} label="Target table" hint="for a CSV file: the table it loads into">
        <input value=${im.object} onInput=${(e) => setI('object')(e.currentTarget.value)} />
      <//>
    </div>
    <div class="vl-row">
      <${Check} label="Create tables" checked=${im.structure} onChange=${setI('structure')} />
      <${Check} label="Load rows" checked=${im.data} onChange=${setI('data')} />
      <${Check} label="Foreign keys" checked=${im.foreignKeys} onChange=${setI('foreignKeys')} />
      <${Check} label="Continue after a failure" checked=${im.continueOnError} onChange=${setI('continueOnError')} />
    </div>
    <div class="vl-row">
      <${Field} label="File to upload">
        <input type="file" onChange=${(e) => setFile(e.currentTarget.files[0] || null)} />
      <//>
      <${Button} kind="primary" busy=${sendUpload.busy} onClick=${() => sendUpload.run()}>Upload and import<//>
      ${progress !== null ? html`<progress aria-label="Upload progress" max="1" value=${progress}></progress>` : null}
    </div>
    ${
      folder
        ? html`<div class="vl-row">
          <${Field} label="Import from the transfer folder">
            <select value=${im.path} onChange=${(e) => setI('path')(e.currentTarget.value)}>
              <option value="">Choose a file</option>
              ${folderFiles.map((f) => html`<option value=${f.name}>${f.name}</option>`)}
            </select>
          <//>
          <${Button} busy=${fromFolder.busy} onClick=${() => fromFolder.run()}>Import file<//>
        </div>`
        : null
    }
    <${ErrorNote} error=${sendUpload.error || fromFolder.error || jobs.error} />
    <${JobList} jobs=${(jobs.data && jobs.data.jobs) || []} />
  </section>`;
}
