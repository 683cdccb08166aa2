// Dialogs of the services page: forwarding a port, exporting a compose file, and grouping.
import { useState } from 'preact/hooks';
import { html } from '/static/shell/html.js';
import { ErrorNote, postJSON, saveBlob } from '/static/shell/api.js';
import { envName } from '/static/shell/envs.js';
import {
  Button,
  Check,
  CopyButton,
  Dialog,
  Field,
  Loading,
  useAction,
  useAsync,
} from '/static/shell/ui.js';
import { suggestedPort } from '/static/shell/services.js';

export function PortForwardDialog({ env, runtime, row, onClose }) {
  const [port, setPort] = useState(suggestedPort(row));
  const [localPort, setLocalPort] = useState('');
  const [answer, setAnswer] = useState(null);
  const opening = useAction(async () => {
    const body = { envId: env.id, service: row.id, port: Number(port) || 0 };
    if (localPort.trim() !== '') body.localPort = Number(localPort) || -1;
    if (runtime) body.runtime = runtime;
    setAnswer(await postJSON('/api/portforwards', body));
  });
  const submit = (e) => {
    e.preventDefault();
    opening.run();
  };
  const { busy, error } = opening;
  const f = answer && answer.forward;
  const footer = f
    ? html`<a class="vl-btn vl-btn-secondary" href="/forwards">All forwards</a><${Button} kind="primary" onClick=${onClose}>Close<//>`
    : html`<${Button} onClick=${onClose} disabled=${busy}>Cancel<//><${Button} kind="primary" type="submit" form="vl-forward-form" busy=${busy}>Open forward<//>`;
  return html`<${Dialog} title=${`Forward a port of ${row.id}`} onClose=${onClose} busy=${busy} footer=${footer}>
    ${
      f
        ? html`<div class="vl-success">
        <p>Port ${f.port} of ${f.service} on ${f.envName || envName(env)} is on this machine at${' '}
          <a href=${f.url} target="_blank" rel="noopener">${f.url}</a>${answer.existing ? ' (already open)' : ''}.</p>
        <div class="vl-row"><${CopyButton} text=${f.url} label="Copy address" /></div>
      </div>`
        : html`
      <form id="vl-forward-form" class="vl-form" onSubmit=${submit}>
        <p class="vl-muted">${
          row.kind === 'deployment'
            ? "kubectl forwards the port of one of the deployment's pods, and starts again when the pod goes away."
            : `An SSH tunnel leads to the port on ${envName(env)}'s own loopback address, so use the port the container publishes on its host.`
        }</p>
        <div class="vl-form-grid">
          <${Field} label="Port of the service">
            <input type="number" min="1" max="65535" inputmode="numeric" value=${port} onInput=${(e) => setPort(e.currentTarget.value)} required />
          <//>
          <${Field} label="Local port" hint="Leave empty for the same port, or any free one">
            <input type="number" min="1" max="65535" inputmode="numeric" value=${localPort} onInput=${(e) => setLocalPort(e.currentTarget.value)} />
          <//>
        </div>
        <${ErrorNote} error=${error} />
      </form>`
    }
  <//>`;
}

// Writes a compose file for the containers of one group; asks again when the secrets box
// changes.
export function ComposeExportDialog({ env, runtime, section, onClose }) {
  const [keepSecrets, setKeepSecrets] = useState(false);
  // The export is built by the panel on each change of the switch; it changes nothing there.
  const state = useAsync(() => {
    const body = {
      envId: env.id,
      services: section.rows.map((r) => r.id),
      project: section.name,
      keepSecrets,
    };
    if (runtime) body.runtime = runtime;
    return postJSON('/api/services/compose-export', body);
  }, [keepSecrets]);
  const d = state.error || state.loading ? null : state.data;
  const footer = html`
    ${
      d
        ? html`<${CopyButton} text=${d.yaml} label="Copy" />
      <${Button} onClick=${() => saveBlob(new Blob([d.yaml], { type: 'text/yaml' }), 'docker-compose.yml')}>Download docker-compose.yml<//>`
        : null
    }
    <${Button} kind="primary" onClick=${onClose}>Close<//>`;
  return html`<${Dialog} title=${`Compose file for ${section.name}`} onClose=${onClose} wide footer=${footer}>
    <${Check} label="Include secret values" checked=${keepSecrets} onChange=${setKeepSecrets}
      hint=${'Without it, values that look secret become ${NAME} references to put in a .env file.'} />
    ${state.loading ? html`<${Loading} label="Reading the containers…" />` : null}
    <${ErrorNote} error=${state.error} />
    ${
      d
        ? html`
      ${keepSecrets ? html`<p class="vl-warning">This file holds secret values in clear text. Keep it out of version control.</p>` : null}
      ${
        d.secrets && d.secrets.length > 0
          ? html`<div class="vl-note"><p>Put these variables in a .env file beside the compose file:</p>
        <p class="vl-mono">${d.secrets.join(', ')}</p></div>`
          : null
      }
      ${
        d.warnings && d.warnings.length > 0
          ? html`<div class="vl-warning"><p>Not carried over:</p>
        <ul>${d.warnings.map((w, i) => html`<li key=${i}>${w}</li>`)}</ul></div>`
          : null
      }
      <${Field} label="docker-compose.yml">
        <textarea readonly rows="18" class="vl-mono" value=${d.yaml}></textarea>
      <//>`
        : null
    }
  <//>`;
}

export function GroupDialog({ env, rows, name: initial, onSubmit, onClose }) {
  const [name, setName] = useState(initial || '');
  const groups = (env && env.serviceGroups) || [];
  const saving = useAction(() => onSubmit(name.trim()));
  const submit = async (e) => {
    e.preventDefault();
    if (await saving.run()) onClose();
  };
  const { busy, error } = saving;
  return html`<${Dialog} title=${rows.length === 1 ? `Group ${rows[0].id}` : `Group ${rows.length} services`} onClose=${onClose} busy=${busy}
    footer=${html`<${Button} onClick=${onClose} disabled=${busy}>Cancel<//><${Button} kind="primary" type="submit" form="vl-group-form" busy=${busy}>Save<//>`}>
    <form id="vl-group-form" class="vl-form" onSubmit=${submit}>
      <${Field} label="Group" hint="An existing group's name adds to it; a new name starts a group. A service sits in one group only.">
        <input list="vl-group-names" value=${name} maxLength="64" onInput=${(e) => setName(e.currentTarget.value)} />
      <//>
      <datalist id="vl-group-names">${groups.map((g) => html`<option value=${g.name} key=${g.name} />`)}</datalist>
      <${ErrorNote} error=${error} />
    </form>
  <//>`;
}

export function RenameGroupDialog({ name, onSubmit, onClose }) {
  const [newName, setNewName] = useState(name);
  const renaming = useAction(() => onSubmit(newName.trim()));
  const submit = async (e) => {
    e.preventDefault();
    if (await renaming.run()) onClose();
  };
  const { busy, error } = renaming;
  return html`<${Dialog} title=${`Rename ${name}`} onClose=${onClose} busy=${busy}
    footer=${html`<${Button} onClick=${onClose} disabled=${busy}>Cancel<//><${Button} kind="primary" type="submit" form="vl-rename-form" busy=${busy}>Rename<//>`}>
    <form id="vl-rename-form" class="vl-form" onSubmit=${submit}>
      <${Field} label="New name"><input value=${newName} maxLength="64" onInput=${(e) => setNewName(e.currentTarget.value)} /><//>
      <${ErrorNote} error=${error} />
    </form>
  <//>`;
}
