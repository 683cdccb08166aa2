// What the page shows about the machine or cluster under the services: host figures
// (system.metrics), the cluster overview (cluster.info) and the runtimes a host offers
// (runtime.detect).
import { useState } from 'preact/hooks';
import { html } from '/static/shell/html.js';
import { ErrorNote } from '/static/shell/api.js';
import { envName } from '/static/shell/envs.js';
import {
  Badge,
  Button,
  Check,
  Dialog,
  Loading,
  Output,
  ReadAt,
  fmtTime,
  useAction,
} from '/static/shell/ui.js';
import { fmtBytes, fmtMB } from '/static/shell/format.js';
import { fmtDuration, parseHostMetrics, runAction } from '/static/shell/services.js';

function Figure({ label, value, sub, pct }) {
  return html`<div class="vl-figure">
    <div class="vl-figure-label">${label}</div>
    <div class="vl-figure-value">${value}</div>
    ${sub ? html`<div class="vl-figure-sub">${sub}</div>` : null}
    ${Number.isFinite(pct) ? html`<div class=${pct >= 90 ? 'vl-meter vl-meter-high' : 'vl-meter'} role="presentation"><span style=${`width:${Math.min(100, Math.max(0, pct))}%`}></span></div>` : null}
  </div>`;
}

export function HostMetricsCard({ env, runtime }) {
  // The page gives each environment its own card, so figures never outlive a switch.
  const reading = useAction(async () => {
    const a = await runAction({
      action: 'system.metrics',
      envId: env.id,
      runtime: runtime || undefined,
      uptime: true,
      load: true,
      net: true,
    });
    return { output: a && typeof a.output === 'string' ? a.output : '', at: Date.now() };
  });
  const read = () => reading.run();
  const state = {
    busy: reading.busy,
    error: reading.error,
    output: reading.data ? reading.data.output : null,
  };
  const m = state.output !== null ? parseHostMetrics(state.output) : null;
  const memPct = m && m.mem ? (m.mem.usedMB / m.mem.totalMB) * 100 : Number.NaN;
  return html`<div class="vl-card vl-host-metrics">
    <div class="vl-card-head">
      <h2 class="vl-card-title">Host of ${envName(env)}</h2>
      <div class="vl-row">
        <${ReadAt} at=${reading.data ? reading.data.at : null} />
        <${Button} onClick=${read} busy=${state.busy}>${m ? 'Read again' : 'Read CPU, memory and disk'}<//>
      </div>
    </div>
    <${ErrorNote} error=${state.error} />
    ${state.busy && !m ? html`<${Loading} label="Reading the host's figures…" />` : null}
    ${!m && !state.busy && !state.error ? html`<p class="vl-muted">Reads CPU, memory, disk, load, uptime and network use from the host with top, free and df.</p>` : null}
    ${
      m
        ? html`
      <div class="vl-figures">
        ${m.cpuPct !== null ? html`<${Figure} label="CPU" value=${`${m.cpuPct.toFixed(1)} %`} pct=${m.cpuPct} />` : null}
        ${m.mem ? html`<${Figure} label="Memory" value=${`${memPct.toFixed(0)} %`} sub=${`${fmtMB(m.mem.usedMB)} of ${fmtMB(m.mem.totalMB)}`} pct=${memPct} />` : null}
        ${m.disk ? html`<${Figure} label=${`Disk ${m.disk.mount}`} value=${`${m.disk.pct} %`} sub=${`${m.disk.used} of ${m.disk.size}, ${m.disk.avail} free`} pct=${m.disk.pct} />` : null}
        ${m.load ? html`<${Figure} label="Load" value=${m.load[0].toFixed(2)} sub=${`5 min ${m.load[1].toFixed(2)} · 15 min ${m.load[2].toFixed(2)}`} />` : null}
        ${m.uptimeSec !== null ? html`<${Figure} label="Up for" value=${fmtDuration(m.uptimeSec)} />` : null}
        ${m.net ? html`<${Figure} label="Network" value=${`${fmtBytes(m.net.rxPerSec)}/s in`} sub=${`${fmtBytes(m.net.txPerSec)}/s out`} />` : null}
      </div>
      ${m.time ? html`<p class="vl-hint">Read at ${m.time} (the host's clock).</p>` : null}
      <details><summary>Output</summary><${Output} text=${state.output} label="system.metrics output" /></details>`
        : null
    }
  </div>`;
}

function Value({ v }) {
  if (v === null || v === undefined) return '';
  if (Array.isArray(v))
    return v.map((x) => (typeof x === 'object' ? JSON.stringify(x) : String(x))).join(', ');
  if (typeof v === 'object')
    return html`<dl class="vl-kv">${Object.entries(v).map(([k, x]) => html`<dt key=${`k${k}`}>${k}</dt><dd key=${`v${k}`}><${Value} v=${x} /></dd>`)}</dl>`;
  return String(v);
}

export function ClusterCard({ env, runtime }) {
  const [detail, setDetail] = useState(false);
  const reading = useAction(async () => {
    const a = await runAction({
      action: 'cluster.info',
      envId: env.id,
      runtime: runtime || undefined,
      detail: detail || undefined,
    });
    return (a && a.cluster) || {};
  });
  const read = () => reading.run();
  const state = { busy: reading.busy, error: reading.error, cluster: reading.data || null };
  const c = state.cluster;
  const errs = c && c.errors ? Object.entries(c.errors) : [];
  return html`<div class="vl-card vl-cluster">
    <div class="vl-card-head">
      <h2 class="vl-card-title">Cluster of ${envName(env)}</h2>
      <div class="vl-row">
        <${Check} label="Include the network" checked=${detail} onChange=${setDetail} />
        <${Button} onClick=${read} busy=${state.busy}>${c ? 'Read again' : 'Read the cluster'}<//>
      </div>
    </div>
    <${ErrorNote} error=${state.error} />
    ${state.busy && !c ? html`<${Loading} label="Reading the cluster…" />` : null}
    ${
      c
        ? html`<div class="vl-stack">
      ${errs.length > 0 ? html`<div class="vl-warning"><p>Some parts could not be read:</p><ul>${errs.map(([k, e]) => html`<li key=${k}><strong>${k}</strong>: ${e.message} (${e.kind})</li>`)}</ul></div>` : null}
      <dl class="vl-kv">
        ${[
          ['Context', c.context],
          ['Cluster', c.cluster],
          ['API server', c.server],
          ['Kubeconfig user', c.user],
          ['Context namespace', c.contextNamespace],
          ['Server version', c.serverVersion],
          ['Client version', c.clientVersion],
          ['Platform', c.platform],
          ['Managed by', c.managed ? c.managed.toUpperCase() : ''],
          ['Signed in as', c.identity],
          ['Groups', (c.groups || []).join(', ')],
          ['Read at', c.readAt ? fmtTime(c.readAt) : ''],
        ]
          .filter(([, v]) => v)
          .map(([k, v]) => html`<dt key=${`k${k}`}>${k}</dt><dd key=${`v${k}`}>${v}</dd>`)}
      </dl>
      ${
        c.nodes && c.nodes.length > 0
          ? html`<div><h3 class="vl-subtitle">Nodes</h3><div class="vl-table-wrap"><table class="vl-table">
        <thead><tr><th>Node</th><th>Status</th><th>Roles</th><th>Version</th><th class="vl-num">CPU</th><th class="vl-num">Memory</th><th>Addresses</th></tr></thead>
        <tbody>${c.nodes.map(
          (n) => html`<tr key=${n.name}>
          <td class="vl-mono">${n.name}</td>
          <td><${Badge} tone=${String(n.status).startsWith('Ready') ? 'ok' : 'danger'}>${n.status}<//></td>
          <td>${n.roles || ''}</td><td>${n.version || ''}</td>
          <td class="vl-num">${n.cpuUsage ? `${n.cpuUsage} (${n.cpuPct || '?'}) of ${n.cpu}` : n.cpu || ''}</td>
          <td class="vl-num">${n.memUsage ? `${n.memUsage} (${n.memPct || '?'}) of ${n.memory}` : n.memory || ''}</td>
          <td class="vl-mono">${[...(n.internalIPs || []), ...(n.externalIPs || [])].join(', ')}</td>
        </tr>`,
        )}</tbody></table></div></div>`
          : null
      }
      ${
        c.namespaces && c.namespaces.length > 0
          ? html`<div><h3 class="vl-subtitle">Namespaces${c.namespacesSource === 'projects' ? ' (projects)' : ''}</h3>
        <p class="vl-mono vl-wrap-anywhere">${c.namespaces.join(', ')}</p></div>`
          : null
      }
      ${c.network ? html`<div><h3 class="vl-subtitle">Network</h3><${Value} v=${c.network} /></div>` : null}
    </div>`
        : null
    }
  </div>`;
}

function RuntimeRow({ label, st }) {
  if (!st) return null;
  const tone = st.ready ? 'ok' : st.installed ? 'warn' : 'neutral';
  const word = st.ready
    ? 'ready'
    : st.installed
      ? st.configured
        ? 'not answering'
        : 'not configured'
      : 'not installed';
  return html`<tr>
    <th scope="row">${label}</th>
    <td><${Badge} tone=${tone}>${word}<//></td>
    <td>${st.version || ''}${st.context ? html` <span class="vl-muted">context ${st.context}</span>` : null}
      ${st.error ? html`<div class="vl-hint vl-wrap-anywhere">${st.error}</div>` : null}</td>
  </tr>`;
}

export function RuntimeDetect({ env, onPick }) {
  const [open, setOpen] = useState(false);
  const detection = useAction(async () => {
    const a = await runAction({ action: 'runtime.detect', envId: env.id });
    return (a && a.runtimes) || {};
  });
  const detect = () => {
    setOpen(true);
    detection.reset();
    detection.run();
  };
  const state = {
    busy: detection.busy,
    error: detection.error,
    runtimes: detection.busy ? null : detection.data || null,
  };
  const r = state.runtimes;
  const pick = (rt) => {
    setOpen(false);
    onPick(rt);
  };
  return html`<${Button} onClick=${detect} busy=${state.busy && !open}>Detect runtimes<//>
    ${
      open
        ? html`<${Dialog} title=${`Container runtimes on ${envName(env)}`} onClose=${() => setOpen(false)}
      footer=${html`
        ${r && r.docker && r.docker.installed ? html`<${Button} onClick=${() => pick('docker')}>Show Docker containers<//>` : null}
        ${r && r.kubernetes && r.kubernetes.installed ? html`<${Button} onClick=${() => pick('k8s')}>Show Kubernetes deployments<//>` : null}
        <${Button} kind="primary" onClick=${() => setOpen(false)}>Close<//>`}>
      ${state.busy ? html`<${Loading} label="Looking for docker and kubectl on the host…" />` : null}
      <${ErrorNote} error=${state.error} />
      ${
        r
          ? html`<div class="vl-table-wrap"><table class="vl-table"><tbody>
        <${RuntimeRow} label="Docker" st=${r.docker} />
        <${RuntimeRow} label="Kubernetes" st=${r.kubernetes} />
      </tbody></table></div>`
          : null
      }
    <//>`
        : null
    }`;
}
