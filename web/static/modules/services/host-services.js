// Host services: the Java programs of services.json that run on the panel's own machine or on a
// Windows environment. Their states, their newest log and, where the caller's role allows,
// start, stop, restart, install and uninstall; on this machine also their jars: collected from
// the build folders or S3, downloaded from the CI server, and set up into services/<id>/. Every
// answer's report goes to the console pane.
import { useEffect, useState } from 'preact/hooks';
import { html } from '/static/shell/html.js';
import { ErrorNote, getJSON, postJSON, qs } from '/static/shell/api.js';
import { envName, isLocalEnv } from '/static/shell/envs.js';
import { roleAtLeast, useSession } from '/static/shell/session.js';
import { Badge, Button, Confirm, Loading, Menu, Output, useAction } from '/static/shell/ui.js';
import { SnapshotDialog } from '/static/modules/services/snapshot.js';

function tone(state) {
  if (state === 'Running') return 'ok';
  if (state === 'Stopped') return 'neutral';
  if (state === 'NOT INSTALLED') return 'warn';
  return 'danger';
}

// Host services exist on this machine and on Windows environments only.
export function hasHostServices(env) {
  return !!env && (isLocalEnv(env) || env.type === 'windows');
}

export function HostServicesCard({ env }) {
  const session = useSession();
  const [statuses, setStatuses] = useState(null);
  const [running, setRunning] = useState(''); // which button's call the action runs
  const [console_, setConsole] = useState(null);
  const [lines, setLines] = useState('200');
  const [build, setBuild] = useState('');
  const [source, setSource] = useState('Auto');
  const [snapshot, setSnapshot] = useState(null);
  const [asking, setAsking] = useState(null); // {action, label} of a control of every service
  const operator = roleAtLeast(session, 'operator');
  const admin = roleAtLeast(session, 'admin');
  const remote = env.type === 'windows';

  // One call at a time (every button is off meanwhile). An answer whose `success` is false is
  // shown in the console and fails with `partial`.
  const act = useAction(async (call, partial) => {
    const answer = await call();
    if (answer && typeof answer.output === 'string') setConsole(answer.output);
    if (partial && answer && answer.success === false) throw new Error(partial);
    return answer;
  });
  const busy = act.busy ? running : '';
  const error = act.error;
  const run = (label, call, partial) => {
    setRunning(label);
    return act.run(call, partial);
  };
  const readStatus = () =>
    run('status', async () => {
      const a = await getJSON(`/api/services/status${qs({ envId: env.id })}`);
      setStatuses(a && a.statuses ? a.statuses : {});
      return a;
    });
  const readLogs = (id) =>
    run(`logs:${id}`, () =>
      getJSON(`/api/services/logs${qs({ envId: env.id, target: id, lines })}`),
    );
  const control = (action, target) =>
    run(
      `${action}:${target}`,
      () => postJSON('/api/services/control', { action, envId: env.id, target }),
      `${action} reported an error for some services; see the console.`,
    );

  // Jars on their way in: each answer says in `success` whether every step went through.
  const jars = (label, call, what) =>
    run(label, call, `${what} did not complete for every service; see the console.`);
  const artifacts = (action, what) =>
    jars(`artifacts:${action}`, () => postJSON('/api/artifacts/collect', { action }), what);
  const downloadCI = (e) => {
    e.preventDefault();
    jars(
      'ci',
      () => postJSON('/api/jenkins/download', { buildNumber: build.trim() }),
      'The CI download',
    );
  };
  const setup = () =>
    jars(
      'setup',
      async () => {
        const a = await postJSON('/api/services/setup', { source });
        // The states change with the new jars, also after a partial set-up; the console keeps
        // the set-up's report.
        if (a && typeof a.output === 'string') setConsole(a.output);
        const st = await getJSON(`/api/services/status${qs({ envId: env.id })}`);
        setStatuses(st && st.statuses ? st.statuses : {});
        return a;
      },
      'Set-up',
    );

  useEffect(() => {
    setStatuses(null);
    setConsole(null);
    readStatus();
  }, [env.id]);

  const ids = statuses ? Object.keys(statuses) : [];
  // A control of every service (no target) asks first, naming them and the environment; with no
  // service listed there is nothing for it to act on.
  const ctl = (
    action,
    target,
    label,
  ) => html`<${Button} busy=${busy === `${action}:${target}`} disabled=${busy !== '' || (!target && ids.length === 0)}
    title=${!target && ids.length === 0 ? 'No host services are listed' : undefined}
    onClick=${() => (target ? control(action, target) : setAsking({ action, label }))} aria-label=${target ? `${label} ${target}` : `${label.replace(/ all$/, '')} all services`}>${label}<//>`;
  return html`<div class="vl-card vl-host-services">
    <div class="vl-card-head">
      <h2 class="vl-card-title">Host services on ${envName(env)}</h2>
      <div class="vl-row">
        ${
          operator
            ? html`<label class="vl-inline-field"><span>Log lines</span>
          <input type="number" min="1" max="5000" value=${lines} onInput=${(e) => setLines(e.currentTarget.value)} style="width:6em" /></label>`
            : null
        }
        ${operator ? html`${ctl('start', '', 'Start all')}${ctl('stop', '', 'Stop all')}${ctl('restart', '', 'Restart all')}` : null}
        ${admin && !remote ? html`${ctl('install', '', 'Install all')}${ctl('uninstall', '', 'Uninstall all')}` : null}
        <${Button} onClick=${readStatus} busy=${busy === 'status'} disabled=${busy !== ''}>Refresh<//>
      </div>
    </div>
    <p class="vl-muted">Java services kept under ${'services/<id>/'} of ${remote ? 'the host' : 'this machine'}'s deployment root, listed in config/services.json.</p>
    ${
      operator && !remote
        ? html`<div class="vl-host-jars">
      <h3 class="vl-subtitle">Jars into place</h3>
      <div class="vl-row">
        ${
          admin
            ? html`<${Button} busy=${busy === 'artifacts:CollectAll'} disabled=${busy !== ''} onClick=${() => artifacts('CollectAll', 'Collecting')}>Collect built<//>
          <${Button} busy=${busy === 'artifacts:Upload'} disabled=${busy !== ''} onClick=${() => artifacts('Upload', 'The upload')}>Upload to S3<//>
          <${Button} busy=${busy === 'artifacts:DownloadZip'} disabled=${busy !== ''} onClick=${() => artifacts('DownloadZip', 'The S3 download')}>Download from S3<//>`
            : null
        }
        <form class="vl-row" onSubmit=${downloadCI}>
          <label class="vl-inline-field"><span>CI build</span>
            <input value=${build} onInput=${(e) => setBuild(e.currentTarget.value)} placeholder="such as 128" required pattern="[A-Za-z0-9_\-]+" style="width:9em" /></label>
          <${Button} type="submit" busy=${busy === 'ci'} disabled=${busy !== ''}>Download from CI<//>
        </form>
        <label class="vl-inline-field"><span>Jars from</span>
          <select value=${source} onChange=${(e) => setSource(e.currentTarget.value)}>
            <option value="Auto">Newest folder</option>
            <option value="local">Collected builds</option>
            <option value="jenkins">CI download</option>
            <option value="s3">S3 download</option>
          </select></label>
        <${Button} kind="primary" busy=${busy === 'setup'} disabled=${busy !== ''} onClick=${setup}>Set up services<//>
      </div>
    </div>`
        : null
    }
    <${ErrorNote} error=${error} />
    ${
      statuses !== null && ids.length === 0
        ? html`<p class="vl-note" role="status" data-no-host-services>No host services are listed for ${envName(env)}, so there is nothing to start, stop or restart.</p>`
        : null
    }
    ${statuses === null && busy === 'status' ? html`<${Loading} label="Reading the services' states…" />` : null}
    ${
      ids.length > 0
        ? html`<div class="vl-table-wrap"><table class="vl-table">
      <thead><tr><th>Service</th><th>State</th><th class="vl-actions"><span class="vl-sr-only">Actions</span></th></tr></thead>
      <tbody>${ids.map(
        (id) => html`<tr key=${id} data-host-service=${id}>
        <td><strong>${id}</strong></td>
        <td><${Badge} tone=${tone(statuses[id])}>${statuses[id]}<//></td>
        <td class="vl-actions"><div class="vl-row" style="flex-wrap:nowrap;justify-content:flex-end">
          ${
            operator
              ? html`<${Button} busy=${busy === `logs:${id}`} disabled=${busy !== ''} onClick=${() => readLogs(id)} aria-label=${`Logs of ${id}`}>Logs<//>
            ${ctl('start', id, 'Start')}${ctl('stop', id, 'Stop')}${ctl('restart', id, 'Restart')}
            <${Menu} icon label=${`More for ${id}`} items=${[{ label: 'Take snapshot', onSelect: () => setSnapshot(id) }]} />`
              : null
          }
        </div></td>
      </tr>`,
      )}</tbody></table></div>`
        : null
    }
    ${console_ !== null ? html`<h3 class="vl-subtitle">Console</h3><${Output} text=${console_} label="Host services console" />` : null}
    ${
      asking
        ? html`<${Confirm} title=${`${asking.label.replace(/ all$/, '')} every host service on ${envName(env)}?`}
      danger=${asking.action !== 'start' && asking.action !== 'install'} cancelFirst confirmLabel=${asking.label}
      onConfirm=${() => control(asking.action, '')} onClose=${() => setAsking(null)}>
      <p>${asking.label.replace(/ all$/, '')} on <strong>${envName(env)}</strong>: ${ids.length > 0 ? ids.join(', ') : 'every service listed in config/services.json'}.</p>
    <//>`
        : null
    }
    ${snapshot ? html`<${SnapshotDialog} env=${env} service=${snapshot} onClose=${() => setSnapshot(null)} />` : null}
  </div>`;
}
