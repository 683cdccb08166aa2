// Environment metrics on the overview: the newest value of every series per environment, a
// chart of one metric over a chosen span, and the panel's analysis of it (trend, projection,
// level change, anomaly, deploys before a change). Everything reloads when new samples arrive.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { html } from '/static/shell/html.js';
import { ErrorNote, getJSON, qs } from '/static/shell/api.js';
import { envName, useEnvironments } from '/static/shell/envs.js';
import { useEvent } from '/static/shell/events.js';
import { Badge, Button, Empty, Loading, ago, fmtTime, useAsync } from '/static/shell/ui.js';
import { MetricChart } from '/static/shell/chart.js';
import { useStylesheet } from '/static/shell/style.js';

export const kSpans = [
  { hours: 6, label: '6 hours' },
  { hours: 24, label: '24 hours' },
  { hours: 72, label: '3 days' },
  { hours: 168, label: '7 days' },
  { hours: 720, label: '30 days' },
];

export function labelText(labels) {
  if (!labels) return '';
  return Object.keys(labels)
    .sort()
    .map((k) => `${k}=${labels[k]}`)
    .join(', ');
}

export function fmtValue(v) {
  if (typeof v !== 'number' || !Number.isFinite(v)) return String(v);
  const a = Math.abs(v);
  if (a !== 0 && (a >= 1e9 || a < 1e-3)) return v.toExponential(3);
  return v.toLocaleString(undefined, { maximumFractionDigits: 4 });
}

// Samples of one metric split by label set, as chart lines.
export function linesOf(samples) {
  const by = new Map();
  for (const s of samples || []) {
    const key = labelText(s.labels);
    if (!by.has(key)) by.set(key, { label: key, points: [] });
    by.get(key).points.push([Date.parse(s.time) / 1000, s.value]);
  }
  return [...by.values()];
}

function LatestTable({ env, samples, selected, onSelect }) {
  return html`<div class="vl-table-wrap"><table class="vl-table vl-metric-latest" data-env=${env}>
    <thead><tr><th>Metric</th><th>Labels</th><th class="vl-num">Latest</th><th>Recorded</th><th class="vl-actions"><span class="vl-sr-only">Chart</span></th></tr></thead>
    <tbody>${samples.map((s) => {
      const on = selected && selected.env === s.env && selected.name === s.name;
      return html`<tr key=${`${s.name}|${labelText(s.labels)}`} class=${on ? 'vl-metric-on' : undefined}>
        <td><span class="vl-mono">${s.name}</span></td>
        <td class="vl-muted">${labelText(s.labels)}</td>
        <td class="vl-num"><strong>${fmtValue(s.value)}</strong></td>
        <td title=${fmtTime(s.time)}>${ago(s.time)}${s.action ? html` <span class="vl-muted">· ${s.action}</span>` : null}</td>
        <td class="vl-actions"><${Button} kind="link" onClick=${() => onSelect({ env: s.env, name: s.name })} aria-pressed=${on ? 'true' : 'false'}>Chart<//></td>
      </tr>`;
    })}</tbody>
  </table></div>`;
}

function Figures({ s }) {
  return html`<dl class="vl-kv vl-insight-summary">
    <dt>Samples</dt><dd>${s.samples}${s.samples > 0 ? html` <span class="vl-muted">from ${fmtTime(s.from)} to ${fmtTime(s.to)}</span>` : null}</dd>
    ${
      s.samples > 0
        ? html`<dt>Latest</dt><dd>${fmtValue(s.latest)}</dd>
      <dt>Range</dt><dd>${fmtValue(s.min)} to ${fmtValue(s.max)}, mean ${fmtValue(s.mean)}</dd>`
        : null
    }
    ${
      s.trend
        ? html`<dt>Trend</dt><dd>${s.trend.direction}, ${fmtValue(s.trend.perDay)} a day (${fmtValue(s.trend.changeOverWindow)} over the span)${' '}
      <${Badge} tone=${s.trend.fit === 'strong' ? 'ok' : 'neutral'}>${s.trend.fit} fit, r² ${fmtValue(s.trend.r2)}<//></dd>`
        : null
    }
    ${
      s.trend && s.trend.threshold
        ? html`<dt>Threshold ${fmtValue(s.trend.threshold.value)}</dt><dd>
      ${s.trend.threshold.status}${s.trend.threshold.crossesAt ? html` at ${fmtTime(s.trend.threshold.crossesAt)}` : null}${s.trend.threshold.inHours ? ` (in ${s.trend.threshold.inHours} h)` : ''}
      <span class="vl-muted"> · latest value is ${s.trend.threshold.side} it</span>
      ${s.trend.threshold.why ? html`<div class="vl-hint">${s.trend.threshold.why}</div>` : null}</dd>`
        : null
    }
    ${
      s.change
        ? html`<dt>Level change</dt><dd>${fmtValue(s.change.before)} → ${fmtValue(s.change.after)} at ${fmtTime(s.change.at)}${' '}
      <${Badge} tone=${s.change.strength === 'clear' ? 'warn' : 'neutral'}>${s.change.strength}<//></dd>`
        : null
    }
    ${
      s.anomaly
        ? html`<dt>Latest reading</dt><dd>${s.anomaly.unusual ? html`<${Badge} tone="danger">unusual<//> ` : 'usual: '}
      expected ${fmtValue(s.anomaly.expected)} ± ${fmtValue(s.anomaly.stdDev)}, z ${fmtValue(s.anomaly.z)}${' '}
      <span class="vl-muted">(${s.anomaly.basis}, ${s.anomaly.basisSamples} samples)</span></dd>`
        : null
    }
  </dl>`;
}

function InsightSeries({ s }) {
  return html`<div class="vl-insight-series">
    ${s.labels ? html`<h4 class="vl-insight-labels vl-mono">${labelText(s.labels)}</h4>` : null}
    <${Figures} s=${s} />
    ${
      s.deploysBeforeChange
        ? html`<div class="vl-insight-deploys">
      <p><strong>Deploys shortly before the change</strong></p>
      <ul class="vl-list-plain">${s.deploysBeforeChange.map(
        (d) => html`<li key=${d.time + d.build}>
        <span class="vl-mono">${d.build || '(no build)'}</span> ${d.source ? `from ${d.source} ` : ''}at ${fmtTime(d.time)}, ${d.minutesBeforeChange} min before${' '}
        <${Badge} tone=${d.result === 'ok' ? 'ok' : 'danger'}>${d.result}<//>
      </li>`,
      )}</ul></div>`
        : null
    }
    ${s.notes ? html`<ul class="vl-insight-notes">${s.notes.map((n) => html`<li key=${n}>${n}</li>`)}</ul>` : null}
  </div>`;
}

function MetricDetail({ pick, envLabel, stamp }) {
  const [hours, setHours] = useState(24);
  const [thresholdText, setThresholdText] = useState('');
  const [threshold, setThreshold] = useState('');
  useEffect(() => {
    setThreshold('');
    setThresholdText('');
  }, [pick.env, pick.name]);
  const series = useAsync(
    () => getJSON(`/api/env-metrics/series${qs({ env: pick.env, name: pick.name, hours })}`),
    [pick.env, pick.name, hours, stamp],
  );
  const insight = useAsync(
    () =>
      getJSON(
        `/api/env-metrics/insight${qs({ env: pick.env, name: pick.name, hours, threshold })}`,
      ),
    [pick.env, pick.name, hours, threshold, stamp],
  );
  const lines = useMemo(() => linesOf(series.data && series.data.samples), [series.data]);
  const title = `${pick.name} on ${envLabel} over the last ${kSpans.find((s) => s.hours === hours)?.label || `${hours} hours`}`;
  return html`<section class="vl-metric-detail" aria-label=${`Metric ${pick.name}`}>
    <div class="vl-toolbar">
      <h3 class="vl-metric-title"><span class="vl-mono">${pick.name}</span> <span class="vl-muted">on ${envLabel}</span></h3>
      <span class="vl-toolbar-spacer"></span>
      <label class="vl-inline-field">Span
        <select value=${hours} onChange=${(e) => setHours(Number(e.currentTarget.value))}>
          ${kSpans.map((s) => html`<option key=${s.hours} value=${s.hours}>${s.label}</option>`)}
        </select>
      </label>
      <form class="vl-inline-field" onSubmit=${(e) => {
        e.preventDefault();
        setThreshold(thresholdText.trim());
      }}>
        <label>Threshold <input class="vl-narrow-input" inputmode="decimal" value=${thresholdText}
          onInput=${(e) => setThresholdText(e.currentTarget.value)} placeholder="none" /></label>
        <${Button} type="submit" class="vl-btn-small" busy=${insight.loading && threshold === thresholdText.trim() && !!insight.data}>Project<//>
      </form>
    </div>
    <${ErrorNote} error=${series.error} />
    ${series.loading && !series.data ? html`<${Loading} label="Reading the samples…" />` : null}
    ${series.data && lines.length === 0 ? html`<p class="vl-muted">No samples in this span.</p>` : null}
    ${lines.length > 0 ? html`<${MetricChart} series=${lines} title=${title} />` : null}
    <h4 class="vl-insight-head">What the samples say</h4>
    <${ErrorNote} error=${insight.error} />
    ${insight.loading && !insight.data ? html`<${Loading} label="Analysing…" />` : null}
    ${
      insight.data
        ? html`
      ${insight.data.series.length === 0 ? html`<p class="vl-muted">Nothing to analyse in this span.</p>` : null}
      ${insight.data.series.map((s) => html`<${InsightSeries} key=${labelText(s.labels)} s=${s} />`)}
      ${insight.data.note ? html`<p class="vl-note">${insight.data.note}</p>` : null}`
        : null
    }
  </section>`;
}

export function EnvMetrics() {
  useStylesheet('/static/modules/overview/metrics.css');
  const [stamp, setStamp] = useState(0);
  const latest = useAsync(() => getJSON('/api/env-metrics/latest'), [stamp]);
  const { envs } = useEnvironments();
  const [pick, setPick] = useState(null);
  // New samples reached the history: everything shown is read again.
  useEvent('envmetrics', () => setStamp((n) => n + 1));

  const samples = (latest.data && latest.data.samples) || [];
  const byEnv = useMemo(() => {
    const m = new Map();
    for (const s of samples) {
      if (!m.has(s.env)) m.set(s.env, []);
      m.get(s.env).push(s);
    }
    return m;
  }, [latest.data]);
  const nameOf = (id) => {
    const e = (envs || []).find((x) => x.id === id);
    return e ? envName(e) : id;
  };
  const current =
    pick && samples.some((s) => s.env === pick.env && s.name === pick.name)
      ? pick
      : samples.length > 0
        ? { env: samples[0].env, name: samples[0].name }
        : null;

  let body;
  if (latest.loading && !latest.data)
    body = html`<${Loading} label="Reading environment metrics…" />`;
  else if (latest.error && !latest.data) body = html`<${ErrorNote} error=${latest.error} />`;
  else if (samples.length === 0) {
    body = html`<${Empty} title="No metric samples yet">Scheduled custom actions report numbers by printing lines such as <code>#METRIC disk_free_gb 12.5</code>; they appear here as they arrive.<//>`;
  } else {
    body = html`
      ${[...byEnv.entries()].map(
        ([env, list]) => html`<div class="vl-metric-env" key=${env}>
        <h3 class="vl-metric-env-name">${nameOf(env)}</h3>
        <${LatestTable} env=${env} samples=${list} selected=${current} onSelect=${setPick} />
      </div>`,
      )}
      ${current ? html`<${MetricDetail} pick=${current} envLabel=${nameOf(current.env)} stamp=${stamp} />` : null}`;
  }
  return html`<div class="vl-card vl-env-metrics">
    <div class="vl-card-head">
      <h2 class="vl-card-title">Environment metrics</h2>
      ${latest.loading && latest.data ? html`<span class="vl-muted" role="status">Updating…</span>` : null}
    </div>
    ${latest.error && latest.data ? html`<${ErrorNote} error=${latest.error} />` : null}
    ${body}
  </div>`;
}
