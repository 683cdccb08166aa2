// One service's live configuration (service.inspect), a deployment's describe text
// (service.describe) and the debug tunnel to its Java debug agent.
import { useEffect, useState } from 'preact/hooks';
import { html } from '/static/shell/html.js';
import { ErrorNote, getJSON, postJSON, api } from '/static/shell/api.js';
import { envName } from '/static/shell/envs.js';
import { roleAtLeast, useSession } from '/static/shell/session.js';
import {
  Badge,
  Button,
  CopyButton,
  Dialog,
  Empty,
  Field,
  Loading,
  Output,
  Tabs,
  fmtTime,
  useAction,
  useAsync,
} from '/static/shell/ui.js';
import { isK8sView, memAlertMB, runAction } from '/static/shell/services.js';
import { loadPageModule } from '/static/shell/registry.js';

const kDebugPort = 5005;
export const kDebugAgent = `-agentlib:jdwp=transport=dt_socket,server=y,suspend=n,address=*:${kDebugPort}`;

function KV({ items }) {
  const shown = items.filter(
    ([, v]) => v !== undefined && v !== null && v !== '' && !(Array.isArray(v) && v.length === 0),
  );
  if (shown.length === 0) return null;
  return html`<dl class="vl-kv">${shown.map(([k, v]) => html`<dt key=${`k${k}`}>${k}</dt><dd key=${`v${k}`}>${Array.isArray(v) ? v.join(' ') : v}</dd>`)}</dl>`;
}

function Overview({ ins }) {
  return html`<div class="vl-stack">
    <${KV} items=${[
      ['Kind', ins.kind],
      ['Namespace', ins.namespace],
      ['State', ins.state],
      ['Health', ins.health],
      ['Replicas', ins.replicas],
      ['Restarts', ins.restartCount],
      ['Restart policy', ins.restartPolicy],
      ['Created', ins.created ? fmtTime(ins.created) : ''],
      ['Started', ins.started ? fmtTime(ins.started) : ''],
      ['Networks', (ins.networks || []).join(', ')],
      ['Selector', ins.selector],
    ]} />
    ${
      ins.labels && ins.labels.length > 0
        ? html`<details><summary>Labels (${ins.labels.length})</summary>
      <${KV} items=${ins.labels.map((l) => [l.key, l.value])} /></details>`
        : null
    }
  </div>`;
}

function ContainerView({ c, k8s }) {
  return html`<section class="vl-section">
    ${k8s ? html`<h3 class="vl-subtitle">${c.name}</h3>` : null}
    <${KV} items=${[
      ['Image', c.image],
      ['Image id', c.imageId],
      ['Entrypoint', c.entrypoint],
      ['Command', c.cmd],
      ['Working folder', c.workingDir],
      ['User', c.user],
      ['Address', c.ip],
    ]} />
    ${
      c.env && c.env.length > 0
        ? html`<h4 class="vl-subtitle">Environment</h4><div class="vl-table-wrap"><table class="vl-table">
      <thead><tr><th>Name</th><th>Value</th>${k8s ? html`<th>From</th>` : null}</tr></thead>
      <tbody>${c.env.map(
        (e, i) => html`<tr key=${`${e.name}:${i}`}>
        <td class="vl-mono">${e.name}</td>
        <td class="vl-mono vl-wrap-anywhere">${e.value}${e.secret ? html` <${Badge} tone="warn">secret<//>` : null}</td>
        ${k8s ? html`<td class="vl-mono">${e.from || ''}</td>` : null}
      </tr>`,
      )}</tbody></table></div>`
        : null
    }
    ${
      c.ports && c.ports.length > 0
        ? html`<h4 class="vl-subtitle">Ports</h4><div class="vl-table-wrap"><table class="vl-table">
      <thead><tr><th>Container</th><th>Published on the host</th>${k8s ? html`<th>Name</th>` : null}</tr></thead>
      <tbody>${c.ports.map((p, i) => html`<tr key=${i}><td class="vl-mono">${p.container}</td><td class="vl-mono">${p.host || '—'}</td>${k8s ? html`<td>${p.name || ''}</td>` : null}</tr>`)}</tbody>
    </table></div>`
        : null
    }
    ${
      c.mounts && c.mounts.length > 0
        ? html`<h4 class="vl-subtitle">Mounts</h4><div class="vl-table-wrap"><table class="vl-table">
      <thead><tr><th>Destination</th><th>Type</th><th>Source</th><th>Mode</th></tr></thead>
      <tbody>${c.mounts.map((m, i) => html`<tr key=${i}><td class="vl-mono">${m.destination}</td><td>${m.type}</td><td class="vl-mono vl-wrap-anywhere">${m.source || ''}</td><td>${m.mode || ''}</td></tr>`)}</tbody>
    </table></div>`
        : null
    }
    ${c.resources && c.resources.length > 0 ? html`<h4 class="vl-subtitle">Resources</h4><${KV} items=${c.resources.map((r) => [r.key, r.value])} />` : null}
  </section>`;
}

function Pods({ ins }) {
  return html`<div class="vl-stack">
    ${ins.podsError ? html`<p class="vl-warning">${ins.podsError}</p>` : null}
    ${
      ins.pods && ins.pods.length > 0
        ? html`<div class="vl-table-wrap"><table class="vl-table">
      <thead><tr><th>Pod</th><th>Status</th><th>Ready</th><th class="vl-num">Restarts</th><th>Started</th><th>Node</th><th>Address</th></tr></thead>
      <tbody>${ins.pods.map(
        (p) => html`<tr key=${p.name}>
        <td class="vl-mono vl-wrap-anywhere">${p.name}</td><td>${p.status}</td><td>${p.ready}</td><td class="vl-num">${p.restarts}</td>
        <td>${p.started ? fmtTime(p.started) : ''}</td><td>${p.node || ''}</td><td class="vl-mono">${p.ip || ''}</td>
      </tr>`,
      )}</tbody></table></div>`
        : !ins.podsError
          ? html`<${Empty} title="No pods" />`
          : null
    }
  </div>`;
}

function Describe({ env, runtime, row, reveal }) {
  const state = useAsync(
    () =>
      runAction({
        action: 'service.describe',
        envId: env.id,
        runtime: runtime || undefined,
        services: [row.id],
        reveal: reveal || undefined,
      }),
    [reveal],
  );
  if (state.loading) return html`<${Loading} label="Describing the deployment…" />`;
  if (state.error) return html`<${ErrorNote} error=${state.error} />`;
  const d = (state.data && state.data.describe) || {};
  return html`<div class="vl-stack">
    ${d.redacted && !state.data.revealed ? html`<p class="vl-note">Values that look secret are masked.</p>` : null}
    ${
      d.secrets && d.secrets.length > 0
        ? html`<div><h3 class="vl-subtitle">Secrets it uses</h3><div class="vl-table-wrap"><table class="vl-table">
      <thead><tr><th>Secret</th><th>How</th><th>Container</th><th>Detail</th></tr></thead>
      <tbody>${d.secrets.map((s, i) => html`<tr key=${i}><td class="vl-mono">${s.secret}</td><td>${s.how}</td><td>${s.container || ''}</td><td>${s.detail || ''}</td></tr>`)}</tbody>
    </table></div></div>`
        : null
    }
    ${
      d.secretValues && d.secretValues.length > 0
        ? html`<div><h3 class="vl-subtitle">Secret values</h3>
      ${d.secretValues.map(
        (sv) => html`<div key=${sv.secret} class="vl-section">
        <p><strong class="vl-mono">${sv.secret}</strong>${sv.type ? html` <span class="vl-muted">${sv.type}</span>` : null}</p>
        ${sv.error ? html`<p class="vl-warning">${sv.error}</p>` : html`<${KV} items=${(sv.keys || []).map((k) => [k.key, k.value])} />`}
      </div>`,
      )}</div>`
        : null
    }
    <div><h3 class="vl-subtitle">Deployment</h3><${Output} text=${d.deployment} label="Deployment description" /></div>
    ${d.podsError ? html`<p class="vl-warning">${d.podsError}</p>` : null}
    ${d.pods ? html`<div><h3 class="vl-subtitle">Pods</h3><${Output} text=${d.pods} label="Pod descriptions" /></div>` : null}
  </div>`;
}

// Where the Java debug agent of a service listens, read from its environment: a JDWP option's
// address, else the agent's default port.
function debugAgent(ins) {
  for (const c of ins.containers || []) {
    for (const e of c.env || []) {
      const m = /jdwp[^\s]*address=(?:[^\s,:]*:)?(\d+)/.exec(String(e.value || ''));
      if (m) return { port: Number(m[1]), container: c };
    }
  }
  return null;
}

// The address the environment reaches the agent at: a port published on the host, else the
// container's or pod's own address.
function debugTarget(ins, agent) {
  const port = agent ? agent.port : kDebugPort;
  const c = agent ? agent.container : (ins.containers || [])[0];
  if (c) {
    for (const p of c.ports || []) {
      if (String(p.container).split('/')[0] === String(port) && p.host) {
        return p.host.includes(':') ? p.host : `localhost:${p.host}`;
      }
    }
    if (c.ip) return `${c.ip}:${port}`;
  }
  const pod = (ins.pods || []).find((p) => p.ip);
  return pod ? `${pod.ip}:${port}` : '';
}

function Debug({ env, row, ins, onChangeEnv }) {
  const agent = debugAgent(ins);
  const [target, setTarget] = useState(() => debugTarget(ins, agent));
  const [direct, setDirect] = useState(null);
  const session = useSession();
  const open_ = useAsync(() => getJSON('/api/debug/tunnels'), []);
  const tunnels = ((open_.data && open_.data.tunnels) || []).filter(
    (t) => t.envId === env.id && t.service === row.id,
  );
  const opening = useAction(async () => {
    const a = await postJSON('/api/debug/tunnels', {
      envId: env.id,
      target: target.trim(),
      service: row.id,
    });
    if (a && a.direct) setDirect(a.local);
    open_.reload();
  });
  const closing = useAction(async (id) => {
    try {
      await api(`/api/debug/tunnels?id=${encodeURIComponent(id)}`, { method: 'DELETE' });
    } finally {
      open_.reload();
    }
  });
  const open = (e) => {
    e.preventDefault();
    opening.run();
  };
  const close = (id) => closing.run(id);
  const busy = opening.busy;
  const error = opening.error || closing.error || open_.error;
  const canOpen = roleAtLeast(session, 'operator');
  return html`<div class="vl-stack">
    <p>${agent ? html`A Java debug agent listens on port <strong>${agent.port}</strong>.` : "No Java debug agent option was found in this service's environment."}
      ${' '}A tunnel gives this machine a local port that leads to it through ${envName(env)}.</p>
    ${
      !agent && ins.kind === 'container' && env.debugRestarts && roleAtLeast(session, 'deployer')
        ? html`<p>
      <${Button} onClick=${() => onChangeEnv({ JAVA_TOOL_OPTIONS: kDebugAgent })}>Switch a debug agent on…<//>
      <span class="vl-hint">Recreates the container with a JDWP agent on port ${kDebugPort}.</span></p>`
        : null
    }
    ${
      canOpen
        ? html`<form class="vl-row" onSubmit=${open}>
      <${Field} label="Target as the environment sees it" hint="host:port, for example localhost:5005 or the container's address">
        <input class="vl-mono" value=${target} onInput=${(e) => setTarget(e.currentTarget.value)} placeholder="localhost:5005" />
      <//>
      <${Button} type="submit" kind="primary" busy=${busy}>Open tunnel<//>
    </form>`
        : null
    }
    <${ErrorNote} error=${error} />
    ${direct ? html`<p class="vl-success">This environment is this machine: attach your debugger to <code>${direct}</code> directly.</p>` : null}
    ${
      tunnels.length > 0
        ? html`<ul class="vl-list-plain">${tunnels.map(
            (t) => html`<li key=${t.id} class="vl-row">
      <span>Attach your debugger to <code>${t.local}</code> (leads to <code>${t.target}</code>)</span>
      <${CopyButton} text=${t.local} />
      ${canOpen ? html`<${Button} class="vl-btn-small" onClick=${() => close(t.id)}>Close<//>` : null}
    </li>`,
          )}</ul>`
        : null
    }
  </div>`;
}

// The memory module's tab, its script loaded when the tab is first opened.
function MemoryTab(props) {
  const [mod, setMod] = useState(null);
  const [error, setError] = useState(null);
  useEffect(() => {
    loadPageModule('memory').then(setMod, setError);
  }, []);
  if (error) return html`<${ErrorNote} error=${error} />`;
  if (!mod) return html`<${Loading} label="Loading…" />`;
  return mod.renderServiceMemory(props);
}

export function InspectDialog({ env, runtime, row, initialTab, stats, onClose, onChangeEnv }) {
  const session = useSession();
  const k8s = isK8sView(env, runtime);
  const [reveal, setReveal] = useState(false);
  const [tab, setTab] = useState(initialTab || 'overview');
  // A failed read keeps what the last one showed.
  const state = useAsync(
    () =>
      runAction({
        action: 'service.inspect',
        envId: env.id,
        runtime: runtime || undefined,
        services: [row.id],
        reveal: reveal || undefined,
      }),
    [reveal],
  );
  const ins = state.data && state.data.inspection;
  const tabs = [
    { id: 'overview', label: 'Overview' },
    { id: 'containers', label: k8s ? 'Containers' : 'Configuration' },
    k8s && { id: 'pods', label: 'Pods' },
    k8s && { id: 'describe', label: 'Describe' },
    { id: 'debug', label: 'Debug' },
    { id: 'memory', label: 'Memory' },
  ].filter(Boolean);
  const isAdmin = roleAtLeast(session, 'admin');
  const footer = html`
    ${isAdmin ? html`<${Button} onClick=${() => setReveal(!reveal)} busy=${state.loading && reveal}>${reveal ? 'Mask secret values' : 'Reveal secret values'}<//>` : null}
    ${ins && roleAtLeast(session, 'deployer') ? html`<${Button} onClick=${() => onChangeEnv(ins)}>Change environment variables…<//>` : null}
    <${Button} kind="primary" onClick=${onClose}>Close<//>`;
  let content;
  if (state.loading && !ins) content = html`<${Loading} label="Reading the configuration…" />`;
  else if (!ins) content = html`<${ErrorNote} error=${state.error} />`;
  else {
    content = html`
      <${Tabs} tabs=${tabs} value=${tab} onChange=${setTab} label="Inspection" />
      <${ErrorNote} error=${state.error} />
      ${ins.redacted && !(state.data && state.data.revealed) ? html`<p class="vl-note">Values that look secret are masked${isAdmin ? '; an admin can reveal them' : ''}.</p>` : null}
      ${state.data && state.data.revealed ? html`<p class="vl-warning">Secret values are shown in clear.</p>` : null}
      ${tab === 'overview' ? html`<${Overview} ins=${ins} />` : null}
      ${tab === 'containers' ? (ins.containers || []).map((c, i) => html`<${ContainerView} key=${i} c=${c} k8s=${k8s} />`) : null}
      ${tab === 'pods' ? html`<${Pods} ins=${ins} />` : null}
      ${tab === 'describe' ? html`<${Describe} env=${env} runtime=${runtime} row=${row} reveal=${reveal} />` : null}
      ${
        tab === 'memory'
          ? html`<${MemoryTab} env=${env} service=${row.id} runtime=${runtime || ''}
              runtimeName=${runtime ? row.name : ''} stats=${stats} alertMB=${memAlertMB(env)} />`
          : null
      }
      ${tab === 'debug' ? html`<${Debug} env=${env} row=${row} ins=${ins} onChangeEnv=${(preset) => onChangeEnv({ ...ins, preset })} />` : null}`;
  }
  return html`<${Dialog} title=${`${row.id} on ${envName(env)}`} onClose=${onClose} wide footer=${footer}>${content}<//>`;
}
