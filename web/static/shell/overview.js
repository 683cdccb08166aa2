// Home page: tells the operator that the panel is up and which version runs.
import { html } from './html.js';
import { ErrorNote } from './api.js';

export default function Overview({ panel }) {
  let body;
  if (panel.error) {
    body = html`<div class="vl-card">
      <h2 class="vl-card-title">The panel's status could not be read</h2>
      <${ErrorNote} error=${panel.error} />
    </div>`;
  } else if (!panel.version) {
    body = html`<div class="vl-card" aria-busy="true">
      <p class="vl-loading"><span class="vl-spinner" aria-hidden="true"></span>Checking the panel…</p>
    </div>`;
  } else {
    body = html`<div class="vl-card vl-empty">
      <span class="vl-status vl-status-ok"><span class="vl-dot" aria-hidden="true"></span>Running</span>
      <h2 class="vl-card-title">The panel is running</h2>
      <p>Velmora version <strong class="vl-overview-version">${panel.version}</strong> is serving this page.</p>
      <p class="vl-muted">Nothing else needs your attention here yet.</p>
    </div>`;
  }
  return html`<section class="vl-page" aria-labelledby="vl-page-title">
    <header class="vl-page-head">
      <h1 id="vl-page-title" class="vl-page-title">Overview</h1>
    </header>
    ${body}
  </section>`;
}
