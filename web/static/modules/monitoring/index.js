// The monitoring page: every target's state with its last checks as a chart, the incidents,
// checking now, probing a URL from the panel or from inside an environment, recent activity and
// a test of alert channels before they are saved.
import { useState } from 'preact/hooks';
import { html } from '/static/shell/html.js';
import { ApiError, ErrorNote, getJSON, postJSON } from '/static/shell/api.js';
import { envName, useEnvironments } from '/static/shell/envs.js';
import { useEvent } from '/static/shell/events.js';
import { roleAtLeast, useSession } from '/static/shell/session.js';
import { MetricChart } from '/static/shell/chart.js';
import {
  Badge,
  Button,
  Dialog,
  Empty,
  Field,
  Loading,
  Page,
  ReadAt,
  fmtTime,
  useAction,
  useAsync,
} from '/static/shell/ui.js';

const kTones = { up: 'ok', down: 'danger', unreachable: 'warn', unknown: 'neutral' };

function pct(v) {
  return v === undefined ? '—' : `${Math.round(v * 10) / 10}%`;
}

function TargetRow({ t }) {
  return html`<tr data-target=${t.name}>
    <td data-label="Target"><strong>${t.name}</strong><div class="vl-muted vl-wrap-anywhere">${t.url || t.connection || ''}</div></td>
    <td data-label="Type">${t.type}${t.env ? html` <span class="vl-muted">in ${t.env}</span>` : null}</td>
    <td data-label="State"><${Badge} tone=${kTones[t.state] || 'neutral'} title=${t.classLabel || ''}>${t.state}<//></td>
    <td data-label="Latency">${t.lastChecked ? `${t.latencyMs} ms` : '—'}</td>
    <td data-label="24 h">${pct(t.uptime24h)}</td>
    <td data-label="7 days">${pct(t.uptime7d)}</td>
    <td data-label="Last check" title=${t.lastChecked || ''}>${t.lastChecked ? fmtTime(t.lastChecked) : 'never'}</td>
    <td data-label="Error" class="vl-wrap-anywhere">${t.lastError || t.classLabel || null}</td>
  </tr>`;
}

// The latency of each target's last checks, one line per target.
function SeriesChart({ targets }) {
  const series = targets
    .filter((t) => t.series.length > 0)
    .map((t) => ({
      label: t.name,
      points: t.series.map((p) => [Date.parse(p.t) / 1000, p.up ? p.ms : null]),
    }));
  if (series.length === 0) return null;
  return html`<div class="vl-section"><h3 class="vl-subtitle">Latency of the last checks (ms)</h3>
    <${MetricChart} series=${series} title="Latency of the last checks of every target" height=${220} /></div>`;
}

function Incidents({ incidents }) {
  if (incidents.length === 0) return html`<p class="vl-muted">No incidents recorded.</p>`;
  return html`<div class="vl-table-wrap"><table class="vl-table vl-incidents vl-table-stack">
    <thead><tr><th>Target</th><th>Started</th><th>Ended</th><th>Checks</th><th>Last error</th></tr></thead>
    <tbody>${incidents.map(
      (i) => html`<tr key=${`${i.target}-${i.start}`}>
      <td data-label="Target">${i.target}</td>
      <td data-label="Started">${fmtTime(i.start)}</td>
      <td data-label="Ended">${i.ongoing ? html`<${Badge} tone="danger">ongoing<//>` : fmtTime(i.end)}</td>
      <td data-label="Checks">${i.checks}</td>
      <td data-label="Last error" class="vl-wrap-anywhere">${i.lastError || null}</td>
    </tr>`,
    )}</tbody></table></div>`;
}

function ProbeForm() {
  const { envs } = useEnvironments();
  const [url, setUrl] = useState('');
  const [env, setEnv] = useState('');
  const probe = useAction(() => postJSON('/api/monitor/probe', { url: url.trim(), env }));
  const { busy, error } = probe;
  const result = busy || error ? null : probe.data;
  const submit = (e) => {
    e.preventDefault();
    probe.run();
  };
  return html`<form class="vl-form vl-probe" onSubmit=${submit}>
    <div class="vl-form-grid">
      <${Field} label="URL"><input name="url" value=${url} onInput=${(e) => setUrl(e.currentTarget.value)} placeholder="https://service.example/health" /><//>
      <${Field} label="From">
        <select name="env" value=${env} onChange=${(e) => setEnv(e.currentTarget.value)}>
          <option value="">The panel</option>
          ${(envs || []).map((v) => html`<option value=${v.id} key=${v.id}>Inside ${envName(v)}</option>`)}
        </select><//>
    </div>
    <${ErrorNote} error=${error} />
    <div class="vl-row"><${Button} type="submit" kind="primary" busy=${busy}>Probe<//></div>
    ${
      result
        ? html`<p class="vl-probe-result" role="status">
      <${Badge} tone=${result.ok ? 'ok' : 'danger'}>${result.ok ? 'ok' : 'failed'}<//>
      ${result.status ? ` HTTP ${result.status}` : ''} in ${result.latencyMs} ms${result.via ? ` from ${result.via}` : ' from the panel'}
      ${result.error ? html`<span class="vl-wrap-anywhere">: ${result.error}</span>` : null}</p>`
        : null
    }
  </form>`;
}

// `since` changes whenever the board was read again (a check ran), so the list follows it.
function Activity({ since }) {
  const state = useAsync(() => getJSON('/api/monitor/activity'), [since]);
  const entries = state.data ? [...state.data.entries].reverse() : [];
  return html`<div class="vl-card vl-activity">
    <div class="vl-card-head"><h2 class="vl-card-title">Activity</h2></div>
    <${ErrorNote} error=${state.error} />
    ${state.loading && !state.data ? html`<${Loading} label="Reading the audit log…" />` : null}
    ${state.data && !state.data.enabled ? html`<p class="vl-muted">The audit log is off.</p>` : null}
    ${state.data && state.data.enabled && entries.length === 0 ? html`<p class="vl-muted">Nothing yet.</p>` : null}
    ${
      entries.length > 0
        ? html`<ul class="vl-list">${entries.map(
            (e, i) =>
              html`<li key=${i}><span class="vl-muted">${fmtTime(e.time)}</span> <strong>${e.user}</strong> ${e.action}${e.target ? ` ${e.target}` : ''} <span class="vl-muted">${e.result}</span></li>`,
          )}</ul>`
        : null
    }
  </div>`;
}

const kChannelTypes = ['webhook', 'slack', 'teams', 'pagerduty', 'email'];

function blankChannel(type) {
  return { type, url: '', routingKey: '', host: '', from: '', to: '', templateId: '' };
}

function channelBody(c) {
  if (c.type === 'email') {
    const to = c.to
      .split(',')
      .map((s) => s.trim())
      .filter(Boolean);
    return {
      type: 'email',
      host: c.host.trim(),
      from: c.from.trim(),
      to,
      templateId: c.templateId,
    };
  }
  if (c.type === 'pagerduty')
    return { type: c.type, routingKey: c.routingKey.trim(), url: c.url.trim() };
  return { type: c.type, url: c.url.trim() };
}

// Channels being edited, tried once with a test message; nothing is saved.
function TestAlertDialog({ onClose }) {
  const [channels, setChannels] = useState([blankChannel('webhook')]);
  const [sent, setSent] = useState(false);
  const templateList = useAsync(() => getJSON('/api/monitor/email-templates'), []);
  const templates = (templateList.data && templateList.data.templates) || [];
  const update = (i, k) => (e) => {
    setSent(false);
    const next = channels.slice();
    next[i] =
      k === 'type'
        ? blankChannel(e.currentTarget.value)
        : { ...next[i], [k]: e.currentTarget.value };
    setChannels(next);
  };
  // A failed channel comes back as the notifier's own text; the dialog says what it means.
  const sending = useAction(async () => {
    setSent(false);
    try {
      await postJSON('/api/monitor/test-alert', {
        enabled: true,
        channels: channels.map(channelBody),
      });
    } catch (err) {
      if (err instanceof ApiError && err.status === 500) {
        throw new ApiError(`The test alert was not delivered: ${err.message.trim()}`, 500, null);
      }
      throw err;
    }
    setSent(true);
  });
  const send = () => sending.run();
  const busy = sending.busy;
  const error = sending.error;
  return html`<${Dialog} title="Test alert channels" onClose=${onClose} busy=${busy} wide
    footer=${html`<${Button} onClick=${onClose} disabled=${busy}>Close<//>
      <${Button} kind="primary" busy=${busy} onClick=${send}>Send test<//>`}>
    <p class="vl-muted">Sends "This is a test notification from the Velmora." to these channels. They are not saved.</p>
    ${channels.map(
      (c, i) => html`<fieldset class="vl-channel" key=${i}>
      <legend>Channel ${i + 1}</legend>
      <div class="vl-form-grid">
        <${Field} label="Type"><select name="type" value=${c.type} onChange=${update(i, 'type')}>${kChannelTypes.map((t) => html`<option value=${t}>${t}</option>`)}</select><//>
        ${
          c.type === 'email'
            ? html`
          <${Field} label="SMTP server" hint="host:port; empty uses the panel's SMTP_HOST"><input name="host" value=${c.host} onInput=${update(i, 'host')} /><//>
          <${Field} label="From"><input name="from" value=${c.from} onInput=${update(i, 'from')} /><//>
          <${Field} label="To" hint="Separated by commas"><input name="to" value=${c.to} onInput=${update(i, 'to')} /><//>
          <${Field} label="Template"><select name="templateId" value=${c.templateId} onChange=${update(i, 'templateId')}>
            <option value="">Default</option>
            ${templates.map((t) => html`<option value=${t.id} title=${t.description}>${t.label}</option>`)}
          </select><//>`
            : html`<${Field} label="URL"><input name="url" value=${c.url} onInput=${update(i, 'url')} /><//>
          ${c.type === 'pagerduty' ? html`<${Field} label="Routing key"><input name="routingKey" value=${c.routingKey} onInput=${update(i, 'routingKey')} /><//>` : null}`
        }
      </div>
      ${channels.length > 1 ? html`<${Button} onClick=${() => setChannels(channels.filter((_, j) => j !== i))}>Remove<//>` : null}
    </fieldset>`,
    )}
    <div class="vl-row"><${Button} onClick=${() => setChannels([...channels, blankChannel('webhook')])}>Add a channel<//></div>
    ${templateList.error ? html`<p class="vl-hint" role="status">The e-mail templates could not be read: ${templateList.error.message}</p>` : null}
    <${ErrorNote} error=${error} />
    ${sent ? html`<p class="vl-test-alert-sent" role="status">Sent to every channel.</p>` : null}
  <//>`;
}

export default function MonitoringPage() {
  const session = useSession();
  const [testing, setTesting] = useState(false);
  const canOperate = roleAtLeast(session, 'operator');
  const isAdmin = roleAtLeast(session, 'admin');

  const board = useAsync(async () => {
    const data = await getJSON('/api/monitor/status');
    return { data, at: Date.now() };
  }, []);
  const load = board.reload;
  // New check results and deployments change what the board shows.
  useEvent('monitor', () => load());
  useEvent('deploy', () => load());

  const check = useAction(async () => {
    const data = await postJSON('/api/monitor/check');
    board.setData({ data, at: Date.now() });
  });
  const checkNow = () => check.run();
  const checking = check.busy;
  const checkError = check.error;
  const state = {
    loading: board.loading,
    error: board.error,
    data: board.data ? board.data.data : null,
    at: board.data ? board.data.at : null,
  };

  const d = state.data;
  const actions = html`
    ${canOperate ? html`<${Button} kind="primary" onClick=${checkNow} busy=${checking}>Check now<//>` : null}
    ${isAdmin ? html`<${Button} onClick=${() => setTesting(true)}>Test alerts…<//>` : null}
    <${Button} onClick=${load} busy=${state.loading && !!d}>Refresh<//>`;

  return html`<${Page} title="Monitoring" actions=${actions}>
    <${ErrorNote} error=${checkError} />
    <div class="vl-card vl-board">
      <div class="vl-card-head">
        <h2 class="vl-card-title">Targets</h2>
        ${d ? html`<span class="vl-muted">${d.enabled ? `every ${d.intervalSeconds} s` : 'monitoring is off'}${d.alertsEnabled ? ', alerts on' : ', alerts off'}${d.unreachable > 0 ? `, ${d.unreachable} not measurable from here` : ''}</span>` : null}
        <${ReadAt} at=${state.at} />
      </div>
      <${ErrorNote} error=${state.error} />
      ${state.loading && !d ? html`<${Loading} label="Reading the monitor…" />` : null}
      ${d && d.targets.length === 0 ? html`<${Empty} title="No targets">Add targets to "monitoring" in the settings.<//>` : null}
      ${
        d && d.targets.length > 0
          ? html`<div class="vl-table-wrap"><table class="vl-table vl-targets vl-table-stack">
        <thead><tr><th>Target</th><th>Type</th><th>State</th><th>Latency</th><th>24 h</th><th>7 days</th><th>Last check</th><th>Error</th></tr></thead>
        <tbody>${d.targets.map((t) => html`<${TargetRow} key=${t.name} t=${t} />`)}</tbody></table></div>
        <${SeriesChart} targets=${d.targets} />`
          : null
      }
    </div>
    <div class="vl-card">
      <div class="vl-card-head"><h2 class="vl-card-title">Incidents</h2></div>
      ${d ? html`<${Incidents} incidents=${d.incidents} />` : null}
    </div>
    ${
      canOperate
        ? html`<div class="vl-card">
      <div class="vl-card-head"><h2 class="vl-card-title">Probe a URL</h2></div>
      <${ProbeForm} />
    </div>
    <${Activity} since=${state.at} />`
        : null
    }
    ${testing ? html`<${TestAlertDialog} onClose=${() => setTesting(false)} />` : null}
  <//>`;
}
