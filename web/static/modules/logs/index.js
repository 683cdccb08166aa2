// Live logs of one service: the last lines and then every new one, followed over a WebSocket,
// and the whole log as a file.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { html } from '/static/shell/html.js';
import { ErrorNote, downloadFile, qs, wsURL } from '/static/shell/api.js';
import { EnvPicker, envName, pickEnv, rememberEnv, useEnvironments } from '/static/shell/envs.js';
import { replaceQuery, useQuery } from '/static/shell/router.js';
import { openTerminal, pipeSocket } from '/static/shell/term.js';
import { Button, Empty, Loading, Page, useAction, useAsync } from '/static/shell/ui.js';
import {
  DockerDown,
  dockerDown,
  isK8sView,
  parseDockerStatus,
  parseK8sStatus,
  runAction,
} from '/static/shell/services.js';

// The services of an environment, for the picker; a failure leaves a free-text field and says
// why the list is empty.
function useServiceNames(env, runtime) {
  return useAsync(async () => {
    if (!env) return [];
    const a = await runAction({
      action: 'service.status',
      envId: env.id,
      runtime: runtime || undefined,
    });
    const rows = isK8sView(env, runtime)
      ? parseK8sStatus(String(a.output || '').split('\n'))
      : parseDockerStatus(a.output);
    return rows.map((r) => r.id);
  }, [env && env.id, runtime]);
}

// All a stream said before it ended, when that is a refusal rather than log lines: Docker's and
// kubectl's own errors for an unknown container or workload, or the panel's notice that it could
// not follow.
const kRefusal =
  /^(Error response from daemon: |Error: No such |Error from server|\*\*\* could not follow logs: )/;
const kRefusalMaxBytes = 2048;

function streamRefusal(text) {
  const t = String(text || '').trim();
  if (t === '' || t.length > kRefusalMaxBytes || t.split('\n').length > 3 || !kRefusal.test(t))
    return null;
  return t.replace(/^\*\*\* (.*?)\s*\*\*\*$/s, '$1').replace(/\s*\n\s*/g, ' ');
}

function LogView({ env, service, runtime, lines }) {
  const box = useRef(null);
  const termRef = useRef(null);
  const [state, setState] = useState('connecting'); // connecting, open, ended, failed
  const [error, setError] = useState(null);
  const [attempt, setAttempt] = useState(0);
  const params = { env: env.id, service, runtime, lines };

  useEffect(() => {
    const t = openTerminal(box.current, { readOnly: true, convertEol: true });
    termRef.current = t;
    return () => t.dispose();
  }, []);

  useEffect(() => {
    const t = termRef.current;
    let opened = false;
    let live = true;
    setState('connecting');
    setError(null);
    const ws = new WebSocket(wsURL('/api/logs/stream', params));
    ws.binaryType = 'arraybuffer';
    ws.onopen = () => {
      opened = true;
      setState('open');
    };
    // The first bytes are kept to tell a refusal from log lines once the stream has ended.
    let head = '';
    const decoder = new TextDecoder();
    pipeSocket(ws, t, {
      path: '/api/logs/stream',
      params,
      isLive: () => live,
      wasOpened: () => opened,
      setState: (next) => {
        const refusal = next === 'ended' ? streamRefusal(head) : null;
        if (refusal) {
          t.term.reset();
          setError(refusal);
          setState('failed');
          return;
        }
        setState(next);
      },
      setError,
      fallback: 'The log stream could not be opened.',
    });
    const show = ws.onmessage;
    ws.onmessage = (ev) => {
      if (head.length <= kRefusalMaxBytes)
        head += typeof ev.data === 'string' ? ev.data : decoder.decode(ev.data, { stream: true });
      show(ev);
    };
    return () => {
      live = false;
      ws.onclose = null;
      ws.close();
    };
  }, [attempt]);

  const reconnect = () => {
    termRef.current.term.write('\r\n\x1b[2m--- reconnecting ---\x1b[0m\r\n');
    setAttempt((a) => a + 1);
  };

  return html`<div class="vl-stack">
    <${ErrorNote} error=${error} />
    <div class="vl-term-box vl-log-box" ref=${box} aria-label=${`Log of ${service}`}>
      ${state === 'connecting' ? html`<div class="vl-term-status"><${Loading} label="Connecting…" /></div>` : null}
      ${
        state === 'ended' || state === 'failed'
          ? html`<div class="vl-term-status" role="status">
        <span>${state === 'ended' ? 'The log stream ended.' : 'Not following.'}</span>
        <${Button} class="vl-btn-small" kind="primary" onClick=${reconnect}>Follow again<//>
      </div>`
          : null
      }
    </div>
    <div class="vl-row">
      <span class="vl-muted" role="status">${state === 'open' ? `Following ${service} on ${envName(env)}` : ''}</span>
      <span class="vl-toolbar-spacer"></span>
      <${Button} onClick=${() => termRef.current.term.clear()}>Clear<//>
    </div>
  </div>`;
}

export default function LogsPage() {
  const query = useQuery();
  const { envs, error: envError, loading } = useEnvironments();
  const envId = pickEnv(envs, query.env);
  const env = (envs || []).find((e) => e.id === envId) || null;
  const runtime = query.runtime === 'docker' || query.runtime === 'k8s' ? query.runtime : '';
  const lines = Number.parseInt(query.lines, 10) > 0 ? Number.parseInt(query.lines, 10) : 200;
  const service = query.service || '';
  const listing = useServiceNames(env, runtime);
  const names = listing.data || [];
  const down = env && !isK8sView(env, runtime) ? dockerDown(listing.error) : null;
  const [draft, setDraft] = useState({ service, lines: String(lines) });

  useLayoutEffect(() => setDraft({ service, lines: String(lines) }), [service, lines]);
  useEffect(() => {
    if (env) rememberEnv(env.id);
  }, [envId]);

  const follow = (e) => {
    e.preventDefault();
    const n = Number.parseInt(draft.lines, 10);
    replaceQuery({
      env: envId,
      runtime,
      service: draft.service.trim(),
      lines: n > 0 ? Math.min(n, 5000) : '',
    });
  };

  const download = useAction(() =>
    downloadFile(`/api/logs/download${qs({ env: envId, service, runtime })}`, `${service}.log`),
  );
  const getWhole = () => download.run();

  let body;
  if (loading && !envs)
    body = html`<div class="vl-card"><${Loading} label="Reading environments…" /></div>`;
  else if (envError && !envs)
    body = html`<div class="vl-card"><${ErrorNote} error=${envError} /></div>`;
  else if (!env)
    body = html`<div class="vl-card"><${Empty} title="No environments yet"><p>Add one under <a href="/environments">Environments</a>.</p><//></div>`;
  else {
    body = html`<div class="vl-card">
      <form class="vl-toolbar" onSubmit=${follow}>
        <${EnvPicker} envs=${envs} value=${envId} onChange=${(id) => replaceQuery({ env: id, runtime, service: '', lines })} />
        <label class="vl-inline-field"><span>Runtime</span>
          <select value=${runtime} onChange=${(e) => replaceQuery({ env: envId, runtime: e.currentTarget.value, service: '', lines })}>
            <option value="">The environment's own</option>
            <option value="docker">Docker on the host</option>
            <option value="k8s">Kubernetes on the host</option>
          </select>
        </label>
        <label class="vl-inline-field"><span>Service</span>
          <input list="vl-log-services" value=${draft.service} placeholder="name" autocapitalize="none" spellcheck=${false}
            onInput=${(e) => setDraft({ ...draft, service: e.currentTarget.value })} />
        </label>
        <datalist id="vl-log-services">${names.map((n) => html`<option value=${n} key=${n} />`)}</datalist>
        <label class="vl-inline-field"><span>Past lines</span>
          <input type="number" min="1" max="5000" inputmode="numeric" value=${draft.lines} class="vl-narrow-input"
            onInput=${(e) => setDraft({ ...draft, lines: e.currentTarget.value })} />
        </label>
        <${Button} type="submit" kind="primary" disabled=${draft.service.trim() === ''}>Follow<//>
        <span class="vl-toolbar-spacer"></span>
        <${Button} onClick=${getWhole} busy=${download.busy} disabled=${!service}>Download the whole log<//>
      </form>
      <${ErrorNote} error=${download.error} />
      ${down ? html`<${DockerDown} env=${env} why=${down} error=${listing.error} />` : null}
      ${
        !down && listing.error
          ? html`<p class="vl-hint" role="status">The services of ${envName(env)} could not be listed: ${listing.error.message}. Type the name instead.</p>`
          : null
      }
      ${
        service
          ? html`<${LogView} key=${`${envId}|${runtime}|${service}|${lines}`} env=${env} service=${service} runtime=${runtime} lines=${lines} />`
          : html`<${Empty} title="Pick a service">Name a container or workload of ${envName(env)} to follow its log.<//>`
      }
    </div>`;
  }
  return html`<${Page} title="Logs" wide>${body}<//>`;
}
