// The Memory section: what uses memory on the chosen environment, read from /api/processes
// every 5 s while it is shown, with host (or node) tiles, a trend of this session, the
// processes or pods filtered and sorted in the browser, and Kill, Force and pod Delete.
import { useEffect, useRef, useState } from 'preact/hooks';

import { html } from '/static/shell/html.js';
import { getJSON, postJSON, qs } from '/static/shell/api.js';
import { EnvPicker, envName, pickEnv, rememberEnv, useEnvironments } from '/static/shell/envs.js';
import { roleAtLeast, useSession } from '/static/shell/session.js';
import { Button, Check, Confirm, Empty, Loading, useAction } from '/static/shell/ui.js';
import { appendLine } from '/static/shell/console.js';
import { fmtMB } from '/static/shell/format.js';
import { assistantAsk, assistantWhere, useAssistantReady } from '/static/modules/assistant/ask.js';
import { HeapDumpPanel, canDump, captureDump } from '/static/modules/memory/heapdumps.js';

export { canDump, captureDump };

export const kPollMs = 5000;
export const kSectionRows = 120;
export const kTrendLength = 40;
export const kTrendHeightPx = 64;
export const kForceWindowMs = 60000;
export const kKillNoteMs = 20000;

export function fmtPct(p) {
  if (p === undefined || p === null || !Number(p)) return '—';
  return `${String(Math.round(Number(p) * 10) / 10)}%`;
}

export function fmtAge(sec) {
  const s = Number(sec);
  if (!s || s <= 0) return '—';
  if (s < 60) return `${Math.round(s)}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m`;
  if (s < 86400) return `${Math.floor(s / 3600)}h ${Math.floor((s % 3600) / 60)}m`;
  return `${Math.floor(s / 86400)}d ${Math.floor((s % 86400) / 3600)}h`;
}

export function clock(d = new Date()) {
  const two = (n) => String(n).padStart(2, '0');
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

export function severity(p) {
  if (p === undefined || p === null) return '';
  if (p >= 90) return 'bad';
  if (p >= 75) return 'warn';
  return 'good';
}

const kSortHeads = {
  rss: 'PROCESSES · BIGGEST FIRST',
  cpu: 'PROCESSES · BUSIEST FIRST',
  name: 'PROCESSES · BY PROGRAM',
  age: 'PROCESSES · LONGEST RUNNING',
};

// Rows matching the filter (name, command line, user or the id's digits), in the chosen order.
export function filterSortProcesses(rows, filter, sort) {
  const f = filter.trim().toLowerCase();
  const out = (rows || []).filter(
    (p) =>
      !f ||
      (p.name || '').toLowerCase().includes(f) ||
      (p.command || '').toLowerCase().includes(f) ||
      (p.user || '').toLowerCase().includes(f) ||
      String(p.pid).includes(f),
  );
  const by = {
    rss: (a, b) => (b.rssMB || 0) - (a.rssMB || 0),
    cpu: (a, b) => (b.cpuPct || 0) - (a.cpuPct || 0),
    name: (a, b) => (a.name || '').localeCompare(b.name || ''),
    age: (a, b) => (b.elapsedSec || 0) - (a.elapsedSec || 0),
  }[sort];
  return out.sort(by);
}

export function filterSortPods(pods, filter) {
  const f = filter.trim().toLowerCase();
  return (pods || [])
    .filter(
      (p) =>
        !f ||
        (p.name || '').toLowerCase().includes(f) ||
        (p.namespace || '').toLowerCase().includes(f),
    )
    .sort((a, b) => (b.rssMB || 0) - (a.rssMB || 0));
}

// "N of M shown" or "M processes", and the cut note of a capped reading.
export function countLine(reading, shown) {
  const m = reading.sampled || 0;
  const parts = [
    shown !== m
      ? `${shown} of ${m} shown`
      : `${m}${reading.kind === 'pods' ? ' pods' : ' processes'}`,
  ];
  if (reading.capped) parts.push(`host table cut at its biggest ${m}`);
  return parts.join(' · ');
}

export function footLine(reading, live, at) {
  const parts = [`Updated ${clock(at)}`];
  if (live) parts.push('live, every 5s');
  if (reading.sampledRssMB) {
    parts.push(
      `sampled processes hold ${fmtMB(reading.sampledRssMB)}${
        reading.memory === 'private'
          ? ' of private memory between them — memory they share is in no row, so this is less than the host has given out'
          : ' between them — shared pages are counted once per process, so this overshoots what the host has actually given out'
      }`,
    );
  }
  if (reading.note) parts.push(reading.note);
  return parts.join(' · ');
}

// Module-level section state, kept for the life of the page.
const sectionStops = new Set(); // ends the section's poll at once
const serviceStops = new Set(); // ends a service pane's poll at once
const trends = new Map();
const askedToStop = new Map();
let heldReading = null;

function pushTrend(key, value) {
  if (value === undefined || value === null || Number.isNaN(Number(value))) return;
  const list = trends.get(key) || [];
  list.push(Number(value));
  while (list.length > kTrendLength) list.shift();
  trends.set(key, list);
}

// The section's reading as the assistant's document: the host, this session's trend and the
// programs with every copy added up. Lines whose figures are missing are left out.
export function memoryReadingDoc(reading, trend) {
  const lines = [];
  const h = reading.host;
  if (h && h.totalMB) {
    const swap = h.swapTotalMB ? `${fmtMB(h.swapUsedMB || 0)} of ${fmtMB(h.swapTotalMB)}` : 'none';
    lines.push(
      `host: ${fmtPct(h.usedPercent)} in use (${fmtMB(h.usedMB)} of ${fmtMB(h.totalMB)}), ${fmtMB(h.availableMB)} available, swap ${swap}`,
    );
  }
  if (trend && trend.length) {
    lines.push(
      `memory in use this session, oldest first (${trend.length} readings, every 5s): ${trend.map(fmtPct).join(', ')}`,
    );
  }
  const groups = reading.groups || [];
  if (groups.length) {
    lines.push('');
    lines.push(
      `BY PROGRAM, every copy added up: ${fmtMB(reading.sampledRssMB)} sampled in total${reading.capped ? ', and the sample hit its row limit' : ''}`,
    );
    lines.push(
      ['program', 'copies', reading.memory === 'private' ? 'private MB' : 'resident MB'].join('\t'),
    );
    for (const g of groups) lines.push([g.name, g.count || 1, Math.round(g.rssMB || 0)].join('\t'));
  }
  return { name: 'memory reading.txt', text: lines.join('\n') };
}

export function memoryQuestion(env, reading, at) {
  const counts =
    reading.memory === 'private'
      ? 'Its process figures are private working sets: memory only that process holds, so shared memory is in no row.'
      : 'Its process figures are resident memory, in which shared pages count once per process, so their total overstates what is really in use.';
  return (
    `Analyse the memory on ${assistantWhere(env)} from the attached memory reading.txt, a snapshot taken ${clock(at)}. ` +
    `It holds the host's memory figures, how much was in use at each reading of this session, and every program with its copies added up. ${counts} ` +
    'Give me a ranked list of concrete actions, biggest saving first, each with what it frees and why, grouped under three headings: ' +
    'my own applications; the operating system’s components, saying what is normal and what is safe to change; and vendor agents and updaters. ' +
    'Name the items that should be left alone. The live process list can be read for more detail.'
  );
}

// The document and question of one process row, or of one pod.
export function processAsk(env, reading, p, at) {
  if (reading && reading.kind === 'pods') {
    const doc = {
      name: 'pod.txt',
      text: [
        `pod: ${p.name}`,
        p.namespace ? `namespace: ${p.namespace}` : null,
        `memory: ${fmtMB(p.rssMB)}`,
        `cpu: ${p.cpuMilli || 0}m`,
      ]
        .filter((l) => l !== null)
        .join('\n'),
    };
    return {
      question:
        `On cluster ${assistantWhere(env)}, tell me about the pod described in the attached ${doc.name}, a snapshot taken ${clock(at)}. ` +
        'What does its workload do, and is its memory use normal for that? Should I change its requests and limits, scale it down or delete the pod, ' +
        'and does its controller recreate it if I delete it? Give me the exact kubectl commands.',
      docs: [doc],
    };
  }
  const group = ((reading && reading.groups) || []).find((g) => g.name === p.name);
  const lines = [
    `program: ${p.name}`,
    `pid: ${p.pid}`,
    `memory: ${fmtMB(p.rssMB)}${reading && reading.memory === 'private' ? ' private (the figure Task Manager shows)' : ' resident'}`,
  ];
  if (p.memPct) lines.push(`share of the host's memory: ${fmtPct(p.memPct)}`);
  if (p.cpuPct) lines.push(`cpu, averaged over its life: ${fmtPct(p.cpuPct)}`);
  if (p.user) lines.push(`user: ${p.user}`);
  if (p.elapsedSec > 0) lines.push(`up: ${fmtAge(p.elapsedSec)}`);
  if (p.command && p.command !== p.name) lines.push(`command line: ${p.command}`);
  if (group && group.count > 1)
    lines.push(
      `copies of this program running: ${group.count}, ${fmtMB(group.rssMB)} between them`,
    );
  const host = reading && reading.host;
  if (host && host.totalMB)
    lines.push(
      `host: ${fmtPct(host.usedPercent)} in use (${fmtMB(host.usedMB)} of ${fmtMB(host.totalMB)}), ${fmtMB(host.availableMB)} available`,
    );
  const doc = { name: `process ${p.pid}.txt`, text: lines.join('\n') };
  return {
    question:
      `On ${assistantWhere(env)}, tell me about the process described in the attached ${doc.name}, a snapshot taken ${clock(at)}. ` +
      'What is it, and is it my own application, part of the operating system, or vendor software? Is its memory use normal for what it is? ' +
      'How do I close it, cap its memory or disable it safely? Give me the exact steps, and say what stops working if I do. ' +
      'Should I act on this one copy or on the program as a whole?',
    docs: [doc],
  };
}

// What the section hands the assistant: nothing until it holds a reading of its environment.
export function memoryAssistantView() {
  if (!heldReading || !heldReading.envDoc) return null;
  const { envDoc: env, data, at } = heldReading;
  return {
    question: memoryQuestion(env, data, at),
    docs: [memoryReadingDoc(data, trends.get(`env:${env.id}`) || [])],
    suggestions: [
      'Going by the attached reading, is this host short of memory, or is this normal use?',
    ],
  };
}

function Trend({ values, percent }) {
  if (!values || values.length < 2) {
    return html`<p class="vl-muted">Collecting… the line appears once there are two readings.</p>`;
  }
  const ceiling = percent ? 100 : Math.max(...values) || 1;
  const lo = Math.min(...values);
  const hi = Math.max(...values);
  const show = (v) => (percent ? fmtPct(v) : fmtMB(v));
  const range =
    lo === hi
      ? `${values.length} readings · ${show(lo)}, flat`
      : `${values.length} readings · ${show(lo)} to ${show(hi)}`;
  return html`<div class="vl-mem-trend">
    <div class="vl-row" style="align-items:flex-end;gap:2px;height:${kTrendHeightPx}px" aria-label="trend">
      ${values.map(
        (v, i) =>
          html`<span key=${i} class="vl-mem-trend-bar" title=${show(v)}
            style=${`display:inline-block;width:6px;background:var(--vl-accent, #3b82f6);height:${Math.max(2, (v / ceiling) * kTrendHeightPx)}px`}></span>`,
      )}
    </div>
    <div class="vl-muted">${percent ? '100%' : show(ceiling)} · 0 · ${range}</div>
  </div>`;
}

function Tile({ label, value, note, tone }) {
  return html`<div class=${`vl-figure vl-mem-tile${tone ? ` vl-mem-${tone}` : ''}`}>
    <div class="vl-figure-label">${label}</div>
    <div class="vl-figure-value">${value}</div>
    ${note ? html`<div class="vl-figure-sub">${note}</div>` : null}
  </div>`;
}

function HostTiles({ host }) {
  const used = host.usedPercent;
  const swapUsed = host.swapUsedMB || 0;
  return html`<div class="vl-figures">
      <${Tile} label="MEMORY IN USE" value=${fmtPct(used)} note=${`${fmtMB(host.usedMB)} of ${fmtMB(host.totalMB)}`} tone=${severity(used)} />
      <${Tile} label="AVAILABLE" value=${fmtMB(host.availableMB)} note="what a new allocation can take" />
      <${Tile} label="SWAP USED" value=${host.swapTotalMB ? `${fmtMB(swapUsed)} of ${fmtMB(host.swapTotalMB)}` : '—'}
        note=${host.swapTotalMB ? '' : 'none configured'} tone=${swapUsed > 0 ? 'warn' : ''} />
      <${Tile} label="READING FROM" value=${host.source || 'the host'} note="sampled with the process table" />
    </div>
    <div class=${`vl-meter vl-mem-meter vl-mem-${severity(used)}`} role="presentation">
      <span style=${`width:${Math.min(100, Math.max(1, used || 0))}%`}></span>
    </div>`;
}

function NodeTiles({ nodes }) {
  return html`<div class="vl-figures">${nodes.slice(0, 4).map(
    (n) =>
      html`<${Tile} key=${n.name} label=${`NODE · ${n.name}`} value=${fmtPct(n.memPct)}
        note=${`${fmtMB(n.rssMB)}${n.totalMB ? ` of ${fmtMB(n.totalMB)}` : ''} · CPU ${n.cpuMilli}m`} />`,
  )}</div>`;
}

function ProgramBars({ reading }) {
  const groups = reading.groups || [];
  if (groups.length === 0) return null;
  const top = groups[0].rssMB || 1;
  return html`<div class="vl-card vl-mem-programs">
    <h3 class="vl-card-title">BY PROGRAM · EVERY COPY ADDED UP</h3>
    <p class="vl-muted">${fmtMB(reading.sampledRssMB)} sampled in total</p>
    ${groups.map(
      (g) => html`<div key=${g.name} class="vl-mem-program">
        <span class="vl-mem-program-name">${g.name}${g.count > 1 ? ` ×${g.count}` : ''}</span>
        <span class="vl-mem-bar" style=${`display:inline-block;height:8px;background:var(--vl-accent, #3b82f6);width:${Math.max(2, ((g.rssMB || 0) / top) * 100)}%;max-width:60%`}></span>
        <span> ${fmtMB(g.rssMB)}</span>
      </div>`,
    )}
  </div>`;
}

function ProcessTable({ rows, reading, actions }) {
  if (rows.length === 0) return html`<p class="vl-muted">No processes matched.</p>`;
  const top = Math.max(...(reading.processes || []).map((p) => p.rssMB || 0), 1);
  const memTip =
    reading.memory === 'private'
      ? 'Private working set: memory only this process holds'
      : 'Resident set: memory in RAM, shared pages counted in every process that maps them';
  // A long user or program name breaks anywhere, so beside the navigation the figures and Kill
  // keep their room; on a phone the rows stack as labelled lines.
  return html`<div class="vl-table-wrap"><table class="vl-table vl-table-fit vl-table-stack vl-mem-processes">
    <thead><tr><th>PID</th><th>USER</th><th>PROGRAM</th><th title=${memTip}>MEMORY</th><th>%MEM</th><th>%CPU</th><th class="vl-mem-wide">UP</th><th class="vl-mem-wide">COMMAND</th>${actions ? html`<th class="vl-actions"><span class="vl-sr-only">Actions</span></th>` : null}</tr></thead>
    <tbody>${rows.map(
      (p) => html`<tr key=${p.pid} data-pid=${p.pid}>
        <td class="vl-num" data-label="PID">${p.pid}</td>
        <td class="vl-wrap-anywhere" data-label="USER">${p.user || '—'}</td>
        <td class="vl-wrap-anywhere" data-label="PROGRAM" title=${p.command || undefined}>${p.name}</td>
        <td class="vl-fig" data-label="MEMORY"><span class="vl-mem-bar" style=${`display:inline-block;height:6px;margin-right:4px;background:var(--vl-accent, #3b82f6);width:${Math.max(2, ((p.rssMB || 0) / top) * 60)}px`}></span>${fmtMB(p.rssMB)}</td>
        <td class="vl-num" data-label="%MEM">${fmtPct(p.memPct)}</td>
        <td class="vl-num" data-label="%CPU">${fmtPct(p.cpuPct)}</td>
        <td class="vl-fig vl-mem-wide" data-label="UP">${fmtAge(p.elapsedSec)}</td>
        <td class="vl-mem-command vl-mem-wide" data-label="COMMAND" title=${p.command || ''}>${p.command || ''}</td>
        ${actions ? html`<td class="vl-actions">${actions(p)}</td>` : null}
      </tr>`,
    )}</tbody>
  </table></div>`;
}

function PodTable({ pods, actions }) {
  if (pods.length === 0) return html`<p class="vl-muted">No pods reported.</p>`;
  const top = Math.max(...pods.map((p) => p.rssMB || 0), 1);
  const withNs = pods.some((p) => p.namespace);
  return html`<div class="vl-table-wrap"><table class="vl-table vl-mem-pods">
    <thead><tr>${withNs ? html`<th>NAMESPACE</th>` : null}<th>POD</th><th>MEMORY</th><th>CPU</th>${actions ? html`<th class="vl-actions"><span class="vl-sr-only">Actions</span></th>` : null}</tr></thead>
    <tbody>${pods.map(
      (p) => html`<tr key=${`${p.namespace}/${p.name}`}>
        ${withNs ? html`<td>${p.namespace || ''}</td>` : null}
        <td>${p.name}</td>
        <td><span class="vl-mem-bar" style=${`display:inline-block;height:6px;margin-right:4px;background:var(--vl-accent, #3b82f6);width:${Math.max(2, ((p.rssMB || 0) / top) * 60)}px`}></span>${fmtMB(p.rssMB)}</td>
        <td>${p.cpuMilli ? `${p.cpuMilli}m` : '—'}</td>
        ${actions ? html`<td class="vl-actions">${actions(p)}</td>` : null}
      </tr>`,
    )}</tbody>
  </table></div>`;
}

// The signed-in user may stop processes: operator and above. A panel without sign-in answers its
// session as an administrator's, so single-administrator mode is offered everything.
function mayControl(session) {
  return roleAtLeast(session, 'operator');
}

export function MemorySection({ env }) {
  const session = useSession();
  const envId = env ? env.id : '';
  const [reading, setReading] = useState(null);
  const [error, setError] = useState(null);
  const [at, setAt] = useState(null);
  const [live, setLive] = useState(true);
  const [filter, setFilter] = useState('');
  const [sort, setSort] = useState('rss');
  const [confirm, setConfirm] = useState(null);
  const [note, setNote] = useState(null);
  const [, setTick] = useState(0);
  // The timeline is offered once its page script has loaded.
  const [watch, setWatch] = useState(null);
  const [showWatch, setShowWatch] = useState(false);
  useEffect(() => {
    import('/static/modules/memory/watch/index.js').then(
      (m) => setWatch(() => m),
      () => setWatch(null),
    );
  }, []);
  const inFlight = useRef(false);
  const current = useRef(envId);
  current.current = envId;
  const envRef = useRef(env);
  envRef.current = env;
  const assistant = useAssistantReady();

  const read = async () => {
    if (!envId || inFlight.current) return;
    inFlight.current = true;
    const asked = envId;
    try {
      const data = await getJSON(`/api/processes${qs({ envId: asked, limit: kSectionRows })}`);
      // An answer for an environment no longer chosen is dropped.
      if (current.current !== asked) return;
      if (data.host && data.host.totalMB) pushTrend(`env:${asked}`, data.host.usedPercent);
      heldReading = { env: asked, envDoc: envRef.current, data, at: new Date() };
      setReading(data);
      setError(null);
      setAt(new Date());
    } catch (err) {
      if (current.current !== asked) return;
      setError(err);
    } finally {
      inFlight.current = false;
    }
  };

  useEffect(() => {
    heldReading = null;
    setReading(null);
    setError(null);
    read();
  }, [envId]);

  // The process poll rests while the timeline is shown in its place.
  useEffect(() => {
    if (!live || !envId || showWatch) return undefined;
    const t = setInterval(read, kPollMs);
    const stop = () => clearInterval(t);
    sectionStops.add(stop);
    return () => {
      sectionStops.delete(stop);
      stop();
    };
  }, [live, envId, showWatch]);

  useEffect(() => {
    if (!note) return undefined;
    const t = setTimeout(() => setNote(null), kKillNoteMs);
    return () => clearTimeout(t);
  }, [note]);

  // The Force window ends on its own; redraw when it does.
  useEffect(() => {
    const t = setInterval(() => setTick((n) => n + 1), 5000);
    return () => clearInterval(t);
  }, []);

  // Writes go through one action; the answer and the refusal are kept for the note.
  const last = useRef({ answer: null, error: null });
  const control = useAction(async (path, body) => {
    last.current = { answer: null, error: null };
    try {
      last.current.answer = await postJSON(path, body);
    } catch (err) {
      last.current.error = err;
      throw err;
    }
  });

  if (!env)
    return html`<p class="vl-muted">Choose an environment in the header to read its processes.</p>`;
  const name = envName(env);
  const isCluster = env.type === 'k8s';

  const stop = (p, force) => {
    if (!(p.pid > 1)) return;
    const what = `${p.name} (PID ${p.pid})`;
    setConfirm({
      title: `${force ? 'Force kill' : 'Stop'} ${what} on ${name}?`,
      text: force
        ? 'SIGKILL cannot be caught: the process ends immediately and loses anything it had not written.'
        : 'Sends SIGTERM: the process is asked to stop and can finish what it is doing first.',
      label: force ? 'Force kill' : 'Stop',
      go: () =>
        send('/api/processes/kill', { envId, pids: [p.pid], force }, what, () => {
          if (!force) askedToStop.set(`${envId}:${p.pid}`, Date.now());
        }),
    });
  };
  const deletePod = (p) => {
    const what = `pod ${p.name}`;
    setConfirm({
      title: `Delete pod ${p.name} on ${name}?`,
      text: 'A pod belonging to a Deployment is replaced by its ReplicaSet within seconds, so this restarts that replica. A pod with no controller behind it does not come back.',
      label: 'Delete',
      go: () =>
        send(
          '/api/processes/pod/delete',
          { envId, pod: p.name, namespace: p.namespace || '' },
          what,
        ),
    });
  };
  const send = async (path, body, what, after) => {
    if (current.current !== body.envId) return;
    if (await control.run(path, body)) {
      const res = last.current.answer;
      if (after) after();
      setNote({ level: 'good', text: `${what}: ${(res && res.note) || 'done.'}` });
      appendLine('');
      appendLine(`> ${(res && res.signal) || 'signal'} sent to ${what} on ${body.envId}`, 'ok');
    } else {
      const err = last.current.error;
      const reason = (err && err.message) || 'the host refused.';
      setNote({ level: 'bad', text: `Could not stop ${what}: ${reason}` });
      appendLine(`> Could not stop ${what} on ${body.envId}: ${reason}`, 'err');
    }
    read();
    setTimeout(read, 1800);
  };

  const allowed = mayControl(session);
  // The dump list is an operator's; dumping, importing, analysing and deleting a deployer's;
  // fetching a dump (it holds the process's memory) an administrator's.
  const mayListHeap = roleAtLeast(session, 'operator');
  const mayDumpHeap = roleAtLeast(session, 'deployer');
  const isAdmin = roleAtLeast(session, 'admin');
  const [dumps, setDumps] = useState(0);
  const dumpProcess = async (p) => {
    setNote({
      level: 'good',
      text: `Dumping PID ${p.pid}… this takes as long as the heap is big.`,
    });
    try {
      const res = await captureDump(envId, { pid: p.pid, label: p.name });
      setNote({ level: 'good', text: `${res.name}: ${res.note}` });
      setDumps((n) => n + 1);
    } catch (err) {
      setNote({ level: 'bad', text: `Could not dump PID ${p.pid}: ${err.message}` });
    }
  };
  // Ask looks the row up in the reading held when it is pressed.
  const askRow = (key) => {
    const held = heldReading;
    if (!held || held.env !== current.current) return;
    const list = held.data.kind === 'pods' ? held.data.pods : held.data.processes;
    const row = (list || []).find((r) =>
      held.data.kind === 'pods' ? `${r.namespace}/${r.name}` === key : r.pid === key,
    );
    if (row) assistantAsk(processAsk(env, held.data, row, held.at));
  };
  const askButton = (key) =>
    assistant
      ? html`<${Button} kind="secondary" class="vl-btn-small vl-assistant-only" onClick=${() => askRow(key)}>Ask<//>`
      : null;
  const processActions = allowed
    ? (p) => {
        const ask = askButton(p.pid);
        if (!(p.pid > 1)) return ask;
        const askedAt = askedToStop.get(`${envId}:${p.pid}`);
        const force = askedAt && Date.now() - askedAt < kForceWindowMs;
        const dump =
          mayDumpHeap && canDump(p)
            ? html`<${Button} kind="secondary" class="vl-btn-small" onClick=${() => dumpProcess(p)}>Dump<//>`
            : null;
        return html`${ask}${dump}<${Button} kind="danger" class="vl-btn-small" onClick=${() => stop(p, !!force)}>${force ? 'Force' : 'Kill'}<//>`;
      }
    : assistant
      ? (p) => askButton(p.pid)
      : null;
  const podActions = allowed
    ? (p) =>
        html`${askButton(`${p.namespace}/${p.name}`)}<${Button} kind="danger" class="vl-btn-small" onClick=${() => deletePod(p)}>Delete<//>`
    : assistant
      ? (p) => askButton(`${p.namespace}/${p.name}`)
      : null;

  let body = null;
  if (error && !reading) {
    body = html`<div class="vl-error" role="alert"><strong>No reading.</strong> ${(error && error.message) || 'The environment did not answer.'}</div>`;
  } else if (!reading) {
    body = html`<${Loading} label=${`Reading ${name}…`} />`;
  } else {
    const trend = trends.get(`env:${envId}`) || [];
    const pods = reading.kind === 'pods' ? filterSortPods(reading.pods, filter) : null;
    const rows =
      reading.kind === 'pods' ? null : filterSortProcesses(reading.processes, filter, sort);
    const shown = pods ? pods.length : rows.length;
    body = html`
      ${error ? html`<div class="vl-error" role="alert"><strong>No reading.</strong> ${error.message}</div>` : null}
      ${reading.host && reading.host.totalMB && !isCluster ? html`<${HostTiles} host=${reading.host} />` : null}
      ${reading.nodes && reading.nodes.length ? html`<${NodeTiles} nodes=${reading.nodes} />` : null}
      ${trend.length ? html`<div class="vl-card"><h3 class="vl-card-title">MEMORY IN USE · THIS SESSION</h3><${Trend} values=${trend} percent=${true} /></div>` : null}
      ${pods ? null : html`<${ProgramBars} reading=${reading} />`}
      <div class="vl-card">
        <div class="vl-card-head">
          <h3 class="vl-card-title">${pods ? 'PODS · BIGGEST FIRST' : kSortHeads[sort]}</h3>
          <div class="vl-row">
            <input class="vl-input" type="search" placeholder="Filter…" aria-label="Filter" value=${filter}
              onInput=${(e) => setFilter(e.currentTarget.value)} />
            ${
              pods
                ? null
                : html`<select class="vl-input" aria-label="Sort" value=${sort} onChange=${(e) => setSort(e.currentTarget.value)}>
                  <option value="rss">Memory</option><option value="cpu">CPU</option>
                  <option value="name">Program</option><option value="age">Uptime</option>
                </select>`
            }
          </div>
        </div>
        <p class="vl-muted vl-mem-count">${countLine(reading, shown)}</p>
        ${
          pods
            ? pods.length === 0 && filter
              ? html`<p class="vl-muted">No pods matched that filter.</p>`
              : reading.pods && reading.pods.length === 0
                ? html`<p class="vl-muted">No pods are reporting usage.</p>`
                : html`<${PodTable} pods=${pods} actions=${podActions} />`
            : rows.length === 0 && filter
              ? html`<p class="vl-muted">Nothing matched that filter.</p>`
              : html`<${ProcessTable} rows=${rows} reading=${reading} actions=${processActions} />`
        }
      </div>
      <p class="vl-muted vl-mem-foot">${footLine(reading, live, at || new Date())}</p>`;
  }

  return html`<div class="vl-mem-section">
    <div class="vl-card-head">
      <div><strong>${name}</strong> <span class="vl-muted">${isCluster ? 'pods and nodes' : env.host || 'this machine'}</span></div>
      <div class="vl-row">
        <${Check} label="Live" checked=${live} onChange=${(on) => {
          setLive(on);
          if (on) read();
        }} />
        ${
          reading && !isCluster && assistant
            ? html`<${Button} kind="secondary" class="vl-assistant-only" onClick=${() => assistantAsk(memoryAssistantView())}>Analyze with Assistant<//>`
            : null
        }
        <${Button} kind="secondary" onClick=${read}>↻ Refresh<//>
        ${
          watch
            ? html`<${Button} kind="secondary" onClick=${() => setShowWatch(!showWatch)}>${showWatch ? '◂ Processes' : 'Timeline ▸'}<//>`
            : null
        }
      </div>
    </div>
    ${note ? html`<p class=${note.level === 'good' ? 'vl-ok vl-mem-note' : 'vl-error vl-mem-note'} role="status">${note.text}</p>` : null}
    ${showWatch && watch ? watch.showTimeline(env) : body}
    ${showWatch || !mayListHeap ? null : html`<${HeapDumpPanel} env=${env} mayDump=${mayDumpHeap} isAdmin=${isAdmin} refreshKey=${dumps} />`}
    ${
      confirm
        ? html`<${Confirm} title=${confirm.title} confirmLabel=${confirm.label} danger=${true}
          onConfirm=${confirm.go} onClose=${() => setConfirm(null)}><p>${confirm.text}</p><//>`
        : null
    }
  </div>`;
}

export const kServiceRows = 60;

// The figure of a service pane: the runtime's own figure when the services page read one, else
// what the reading sampled.
export function serviceFigure(stats, reading, cluster) {
  if (stats && stats.memMB > 0) return { mb: stats.memMB, note: 'reported by the runtime' };
  if (reading && reading.sampledRssMB > 0)
    return {
      mb: reading.sampledRssMB,
      note: cluster ? 'across its pods' : 'from the process table',
    };
  if (!reading) return { mb: null, note: 'reading…' };
  return { mb: null, note: cluster ? 'no pods reporting' : 'nothing matched' };
}

// What the environment's memory alert says of the figure.
export function alertNote(alertMB, mb) {
  if (!alertMB) return 'set it per environment in Settings';
  if (mb === null || mb === undefined) return 'no reading to judge';
  return mb > alertMB ? 'over the alert' : 'under the alert';
}

// The Memory tab of a service on the services page: what the service's processes (or pods)
// hold, read every 5 s while the tab is shown.
export function ServiceMemory({ env, service, runtime, runtimeName, stats, alertMB = 0 }) {
  const session = useSession();
  const [reading, setReading] = useState(null);
  const [error, setError] = useState(null);
  const [at, setAt] = useState(null);
  const inFlight = useRef(false);
  const alive = useRef(true);
  const asking = `${env.id}\n${service}`;
  const current = useRef(asking);
  current.current = asking;
  const cluster = env.type === 'k8s' || runtime === 'k8s';
  const key = `svc:${env.id}:${service}`;
  const assistant = useAssistantReady();

  const read = async () => {
    if (inFlight.current) return;
    inFlight.current = true;
    const asked = asking;
    try {
      const q = { envId: env.id, service: runtimeName || service, limit: kServiceRows };
      if (runtimeName && runtime) q.runtime = runtime;
      const data = await getJSON(`/api/processes/service${qs(q)}`);
      // An answer for another service, or after the pane has gone, is dropped.
      if (!alive.current || current.current !== asked) return;
      const fig = serviceFigure(stats, data, cluster);
      if (fig.mb !== null) pushTrend(key, fig.mb);
      setReading(data);
      setError(null);
      setAt(new Date());
    } catch (err) {
      if (alive.current && current.current === asked) setError(err);
    } finally {
      inFlight.current = false;
    }
  };

  useEffect(() => {
    alive.current = true;
    setReading(null);
    setError(null);
    read();
    const t = setInterval(read, kPollMs);
    const stop = () => clearInterval(t);
    serviceStops.add(stop);
    return () => {
      alive.current = false;
      serviceStops.delete(stop);
      stop();
    };
  }, [asking]);

  const fig = serviceFigure(stats, reading, cluster);
  const limitText =
    stats && stats.mem && stats.mem.includes('/') ? stats.mem.split('/')[1].trim() : '';
  const hostTotal = reading && reading.host ? reading.host.totalMB : 0;
  const share =
    stats && stats.memPct
      ? stats.memPct
      : fig.mb && hostTotal
        ? fmtPct((fig.mb / hostTotal) * 100)
        : '—';
  const trend = trends.get(key) || [];
  const tone = alertMB && fig.mb !== null ? (fig.mb > alertMB ? 'bad' : 'good') : '';

  let body;
  if (error && !reading) {
    body = html`<div class="vl-error" role="alert"><strong>No reading.</strong> ${(error && error.message) || 'The environment did not answer.'}</div>`;
  } else if (!reading) {
    body = html`<${Loading} label=${`Reading what ${service} is running…`} />`;
  } else if (reading.kind === 'pods') {
    const pods = filterSortPods(reading.pods, '');
    body = html`<div class="vl-card">
      <h3 class="vl-card-title">PODS OF THIS WORKLOAD</h3>
      <p class="vl-muted">${pods.length}${pods.length === 1 ? ' pod' : ' pods'} · ${fmtMB(reading.sampledRssMB)} between them</p>
      ${pods.length === 0 ? html`<p class="vl-muted">No pods are reporting usage for this workload.</p>` : html`<${PodTable} pods=${pods} />`}
    </div>`;
  } else {
    const rows = filterSortProcesses(reading.processes, '', 'rss');
    const inContainer = reading.match === 'container';
    const empty = inContainer
      ? 'This service is not running, so it has no processes.'
      : 'Nothing on the host mentions this service.';
    body = html`
      <${ProgramBars} reading=${reading} />
      <div class="vl-card">
        <h3 class="vl-card-title">${inContainer ? 'PROCESSES INSIDE THIS CONTAINER' : 'PROCESSES MATCHING THIS SERVICE'}</h3>
        <p class="vl-muted vl-mem-count">${countLine(reading, rows.length)}</p>
        ${
          rows.length === 0
            ? html`<p class="vl-muted">${empty}</p>`
            : html`<${ProcessTable} rows=${rows} reading=${reading} actions=${
                assistant
                  ? (p) =>
                      html`<${Button} kind="secondary" class="vl-btn-small vl-assistant-only"
                        onClick=${() => assistantAsk(processAsk(env, reading, p, at || new Date()))}>Ask<//>`
                  : null
              } />`
        }
      </div>`;
  }

  return html`<div class="vl-mem-service">
    <div class="vl-figures">
      <${Tile} label="MEMORY NOW" value=${fig.mb !== null ? fmtMB(fig.mb) : '—'} note=${fig.note} tone=${tone} />
      <${Tile} label="LIMIT" value=${limitText || '—'} note=${limitText ? 'set on the container' : 'no limit set'} />
      <${Tile} label="SHARE OF HOST" value=${share} note="of the machine's memory" />
      <${Tile} label="ENVIRONMENT ALERT" value=${alertMB ? fmtMB(alertMB) : 'off'} note=${alertNote(alertMB, fig.mb)} />
    </div>
    <div class="vl-card"><h3 class="vl-card-title">TREND · THIS SESSION</h3><${Trend} values=${trend} percent=${false} /></div>
    ${error && reading ? html`<div class="vl-error" role="alert"><strong>No reading.</strong> ${error.message}</div>` : null}
    ${body}
    ${reading && reading.note ? html`<p class="vl-muted">${reading.note}</p>` : null}
    ${at ? html`<p class="vl-muted vl-mem-foot">Updated ${clock(at)} · live, every 5s</p>` : null}
    ${
      roleAtLeast(session, 'operator')
        ? html`<${HeapDumpPanel} env=${env} service=${service} mayDump=${roleAtLeast(session, 'deployer')} isAdmin=${roleAtLeast(session, 'admin')} />`
        : null
    }
  </div>`;
}

// For other pages: stop the polls at once (the section's, the service panes', or both), and
// the heap dump of a process row.
export const memoryControls = {
  stopSection: () => sectionStops.forEach((stop) => stop()),
  stopService: () => serviceStops.forEach((stop) => stop()),
  stop: () => {
    memoryControls.stopSection();
    memoryControls.stopService();
  },
  canDump,
  captureDump,
};

// The services page's entry to its Memory tab.
export function renderServiceMemory(props) {
  return html`<${ServiceMemory} ...${props} />`;
}

// The shell's entry to the section.
export function showMemorySection(props) {
  return html`<${MemorySection} ...${props} />`;
}

export default function MemoryPage() {
  const { envs, error, loading } = useEnvironments();
  const [envId, setEnvId] = useState('');
  useEffect(() => {
    if (envs && !envId) setEnvId(pickEnv(envs, new URLSearchParams(location.search).get('env')));
  }, [envs]);
  const env = envs ? envs.find((e) => e.id === envId) : null;
  let body;
  if (loading && !envs) body = html`<${Loading} label="Reading environments…" />`;
  else if (error && !envs) body = html`<div class="vl-error" role="alert">${error.message}</div>`;
  else if (!envs || envs.length === 0)
    body = html`<${Empty} title="No environments yet">Add one under <a href="/environments">Environments</a>.<//>`;
  else body = html`<${MemorySection} env=${env} key=${envId} />`;
  return html`<section class="vl-page" aria-labelledby="vl-page-title">
    <header class="vl-page-head">
      <h1 id="vl-page-title" class="vl-page-title">Memory</h1>
      ${
        envs && envs.length
          ? html`<${EnvPicker} envs=${envs} value=${envId} onChange=${(id) => {
              rememberEnv(id);
              setEnvId(id);
            }} />`
          : null
      }
    </header>
    ${body}
  </section>`;
}
