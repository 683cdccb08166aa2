// The panel's own machine on the overview: processor, memory, disk and uptime from
// /api/host/metrics, read again whenever the page hears of new samples or actions.
import { html } from '/static/shell/html.js';
import { ErrorNote, getJSON } from '/static/shell/api.js';
import { useRefetchOn } from '/static/shell/events.js';
import { fmtBytes, fmtMB, kGiB } from '/static/shell/format.js';
import { Button, Loading, ReadAt, useAsync } from '/static/shell/ui.js';

export function fmtUptime(seconds) {
  const s = Math.max(0, Math.floor(Number(seconds) || 0));
  const d = Math.floor(s / 86400);
  const h = Math.floor((s % 86400) / 3600);
  const m = Math.floor((s % 3600) / 60);
  if (d > 0) return `${d} d ${h} h`;
  if (h > 0) return `${h} h ${m} min`;
  return `${m} min`;
}

const pct = (v) => `${(Number(v) || 0).toFixed(0)} %`;

function Figure({ label, value, sub, percent }) {
  const p = Number(percent);
  return html`<div class="vl-figure">
    <div class="vl-figure-label">${label}</div>
    <div class="vl-figure-value">${value}</div>
    ${sub ? html`<div class="vl-figure-sub">${sub}</div>` : null}
    ${Number.isFinite(p) ? html`<div class=${p >= 90 ? 'vl-meter vl-meter-high' : 'vl-meter'} role="presentation"><span style=${`width:${Math.min(100, Math.max(0, p))}%`}></span></div>` : null}
  </div>`;
}

export function PanelHostCard() {
  const host = useAsync(async () => {
    const figures = await getJSON('/api/host/metrics');
    return { figures, at: Date.now() };
  }, []);
  useRefetchOn(['envmetrics', 'audit'], host.reload);
  const m = host.data ? host.data.figures : null;
  return html`<div class="vl-card vl-panel-host" aria-busy=${host.loading ? 'true' : undefined}>
    <div class="vl-card-head">
      <h2 class="vl-card-title">This machine</h2>
      <div class="vl-row">
        <${ReadAt} at=${host.data ? host.data.at : null} />
        <${Button} kind="secondary" class="vl-btn-small" onClick=${host.reload} busy=${host.loading && !!m}>Read again<//>
      </div>
    </div>
    <${ErrorNote} error=${host.error} />
    ${!m && host.loading ? html`<${Loading} label="Reading this machine's figures…" />` : null}
    ${
      m
        ? html`
      <div class="vl-figures">
        <${Figure} label="CPU" value=${pct(m.cpuPercent)} percent=${m.cpuPercent} />
        <${Figure} label="Memory" value=${pct(m.memPercent)} percent=${m.memPercent}
          sub=${`${fmtMB(m.usedMemMB)} of ${fmtMB(m.totalMemMB)}`} />
        <${Figure} label="Disk" value=${pct(m.diskPercent)} percent=${m.diskPercent}
          sub=${`${fmtBytes(m.usedDiskGB * kGiB)} of ${fmtBytes(m.totalDiskGB * kGiB)}`} />
        <${Figure} label="Up for" value=${fmtUptime(m.uptimeSeconds)} sub=${`${m.serverTime} ${m.timezone}`} />
      </div>`
        : null
    }
  </div>`;
}
