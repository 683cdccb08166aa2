// The memory timeline of one environment: start and stop a recording, choose its interval, pin
// it (operators), one line per series with the markers drawn on it, add and rename markers, a
// summary of the recording so far, CSV and JSON downloads, and the events kept on disk.
import uPlot from 'uplot';
import { useEffect, useRef, useState } from 'preact/hooks';

import { html } from '/static/shell/html.js';
import { api, downloadFile, getJSON, postJSON, qs } from '/static/shell/api.js';
import { roleAtLeast, useSession } from '/static/shell/session.js';
import { Button, Confirm, useAction, useAsync } from '/static/shell/ui.js';
import { useStylesheet } from '/static/shell/style.js';
import { follow, following, viewerID } from '/static/modules/memory/watch/poller.js';

const kPalette = ['#2b6a84', '#c2410c', '#15803d', '#7c3aed', '#b91c1c', '#0369a1', '#a16207'];
const kIntervals = [0, 1, 2, 5, 10, 15, 30, 60];

// Folds one live answer into what the page holds.
export function applyBatch(state, batch) {
  const base = batch.reset ? { series: new Map(), points: [], markers: new Map() } : state;
  const series = new Map(base.series);
  for (const s of batch.series) series.set(s.key, s);
  const markers = new Map(base.markers);
  for (const id of batch.removed || []) markers.delete(id);
  for (const m of batch.markers) markers.set(m.id, m);
  const points = [...base.points, ...batch.points.filter((p) => p.mem)];
  return { series, points, markers, status: batch.status, sources: batch.sources };
}

// uPlot's columns: times in seconds and one column per series.
export function columns(state) {
  const keys = [...state.series.keys()];
  const xs = state.points.map((p) => p.t / 1000);
  const cols = keys.map((k) => state.points.map((p) => (p.mem && k in p.mem ? p.mem[k] : null)));
  return { keys, data: [xs, ...cols] };
}

function markerPlugin(getMarkers) {
  return {
    hooks: {
      draw: (u) => {
        const ctx = u.ctx;
        ctx.save();
        for (const m of getMarkers()) {
          const x = u.valToPos(m.at / 1000, 'x', true);
          if (x < u.bbox.left || x > u.bbox.left + u.bbox.width) continue;
          ctx.strokeStyle = m.level === 'warn' ? '#b91c1c' : '#6b7280';
          ctx.setLineDash([4, 3]);
          ctx.beginPath();
          ctx.moveTo(x, u.bbox.top);
          ctx.lineTo(x, u.bbox.top + u.bbox.height);
          ctx.stroke();
        }
        ctx.restore();
      },
    },
  };
}

function TimelineChart({ state }) {
  useStylesheet('/static/vendor/uplot/uPlot.min.css');
  const box = useRef(null);
  const plot = useRef(null);
  const markers = useRef([]);
  markers.current = [...state.markers.values()];
  const { keys, data } = columns(state);
  const shape = keys.join('\n');
  useEffect(() => {
    const el = box.current;
    if (!el || keys.length === 0) return undefined;
    plot.current = new uPlot(
      {
        width: Math.max(el.clientWidth, 300),
        height: 280,
        scales: { x: { time: true } },
        axes: [{}, { size: 70, values: (u, v) => v.map((x) => `${x} MB`) }],
        series: [
          {},
          ...keys.map((k, i) => ({
            label: (state.series.get(k) || {}).service || k,
            stroke: kPalette[i % kPalette.length],
            width: 2,
            spanGaps: false,
          })),
        ],
        plugins: [markerPlugin(() => markers.current)],
      },
      data,
      el,
    );
    return () => plot.current && plot.current.destroy();
  }, [shape]);
  useEffect(() => {
    if (plot.current) plot.current.setData(data);
  });
  if (keys.length === 0)
    return html`<p class="vl-muted">No series yet: the first sample is on its way.</p>`;
  return html`<div ref=${box} class="vl-mw-chart" role="img" aria-label="Memory over time"></div>`;
}

function MarkerRow({ m, envId, onChanged }) {
  const [editing, setEditing] = useState(false);
  const [label, setLabel] = useState(m.label);
  const save = useAction(async () => {
    await postJSON('/api/memwatch/mark', { envId, id: m.id, label });
    setEditing(false);
    onChanged();
  });
  const when = new Date(m.at).toLocaleTimeString();
  return html`<li class="vl-mw-marker" data-marker=${m.id}>
    <span class="vl-muted">${when}</span> <span class="vl-badge">${m.kind}</span>
    ${
      editing
        ? html`<input class="vl-input" aria-label="Marker label" value=${label}
            onInput=${(e) => setLabel(e.currentTarget.value)} />
            <${Button} onClick=${() => save.run()} busy=${save.busy}>Save<//>
            <${Button} kind="secondary" onClick=${() => setEditing(false)}>Cancel<//>`
        : html`<span class="vl-mw-label">${m.label}</span>${m.count > 1 ? ` (x${m.count})` : ''}
            ${m.kind === 'manual' ? html`<${Button} kind="secondary" class="vl-btn-small" onClick=${() => setEditing(true)}>Rename<//>` : null}`
    }
    ${save.error ? html`<span class="vl-error" role="alert">${save.error.message}</span>` : null}
  </li>`;
}

function Summary({ envId }) {
  const sum = useAction(() => getJSON(`/api/memwatch/summary${qs({ envId })}`));
  const data = sum.data;
  return html`<div class="vl-card">
    <div class="vl-card-head"><h3 class="vl-card-title">SUMMARY</h3>
      <${Button} kind="secondary" onClick=${() => sum.run()} busy=${sum.busy}>Summarise<//></div>
    ${sum.error ? html`<p class="vl-error" role="alert">${sum.error.message}</p>` : null}
    ${
      data
        ? html`<table class="vl-table vl-mw-summary"><thead><tr><th>Series</th><th>Baseline</th><th>Peak</th><th>Change</th><th>Spikes</th></tr></thead>
          <tbody>${data.series.map(
            (
              s,
            ) => html`<tr><td>${s.service || s.key}</td><td>${s.mem ? `${s.mem.baseline} MB` : '—'}</td>
              <td>${s.mem ? `${s.mem.peak} MB` : '—'}</td><td>${s.mem ? `${s.mem.delta} MB` : '—'}</td><td>${s.spikes}</td></tr>`,
          )}</tbody></table>
          <p class="vl-muted">Grew most: ${data.topMovers.length ? data.topMovers.join(', ') : 'nothing grew'}</p>`
        : null
    }
  </div>`;
}

function KeptEvents({ envId, version }) {
  const events = useAsync(() => getJSON(`/api/memwatch/events${qs({ envId })}`), [envId, version]);
  const [confirm, setConfirm] = useState(null);
  const del = useAction(async (ev) => {
    await api('/api/memwatch/events', { method: 'DELETE', body: { envId, ids: [ev.id] } });
    events.reload();
  });
  const list = (events.data && events.data.events) || [];
  return html`<div class="vl-card">
    <div class="vl-card-head"><h3 class="vl-card-title">KEPT EVENTS</h3>
      <${Button} kind="secondary" onClick=${events.reload}>↻<//></div>
    ${events.error ? html`<p class="vl-error" role="alert">${events.error.message}</p>` : null}
    ${del.error ? html`<p class="vl-error" role="alert">${del.error.message}</p>` : null}
    ${list.length === 0 ? html`<p class="vl-muted">No events kept for this environment.</p>` : null}
    <ul class="vl-mw-events">${list.map(
      (
        ev,
      ) => html`<li data-event=${ev.id}><span class="vl-muted">${new Date(ev.at).toLocaleString()}</span>
        ${ev.kind}: ${ev.label}
        <${Button} kind="danger" class="vl-btn-small" onClick=${() => setConfirm(ev)}>Delete<//></li>`,
    )}</ul>
    ${
      confirm
        ? html`<${Confirm} title="Delete this event?" confirmLabel="Delete" danger=${true}
            onConfirm=${() => del.run(confirm)} onClose=${() => setConfirm(null)}>
            <p>Deletes “${confirm.label}” from the kept events of ${envId}.</p><//>`
        : null
    }
  </div>`;
}

export function Timeline({ env }) {
  const envId = env.id;
  const session = useSession();
  const operator = roleAtLeast(session, 'operator');
  const [state, setState] = useState({ series: new Map(), points: [], markers: new Map() });
  const [ended, setEnded] = useState('');
  const [interval, setIntervalSec] = useState(0);
  const [label, setLabel] = useState('');
  const [version, setVersion] = useState(0);
  const [poll, setPoll] = useState(() => following(envId));

  // Coming back to the page (or after a reload) the recording may already run: a recording
  // this tab does not follow yet is followed, and subscribing asks for its whole history.
  useEffect(() => {
    if (poll) return undefined;
    let live = true;
    getJSON('/api/memwatch/sessions').then(
      (doc) => {
        const rec = ((doc && doc.sessions) || []).find(
          (x) => x.envId === envId && x.state === 'sampling',
        );
        if (live && rec) setPoll(following(envId) || follow(envId));
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    if (!poll) return undefined;
    poll.shown = true;
    const listener = (batch, err) => {
      if (batch) setState((s) => applyBatch(s, batch));
      if (err && [401, 403, 404].includes(err.status)) setEnded(err.message);
      if (batch && batch.status.state === 'stopped') setEnded('The recording stopped.');
    };
    const leave = poll.subscribe(listener);
    return () => {
      poll.shown = false;
      leave();
    };
  }, [poll]);

  const start = useAction(async (pin) => {
    const body = { envId, viewer: viewerID(), intervalSec: interval };
    if (pin) body.pinMinutes = 60;
    const res = await postJSON('/api/memwatch/start', body);
    setEnded('');
    const p = following(envId) || follow(envId);
    p.resetCursor();
    p.poke();
    setPoll(p);
    return res;
  });
  const stop = useAction(async () => {
    const res = await postJSON('/api/memwatch/stop', { envId, viewer: viewerID() });
    if (poll) poll.poke();
    return res;
  });
  const mark = useAction(async () => {
    await postJSON('/api/memwatch/mark', { envId, label });
    setLabel('');
    if (poll) poll.poke();
    setVersion((v) => v + 1);
  });
  const exportAs = useAction((format) =>
    downloadFile(`/api/memwatch/export${qs({ envId, format })}`, `memory.${format}`),
  );

  const st = state.status;
  const running = st && st.state === 'sampling' && !ended;
  const markers = [...state.markers.values()].sort((a, b) => b.at - a.at);
  const notes = (start.data && start.data.notes) || (stop.data && stop.data.notes) || [];
  return html`<div class="vl-mw">
    <div class="vl-card">
      <div class="vl-card-head">
        <h3 class="vl-card-title">MEMORY TIMELINE</h3>
        <div class="vl-row">
          <select class="vl-input" aria-label="Interval" value=${interval}
            onChange=${(e) => setIntervalSec(Number(e.currentTarget.value))}>
            ${kIntervals.map((s) => html`<option value=${s}>${s === 0 ? 'Default interval' : `Every ${s} s`}</option>`)}
          </select>
          <${Button} kind="primary" onClick=${() => start.run(false)} busy=${start.busy}>${running ? 'Apply' : 'Start'}<//>
          ${operator ? html`<${Button} kind="secondary" onClick=${() => start.run(true)}>Pin 1 h<//>` : null}
          <${Button} kind="secondary" onClick=${() => stop.run()} disabled=${!running}>Stop<//>
        </div>
      </div>
      ${start.error ? html`<p class="vl-error" role="alert">${start.error.message}</p>` : null}
      ${stop.error ? html`<p class="vl-error" role="alert">${stop.error.message}</p>` : null}
      ${notes.map((n) => html`<p class="vl-muted vl-mw-note">${n}</p>`)}
      ${
        st
          ? html`<p class="vl-muted vl-mw-state" role="status">
              ${st.state === 'sampling' ? 'Recording' : 'Stopped'} · every ${st.effectiveIntervalSec} s ·
              ${st.seriesCount} series${st.lastError ? ` · ${st.lastError}` : ''}${ended ? ` · ${ended}` : ''}</p>`
          : html`<p class="vl-muted vl-mw-state">Not recording. Start records this environment while this tab watches.</p>`
      }
      <${TimelineChart} state=${state} />
      <ul class="vl-mw-legend">${[...state.series.values()].map((s) => {
        const last = [...state.points].reverse().find((p) => p.mem && s.key in p.mem);
        return html`<li data-series=${s.key}>${s.service || s.key}: ${last ? `${last.mem[s.key]} MB` : '—'}</li>`;
      })}</ul>
    </div>
    <div class="vl-card">
      <div class="vl-card-head"><h3 class="vl-card-title">MARKERS</h3>
        <div class="vl-row">
          <input class="vl-input" aria-label="New marker" placeholder="What just happened?" value=${label}
            onInput=${(e) => setLabel(e.currentTarget.value)} />
          <${Button} kind="primary" onClick=${() => mark.run()} busy=${mark.busy} disabled=${!running}>Add marker<//>
        </div>
      </div>
      ${mark.error ? html`<p class="vl-error" role="alert">${mark.error.message}</p>` : null}
      <ul class="vl-mw-markers">${markers.map(
        (m) =>
          html`<${MarkerRow} key=${`${m.id}:${m.rev}`} m=${m} envId=${envId} onChanged=${() => {
            if (poll) poll.poke();
            setVersion((v) => v + 1);
          }} />`,
      )}</ul>
    </div>
    <${Summary} envId=${envId} />
    <div class="vl-card"><div class="vl-card-head"><h3 class="vl-card-title">EXPORT</h3>
      <div class="vl-row">
        <${Button} kind="secondary" onClick=${() => exportAs.run('csv')}>Download CSV<//>
        <${Button} kind="secondary" onClick=${() => exportAs.run('json')}>Download JSON<//>
      </div></div>
      ${exportAs.error ? html`<p class="vl-error" role="alert">${exportAs.error.message}</p>` : null}
    </div>
    <${KeptEvents} envId=${envId} version=${version} />
  </div>`;
}

// The memory timeline page's open operation.
export function showTimeline(env) {
  return html`<${Timeline} env=${env} key=${env.id} />`;
}
