// Host services: the Java programs of services.json that run on the panel's own machine or on a
// Windows environment. Their states, their newest log and, where the caller's role allows,
// start, stop, restart, install and uninstall; every answer's report goes to the console pane.
import { useEffect, useState } from 'preact/hooks';
import { html } from '/static/shell/html.js';
import { ErrorNote, getJSON, postJSON, qs } from '/static/shell/api.js';
import { envName, isLocalEnv } from '/static/shell/envs.js';
import { roleAtLeast, useSession } from '/static/shell/session.js';
import { Badge, Button, Loading, Output } from '/static/shell/ui.js';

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
  const [busy, setBusy] = useState('');
  const [error, setError] = useState(null);
  const [console_, setConsole] = useState(null);
  const [lines, setLines] = useState('200');
  const operator = roleAtLeast(session, 'operator');
  const admin = roleAtLeast(session, 'admin');
  const remote = env.type === 'windows';

  const run = async (label, call) => {
    setBusy(label);
    setError(null);
    try {
      const answer = await call();
      if (answer && typeof answer.output === 'string') setConsole(answer.output);
      return answer;
    } catch (err) {
      setError(err);
      return null;
    } finally {
      setBusy('');
    }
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
    run(`${action}:${target}`, async () => {
      const a = await postJSON('/api/services/control', { action, envId: env.id, target });
      if (a && a.success === false)
        setError(new Error(`${action} reported an error for some services; see the console.`));
      return a;
    });

  useEffect(() => {
    setStatuses(null);
    setConsole(null);
    readStatus();
  }, [env.id]);

  const ids = statuses ? Object.keys(statuses) : [];
  const ctl = (
    action,
    target,
    label,
  ) => html`<${Button} busy=${busy === `${action}:${target}`} disabled=${busy !== ''}
    onClick=${() => control(action, target)} aria-label=${`${label} ${target || 'all services'}`}>${label}<//>`;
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
    <${ErrorNote} error=${error} />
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
            ${ctl('start', id, 'Start')}${ctl('stop', id, 'Stop')}${ctl('restart', id, 'Restart')}`
              : null
          }
        </div></td>
      </tr>`,
      )}</tbody></table></div>`
        : null
    }
    ${console_ !== null ? html`<h3 class="vl-subtitle">Console</h3><${Output} text=${console_} label="Host services console" />` : null}
  </div>`;
}
