// Language runtimes: the installations of Go, Java, Node.js, Python and Rust that code actions
// use on the panel host or an environment. Operators detect what a target has; an admin pins one
// program per language (checked on the target before it is saved) or clears the pin so that
// code actions look the program up on PATH again.
import { useEffect, useState } from 'preact/hooks';
import { html } from '/static/shell/html.js';
import { ErrorNote, getJSON, postJSON, qs } from '/static/shell/api.js';
import { useEnvironments } from '/static/shell/envs.js';
import { roleAtLeast, useSession } from '/static/shell/session.js';
import { Badge, Button, Empty, Loading, Output, Page } from '/static/shell/ui.js';

function InstallationRow({ lang, inst, isAdmin, onPin, busy }) {
  return html`<tr data-path=${inst.path}>
    <td><code>${inst.path}</code></td>
    <td>${inst.source}</td>
    <td>${inst.version || ''}</td>
    <td>
      ${inst.usable ? html`<${Badge} tone="ok">usable<//>` : html`<${Badge} tone="bad">not usable<//>`}
      ${inst.pinned && html` <${Badge} tone="info">pinned<//>`}
      ${inst.note && html`<div class="vl-hint">${inst.note}</div>`}
      ${inst.output && html`<${Output} text=${inst.output} label=${`Answer of ${inst.path}`} />`}
    </td>
    <td>
      ${
        isAdmin &&
        inst.usable &&
        !inst.pinned &&
        html`<${Button} busy=${busy} onClick=${() => onPin(lang, inst.path)}>Pin<//>`
      }
    </td>
  </tr>`;
}

function LanguageCard({ lang, pin, found, isAdmin, onSave, busy, error }) {
  const [path, setPath] = useState(pin ? pin.path : '');
  useEffect(() => setPath(pin ? pin.path : ''), [pin && pin.path]);
  const list = found || [];
  return html`<section class="vl-card" aria-label=${`${lang.label} runtime`}>
    <div class="vl-row">
      <h2>${lang.label}</h2>
      ${
        pin
          ? html`<span data-test="pin">Pinned: <code>${pin.path}</code>${pin.version ? ` (${pin.version})` : ''}${pin.by ? ` by ${pin.by}` : ''}</span>`
          : html`<span data-test="pin">Code actions use ${lang.tool} from PATH</span>`
      }
    </div>
    ${
      found &&
      (list.length === 0
        ? html`<p>No installation found.</p>`
        : html`<table class="vl-table" aria-label=${`${lang.label} installations`}>
            <thead><tr><th>Path</th><th>Found in</th><th>Version</th><th>State</th><th></th></tr></thead>
            <tbody>${list.map(
              (inst) =>
                html`<${InstallationRow} key=${inst.path} lang=${lang} inst=${inst} isAdmin=${isAdmin} busy=${busy} onPin=${(l, p) => onSave(l, p)} />`,
            )}</tbody>
          </table>`)
    }
    ${
      isAdmin &&
      html`<div class="vl-row">
        <label class="vl-inline-field">
          <span>Program path</span>
          <input name=${`path-${lang.id}`} value=${path} size="48" onInput=${(e) => setPath(e.currentTarget.value)} />
        </label>
        <${Button} busy=${busy} onClick=${() => onSave(lang, path)}>Check and pin<//>
        ${pin && html`<${Button} busy=${busy} onClick=${() => onSave(lang, '')}>Clear pin<//>`}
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
  const [state, setState] = useState({ loading: true, error: null, data: null });
  const [found, setFound] = useState(null);
  const [warning, setWarning] = useState('');
  const [detecting, setDetecting] = useState(false);
  const [detectError, setDetectError] = useState(null);
  const [busyLang, setBusyLang] = useState('');
  const [errors, setErrors] = useState({});

  const load = (id) => {
    setState((s) => ({ ...s, loading: true, error: null }));
    getJSON(`/api/custom-actions/toolchains${qs({ env: id })}`).then(
      (data) => setState({ loading: false, error: null, data }),
      (error) => setState({ loading: false, error, data: null }),
    );
  };
  useEffect(() => {
    setFound(null);
    setWarning('');
    setDetectError(null);
    setErrors({});
    load(envId);
  }, [envId]);

  const detect = async () => {
    setDetecting(true);
    setDetectError(null);
    try {
      const d = await postJSON('/api/custom-actions/toolchains/detect', { envId });
      setFound(d.installations);
      setWarning(d.warning || '');
      setState((s) => ({ ...s, data: { ...s.data, pins: d.pins } }));
    } catch (err) {
      setDetectError(err);
    }
    setDetecting(false);
  };

  const save = async (lang, path) => {
    setBusyLang(lang.id);
    setErrors((e) => ({ ...e, [lang.id]: null }));
    try {
      const d = await postJSON('/api/custom-actions/toolchains/save', {
        envId,
        language: lang.id,
        path,
      });
      setState((s) => ({ ...s, data: { ...s.data, pins: d.pins } }));
      if (found) {
        const pinned = d.pins[lang.id] ? d.pins[lang.id].path : null;
        setFound((f) => ({
          ...f,
          [lang.id]: (f[lang.id] || []).map((i) => ({ ...i, pinned: i.path === pinned })),
        }));
      }
    } catch (err) {
      setErrors((e) => ({ ...e, [lang.id]: err }));
    }
    setBusyLang('');
  };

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
            isAdmin=${isAdmin} busy=${busyLang === lang.id} error=${errors[lang.id]} onSave=${save} />`,
      )}`
    }
  <//>`;
}
