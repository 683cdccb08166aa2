// Ports of environments put on this machine: port forwards (kubectl or SSH) with their state,
// and the debug tunnels opened for debuggers.
import { useEffect, useState } from 'preact/hooks';
import { html } from '/static/shell/html.js';
import { ErrorNote, api, getJSON, postJSON } from '/static/shell/api.js';
import { envName, pickEnv, useEnvironments } from '/static/shell/envs.js';
import { roleAtLeast, useSession } from '/static/shell/session.js';
import {
  Badge,
  Button,
  CopyButton,
  Empty,
  Field,
  Loading,
  Page,
  ago,
  useAction,
  useAsync,
} from '/static/shell/ui.js';

const kPollMs = 4000;

function stateBadge(f) {
  if (f.state === 'forwarding') return html`<${Badge} tone="ok">forwarding<//>`;
  if (f.state === 'reconnecting') return html`<${Badge} tone="warn">reconnecting…<//>`;
  return html`<${Badge} tone="danger">${f.state}<//>`;
}

// `opened` is the forward this form opened last, kept by the page so that it goes when that
// forward is stopped.
function OpenForward({ envs, opened, onOpened }) {
  const [form, setForm] = useState({
    env: pickEnv(envs, ''),
    runtime: '',
    service: '',
    port: '',
    localPort: '',
  });
  const set = (k) => (e) => setForm({ ...form, [k]: e.currentTarget.value });
  const opening = useAction(async () => {
    onOpened(null);
    const body = { envId: form.env, service: form.service.trim(), port: Number(form.port) || 0 };
    if (form.localPort.trim() !== '') body.localPort = Number(form.localPort) || -1;
    if (form.runtime) body.runtime = form.runtime;
    onOpened(await postJSON('/api/portforwards', body));
  });
  const submit = (e) => {
    e.preventDefault();
    opening.run();
  };
  const { busy, error } = opening;
  return html`<form class="vl-form" onSubmit=${submit}>
    <div class="vl-form-grid">
      <${Field} label="Environment">
        <select value=${form.env} onChange=${set('env')}>${envs.map((x) => html`<option value=${x.id} key=${x.id}>${envName(x)}</option>`)}</select>
      <//>
      <${Field} label="Runtime">
        <select value=${form.runtime} onChange=${set('runtime')}>
          <option value="">The environment's own</option><option value="docker">Docker on the host</option><option value="k8s">Kubernetes on the host</option>
        </select>
      <//>
      <${Field} label="Service" hint="A deployment (namespace/name) or a host service"><input value=${form.service} onInput=${set('service')} autocapitalize="none" spellcheck=${false} /><//>
      <${Field} label="Port of the service"><input type="number" min="1" max="65535" value=${form.port} onInput=${set('port')} /><//>
      <${Field} label="Local port" hint="Empty: the same port, or any free one"><input type="number" min="1" max="65535" value=${form.localPort} onInput=${set('localPort')} /><//>
    </div>
    <${ErrorNote} error=${error} />
    ${opened && opened.forward ? html`<p class="vl-success">Open at <a href=${opened.forward.url} target="_blank" rel="noopener">${opened.forward.url}</a>${opened.existing ? ' (already open)' : ''}.</p>` : null}
    <div class="vl-row"><${Button} type="submit" kind="primary" busy=${busy}>Open forward<//></div>
  </form>`;
}

function OpenTunnel({ envs, onOpened }) {
  const [env, setEnv] = useState(pickEnv(envs, ''));
  const [target, setTarget] = useState('');
  const [service, setService] = useState('');
  const [direct, setDirect] = useState(null);
  const opening = useAction(async () => {
    setDirect(null);
    const a = await postJSON('/api/debug/tunnels', {
      envId: env,
      target: target.trim(),
      service: service.trim() || undefined,
    });
    if (a && a.direct) setDirect(a.local);
    onOpened();
  });
  const submit = (e) => {
    e.preventDefault();
    opening.run();
  };
  const { busy, error } = opening;
  return html`<form class="vl-form" onSubmit=${submit}>
    <div class="vl-form-grid">
      <${Field} label="Environment">
        <select value=${env} onChange=${(e) => setEnv(e.currentTarget.value)}>${envs.map((x) => html`<option value=${x.id} key=${x.id}>${envName(x)}</option>`)}</select>
      <//>
      <${Field} label="Target" hint="host:port as the environment sees it"><input class="vl-mono" value=${target} onInput=${(e) => setTarget(e.currentTarget.value)} placeholder="localhost:5005" /><//>
      <${Field} label="For the service" hint="Optional, to find the tunnel again"><input value=${service} onInput=${(e) => setService(e.currentTarget.value)} /><//>
    </div>
    <${ErrorNote} error=${error} />
    ${direct ? html`<p class="vl-success">That environment is this machine: connect to <code>${direct}</code> directly.</p>` : null}
    <div class="vl-row"><${Button} type="submit" kind="primary" busy=${busy}>Open tunnel<//></div>
  </form>`;
}

export default function ForwardsPage() {
  const session = useSession();
  const { envs } = useEnvironments();
  const [tick, setTick] = useState(0);
  // `at` is when the read started: a forward stopped after it may still be in its answer.
  const fwRead = useAsync(async () => {
    const at = Date.now();
    return { data: await getJSON('/api/portforwards'), at };
  }, [tick]);
  const fw = {
    loading: fwRead.loading,
    error: fwRead.error,
    data: fwRead.data ? fwRead.data.data : null,
    at: fwRead.data ? fwRead.data.at : undefined,
  };
  const tnRead = useAsync(() => getJSON('/api/debug/tunnels'), [tick]);
  const tn = { loading: tnRead.loading, error: tnRead.error, data: tnRead.data || null };
  const [adding, setAdding] = useState(null); // 'forward' or 'tunnel'
  const [opened, setOpened] = useState(null); // {answer, at}: the forward the form opened last
  const canOperate = roleAtLeast(session, 'operator');

  const readForwards = fwRead.reload;
  const noteOpened = (answer) => {
    setOpened(answer && answer.forward ? { answer, at: Date.now() } : null);
    if (answer) readForwards();
  };
  const readTunnels = tnRead.reload;

  // While any forward is listed its state is read again every few seconds.
  const forwards = (fw.data && fw.data.forwards) || [];
  // The form's "Open at" goes once a list read after the opening no longer holds that forward.
  useEffect(() => {
    if (opened && fw.at >= opened.at && !forwards.some((f) => f.id === opened.answer.forward.id))
      setOpened(null);
  }, [fw.data]);
  useEffect(() => {
    if (forwards.length === 0) return undefined;
    const t = setInterval(readForwards, kPollMs);
    return () => clearInterval(t);
  }, [forwards.length > 0]);

  // The list is read again whether the call went through or not.
  const stopping = useAction(async (id) => {
    if (opened && opened.answer.forward.id === id) setOpened(null);
    try {
      await api('/api/portforwards', { method: 'DELETE', body: { id } });
    } finally {
      readForwards();
    }
  });
  const closing = useAction(async (id) => {
    try {
      await api(`/api/debug/tunnels?id=${encodeURIComponent(id)}`, { method: 'DELETE' });
    } finally {
      readTunnels();
    }
  });
  const stop = (id) => {
    closing.reset();
    stopping.run(id);
  };
  const closeTunnel = (id) => {
    stopping.reset();
    closing.run(id);
  };
  const actionError = stopping.error || closing.error;

  const tunnels = (tn.data && tn.data.tunnels) || [];
  return html`<${Page} title="Port forwards">
    <${ErrorNote} error=${actionError} />
    <div class="vl-card">
      <div class="vl-card-head">
        <h2 class="vl-card-title">Port forwards</h2>
        ${
          canOperate && envs && envs.length > 0 && fw.data && fw.data.available !== false
            ? html`<${Button} onClick=${() => setAdding(adding === 'forward' ? null : 'forward')} aria-expanded=${adding === 'forward' ? 'true' : 'false'}>Open a forward…<//>`
            : null
        }
      </div>
      ${fw.data && fw.data.available === false ? html`<p class="vl-note">Port forwarding is not available from this browser: the panel serves a workspace over the network.</p>` : null}
      ${adding === 'forward' ? html`<div class="vl-section"><${OpenForward} envs=${envs} opened=${opened && opened.answer} onOpened=${noteOpened} /></div>` : null}
      ${fw.loading && !fw.data ? html`<${Loading} label="Reading the forwards…" />` : null}
      <${ErrorNote} error=${fw.error} />
      ${fw.data && forwards.length === 0 ? html`<${Empty} title="No forwards open">Open one from a service's menu on the <a href="/services">Services</a> page.<//>` : null}
      ${
        forwards.length > 0
          ? html`<div class="vl-table-wrap"><table class="vl-table vl-table-stack">
        <thead><tr><th>Service</th><th>Environment</th><th>Address here</th><th>State</th><th class="vl-num">Restarts</th><th>Since</th><th class="vl-actions"><span class="vl-sr-only">Actions</span></th></tr></thead>
        <tbody>${forwards.map(
          (f) => html`<tr key=${f.id}>
          <td data-label="Service"><strong>${f.service}</strong>:${f.port} <span class="vl-muted">${f.kind}${f.runtime ? ` · ${f.runtime}` : ''}</span></td>
          <td data-label="Environment">${f.envName || f.envId}</td>
          <td data-label="Address here"><a href=${f.url} target="_blank" rel="noopener">${f.url}</a></td>
          <td data-label="State">${stateBadge(f)}${f.message ? html`<div class="vl-hint vl-wrap-anywhere">${f.message}</div>` : null}</td>
          <td data-label="Restarts" class="vl-num">${f.restarts}</td>
          <td data-label="Since" title=${f.since}>${ago(f.since)}</td>
          <td class="vl-actions">${canOperate ? html`<${Button} class="vl-btn-small" onClick=${() => stop(f.id)}>Stop<//>` : null}</td>
        </tr>`,
        )}</tbody></table></div>`
          : null
      }
    </div>
    <div class="vl-card">
      <div class="vl-card-head">
        <h2 class="vl-card-title">Debug tunnels</h2>
        <div class="vl-row">
          ${canOperate && envs && envs.length > 0 ? html`<${Button} onClick=${() => setAdding(adding === 'tunnel' ? null : 'tunnel')} aria-expanded=${adding === 'tunnel' ? 'true' : 'false'}>Open a tunnel…<//>` : null}
          <${Button} onClick=${() => setTick((t) => t + 1)}>Refresh<//>
        </div>
      </div>
      ${adding === 'tunnel' ? html`<div class="vl-section"><${OpenTunnel} envs=${envs} onOpened=${readTunnels} /></div>` : null}
      ${tn.loading && !tn.data ? html`<${Loading} label="Reading the tunnels…" />` : null}
      <${ErrorNote} error=${tn.error} />
      ${tn.data && tunnels.length === 0 ? html`<${Empty} title="No tunnels open">A service's Debug tab opens one for its Java debug agent.<//>` : null}
      ${
        tunnels.length > 0
          ? html`<div class="vl-table-wrap"><table class="vl-table vl-table-stack">
        <thead><tr><th>Address here</th><th>Leads to</th><th>Environment</th><th>Service</th><th>Since</th><th class="vl-actions"><span class="vl-sr-only">Actions</span></th></tr></thead>
        <tbody>${tunnels.map(
          (t) => html`<tr key=${t.id}>
          <td data-label="Address here" class="vl-mono">${t.local} <${CopyButton} text=${t.local} /></td>
          <td data-label="Leads to" class="vl-mono">${t.target}</td>
          <td data-label="Environment">${t.envName || t.envId}</td>
          <td data-label="Service">${t.service || null}</td>
          <td data-label="Since" title=${t.since}>${ago(t.since)}</td>
          <td class="vl-actions">${canOperate ? html`<${Button} class="vl-btn-small" onClick=${() => closeTunnel(t.id)}>Close<//>` : null}</td>
        </tr>`,
        )}</tbody></table></div>`
          : null
      }
    </div>
  <//>`;
}
