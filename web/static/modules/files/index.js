// File explorer: send a file to the panel's own machine or an environment's host (with its
// progress, cancellable), download files back, and browse folders. Over SSH a host's files can be
// read, inspected, written, renamed, re-moded and deleted, every destructive action confirmed by
// name; the panel's own machine is listed and read through its host file routes, which offer no
// rename, mode or delete.
import { useEffect, useLayoutEffect, useState } from 'preact/hooks';
import { html } from '/static/shell/html.js';
import { ErrorNote, downloadFile, getJSON, postJSON, qs } from '/static/shell/api.js';
import { envName, useEnvironments } from '/static/shell/envs.js';
import { roleAtLeast, useSession } from '/static/shell/session.js';
import { useLeaveGuard } from '/static/shell/router.js';
import {
  Button,
  Confirm,
  Dialog,
  Empty,
  Field,
  Loading,
  Page,
  fmtTime,
  useAction,
  useAsync,
} from '/static/shell/ui.js';
import { fmtBytes } from '/static/shell/format.js';
import {
  joinPath,
  localRows,
  parentPath,
  parseListing,
  parseStat,
} from '/static/modules/files/listing.js';
import { uploadFile } from '/static/modules/files/transfer.js';

const fs = (envId, body) => postJSON('/api/ssh/fs', { envId, ...body });

// ".env" and ".env.<anything>": the panel refuses them on its own machine wherever they lie.
function isSettingsFile(name) {
  const n = String(name).toLowerCase();
  return n === '.env' || n.startsWith('.env.');
}

// The two ways of reaching a machine's folders: the same rows and text for both.
const kLocalSource = {
  local: true,
  async list(folder) {
    const entries = await postJSON('/api/fs/list', { path: folder });
    return localRows(entries);
  },
  async read(path) {
    const res = await postJSON('/api/fs/read', { path });
    return res && typeof res.content === 'string' ? res.content : '';
  },
};

function sshSource(envId) {
  return {
    local: false,
    async list(folder) {
      return parseListing((await fs(envId, { action: 'list', path: folder })).output);
    },
    async read(path) {
      return (await fs(envId, { action: 'read', path })).output;
    },
  };
}

export function downloadURL(envId, path) {
  return `/api/files/download${qs({ env: envId, path })}`;
}

// A download fetched by the page, so that a refusal shows its sentence here instead of a failed
// entry in the browser's download bar.
function useDownload(envId) {
  const act = useAction((p, name) => downloadFile(downloadURL(envId, p), name));
  const onClick = (p, name) => (e) => {
    if (e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
    e.preventDefault();
    act.run(p, name);
  };
  return { onClick, error: act.error, busy: act.busy };
}

// Changing files (upload, write, rename, mode, delete) is a deployer's.
function useMayChange() {
  return roleAtLeast(useSession(), 'deployer');
}

function BrowseButton({ onPick }) {
  const session = useSession();
  const pick = useAction(async () => {
    const res = await postJSON('/api/host/pick-folder', { title: 'Select a folder' });
    if (res && !res.cancelled) onPick(res.path);
  });
  // The dialog opens on the panel's own screen: offered only where the session says it can.
  if (!session || !session.folderPicker) return null;
  return html`<${Button} onClick=${() => pick.run()} busy=${pick.busy}>Browse<//>
    <${ErrorNote} error=${pick.error} />`;
}

function UploadCard({ envId, folder }) {
  const [file, setFile] = useState(null);
  const [dest, setDest] = useState('');
  const [sent, setSent] = useState(0);
  const [ctl, setCtl] = useState(null);
  const up = useAction(async () => {
    const controller = new AbortController();
    setCtl(controller);
    setSent(0);
    try {
      return await uploadFile({
        file,
        envId,
        path: dest || joinPath(folder, file.name),
        onProgress: setSent,
        signal: controller.signal,
      });
    } finally {
      setCtl(null);
    }
  });
  const pct = file && file.size ? Math.min(100, Math.floor((sent * 100) / file.size)) : 0;
  return html`<section class="vl-card" data-testid="files-upload">
    <h2>Upload</h2>
    <${Field} label="File">
      <input type="file" data-testid="files-upload-input"
        onChange=${(e) => setFile(e.currentTarget.files[0] || null)} />
    <//>
    <${Field} label="Destination path" hint=${file ? `Empty: ${joinPath(folder, file.name)}` : ''}>
      <span class="vl-row">
        <input value=${dest} onInput=${(e) => setDest(e.currentTarget.value)}
          data-testid="files-upload-dest" placeholder=${joinPath(folder, 'name')} />
        ${envId === 'local' ? html`<${BrowseButton} onPick=${(p) => setDest(p)} />` : null}
      </span>
    <//>
    <div class="vl-row">
      <${Button} kind="primary" disabled=${!file} busy=${up.busy} onClick=${() => up.run()}
        data-testid="files-upload-send">Upload<//>
      ${ctl ? html`<${Button} onClick=${() => ctl.abort()}>Cancel<//>` : null}
    </div>
    ${
      up.busy && file
        ? html`<p role="status" aria-live="polite" data-testid="files-upload-progress">
          <progress max="100" value=${pct}></progress> ${fmtBytes(sent)} of ${fmtBytes(file.size)}
        </p>`
        : null
    }
    ${
      up.data && !up.busy && !up.error
        ? html`<p role="status" data-testid="files-upload-done">${up.data.message} ${up.data.path}</p>`
        : null
    }
    <${ErrorNote} error=${up.error} />
  </section>`;
}

function DownloadCard({ envId }) {
  const [path, setPath] = useState('');
  const download = useDownload(envId);
  const p = path.trim();
  return html`<section class="vl-card" data-testid="files-download-card">
    <h2>Download</h2>
    <div class="vl-row">
      <input value=${path} onInput=${(e) => setPath(e.currentTarget.value)} aria-label="Path to download"
        placeholder="/path/to/file" data-testid="files-download-path" />
      ${
        p
          ? html`<a class="vl-btn" href=${downloadURL(envId, p)} download
              onClick=${download.onClick(p, p.split('/').pop() || 'download')} data-testid="files-download-link">Download</a>`
          : null
      }
    </div>
    <${ErrorNote} error=${download.error} />
  </section>`;
}

function PathDialog({ title, label, initial, confirmLabel, onSubmit, onClose }) {
  const [value, setValue] = useState(initial);
  const act = useAction(() => onSubmit(value));
  const go = async () => {
    if (await act.run()) onClose();
  };
  return html`<${Dialog} title=${title} onClose=${onClose} busy=${act.busy}
    footer=${html`<${Button} onClick=${onClose} disabled=${act.busy}>Cancel<//>
      <${Button} kind="primary" busy=${act.busy} onClick=${go} data-testid="files-dialog-ok">${confirmLabel}<//>`}>
    <${Field} label=${label}>
      <input value=${value} data-autofocus onInput=${(e) => setValue(e.currentTarget.value)}
        data-testid="files-dialog-input" />
    <//>
    <${ErrorNote} error=${act.error} />
  <//>`;
}

const kCloseQuestion = 'Close this file? Your unsaved changes will be lost.';

function FileView({ envId, source, path, onClose }) {
  // The panel's own machine is only read here: no write of this page goes through it.
  const mayChange = useMayChange() && !source.local;
  const read = useAsync(() => source.read(path), [envId, path]);
  const stat = useAsync(
    () => (source.local ? Promise.resolve(null) : fs(envId, { action: 'stat', path })),
    [envId, path],
  );
  const [text, setText] = useState(null);
  const [saved, setSaved] = useState(null); // the text as last written
  const dirty = text !== null && text !== saved;
  useLeaveGuard(dirty, kCloseQuestion);
  const save = useAction(async () => {
    const written = text;
    await fs(envId, { action: 'write', path, content: written });
    setSaved(written);
  });
  // Escape, the close button and Close all ask first while typed text is not saved.
  const close = () => {
    if (dirty && !window.confirm(kCloseQuestion)) return;
    onClose();
  };
  // Nothing is typed before the file is read: the text would stand in place of a content never
  // shown, and Save would write it over the file.
  const content = text ?? (typeof read.data === 'string' ? read.data : '');
  const s = stat.data ? parseStat(stat.data.output) : null;
  return html`<${Dialog} title=${path} wide onClose=${close} busy=${save.busy}
    footer=${html`<${Button} onClick=${close}>Close<//>
      ${
        mayChange
          ? html`<${Button} kind="primary" disabled=${!dirty} busy=${save.busy}
        onClick=${() => save.run()} data-testid="files-save">Save<//>`
          : null
      }`}>
    ${s ? html`<p class="vl-muted" data-testid="files-stat">${s.perms} ${s.owner} ${s.group} (${s.octal})</p>` : null}
    ${read.loading && typeof read.data !== 'string' ? html`<${Loading} />` : null}
    <textarea rows="18" class="vl-mono" data-testid="files-content" value=${content}
      readonly=${!mayChange || typeof read.data !== 'string'}
      onInput=${(e) => setText(e.currentTarget.value)}></textarea>
    <${ErrorNote} error=${read.error || stat.error || save.error} />
  <//>`;
}

function Browser({ envId, folder, setFolder }) {
  const source = envId === 'local' ? kLocalSource : sshSource(envId);
  const mayChange = useMayChange() && !source.local;
  const download = useDownload(envId);
  const [typed, setTyped] = useState(folder);
  // Before paint: a deferred effect would put the folder back over what was typed at once.
  useLayoutEffect(() => setTyped(folder), [folder]);
  const [dialog, setDialog] = useState(null);
  // The rows carry the folder they list: a folder that is refused leaves the rows of the one
  // shown before, and every step from them (a click, Open, Up) starts from that one.
  const list = useAsync(
    async () => ({ at: folder, rows: await source.list(folder) }),
    [envId, folder],
  );
  const [refusal, setRefusal] = useState(null);
  const shownAt = list.data ? list.data.at : folder;
  // Before paint: the box and the rows name the same folder again, the refusal stays in sight.
  useLayoutEffect(() => {
    if (!list.error || !list.data || list.data.at === folder) return;
    setRefusal(list.error);
    setFolder(list.data.at);
  }, [list.error]);
  const rows = list.data ? list.data.rows : [];
  const open = (p) => {
    setRefusal(null);
    setTyped(p);
    setFolder(p);
  };
  const done = () => {
    setDialog(null);
    list.reload();
  };
  const actions = (row) => {
    const p = joinPath(shownAt, row.name);
    // The panel never hands out its own machine's settings files, wherever they lie.
    if (source.local && isSettingsFile(row.name))
      return html`<span class="vl-muted" data-testid="files-refused">Always refused: the panel never opens .env files</span>`;
    return html`<span class="vl-row">
      ${
        row.kind === 'file'
          ? html`<a href=${downloadURL(envId, p)} download=${row.name} data-testid="files-download"
              onClick=${download.onClick(p, row.name)}>Download</a>
            <${Button} onClick=${() => setDialog({ kind: 'view', path: p })}>Open<//>`
          : null
      }
      ${
        mayChange
          ? html`<${Button} onClick=${() => setDialog({ kind: 'rename', path: p })}>Rename<//>
      <${Button} onClick=${() => setDialog({ kind: 'chmod', path: p })}>Mode<//>
      <${Button} kind="danger" onClick=${() => setDialog({ kind: 'delete', path: p, dir: row.kind === 'dir' })}>Delete<//>`
          : null
      }
    </span>`;
  };
  return html`<section class="vl-card" data-testid="files-browser">
    <h2>Browse</h2>
    <form class="vl-row" onSubmit=${(e) => {
      e.preventDefault();
      open(typed.trim() || folder);
    }}>
      <input value=${typed} onInput=${(e) => setTyped(e.currentTarget.value)} data-testid="files-path" aria-label="Folder" />
      <${Button} type="submit">Open<//>
      <${Button} onClick=${() => open(parentPath(shownAt))}>Up<//>
      <${Button} onClick=${() => {
        setRefusal(null);
        list.reload();
      }} busy=${list.loading}>Refresh<//>
    </form>
    <${ErrorNote} error=${list.error || refusal || download.error} />
    ${list.loading && !list.data ? html`<${Loading} />` : null}
    ${list.data && rows.length === 0 ? html`<${Empty} title="Nothing here">No entries in ${shownAt}, or it is not a folder.<//>` : null}
    ${
      rows.length > 0
        ? html`<table class="vl-table" data-testid="files-rows">
          <thead><tr><th>Name</th><th>Size</th><th>Changed</th><th></th></tr></thead>
          <tbody>
            ${rows.map(
              (row) => html`<tr key=${row.kind + row.name} data-kind=${row.kind}>
                <td>${
                  row.kind === 'dir'
                    ? html`<a href="#" onClick=${(e) => {
                        e.preventDefault();
                        open(joinPath(shownAt, row.name));
                      }}>${row.name}/</a>`
                    : html`<span>${row.name}</span>`
                }</td>
                <td>${row.kind === 'dir' ? '' : fmtBytes(row.size)}</td>
                <td>${row.modified ?? fmtTime(new Date(row.mtime * 1000).toISOString())}</td>
                <td>${actions(row)}</td>
              </tr>`,
            )}
          </tbody>
        </table>`
        : null
    }
    ${
      dialog && dialog.kind === 'view'
        ? html`<${FileView} envId=${envId} source=${source} path=${dialog.path} onClose=${done} />`
        : null
    }
    ${
      dialog && dialog.kind === 'rename'
        ? html`<${PathDialog} title=${`Rename ${dialog.path}`} label="New path" initial=${dialog.path}
          confirmLabel="Rename" onClose=${done}
          onSubmit=${(v) => fs(envId, { action: 'rename', path: dialog.path, newPath: v.trim() })} />`
        : null
    }
    ${
      dialog && dialog.kind === 'chmod'
        ? html`<${PathDialog} title=${`Mode of ${dialog.path}`} label="Mode (octal, like 644)" initial=""
          confirmLabel="Change" onClose=${done}
          onSubmit=${(v) => fs(envId, { action: 'chmod', path: dialog.path, mode: v.trim() })} />`
        : null
    }
    ${
      dialog && dialog.kind === 'delete'
        ? html`<${Confirm} title="Delete" danger confirmLabel="Delete" onClose=${done}
          onConfirm=${() => fs(envId, { action: 'delete', path: dialog.path })}>
          <p>Delete <strong data-testid="files-delete-path">${dialog.path}</strong>${dialog.dir ? ' and everything in it' : ''}?</p>
        <//>`
        : null
    }
  </section>`;
}

export default function FilesPage() {
  const { envs, error } = useEnvironments();
  const mayChange = useMayChange();
  const [envId, setEnvId] = useState('local');
  // Each machine starts at its environment's root folder or the home folder of the account the
  // panel acts as there, as the panel reads it.
  const home = useAsync(() => getJSON(`/api/files/home${qs({ env: envId })}`), [envId]);
  const [folder, setFolder] = useState('');
  useEffect(() => {
    if (home.data && home.data.path) setFolder(home.data.path);
  }, [home.data]);
  // Without an answer the page still works from the top; the reason shows above.
  useEffect(() => {
    if (home.error) setFolder((f) => f || '/');
  }, [home.error]);
  // "This machine" stands for the local environment too: listed under both names it would be
  // one id twice.
  const remote = (envs || []).filter((e) => e.host && e.type !== 'windows' && e.id !== 'local');
  return html`<${Page} title="File explorer">
    <${Field} label="Environment">
      <select value=${envId} data-testid="files-env" onChange=${(e) => {
        const next = e.currentTarget.value;
        if (next === envId) return; // the same machine keeps its folder
        setFolder('');
        setEnvId(next);
      }}>
        <option value="local">This machine</option>
        ${remote.map((e) => html`<option value=${e.id}>${envName(e)}</option>`)}
      </select>
    <//>
    <${ErrorNote} error=${error || home.error} />
    ${home.loading && !folder ? html`<${Loading} />` : null}
    ${folder && mayChange ? html`<${UploadCard} key=${envId} envId=${envId} folder=${folder} />` : null}
    <${DownloadCard} envId=${envId} />
    ${folder ? html`<${Browser} key=${envId} envId=${envId} folder=${folder} setFolder=${setFolder} />` : null}
  <//>`;
}
