// Language runtimes: the installations of Go, Java, Node.js, Python and Rust that code actions
// use on the panel host or an environment. Operators detect what a target has; an admin pins one
// program per language (checked on the target before it is saved) or clears the pin so that
// code actions look the program up on PATH again.
import { useEffect, useLayoutEffect, useState } from 'preact/hooks';
import { html } from '/static/shell/html.js';
import { ErrorNote, getJSON, postJSON, qs } from '/static/shell/api.js';
import { useEnvironments } from '/static/shell/envs.js';
import { roleAtLeast, useSession } from '/static/shell/session.js';
import {
  Badge,
  Button,
  Empty,
  Loading,
  Output,
  Page,
  useAction,
  useAsync,
} from '/static/shell/ui.js';

function InstallationRow({ lang, inst, isAdmin, onPin, busy }) {
  return html`<tr data-path=${inst.path}>
    <td data-label="Path" class="vl-wrap-anywhere"><code>${inst.path}</code></td>
    <td data-label="Found in">${inst.source}</td>
    <td data-label="Version">${inst.version || ''}</td>
    <td data-label="State" class="vl-runtime-state">
      ${inst.usable ? html`<${Badge} tone="ok">usable<//>` : html`<${Badge} tone="danger">not usable<//>`}
      ${inst.pinned && html` <${Badge} tone="info">pinned<//>`}
      ${inst.note && html`<div class="vl-hint vl-wrap-anywhere">${inst.note}</div>`}
      ${inst.output && html`<${Output} text=${inst.output} label=${`Answer of ${inst.path}`} />`}
    </td>
    <td class="vl-actions">
      ${
        isAdmin &&
        inst.usable &&
        !inst.pinned &&
        html`<${Button} busy=${busy} onClick=${() => onPin(lang, inst.path)}>Pin<//>`
      }
    </td>
  </tr>`;
}

// Each language keeps its own save and its error, beside its card.
function LanguageCard({ lang, pin, found, isAdmin, onSave }) {
  const saving = useAction((p) => onSave(lang, p));
  const { busy, error } = saving;
  const save = (_, p) => saving.run(p);
  const [path, setPath] = useState(pin ? pin.path : '');
  useLayoutEffect(() => setPath(pin ? pin.path : ''), [pin && pin.path]);
  const list = found || [];
  return html`<section class="vl-card" aria-label=${`${lang.label} runtime`}>
    <div class="vl-row">
      <h2>${lang.label}</h2>
      ${
        pin
          ? html`<span data-test="pin" class="vl-wrap-anywhere">Pinned: <code>${pin.path}</code>${pin.version ? ` (${pin.version})` : ''}${pin.by ? ` by ${pin.by}` : ''}</span>`
          : html`<span data-test="pin">Code actions use ${lang.tool} from PATH</span>`
      }
    </div>
    ${
      found &&
      (list.length === 0
        ? html`<p>No installation found.</p>`
        : html`<div class="vl-table-wrap"><table class="vl-table vl-table-stack vl-runtimes" aria-label=${`${lang.label} installations`}>
            <thead><tr><th>Path</th><th>Found in</th><th>Version</th><th>State</th><th class="vl-actions"><span class="vl-sr-only">Pin</span></th></tr></thead>
            <tbody>${list.map(
              (inst) =>
                html`<${InstallationRow} key=${inst.path} lang=${lang} inst=${inst} isAdmin=${isAdmin} busy=${busy} onPin=${save} />`,
            )}</tbody>
          </table></div>`)
    }
    ${
      isAdmin &&
      html`<div class="vl-row">
        <label class="vl-inline-field vl-runtime-path">
          <span>Program path</span>
          <input name=${`path-${lang.id}`} value=${path} onInput=${(e) => setPath(e.currentTarget.value)} />
        </label>
        <${Button} busy=${busy} onClick=${() => save(lang, path)}>Check and pin<//>
        ${pin && html`<${Button} busy=${busy} onClick=${() => save(lang, '')}>Clear pin<//>`}
      </div>`
    }
    <${ErrorNote} error=${error} />
    ${error && error.body && error.body.output && html`<${Output} text=${error.body.output} label=${`Answer of ${lang.label}`} />`}
  </section>`;
}

export default function LanguageRuntimes() {
  const session = useSession();
  const isAdmin = roleAtLeast(session, 'admin');
  const { envs } = useEnvironments();
  const [envId, setEnvId] = useState('');
  const pins = useAsync(
    () => getJSON(`/api/custom-actions/toolchains${qs({ env: envId })}`),
    [envId],
  );
  const [found, setFound] = useState(null);
  const [warning, setWarning] = useState('');
  useEffect(() => {
    setFound(null);
    setWarning('');
  }, [envId]);
  const withPins = (p) => pins.setData({ ...pins.data, pins: p });

  const detection = useAction(async () => {
    const d = await postJSON('/api/custom-actions/toolchains/detect', { envId });
    setFound(d.installations);
    setWarning(d.warning || '');
    withPins(d.pins);
  });

  const save = async (lang, path) => {
    const d = await postJSON('/api/custom-actions/toolchains/save', {
      envId,
      language: lang.id,
      path,
    });
    withPins(d.pins);
    if (found) {
      const pinned = d.pins[lang.id] ? d.pins[lang.id].path : null;
      setFound((f) => ({
        ...f,
        [lang.id]: (f[lang.id] || []).map((i) => ({ ...i, pinned: i.path === pinned })),
      }));
    }
  };
  const detecting = detection.busy;
  const detectError = detection.error;
  const detect = () => detection.run();
  const state = pins;

  const data = state.data;
  return html`<${Page} title="Language runtimes">
    <p>The programs that code actions build and run snippets with. Without a pin a run looks the program up on the target's PATH.</p>
    <div class="vl-row">
      <label class="vl-inline-field">
        <span>Target</span>
        <select name="target" value=${envId} onChange=${(e) => setEnvId(e.currentTarget.value)}>
          <option value="">The panel host</option>
          ${(envs || []).map((e) => html`<option value=${e.id} key=${e.id}>${e.name || e.id}</option>`)}
        </select>
      </label>
      <${Button} kind="primary" busy=${detecting} onClick=${detect}>Detect installations<//>
    </div>
    ${detecting && html`<${Loading} label="Looking for installations…" />`}
    <${ErrorNote} error=${detectError} />
    ${warning && html`<p class="vl-warning" role="status">${warning}</p>`}
    <${ErrorNote} error=${state.error} />
    ${state.loading && !data && html`<${Loading} />`}
    ${data && !data.languages && html`<${Empty} title="No languages" />`}
    ${
      data &&
      data.languages &&
      html`<p data-test="label">Pins for ${data.label}</p>
      ${data.languages.map(
        (lang) =>
          html`<${LanguageCard} key=${`${data.env}-${lang.id}`} lang=${lang} pin=${(data.pins || {})[lang.id]} found=${found ? found[lang.id] : null}
            isAdmin=${isAdmin} onSave=${save} />`,
      )}`
    }
  <//>`;
}
