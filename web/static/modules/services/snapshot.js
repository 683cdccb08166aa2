// "Take snapshot" of a service: a full-page screenshot taken by the panel's own headless
// browser. The panel captures only the addresses of its health-check list, so the proposed
// address (the service on the environment's host) may need changing to a listed one.
import { useState } from 'preact/hooks';
import { html } from '/static/shell/html.js';
import { ErrorNote, postText } from '/static/shell/api.js';
import { isLocalEnv } from '/static/shell/envs.js';
import { Button, Dialog, Field, useAction } from '/static/shell/ui.js';

// The address of a service on the environment's host, with its port when one is known.
export function proposedURL(env, port) {
  const host = !env || isLocalEnv(env) || !env.host ? 'localhost' : env.host;
  const name = host.includes(':') ? `[${host}]` : host;
  return port ? `http://${name}:${port}/` : `http://${name}/`;
}

export function SnapshotDialog({ env, service, port, onClose }) {
  const [url, setURL] = useState(proposedURL(env, port));
  const [shot, setShot] = useState(null);
  const capture = useAction(async () => {
    // Two captures in one second share a name: the stamp keeps the browser from showing the
    // first one again.
    const path = (await postText('/api/snapshot', { url })).trim();
    setShot({ path, src: `${path}?v=${Date.now()}` });
  });
  const submit = (e) => {
    e.preventDefault();
    capture.run();
  };
  const { busy, error } = capture;
  const footer = html`<${Button} onClick=${onClose} disabled=${busy}>Close<//>
    <${Button} kind="primary" type="submit" form="vl-snapshot-form" busy=${busy}>Take snapshot<//>`;
  return html`<${Dialog} title=${`Snapshot of ${service}`} onClose=${onClose} busy=${busy} footer=${footer} wide>
    <form id="vl-snapshot-form" class="vl-form" onSubmit=${submit}>
      <p class="vl-muted">The panel's browser opens the page and saves a full-page image. Only the addresses of the health-check list in the settings can be captured.</p>
      <${Field} label="Page address">
        <input type="url" value=${url} onInput=${(e) => setURL(e.currentTarget.value)} required />
      <//>
      <${ErrorNote} error=${error} />
    </form>
    ${
      shot
        ? html`<div class="vl-success vl-snapshot" data-snapshot=${shot.path}>
        <p>Saved as <a href=${shot.src} target="_blank" rel="noopener">${shot.path}</a>.</p>
        <img src=${shot.src} alt=${`Snapshot of ${url}`} style="max-width:100%;border:1px solid var(--vl-border, #ccc)" />
      </div>`
        : null
    }
  <//>`;
}
