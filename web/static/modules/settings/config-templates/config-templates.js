// Configuration templates: named file bodies with {{ NAME }} placeholders and the path each is
// meant for on an environment. Admins keep the list; anyone who may operate renders a body with
// values, sees it checked as JSON or YAML, and (on this machine) writes the result into place.
// The values box is for previews only and is never stored.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { html } from '/static/shell/html.js';
import { ErrorNote, getJSON, postJSON } from '/static/shell/api.js';
import { EnvPicker, envName, isLocalEnv, pickEnv, useEnvironments } from '/static/shell/envs.js';
import { useLeaveGuard } from '/static/shell/router.js';
import { hasFeature, roleAtLeast, useSession } from '/static/shell/session.js';
import {
  Badge,
  Button,
  Confirm,
  Empty,
  Field,
  Loading,
  Output,
  Page,
  useAction,
  useAsync,
} from '/static/shell/ui.js';

const kFormats = ['text', 'json', 'yaml'];
const kStored = ['id', 'name', 'path', 'format', 'body'];

// "NAME: value" lines; a line without a colon, or starting with one, is skipped.
export function parseValues(text) {
  const vars = {};
  for (const line of String(text || '').split('\n')) {
    const at = line.indexOf(':');
    if (at <= 0) continue;
    const name = line.slice(0, at).trim();
    if (name !== '') vars[name] = line.slice(at + 1).trim();
  }
  return vars;
}

// What the server keeps: the fields above of every template not marked for removal.
const stored = (list) =>
  list
    .filter((t) => !t.removed)
    .map((t) => Object.fromEntries(kStored.map((k) => [k, t[k] === undefined ? '' : t[k]])));

let nextKey = 1;
const withKey = (t) => ({ format: 'text', ...t, key: nextKey++, values: '' });

function TemplateEditor({ t, index, admin, canDeploy, env, onChange, onRemove }) {
  const [preview, setPreview] = useState(null);
  const [confirm, setConfirm] = useState(null);
  const [deployed, setDeployed] = useState('');
  const render = async () => {
    const answer = await postJSON('/api/templates/render', {
      body: t.body || '',
      format: t.format || '',
      vars: parseValues(t.values),
    });
    setPreview(answer);
    return answer;
  };
  const previewing = useAction(render);
  const deploying = useAction(async () => {
    const answer = await render();
    if (!answer.valid)
      throw new Error(`Not deployed: ${answer.error || 'the content is not valid'}.`);
    setConfirm(answer.content);
  });
  // One runs at a time (the buttons are off meanwhile) and shows the error of the last one.
  const busy = previewing.busy ? 'preview' : deploying.busy ? 'deploy' : '';
  const error = previewing.error || deploying.error;
  const label = t.name || `Template ${index + 1}`;
  // Marked for removal: it stays stored until the list is saved, and can be kept again.
  if (t.removed) {
    return html`<div class="vl-card vl-template vl-template-removed" data-template=${t.id || t.name || index} role="group" aria-label=${label}>
      <div class="vl-row"><strong>${label}</strong><${Badge} tone="warn">removed when you save<//>
        <${Button} class="vl-btn-small" onClick=${() => onChange({ ...t, removed: false })}>Keep it<//></div>
    </div>`;
  }
  const set = (k) => (e) => onChange({ ...t, [k]: e.currentTarget.value });
  const doPreview = () => {
    deploying.reset();
    setDeployed('');
    previewing.run();
  };
  const doDeploy = () => {
    previewing.reset();
    setDeployed('');
    deploying.run();
  };
  const write = async (content) => {
    await postJSON('/api/fs/write', { path: t.path, content });
    setDeployed(`Written to ${t.path} on ${envName(env)}.`);
  };
  return html`<fieldset class="vl-fieldset vl-template" data-template=${t.id || t.name || index}>
    <legend>${label}</legend>
    <div class="vl-form-grid">
      <${Field} label="Name"><input value=${t.name || ''} onInput=${set('name')} disabled=${!admin} /><//>
      <${Field} label="Format">
        <select value=${t.format || 'text'} onChange=${set('format')} disabled=${!admin}>${kFormats.map((f) => html`<option value=${f} key=${f}>${f}</option>`)}</select>
      <//>
      <${Field} label="Destination path" hint="Where the rendered file goes on the environment"><input value=${t.path || ''} onInput=${set('path')} disabled=${!admin} /><//>
      <${Field} label="Id" hint="Empty: made from the name"><input value=${t.id || ''} onInput=${set('id')} disabled=${!admin} /><//>
      <${Field} label="Body" class="vl-span-all" hint="Placeholders look like {{ NAME }}">
        <textarea rows="8" spellcheck="false" value=${t.body || ''} onInput=${set('body')} disabled=${!admin} style="font-family:var(--vl-mono, monospace)"></textarea>
      <//>
      <${Field} label="Values" class="vl-span-all" hint="One per line, as NAME: value; used for the preview, never stored">
        <textarea rows="3" spellcheck="false" value=${t.values || ''} onInput=${set('values')}></textarea>
      <//>
    </div>
    <div class="vl-row">
      <${Button} busy=${busy === 'preview'} disabled=${busy !== ''} onClick=${doPreview}>Preview<//>
      ${canDeploy ? html`<${Button} busy=${busy === 'deploy'} disabled=${busy !== '' || !t.path} onClick=${doDeploy}>Deploy to ${envName(env)}<//>` : null}
      ${admin ? html`<${Button} kind="danger" disabled=${busy !== ''} onClick=${onRemove}>Remove<//>` : null}
    </div>
    <${ErrorNote} error=${error} />
    ${deployed ? html`<p class="vl-success" role="status">${deployed}</p>` : null}
    ${
      preview
        ? html`<div class="vl-template-preview">
      ${
        preview.valid
          ? html`<p><${Badge} tone="ok">Valid<//> ${t.format && t.format !== 'text' ? `The content parses as ${t.format}.` : 'Every placeholder has a value.'}</p>`
          : html`<p role="alert"><${Badge} tone="danger">Not valid<//> ${preview.error}</p>`
      }
      ${preview.missing && preview.missing.length > 0 ? html`<p class="vl-muted">Missing: ${preview.missing.join(', ')}</p>` : null}
      <${Output} text=${preview.content} label=${`Preview of ${label}`} />
    </div>`
        : null
    }
    ${
      confirm !== null
        ? html`<${Confirm} title=${`Write ${t.path} on ${envName(env)}?`} confirmLabel="Write file"
        onConfirm=${() => write(confirm)} onClose=${() => setConfirm(null)}>
        <p>The rendered ${label} replaces whatever is at ${t.path}.</p><//>`
        : null
    }
  </fieldset>`;
}

export default function ConfigTemplatesPage() {
  const session = useSession();
  const admin = roleAtLeast(session, 'admin');
  const { envs } = useEnvironments();
  const [envId, setEnvId] = useState('');
  const [list, setList] = useState(null); // null while loading or after a failed load
  const [saved, setSaved] = useState('[]');
  const [note, setNote] = useState('');

  const read = useAsync(async () => {
    const answer = await getJSON('/api/templates');
    const items = (answer && answer.templates) || [];
    setList(items.map((t) => ({ ...withKey(t), kept: true })));
    setSaved(JSON.stringify(stored(items)));
  }, []);
  useEffect(() => {
    if (envs && !envId) setEnvId(pickEnv(envs, ''));
  }, [envs]);

  const env = envs ? envs.find((e) => e.id === envId) : null;
  // Files on this machine are written through the host file route, which exists only here.
  const canDeploy =
    !!env &&
    isLocalEnv(env) &&
    !session.accountMode &&
    roleAtLeast(session, 'operator') &&
    hasFeature(session, 'files');
  // Why the Deploy button is missing, where the chosen environment is the reason.
  let deployNote = '';
  if (env && !isLocalEnv(env))
    deployNote = `Templates deploy to this machine only; ${envName(env)} is another host. Render it here and copy the preview.`;
  const changed = useMemo(
    () => list !== null && JSON.stringify(stored(list)) !== saved,
    [list, saved],
  );
  useLeaveGuard(
    changed,
    'You have unsaved changes to the templates. Leave this page and lose them?',
  );

  const store = useAction(async () => {
    setNote('');
    const answer = await postJSON('/api/templates', { templates: stored(list) });
    const items = (answer && answer.templates) || [];
    // Keep each editor's values box: the server never sees it.
    const kept = list.filter((t) => !t.removed);
    setList(items.map((t, i) => ({ ...kept[i], ...t, kept: true })));
    setSaved(JSON.stringify(stored(items)));
    setNote(`Saved ${items.length} template(s).`);
  });
  const save = () => changed && store.run();
  const busy = store.busy;
  const error = store.error || read.error;

  const actions = admin
    ? html`<${Button} onClick=${() => setList([...(list || []), withKey({ name: '', path: '', body: '' })])} disabled=${list === null}>Add template<//>
      <${Button} kind="primary" busy=${busy} disabled=${!changed} onClick=${save}>Save<//>`
    : null;
  return html`<${Page} title="Config templates" actions=${actions}>
    <p class="vl-muted">Configuration files with {{ NAME }} placeholders. Preview renders one with its values and checks it as JSON or YAML.</p>
    ${
      envs && envs.length > 0
        ? html`<div class="vl-row"><${EnvPicker} envs=${envs} value=${envId} onChange=${setEnvId} label="Deploy to" />
      ${deployNote ? html`<span class="vl-hint" role="status" data-test="deploy-note">${deployNote}</span>` : null}</div>`
        : null
    }
    <${ErrorNote} error=${error} />
    ${note ? html`<p class="vl-success" role="status">${note}</p>` : null}
    ${list === null && !error ? html`<${Loading} label="Reading the templates…" />` : null}
    ${list !== null && list.length === 0 ? html`<${Empty} title="No templates yet">${admin ? 'Add one, then save.' : 'An admin adds them.'}<//>` : null}
    ${(list || []).map(
      (
        t,
        i,
      ) => html`<${TemplateEditor} key=${t.key} t=${t} index=${i} admin=${admin} canDeploy=${canDeploy} env=${env}
        onChange=${(nt) => setList(list.map((x) => (x.key === t.key ? nt : x)))}
        onRemove=${() =>
          // A template never saved simply goes; a stored one waits for Save.
          setList(
            t.kept
              ? list.map((x) => (x.key === t.key ? { ...x, removed: true } : x))
              : list.filter((x) => x.key !== t.key),
          )} />`,
    )}
  <//>`;
}
