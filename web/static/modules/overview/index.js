// Home page: that the panel is up and which version runs, the shared board, and the environments
// it manages with whether the panel can reach them now.
import { html } from '/static/shell/html.js';
import { ErrorNote, getJSON } from '/static/shell/api.js';
import { envName, invalidateEnvironments, typeLabel, useEnvironments } from '/static/shell/envs.js';
import { useRefetchOn } from '/static/shell/events.js';
import { hasFeature, useSession } from '/static/shell/session.js';
import { Badge, Empty, Loading, ReadAt, useAsync } from '/static/shell/ui.js';
import { Board } from '/static/modules/overview/board.js';
import { PanelHostCard } from '/static/modules/overview/host.js';
import { EnvMetrics } from '/static/modules/overview/metrics.js';

function Reach({ r, checking }) {
  if (!r) return checking ? html`<span class="vl-muted">checking…</span>` : null;
  if (r.local) return html`<${Badge} tone="accent">this machine<//>`;
  if (r.reachable) return html`<${Badge} tone="ok" title=${r.target}>reachable · ${r.ms} ms<//>`;
  return html`<${Badge} tone="danger" title=${r.target}>${r.error || 'unreachable'}<//>`;
}

function Environments() {
  const session = useSession();
  const { envs, error, loading } = useEnvironments();
  const probe = useAsync(async () => {
    if (!envs || envs.length === 0) return null;
    const a = await getJSON('/api/environments/reachable');
    return {
      data: (a && a.reachable) || {},
      at: (a && a.checkedAt) || new Date().toISOString(),
    };
  }, [envs]);
  const reach = {
    data: probe.data ? probe.data.data : null,
    checking: probe.loading,
    at: probe.data ? probe.data.at : null,
  };
  // An audit entry (an environment saved, an action run) makes the list and what the panel
  // reaches now be read again.
  useRefetchOn(['audit'], () => invalidateEnvironments());
  const services = hasFeature(session, 'services');
  let body;
  if (loading && !envs) body = html`<${Loading} label="Reading environments…" />`;
  else if (error && !envs) body = html`<${ErrorNote} error=${error} />`;
  else if (!envs || envs.length === 0) {
    body = html`<${Empty} title="No environments yet">Add the hosts and clusters you run services on under <a href="/environments">Environments</a>.<//>`;
  } else {
    body = html`<div class="vl-table-wrap"><table class="vl-table vl-table-stack">
      <thead><tr><th>Environment</th><th>Kind</th><th>Reachable now</th>${services ? html`<th class="vl-actions"><span class="vl-sr-only">Services</span></th>` : null}</tr></thead>
      <tbody>${envs.map(
        (e) => html`<tr key=${e.id}>
        <td data-label="Environment"><span class="vl-swatch vl-swatch-inline" style=${e.color ? `background:${e.color}` : undefined} aria-hidden="true"></span><strong>${envName(e)}</strong></td>
        <td data-label="Kind">${typeLabel(e.type)}</td>
        <td data-label="Reachable now"><${Reach} r=${reach.data && reach.data[e.id]} checking=${reach.checking} /></td>
        ${services ? html`<td class="vl-actions"><a href=${`/services?env=${encodeURIComponent(e.id)}`}>Services</a></td>` : null}
      </tr>`,
      )}</tbody>
    </table></div>`;
  }
  return html`<div class="vl-card">
    <div class="vl-card-head">
      <h2 class="vl-card-title">Environments</h2>
      <${ReadAt} at=${reach.at} />
    </div>
    ${probe.error ? html`<p class="vl-error" role="alert">What the panel reaches could not be read: ${probe.error.message}</p>` : null}
    ${body}
  </div>`;
}

export default function Overview({ panel }) {
  let status;
  if (panel.error) {
    status = html`<div class="vl-card">
      <h2 class="vl-card-title">The panel's status could not be read</h2>
      <${ErrorNote} error=${panel.error} />
    </div>`;
  } else if (!panel.version) {
    status = html`<div class="vl-card" aria-busy="true">
      <p class="vl-loading"><span class="vl-spinner" aria-hidden="true"></span>Checking the panel…</p>
    </div>`;
  } else {
    status = html`<div class="vl-card">
      <span class="vl-status vl-status-ok"><span class="vl-dot" aria-hidden="true"></span>Running</span>
      <h2 class="vl-card-title">The panel is running</h2>
      <p>Velmora version <strong class="vl-overview-version">${panel.version}</strong> is serving this page.</p>
    </div>`;
  }
  return html`<section class="vl-page" aria-labelledby="vl-page-title">
    <header class="vl-page-head">
      <h1 id="vl-page-title" class="vl-page-title">Overview</h1>
    </header>
    ${status}
    ${panel.version ? html`<${Board} />` : null}
    ${panel.version ? html`<${Environments} />` : null}
    ${panel.version ? html`<${PanelHostCard} /><${EnvMetrics} />` : null}
  </section>`;
}
