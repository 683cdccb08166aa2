// Dropped API descriptions: the panel turns an OpenAPI, Swagger or Postman file into requests and
// folders, and the page makes a collection of them.
import { useState } from 'preact/hooks';
import { ApiError, ErrorNote } from '/static/shell/api.js';
import { html } from '/static/shell/html.js';
import { Loading, useAction } from '/static/shell/ui.js';

const newId = () => Math.random().toString(36).slice(2, 10);

// POST /api/apiclient/import with the file as it is; failures come back as the panel's sentence.
export async function importDescription(file) {
  let res;
  try {
    res = await fetch(`/api/apiclient/import?filename=${encodeURIComponent(file.name)}`, {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/octet-stream' },
      body: file,
    });
  } catch {
    throw new ApiError('The panel did not answer. Check that it is still running.', 0, null);
  }
  const text = await res.text();
  if (!res.ok) {
    let message = text.trim();
    try {
      const data = JSON.parse(text);
      if (data && typeof data.error === 'string') message = data.error;
    } catch {
      // plain text
    }
    throw new ApiError(message || `The import failed (HTTP ${res.status}).`, res.status, null);
  }
  return JSON.parse(text);
}

const rowsText = (rows) =>
  (rows || [])
    .filter((r) => r.enabled)
    .map((r) => `${r.key}: ${r.value}`)
    .join('\n');

// The collection the page keeps for one import: its name is the first part of the folder
// paths, each request keeps the rest as its folder.
export function collectionOf(answer, fallbackName) {
  const items = answer.requests || [];
  const first = items[0] ? items[0].folder : (answer.folders[0] || {}).path || fallbackName;
  const name = String(first || fallbackName).split(' / ')[0];
  const inner = (path) =>
    String(path || '')
      .split(' / ')
      .slice(1)
      .join(' / ');
  const requests = items.map((it) => {
    const r = it.request || {};
    return {
      id: newId(),
      name: it.name,
      folder: inner(it.folder),
      method: r.method || 'GET',
      url: r.url || '',
      headers: rowsText(r.headers),
      body: r.body || '',
      asserts: '',
      vars: '',
      follow: true,
      insecure: false,
      timeoutSec: r.timeoutSec || 30,
      // Kept as imported, for the parts this editor does not show.
      imported: {
        auth: r.auth,
        bodyMode: r.bodyMode,
        rawLang: r.rawLang,
        params: r.params,
        formData: r.formData,
        urlEncoded: r.urlEncoded,
        graphql: r.graphql,
        binary: r.binary,
        preScript: r.preScript,
        postScript: r.postScript,
      },
    };
  });
  const folders = (answer.folders || []).map((f) => ({ path: inner(f.path), auth: f.auth }));
  return { id: newId(), name, requests, folders };
}

// A zone that takes a dropped file or one chosen with the file picker.
export function DropZone({ onImported }) {
  const [over, setOver] = useState(false);
  const reading = useAction(async (file) => {
    const answer = await importDescription(file);
    await onImported(collectionOf(answer, file.name.replace(/\.[^./\\]*$/, '')));
  });
  const { busy, error } = reading;
  const take = (file) => {
    if (file) reading.run(file);
  };
  return html`<div class=${`vl-api-drop${over ? ' vl-api-drop-over' : ''}`} aria-label="Import an API description"
      onDragOver=${(e) => {
        e.preventDefault();
        setOver(true);
      }}
      onDragLeave=${() => setOver(false)}
      onDrop=${(e) => {
        e.preventDefault();
        setOver(false);
        take(e.dataTransfer && e.dataTransfer.files[0]);
      }}>
    ${
      busy
        ? html`<${Loading} label="Reading the description…" />`
        : html`<span>Drop an OpenAPI, Swagger or Postman file here, or</span>
    <label class="vl-api-drop-pick">choose one<input type="file" accept=".json,.yaml,.yml" aria-label="API description file"
      onChange=${(e) => {
        const f = e.currentTarget.files[0];
        e.currentTarget.value = '';
        take(f);
      }} /></label>`
    }
    <${ErrorNote} error=${error} />
  </div>`;
}
