// The services of one environment: their state, the named actions on them, and the ways into
// their logs, terminals, configuration and ports.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { html } from '/static/shell/html.js';
import { ErrorNote, getJSON, postJSON } from '/static/shell/api.js';
import {
  EnvPicker,
  envName,
  invalidateEnvironments,
  isLocalEnv,
  nativeType,
  pickEnv,
  rememberEnv,
  typeLabel,
  useEnvironments,
} from '/static/shell/envs.js';
import { replaceQuery, useQuery } from '/static/shell/router.js';
import { roleAtLeast, useSession } from '/static/shell/session.js';
import { useRefetchOn } from '/static/shell/events.js';
import {
  Badge,
  Button,
  Confirm,
  Empty,
  Loading,
  Menu,
  Output,
  Page,
  ReadAt,
  useAction,
  useAsync,
} from '/static/shell/ui.js';
import {
  DockerDown,
  canForward,
  dockerDown,
  findGroupOf,
  groupRows,
  isK8sView,
  isProtected,
  memAlertMB,
  parseDockerStats,
  parseDockerStatus,
  parseK8sStats,
  parseK8sStatus,
  runAction,
  stateTone,
  streamStatus,
  suggestedPort,
  viewType,
} from '/static/shell/services.js';
import { SnapshotDialog } from '/static/modules/services/snapshot.js';
import { InspectDialog } from '/static/modules/services/inspect.js';
import { ScaleDialog, SetEnvDialog } from '/static/modules/services/changes.js';
import {
  ComposeExportDialog,
  GroupDialog,
  PortForwardDialog,
  RenameGroupDialog,
} from '/static/modules/services/dialogs.js';
import { ClusterCard, HostMetricsCard, RuntimeDetect } from '/static/modules/services/host.js';
import { HostServicesCard, hasHostServices } from '/static/modules/services/host-services.js';

const kVerbs = {
  'service.start': 'Start',
  'service.stop': 'Stop',
  'service.restart': 'Restart',
  'service.remove': 'Remove',
};

// Namespaces of a cluster whose environment names none, for the filter's suggestions: an answer
// is kept for a minute, a failure is asked again after 15 s.
const nsCache = new Map();
async function clusterNamespaces(envId) {
  const hit = nsCache.get(envId);
  if (hit && hit.until > Date.now()) return hit.value;
  try {
    const value = await getJSON(`/api/environments/namespaces?envId=${encodeURIComponent(envId)}`);
    nsCache.set(envId, { value, until: Date.now() + 60_000 });
    return value;
  } catch (err) {
    nsCache.set(envId, { value: null, until: Date.now() + 15_000 });
    throw err;
  }
}

function useStatus(env, runtime, namespaces) {
  const [state, setState] = useState({
    rows: null,
    loading: false,
    error: null,
    k8s: null,
    progress: null,
    readAt: null,
  });
  const seq = useRef(0);
  const abort = useRef(null);
  const load = async () => {
    // A Windows host's own services are not read here; the page says to pick a runtime.
    if (!env || !nativeType(viewType(env, runtime))) return;
    const n = ++seq.current;
    if (abort.current) abort.current.abort();
    const ctl = new AbortController();
    abort.current = ctl;
    setState((s) => ({ ...s, loading: true, error: null, progress: null }));
    const body = { action: 'service.status', envId: env.id, runtime: runtime || undefined };
    try {
      if (isK8sView(env, runtime)) {
        if (namespaces.length > 0) body.namespaces = namespaces;
        const partial = [];
        const last = await streamStatus(
          body,
          (part) => {
            if (n !== seq.current) return;
            partial.push(...(part.rows || []));
            setState((s) => ({
              ...s,
              rows: parseK8sStatus(partial),
              progress: { done: (s.progress ? s.progress.done : 0) + 1, of: part.of },
            }));
          },
          { signal: ctl.signal },
        );
        if (n !== seq.current) return;
        const answer = last || {};
        const lines = String(answer.output || '').split('\n');
        setState({
          rows: parseK8sStatus(lines),
          loading: false,
          error: answer.error || null,
          k8s: answer.k8s || null,
          progress: null,
          readAt: Date.now(),
        });
      } else {
        const answer = await runAction(body, { signal: ctl.signal });
        if (n !== seq.current) return;
        setState({
          rows: parseDockerStatus(answer && answer.output),
          loading: false,
          error: null,
          k8s: null,
          progress: null,
          readAt: Date.now(),
        });
      }
    } catch (err) {
      if (err && err.name === 'AbortError') return;
      if (n === seq.current)
        setState((s) => ({ ...s, loading: false, error: err, progress: null }));
    }
  };
  useEffect(() => {
    setState({ rows: null, loading: false, error: null, k8s: null, progress: null, readAt: null });
    load();
    return () => abort.current && abort.current.abort();
  }, [env && env.id, runtime, namespaces.join(',')]);
  return [state, load];
}

function NamespaceFilter({ env, value, onApply }) {
  const [text, setText] = useState(value.join(', '));
  useLayoutEffect(() => setText(value.join(', ')), [value.join(',')]);
  // Suggestions: the environment's own list, else the cluster's namespaces as kubectl reads them.
  const suggested = useAsync(async () => {
    if (env.type === 'k8s' && !String(env.namespace || '').trim()) {
      const a = await clusterNamespaces(env.id);
      return a && Array.isArray(a.namespaces) ? a.namespaces : [];
    }
    return String(env.namespace || '')
      .split(/[,\n]/)
      .map((s) => s.trim())
      .filter(Boolean);
  }, [env.id]);
  const known = suggested.data || [];
  const apply = (e) => {
    e.preventDefault();
    onApply(
      text
        .split(',')
        .map((s) => s.trim())
        .filter(Boolean),
    );
  };
  return html`<form class="vl-row" onSubmit=${apply}>
    <label class="vl-inline-field"><span>Namespaces</span>
      <input value=${text} list="vl-ns-list" placeholder=${env.namespace ? 'watched ones' : 'context default; * for all'}
        onInput=${(e) => setText(e.currentTarget.value)} />
    </label>
    <datalist id="vl-ns-list">${['*', ...known].map((n) => html`<option value=${n} key=${n} />`)}</datalist>
    <${Button} type="submit">Apply<//>
    ${suggested.error ? html`<span class="vl-hint" role="status">No suggestions: ${suggested.error.message}</span>` : null}
  </form>`;
}

function ReadNotes({ k8s }) {
  if (!k8s) return null;
  const failed = (k8s.namespaces || []).filter((n) => n.error);
  if (!k8s.note && failed.length === 0) return null;
  return html`<div class="vl-warning" role="status">
    ${k8s.note ? html`<p>${k8s.note}</p>` : null}
    ${failed.length > 0 ? html`<ul class="vl-list-plain">${failed.map((n) => html`<li key=${n.name}><strong>${n.name}</strong>: ${n.message || n.error}</li>`)}</ul>` : null}
  </div>`;
}

function ActionResult({ result, onDismiss }) {
  if (!result) return null;
  return html`<div class=${result.error ? 'vl-card vl-result vl-result-error' : 'vl-card vl-result'} role="region" aria-label="Outcome of the last action" aria-live="polite">
    <div class="vl-card-head">
      <h2 class="vl-card-title">${result.title}</h2>
      <${Button} class="vl-btn-small" onClick=${onDismiss}>Dismiss<//>
    </div>
    ${result.busy ? html`<${Loading} label="Running…" />` : null}
    <${ErrorNote} error=${result.error} />
    ${result.note ? html`<p class="vl-warning">${result.note}</p>` : null}
    ${!result.busy && !result.error && result.output !== undefined ? html`<${Output} text=${result.output} />` : null}
  </div>`;
}

export default function ServicesPage() {
  const session = useSession();
  const query = useQuery();
  const { envs, error: envError, loading: envLoading } = useEnvironments();
  const envId = pickEnv(envs, query.env);
  const env = (envs || []).find((e) => e.id === envId) || null;
  const runtime = query.runtime === 'docker' || query.runtime === 'k8s' ? query.runtime : '';
  const namespaces = (query.ns || '')
    .split(',')
    .map((s) => s.trim())
    .filter(Boolean);
  const [extra, setExtra] = useState({}); // group and protection lists changed since the read
  const envView = env ? { ...env, ...(extra[env.id] || {}) } : null;
  const [status, reload] = useStatus(env, runtime, namespaces);
  const latestRows = useRef(null);
  latestRows.current = status.rows;
  // What happens elsewhere (another tab, a colleague, a schedule) shows here too: every action
  // is written to the audit log, whose live event makes the page read the services again.
  useRefetchOn(['audit'], () => {
    if (env && nativeType(viewType(env, runtime))) reload();
  });
  const usageRead = useAction(async () => {
    const body = { action: 'service.stats', envId: env.id, runtime: runtime || undefined };
    if (k8s && namespaces.length > 0) body.namespaces = namespaces;
    const answer = await runAction(body);
    // A figure belongs to the state its container had when it was read: a container stopped
    // or started since shows none until usage is read again.
    const states = new Map((latestRows.current || []).map((row) => [row.name, row.state]));
    return {
      warning: answer && answer.error ? answer.error : null,
      docker: k8s ? null : parseDockerStats(answer.output),
      k8s: k8s ? parseK8sStats(answer.output) : null,
      states,
    };
  });
  const read = usageRead.data || {};
  const usage = {
    busy: usageRead.busy,
    error: usageRead.error || read.warning || null,
    docker: read.docker || null,
    k8s: read.k8s || null,
    states: read.states,
  };
  const [result, setResult] = useState(null);
  const [dialog, setDialog] = useState(null);
  const [collapsed, setCollapsed] = useState({});

  useEffect(() => {
    if (env) rememberEnv(env.id);
    usageRead.reset();
    setResult(null);
  }, [envId, runtime]);

  const k8s = isK8sView(env, runtime);
  const vtype = viewType(env, runtime);
  const isAdmin = roleAtLeast(session, 'admin');
  const canOperate = roleAtLeast(session, 'operator');
  const canDeploy = roleAtLeast(session, 'deployer');
  const sections = useMemo(
    () => groupRows(status.rows || [], envView && envView.serviceGroups),
    [status.rows, envView && envView.serviceGroups],
  );

  const setQuery = (patch) =>
    replaceQuery({ env: envId, runtime, ns: namespaces.join(','), ...patch });

  const updateEnvExtra = (patch) => {
    setExtra((x) => ({ ...x, [env.id]: { ...(x[env.id] || {}), ...patch } }));
    invalidateEnvironments();
  };

  // Runs an action now, showing progress and its outcome above the table.
  const run = async (action, services, more = {}) => {
    const title = `${kVerbs[action] || action} ${services.join(', ')}`;
    setResult({ title, busy: true });
    try {
      const answer = await runAction({
        action,
        envId: env.id,
        runtime: runtime || undefined,
        services,
        ...more,
      });
      setResult({ title: `${title}: done`, output: answer ? answer.output : '' });
      // Figures shown before are read again once the list is, for the states it shows.
      const shown = usage.docker || usage.k8s;
      reload().then(() => shown && readUsage());
    } catch (err) {
      setResult({ title: `${title}: failed`, error: err });
    }
  };

  // Asks first where a mistake costs: removals, a whole section at once, and every change on a
  // protected environment.
  const act = (action, services, { bulk = false } = {}) => {
    const names = services.join(', ');
    if (bulk) {
      setDialog({
        kind: 'confirm',
        title: `${kVerbs[action]} ${services.length} service${services.length === 1 ? '' : 's'} on ${envName(env)}?`,
        body: html`<p>${kVerbs[action]} on <strong>${envName(env)}</strong>: ${names}.</p>
          ${env.protect ? html`<p class="vl-warning">${envName(env)} is a protected environment.</p>` : null}`,
        danger: action !== 'service.start',
        cancelFirst: true,
        label: `${kVerbs[action]} all`,
        onConfirm: () => run(action, services),
      });
      return;
    }
    if (action === 'service.remove' || env.protect) {
      setDialog({
        kind: 'confirm',
        title: action === 'service.remove' ? `Remove ${names}?` : `${kVerbs[action]} ${names}?`,
        body: html`${
          action === 'service.remove'
            ? html`<p>${k8s ? 'The deployment is deleted' : 'The container is stopped and deleted'} on <strong>${envName(env)}</strong>. This cannot be undone from here.</p>`
            : null
        }
          ${env.protect ? html`<p class="vl-warning">${envName(env)} is a protected environment.</p>` : null}`,
        danger: action === 'service.remove',
        label: kVerbs[action],
        onConfirm: () => run(action, services),
      });
      return;
    }
    run(action, services);
  };

  const readUsage = () => usageRead.run();

  const toggleProtect = async (row) => {
    const protect = !isProtected(envView, row.id);
    setResult({ title: `${protect ? 'Protect' : 'Unprotect'} ${row.id}`, busy: true });
    try {
      const answer = await postJSON('/api/environments/protect-service', {
        envId: env.id,
        service: row.id,
        protect,
      });
      updateEnvExtra({ protectedServices: answer.protectedServices || [] });
      setResult({
        title: protect ? `${row.id} is protected from removal` : `${row.id} may be removed again`,
      });
    } catch (err) {
      setResult({ title: `${protect ? 'Protect' : 'Unprotect'} ${row.id}: failed`, error: err });
    }
  };

  // A change of the groups; a dialog that asked for it shows the error itself and stays open
  // (shown: false), a menu item's error goes to the outcome card.
  const groupOp = async (body, title, { shown = true } = {}) => {
    setResult({ title, busy: true });
    try {
      const answer = await postJSON('/api/environments/service-groups', { envId: env.id, ...body });
      updateEnvExtra({ serviceGroups: answer.serviceGroups || [] });
      setResult(null);
    } catch (err) {
      setResult(shown ? { title: `${title}: failed`, error: err } : null);
      if (!shown) throw err;
    }
  };

  const rowMenu = (row) => {
    const q = (extraQ) =>
      new URLSearchParams({
        env: env.id,
        service: row.id,
        ...(runtime ? { runtime } : {}),
        ...extraQ,
      }).toString();
    const group = findGroupOf(envView.serviceGroups, row.id);
    const prot = isProtected(envView, row.id);
    return [
      canOperate && { label: 'Logs', href: `/logs?${q({})}` },
      isAdmin &&
        (!isLocalEnv(env) || session.localShell) && {
          label: 'Terminal',
          href: `/terminal?${q({})}`,
        },
      canOperate && {
        label: k8s ? 'Inspect deployment' : 'Inspect container',
        onSelect: () => setDialog({ kind: 'inspect', row }),
      },
      canOperate &&
        k8s && {
          label: 'Describe',
          onSelect: () => setDialog({ kind: 'inspect', row, tab: 'describe' }),
        },
      canOperate && {
        label: 'Take snapshot',
        onSelect: () => setDialog({ kind: 'snapshot', row }),
      },
      canOperate && { label: 'Start', onSelect: () => act('service.start', [row.id]) },
      canOperate && { label: 'Stop', onSelect: () => act('service.stop', [row.id]) },
      canOperate && { label: 'Restart', onSelect: () => act('service.restart', [row.id]) },
      canOperate && k8s && { label: 'Scale…', onSelect: () => setDialog({ kind: 'scale', row }) },
      canDeploy && {
        label: 'Change environment variables…',
        onSelect: () => setDialog({ kind: 'setenv', row }),
      },
      canOperate &&
        canForward(session, env, runtime) && {
          label: 'Forward a port…',
          onSelect: () => setDialog({ kind: 'forward', row }),
        },
      isAdmin && {
        label: group ? `Move to another group…` : 'Add to a group…',
        onSelect: () => setDialog({ kind: 'group', rows: [row] }),
      },
      isAdmin &&
        group && {
          label: `Take out of ${group.name}`,
          onSelect: () =>
            groupOp({ op: 'remove', services: [row.id] }, `Take ${row.id} out of ${group.name}`),
        },
      isAdmin && {
        label: prot ? 'Allow removal' : 'Protect from removal',
        onSelect: () => toggleProtect(row),
      },
      canDeploy && {
        label: 'Remove…',
        danger: true,
        disabled: prot,
        onSelect: () => act('service.remove', [row.id]),
      },
    ];
  };

  const sectionMenu = (sec) => {
    const ids = sec.rows.map((r) => r.id);
    return [
      canOperate &&
        ids.length > 0 && {
          label: 'Start all',
          onSelect: () => act('service.start', ids, { bulk: true }),
        },
      canOperate &&
        ids.length > 0 && {
          label: 'Stop all',
          onSelect: () => act('service.stop', ids, { bulk: true }),
        },
      canOperate &&
        ids.length > 0 && {
          label: 'Restart all',
          onSelect: () => act('service.restart', ids, { bulk: true }),
        },
      isAdmin &&
        vtype !== 'k8s' &&
        ids.length > 0 && {
          label: 'Export as compose file…',
          onSelect: () => setDialog({ kind: 'compose', section: sec }),
        },
      isAdmin &&
        sec.kind === 'project' &&
        ids.length > 0 && {
          label: 'Keep as a group…',
          onSelect: () => setDialog({ kind: 'group', rows: sec.rows, name: sec.name }),
        },
      isAdmin &&
        sec.kind === 'group' && {
          label: 'Rename group…',
          onSelect: () => setDialog({ kind: 'rename', section: sec }),
        },
      isAdmin &&
        sec.kind === 'group' && {
          label: 'Delete group',
          onSelect: () =>
            setDialog({
              kind: 'confirm',
              title: `Delete the group ${sec.name}?`,
              label: 'Delete group',
              body: html`<p>Its services stay as they are; only the grouping goes.</p>`,
              onConfirm: () =>
                groupOp({ op: 'delete', name: sec.name }, `Delete group ${sec.name}`, {
                  shown: false,
                }),
            }),
        },
    ];
  };

  let body;
  if (envLoading && !envs)
    body = html`<div class="vl-card"><${Loading} label="Reading environments…" /></div>`;
  else if (envError && !envs)
    body = html`<div class="vl-card"><${ErrorNote} error=${envError} /></div>`;
  else if (!env) {
    body = html`<div class="vl-card"><${Empty} title="No environments yet">
      <p>Add the hosts and clusters you run services on under <a href="/environments">Environments</a>.</p>
    <//></div>`;
  } else {
    const memLimit = memAlertMB(env);
    const cols = k8s ? 4 : 3;
    const statsCols = usage.docker ? 2 : 0;
    const tableRows = [];
    for (const sec of sections) {
      const open = !collapsed[sec.key];
      if (sec.name) {
        const menu = sectionMenu(sec).filter(Boolean);
        tableRows.push(html`<tr class="vl-group-row" key=${`h:${sec.key}`}>
          <th colspan=${cols + statsCols}>
            <button type="button" class="vl-group-toggle" aria-expanded=${open ? 'true' : 'false'}
              onClick=${() => setCollapsed((c) => ({ ...c, [sec.key]: open }))}>
              <span class="vl-caret" aria-hidden="true">▸</span>${sec.name}
            </button>
            ${' '}<${Badge}>${sec.kind === 'project' ? 'compose project' : sec.kind === 'group' ? 'group' : ''}${sec.kind !== 'rest' ? ` · ${sec.rows.length}` : sec.rows.length}<//>
            ${sec.folder ? html` <span class="vl-muted vl-mono">${sec.folder}</span>` : null}
          </th>
          <th class="vl-actions">${menu.length > 0 ? html`<${Menu} icon label=${`Actions for ${sec.name}`} items=${menu} />` : null}</th>
        </tr>`);
      }
      if (!open) continue;
      if (sec.rows.length === 0) {
        tableRows.push(
          html`<tr key=${`e:${sec.key}`}><td colspan=${cols + statsCols + 1} class="vl-muted">None of this group's services ${k8s ? 'is deployed' : 'runs'} here.</td></tr>`,
        );
      }
      for (const row of sec.rows) {
        const fresh = usage.docker && usage.states && usage.states.get(row.name) === row.state;
        const st = fresh ? usage.docker.get(row.name) : null;
        const hot = st && memLimit > 0 && st.memMB > memLimit;
        tableRows.push(html`<tr key=${row.id} data-service=${row.id}>
          <td class="vl-wrap-anywhere"><strong>${row.id}</strong>${isProtected(envView, row.id) ? html` <${Badge} tone="accent" title="Protected from removal">protected<//>` : null}</td>
          <td><${Badge} tone=${stateTone(row.state)}>${row.state || 'unknown'}<//></td>
          ${k8s ? html`<td class="vl-num">${row.replicas}</td>` : null}
          <td class="vl-mono">${row.ports || html`<span class="vl-muted">—</span>`}</td>
          ${usage.docker ? html`<td class=${hot ? 'vl-num vl-danger-text' : 'vl-num'}>${st ? st.mem : ''}</td><td class="vl-num">${st ? st.cpuPct : ''}</td>` : null}
          <td class="vl-actions"><${Menu} icon label=${`Actions for ${row.id}`} items=${rowMenu(row)} /></td>
        </tr>`);
      }
    }
    const down = !k8s && dockerDown(status.error);
    const rows = down ? null : status.rows;
    body = html`
      <${ActionResult} result=${result} onDismiss=${() => setResult(null)} />
      <div class="vl-card">
        <div class="vl-card-head">
          <h2 class="vl-card-title">${k8s ? 'Deployments' : 'Containers'} on ${envName(env)}
            <span class="vl-muted"> · ${runtime ? `${runtime === 'k8s' ? 'Kubernetes' : 'Docker'} on the host` : typeLabel(env.type)}</span></h2>
          <div class="vl-row">
            <${ReadAt} at=${status.readAt} />
            ${k8s ? html`<${NamespaceFilter} env=${env} value=${namespaces} onApply=${(ns) => setQuery({ ns: ns.join(',') })} />` : null}
            <${Button} onClick=${readUsage} busy=${usage.busy} disabled=${!rows || rows.length === 0}>Read usage<//>
            <${Button} onClick=${reload} busy=${status.loading} disabled=${!nativeType(vtype)}>Refresh<//>
          </div>
        </div>
        ${!nativeType(vtype) ? html`<p class="vl-note">The panel reads services of POSIX, Docker and Kubernetes environments. For a ${typeLabel(env.type)}, pick a runtime its host has (Docker or Kubernetes) above.</p>` : null}
        ${status.progress ? html`<p class="vl-loading" role="status"><span class="vl-spinner" aria-hidden="true"></span>Read ${status.progress.done} of ${status.progress.of} namespace${status.progress.of === 1 ? '' : 's'}…</p>` : null}
        ${down ? html`<${DockerDown} env=${env} why=${down} error=${status.error} />` : html`<${ErrorNote} error=${status.error} />`}
        <${ErrorNote} error=${usage.error} />
        <${ReadNotes} k8s=${status.k8s} />
        ${rows === null && status.loading && !status.progress ? html`<${Loading} label=${`Reading the ${k8s ? 'deployments' : 'containers'}…`} />` : null}
        ${
          rows && rows.length === 0 && !status.loading && !status.error
            ? html`<${Empty} title=${k8s ? 'No deployments' : 'No containers'}>
          <p>${k8s ? 'No deployment was found in the namespaces read.' : 'Docker answers on the host and lists no containers.'}</p><//>`
            : null
        }
        ${
          rows && rows.length > 0
            ? html`<div class="vl-table-wrap"><table class="vl-table vl-services">
          <thead><tr>
            <th>Name</th><th>State</th>${k8s ? html`<th class="vl-num">Ready</th>` : null}<th>Ports</th>
            ${usage.docker ? html`<th class="vl-num">Memory</th><th class="vl-num">CPU</th>` : null}
            <th class="vl-actions"><span class="vl-sr-only">Actions</span></th>
          </tr></thead>
          <tbody>${tableRows}</tbody>
        </table></div>`
            : null
        }
        ${
          usage.k8s
            ? html`<h3 class="vl-subtitle">Pod usage</h3>
          ${
            usage.k8s.length === 0
              ? html`<p class="vl-muted">No pod usage was reported (the cluster may have no metrics server).</p>`
              : html`<div class="vl-table-wrap"><table class="vl-table">
            <thead><tr><th>Pod</th><th class="vl-num">CPU</th><th class="vl-num">Memory</th></tr></thead>
            <tbody>${usage.k8s.map(
              (p) => html`<tr key=${p.namespace + p.pod}>
              <td class="vl-wrap-anywhere">${p.namespace ? `${p.namespace}/` : ''}${p.pod}</td>
              <td class="vl-num">${p.cpu}</td>
              <td class=${memLimit > 0 && p.memMB > memLimit ? 'vl-num vl-danger-text' : 'vl-num'}>${p.mem}</td>
            </tr>`,
            )}</tbody></table></div>`
          }`
            : null
        }
      </div>
      ${/* Cards of one environment start empty for another: a new instance per environment. */ ''}
      ${vtype === 'k8s' ? html`<${ClusterCard} key=${`c:${env.id}:${runtime}`} env=${env} runtime=${runtime} />` : null}
      ${vtype !== 'k8s' && nativeType(vtype) ? html`<${HostMetricsCard} key=${`h:${env.id}:${runtime}`} env=${env} runtime=${runtime} />` : null}
      ${hasHostServices(env) ? html`<${HostServicesCard} key=${`s:${env.id}`} env=${env} />` : null}
    `;
  }

  const actions = env
    ? html`
    <${EnvPicker} envs=${envs} value=${envId} onChange=${(id) => setQuery({ env: id, ns: '' })} />
    <label class="vl-inline-field"><span>Runtime</span>
      <select value=${runtime} onChange=${(e) => setQuery({ runtime: e.currentTarget.value, ns: '' })}>
        <option value="">The environment's own</option>
        <option value="docker">Docker on the host</option>
        <option value="k8s">Kubernetes on the host</option>
      </select>
    </label>
    <${RuntimeDetect} env=${env} onPick=${(rt) => setQuery({ runtime: rt, ns: '' })} />`
    : null;

  return html`<${Page} title="Services" actions=${actions} wide>
    ${body}
    ${
      dialog && dialog.kind === 'confirm'
        ? html`<${Confirm} title=${dialog.title} danger=${dialog.danger} cancelFirst=${dialog.cancelFirst} confirmLabel=${dialog.label}
      onConfirm=${dialog.onConfirm} onClose=${() => setDialog(null)}>${dialog.body}<//>`
        : null
    }
    ${
      dialog && dialog.kind === 'inspect'
        ? html`<${InspectDialog} env=${env} runtime=${runtime} row=${dialog.row} initialTab=${dialog.tab}
      stats=${usage.docker && usage.states && usage.states.get(dialog.row.name) === dialog.row.state ? usage.docker.get(dialog.row.name) : null}
      onClose=${() => setDialog(null)} onChangeEnv=${(inspection) => setDialog({ kind: 'setenv', row: dialog.row, inspection })} />`
        : null
    }
    ${
      dialog && dialog.kind === 'setenv'
        ? html`<${SetEnvDialog} env=${env} runtime=${runtime} row=${dialog.row} inspection=${dialog.inspection}
      onClose=${() => setDialog(null)} onDone=${() => reload()} />`
        : null
    }
    ${
      dialog && dialog.kind === 'scale'
        ? html`<${ScaleDialog} env=${env} runtime=${runtime} row=${dialog.row}
      onClose=${() => setDialog(null)} onDone=${() => reload()} />`
        : null
    }
    ${dialog && dialog.kind === 'forward' ? html`<${PortForwardDialog} env=${env} runtime=${runtime} row=${dialog.row} onClose=${() => setDialog(null)} />` : null}
    ${dialog && dialog.kind === 'snapshot' ? html`<${SnapshotDialog} env=${env} service=${dialog.row.id} port=${suggestedPort(dialog.row)} onClose=${() => setDialog(null)} />` : null}
    ${dialog && dialog.kind === 'compose' ? html`<${ComposeExportDialog} env=${env} runtime=${runtime} section=${dialog.section} onClose=${() => setDialog(null)} />` : null}
    ${
      dialog && dialog.kind === 'group'
        ? html`<${GroupDialog} env=${envView} rows=${dialog.rows} name=${dialog.name}
      onSubmit=${(name) => groupOp({ op: 'add', name, services: dialog.rows.map((r) => r.id) }, `Add to ${name}`, { shown: false })} onClose=${() => setDialog(null)} />`
        : null
    }
    ${
      dialog && dialog.kind === 'rename'
        ? html`<${RenameGroupDialog} name=${dialog.section.name}
      onSubmit=${(newName) => groupOp({ op: 'rename', name: dialog.section.name, newName }, `Rename ${dialog.section.name}`, { shown: false })} onClose=${() => setDialog(null)} />`
        : null
    }
  <//>`;
}
