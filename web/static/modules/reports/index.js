// The reports page: deploy frequency, change failure rate, recovery time and uptime over a
// window of days (also as CSV), the access review for admins, and sending the digest now.
import { useState } from 'preact/hooks';
import { html } from '/static/shell/html.js';
import { ErrorNote, downloadFile, getJSON, postJSON } from '/static/shell/api.js';
import { roleAtLeast, useSession } from '/static/shell/session.js';
import {
  Badge,
  Button,
  Empty,
  Field,
  Loading,
  Page,
  ReadAt,
  useAction,
  useAsync,
} from '/static/shell/ui.js';

function Download({ path, label }) {
  const download = useAction(() => downloadFile(path));
  return html`<span><${Button} onClick=${() => download.run()} busy=${download.busy}>${label}<//><${ErrorNote} error=${download.error} /></span>`;
}

function Summary({ s }) {
  return html`<div class="vl-report">
    <dl class="vl-kv vl-report-totals">
      <dt>Deployments</dt><dd data-k="deploys">${s.totalDeploys}</dd>
      <dt>Incidents</dt><dd data-k="incidents">${s.totalIncidents}</dd>
      <dt>Mean time to recovery</dt><dd data-k="mttr">${s.mttrText}</dd>
      <dt>Fleet uptime</dt><dd data-k="sla">${
        // The mean of no targets is 0 in the answer, which is no figure at all.
        s.sla.length === 0
          ? html`— <span class="vl-muted">no monitored targets</span>`
          : `${s.avgUptimePct}%`
      }</dd>
    </dl>
    ${
      s.environments.length === 0
        ? html`<p class="vl-muted">No deployments in this window.</p>`
        : html`<div class="vl-table-wrap"><table class="vl-table vl-report-envs vl-table-stack">
      <thead><tr><th>Environment</th><th>Deploys</th><th>Per week</th><th>Rollbacks</th><th>Failed</th><th>Change failure rate</th><th>Running now</th></tr></thead>
      <tbody>${s.environments.map(
        (e) => html`<tr key=${e.envId} data-env=${e.envId}>
        <td data-label="Environment">${e.envId}</td>
        <td data-label="Deploys">${e.deploys}</td>
        <td data-label="Per week">${e.deploysPerWeek}</td>
        <td data-label="Rollbacks">${e.rollbacks}</td>
        <td data-label="Failed">${e.failedDeploys}</td>
        <td data-label="Change failure rate">${Math.round(e.changeFailureRate * 100)}%</td>
        <td data-label="Running now" class="vl-mono">${e.currentBuild || '—'}</td>
      </tr>`,
      )}</tbody></table></div>`
    }
    ${
      s.sla.length === 0
        ? null
        : html`<h3 class="vl-subtitle">Uptime</h3><div class="vl-table-wrap"><table class="vl-table vl-report-sla">
      <thead><tr><th>Target</th><th>Uptime</th></tr></thead>
      <tbody>${s.sla.map((m) => html`<tr key=${m.target}><td>${m.target}</td><td>${m.uptimePct}%</td></tr>`)}</tbody></table></div>`
    }
  </div>`;
}

function AccessReview() {
  // A review is asked for (each one is audited), never read on its own.
  const review = useAction(() => getJSON('/api/report/access'));
  const load = () => review.run();
  const state = { loading: review.busy, error: review.error, data: review.data || null };
  const grants = (state.data && state.data.grants) || [];
  return html`<div class="vl-card vl-access">
    <div class="vl-card-head">
      <h2 class="vl-card-title">Access review</h2>
      <div class="vl-row">
        <${Button} onClick=${load} busy=${state.loading}>${state.data ? 'Review again' : 'Review access'}<//>
        <${Download} path="/api/report/access.csv" label="Download CSV" />
      </div>
    </div>
    <p class="vl-muted">Every account and API token with its role, environments and narrowing. Each review is recorded in the audit log.</p>
    <${ErrorNote} error=${state.error} />
    ${(state.data && state.data.incomplete ? state.data.incomplete : []).map((n) => html`<p class="vl-warn">Incomplete: ${n}</p>`)}
    ${state.data && grants.length === 0 ? html`<${Empty} title="Nobody listed">Authentication is off or no accounts exist.<//>` : null}
    ${
      grants.length > 0
        ? html`<div class="vl-table-wrap"><table class="vl-table vl-grants vl-table-stack">
      <thead><tr><th>Who</th><th>Kind</th><th>Role</th><th>Environments</th><th>Narrowing</th></tr></thead>
      <tbody>${grants.map(
        (g) => html`<tr key=${`${g.kind}-${g.principal}`}>
        <td data-label="Who">${g.principal}</td>
        <td data-label="Kind"><${Badge} tone=${g.kind === 'token' ? 'warn' : 'neutral'}>${g.kind}<//></td>
        <td data-label="Role">${g.role}</td>
        <td data-label="Environments">${g.envs ? g.envs.join(', ') : 'all'}</td>
        <td data-label="Narrowing">${g.detail || null}</td>
      </tr>`,
      )}</tbody></table></div>`
        : null
    }
  </div>`;
}

function DigestSend() {
  const sending = useAction(async () => {
    await postJSON('/api/report/digest/send');
    return true;
  });
  const send = () => sending.run();
  const { busy, error } = sending;
  const sent = !busy && sending.data === true;
  return html`<div class="vl-card vl-digest">
    <div class="vl-card-head"><h2 class="vl-card-title">Digest e-mail</h2>
      <${Button} onClick=${send} busy=${busy}>Send the digest now<//></div>
    <p class="vl-muted">Mails this report to the recipients of the digest settings ("reports" → "digest").</p>
    <${ErrorNote} error=${error} />
    ${sent ? html`<p class="vl-digest-sent" role="status">The digest was sent.</p>` : null}
  </div>`;
}

export default function ReportsPage() {
  const session = useSession();
  const isAdmin = roleAtLeast(session, 'admin');
  const [days, setDays] = useState('30');
  const summary = useAsync(async () => {
    const data = await getJSON(`/api/report/summary?days=${encodeURIComponent(days)}`);
    return { data, at: Date.now() };
  }, [days]);
  const state = {
    loading: summary.loading,
    error: summary.error,
    data: summary.data ? summary.data.data : null,
    at: summary.data ? summary.data.at : null,
  };
  const actions = html`<${Field} label="Window (days)">
      <select name="days" value=${days} onChange=${(e) => setDays(e.currentTarget.value)}>
        ${['7', '14', '30', '90', '365'].map((d) => html`<option value=${d}>${d}</option>`)}
      </select><//>
    <${Download} path=${`/api/report/summary.csv?days=${encodeURIComponent(days)}`} label="Download CSV" />`;
  return html`<${Page} title="Reports" actions=${actions}>
    <div class="vl-card">
      <div class="vl-card-head"><h2 class="vl-card-title">Delivery and reliability${state.data ? `, last ${state.data.windowDays} days` : ''}</h2><${ReadAt} at=${state.at} /></div>
      <${ErrorNote} error=${state.error} />
      ${state.loading && !state.data ? html`<${Loading} label="Computing the report…" />` : null}
      ${state.data ? html`<${Summary} s=${state.data} />` : null}
    </div>
    ${isAdmin ? html`<${AccessReview} /><${DigestSend} />` : null}
  <//>`;
}
