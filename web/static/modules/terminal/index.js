// Terminals in the browser: a login shell on an environment's host, or a shell inside one of its
// containers or workloads. On the panel's own machine only a container's shell opens, and only
// where the session says it can. One WebSocket per tab; a tab can connect again after it ended,
// but not after the panel refused to open it.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from '/static/shell/html.js';
import { ErrorNote, wsURL } from '/static/shell/api.js';
import {
  EnvPicker,
  envName,
  isLocalEnv,
  pickEnv,
  rememberEnv,
  useEnvironments,
} from '/static/shell/envs.js';
import { useSession } from '/static/shell/session.js';
import { replaceQuery, useQuery } from '/static/shell/router.js';
import { openTerminal, pipeSocket } from '/static/shell/term.js';
import { Button, Empty, Loading, Page } from '/static/shell/ui.js';

let nextTab = 1;

const kNameContainer = 'Name the container on this machine to open a shell in.';

function TermTab({ tab, visible, onTitle }) {
  const box = useRef(null);
  const termRef = useRef(null);
  const sockRef = useRef(null);
  const [state, setState] = useState('connecting');
  const [error, setError] = useState(null);
  const [attempt, setAttempt] = useState(0);
  const params = { env: tab.env.id, service: tab.service, runtime: tab.runtime };

  const send = (msg) => {
    const ws = sockRef.current;
    if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(msg));
  };

  useEffect(() => {
    const t = openTerminal(box.current, {
      onResize: (cols, rows) => send({ type: 'resize', cols, rows }),
    });
    termRef.current = t;
    const sub = t.term.onData((data) => send({ type: 'data', data }));
    const title = t.term.onTitleChange((s) => s && onTitle(s));
    return () => {
      sub.dispose();
      title.dispose();
      t.dispose();
    };
  }, []);

  useEffect(() => {
    const t = termRef.current;
    let opened = false;
    let live = true;
    setState('connecting');
    setError(null);
    const ws = new WebSocket(wsURL('/api/terminal', params));
    ws.binaryType = 'arraybuffer';
    sockRef.current = ws;
    ws.onopen = () => {
      opened = true;
      setState('open');
      t.fit();
      const { cols, rows } = t.size();
      send({ type: 'resize', cols, rows });
      if (visible) t.term.focus();
    };
    pipeSocket(ws, t, {
      path: '/api/terminal',
      params,
      isLive: () => live,
      wasOpened: () => opened,
      setState,
      setError,
      fallback: 'The terminal could not be opened.',
      onRefused: () => setState('refused'),
    });
    return () => {
      live = false;
      ws.onclose = null;
      ws.close();
      if (sockRef.current === ws) sockRef.current = null;
    };
  }, [attempt]);

  useEffect(() => {
    if (visible && termRef.current) {
      requestAnimationFrame(() => {
        termRef.current.fit();
        termRef.current.term.focus();
      });
    }
  }, [visible]);

  const reconnect = () => {
    termRef.current.term.write('\r\n\x1b[2m--- connecting again ---\x1b[0m\r\n');
    setAttempt((a) => a + 1);
  };

  return html`<div class="vl-stack" hidden=${!visible} role="tabpanel" aria-label=${tab.label}>
    <${ErrorNote} error=${error} />
    <div class="vl-term-box" ref=${box} data-state=${state}>
      ${state === 'connecting' ? html`<div class="vl-term-status"><${Loading} label="Connecting…" /></div>` : null}
      ${state === 'refused' ? html`<div class="vl-term-status" role="status"><span>Not opened.</span></div>` : null}
      ${
        state === 'ended' || state === 'failed'
          ? html`<div class="vl-term-status" role="status">
        <span>${state === 'ended' ? 'The session ended.' : 'Not connected.'}</span>
        <${Button} class="vl-btn-small" kind="primary" onClick=${reconnect}>Connect again<//>
      </div>`
          : null
      }
    </div>
  </div>`;
}

export default function TerminalPage() {
  const query = useQuery();
  const { envs, error: envError, loading } = useEnvironments();
  const [tabs, setTabs] = useState([]);
  const [current, setCurrent] = useState(null);
  const [draft, setDraft] = useState({ env: '', service: '', runtime: '' });
  const [asked, setAsked] = useState('');
  const started = useRef(false);
  const session = useSession();
  // This machine is offered only for its containers, and only where its shell can open.
  const localShell = !!(session && session.localShell);
  const offered = envs ? envs.filter((e) => localShell || !isLocalEnv(e)) : null;
  const chosen = (offered || []).find((e) => e.id === draft.env) || null;
  const chosenLocal = isLocalEnv(chosen);

  const open = (env, service, runtime) => {
    const id = nextTab++;
    const label = `${service || 'shell'} · ${envName(env)}`;
    setTabs((t) => [...t, { id, env, service, runtime, label }]);
    setCurrent(id);
    rememberEnv(env.id);
  };

  // An address naming an environment opens its terminal at once (the services page links here).
  useEffect(() => {
    if (!offered || started.current) return;
    started.current = true;
    const envId = pickEnv(offered, query.env);
    // A choice made while the list was still being read is kept.
    setDraft((d) => ({
      env: d.env || envId,
      service: d.service || query.service || '',
      runtime: d.runtime || query.runtime || '',
    }));
    const env = offered.find((e) => e.id === query.env);
    if (env && (!isLocalEnv(env) || query.service)) {
      open(
        env,
        query.service || '',
        query.runtime === 'docker' || query.runtime === 'k8s' ? query.runtime : '',
      );
      replaceQuery({});
    }
  }, [envs]);

  const submit = (e) => {
    e.preventDefault();
    if (!chosen) return;
    const service = draft.service.trim();
    if (chosenLocal && !service) {
      setAsked(kNameContainer);
      return;
    }
    setAsked('');
    open(chosen, service, chosenLocal ? '' : draft.runtime);
  };

  const close = (id) => {
    const i = tabs.findIndex((t) => t.id === id);
    const rest = tabs.filter((t) => t.id !== id);
    setTabs(rest);
    if (current === id) setCurrent(rest.length > 0 ? rest[Math.max(0, i - 1)].id : null);
  };

  const rename = (id, title) => setTabs((ts) => ts.map((t) => (t.id === id ? { ...t, title } : t)));

  let body;
  if (loading && !envs)
    body = html`<div class="vl-card"><${Loading} label="Reading environments…" /></div>`;
  else if (envError && !envs)
    body = html`<div class="vl-card"><${ErrorNote} error=${envError} /></div>`;
  else if (!envs || envs.length === 0)
    body = html`<div class="vl-card"><${Empty} title="No environments yet"><p>Add one under <a href="/environments">Environments</a>.</p><//></div>`;
  else if (offered.length === 0)
    body = html`<div class="vl-card"><${Empty} title="No terminal can open here">
      <p>A shell in a container of this machine is not offered to this session, and no host reached over SSH is set up. Add one under <a href="/environments">Environments</a>.</p><//></div>`;
  else {
    body = html`<div class="vl-card">
      <form class="vl-toolbar" onSubmit=${submit}>
        <${EnvPicker} envs=${offered} value=${draft.env} onChange=${(id) => {
          setAsked('');
          setDraft({ ...draft, env: id });
        }} />
        <label class="vl-inline-field"><span>${chosenLocal ? 'Container on this machine' : 'Container or workload'}</span>
          <input value=${draft.service} placeholder=${chosenLocal ? "the container's name" : "none: the host's shell"}
            autocapitalize="none" spellcheck=${false} aria-invalid=${asked ? 'true' : undefined}
            onInput=${(e) => {
              setAsked('');
              setDraft({ ...draft, service: e.currentTarget.value });
            }} />
        </label>
        ${
          chosenLocal
            ? null
            : html`<label class="vl-inline-field"><span>Runtime</span>
          <select value=${draft.runtime} onChange=${(e) => setDraft({ ...draft, runtime: e.currentTarget.value })}>
            <option value="">The environment's own</option>
            <option value="docker">Docker on the host</option>
            <option value="k8s">Kubernetes on the host</option>
          </select>
        </label>`
        }
        <${Button} type="submit" kind="primary">Open terminal<//>
      </form>
      ${asked ? html`<p class="vl-error" role="alert">${asked}</p>` : null}
      ${
        tabs.length === 0
          ? html`<${Empty} title="No terminal open">${
              chosenLocal
                ? 'This machine opens a shell inside one of its containers: name the container above.'
                : 'Open a shell on a host, or inside one of its containers.'
            }<//>`
          : html`
        <div class="vl-tabs vl-term-tabs" role="tablist" aria-label="Terminals">
          ${tabs.map(
            (t) => html`<span class="vl-term-tab" key=${t.id}>
            <button type="button" role="tab" class="vl-tab" aria-selected=${t.id === current ? 'true' : 'false'} onClick=${() => setCurrent(t.id)}>${t.title || t.label}</button>
            <button type="button" class="vl-iconbtn vl-tab-close" aria-label=${`Close ${t.label}`} onClick=${() => close(t.id)}>
              <svg class="vl-icon" viewBox="0 0 24 24" aria-hidden="true" focusable="false"><path d="M7 7l10 10M17 7L7 17" /></svg>
            </button>
          </span>`,
          )}
        </div>
        ${tabs.map((t) => html`<${TermTab} key=${t.id} tab=${t} visible=${t.id === current} onTitle=${(s) => rename(t.id, s)} />`)}`
      }
    </div>`;
  }
  return html`<${Page} title="Terminal" wide>${body}<//>`;
}
