// The cookie-jar editor: the caller's jars as the panel keeps them, with edits.
import { useState } from 'preact/hooks';
import { ErrorNote, api, getJSON, postJSON, qs } from '/static/shell/api.js';
import { html } from '/static/shell/html.js';
import { Button, Dialog, Empty, Field, Loading, useAction, useAsync } from '/static/shell/ui.js';

export function CookieJars({ onClose }) {
  const jars = useAsync(() => getJSON('/api/http/cookies'), []);
  const [form, setForm] = useState({ url: '', name: '', value: '' });
  // Each change answers with the jars as they are now.
  const changing = useAction(async (call) => jars.setData(await call()));
  const { busy, error } = changing;
  const run = (call) => changing.run(call);
  const add = (e) => {
    e.preventDefault();
    run(() =>
      postJSON('/api/http/cookies', {
        target: 'panel',
        changes: [{ op: 'set', url: form.url.trim(), name: form.name.trim(), value: form.value }],
      }),
    );
  };
  const remove = (target, c) =>
    run(() =>
      api(`/api/http/cookies${qs({ target, name: c.name, domain: c.domain, path: c.path })}`, {
        method: 'DELETE',
      }),
    );
  const list = (jars.data && jars.data.jars) || [];
  return html`<${Dialog} title="Cookie jars" wide onClose=${onClose} busy=${busy}
    footer=${html`<${Button} onClick=${onClose}>Close<//>
      <${Button} kind="danger" disabled=${list.length === 0} busy=${busy}
        onClick=${() => run(() => api('/api/http/cookies', { method: 'DELETE' }))}>Empty every jar<//>`}>
    ${jars.loading && !jars.data ? html`<${Loading} label="Reading the jars…" />` : null}
    <${ErrorNote} error=${jars.error || error} />
    ${jars.data && list.length === 0 ? html`<${Empty} title="No cookies kept">Answers that set cookies fill the jar of their target.<//>` : null}
    ${list.map(
      (j) => html`<div class="vl-section" key=${j.target}><h3 class="vl-subtitle">${j.target}</h3>
      <div class="vl-table-wrap"><table class="vl-table vl-api-cookies">
        <thead><tr><th>Domain</th><th>Path</th><th>Name</th><th>Value</th><th>Expires</th><th class="vl-actions">Actions</th></tr></thead>
        <tbody>${j.cookies.map(
          (c) => html`<tr key=${`${c.domain}|${c.path}|${c.name}`}>
          <td>${c.domain}</td><td>${c.path}</td><td class="vl-mono">${c.name}</td>
          <td class="vl-mono vl-wrap-anywhere">${c.value}</td><td>${c.expires || 'session'}</td>
          <td class="vl-actions"><${Button} onClick=${() => remove(j.target, c)} aria-label=${`Delete cookie ${c.name}`}>Delete<//></td>
        </tr>`,
        )}</tbody></table></div></div>`,
    )}
    <form class="vl-form vl-section" onSubmit=${add}>
      <h3 class="vl-subtitle">Add a cookie to the panel's jar</h3>
      <div class="vl-form-grid">
        <${Field} label="For the URL"><input value=${form.url} onInput=${(e) => setForm({ ...form, url: e.currentTarget.value })} placeholder="https://api.example.com/" /><//>
        <${Field} label="Cookie name"><input value=${form.name} onInput=${(e) => setForm({ ...form, name: e.currentTarget.value })} /><//>
        <${Field} label="Cookie value"><input value=${form.value} onInput=${(e) => setForm({ ...form, value: e.currentTarget.value })} /><//>
      </div>
      <div class="vl-row"><${Button} type="submit" busy=${busy}>Add cookie<//></div>
    </form>
  <//>`;
}
