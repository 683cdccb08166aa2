// The background poller of memory timelines: every recording this tab started is polled with
// the tab's viewer id, which renews its 240 s lease, whatever section is on screen. It polls at
// the recording's effective interval while the timeline shows it (never faster than 1 s), every
// 5 s while another section shows, every 20 s while the tab is hidden; after a network failure
// it waits 5 s, doubling up to 60 s; it ends on 401, 403, 404 or a stopped recording.
import { getJSON, qs } from '/static/shell/api.js';

export const kElsewhereMs = 5000;
export const kHiddenMs = 20000;
export const kBackoffFirstMs = 5000;
export const kBackoffMaxMs = 60000;

// The tab's viewer id, kept for the life of the tab.
export function viewerID() {
  const key = 'vl.memwatch.viewer';
  let id = sessionStorage.getItem(key);
  if (!id) {
    id = `tab-${Math.random().toString(36).slice(2, 10)}`;
    sessionStorage.setItem(key, id);
  }
  return id;
}

// The wait before the next poll.
export function nextDelay({ effectiveSec, shown, hidden, failures }) {
  if (failures > 0) return Math.min(kBackoffFirstMs * 2 ** (failures - 1), kBackoffMaxMs);
  if (hidden) return kHiddenMs;
  if (!shown) return kElsewhereMs;
  return Math.max(1000, Math.round((Number(effectiveSec) || 5) * 1000));
}

// Whether an answer ends the poll.
export function ends(err, batch) {
  if (err) return [401, 403, 404].includes(err.status);
  return !!(batch && batch.status && batch.status.state === 'stopped');
}

const polls = new Map(); // envId -> poll

// Starts polling the recording of `envId` (or returns the poll already running). Listeners
// join through `subscribe`, which asks for the whole history again, so the first answer a
// listener sees holds every series, whatever the poll read before it joined. One request is
// on its way at a time: a poke while one is pending asks again as soon as it is back.
export function follow(envId) {
  let p = polls.get(envId);
  if (p) return p;
  p = {
    envId,
    cursor: '',
    shown: false,
    failures: 0,
    timer: null,
    listeners: new Set(),
    ended: null,
    busy: false,
    again: false,
    reset: false,
    stopped: false,
  };
  polls.set(envId, p);
  const tick = async () => {
    if (p.timer) clearTimeout(p.timer);
    p.timer = null;
    if (p.stopped) return;
    if (p.busy) {
      p.again = true;
      return;
    }
    p.busy = true;
    p.reset = false;
    let batch = null;
    let err = null;
    try {
      batch = await getJSON(
        `/api/memwatch/live${qs({ envId, viewer: viewerID(), since: p.cursor, maxPoints: 900 })}`,
      );
      p.failures = 0;
      // A reset asked for while this answer was on its way keeps the cursor empty.
      if (!p.reset) p.cursor = batch.cursor;
    } catch (e) {
      err = e;
      if (!e.status) p.failures += 1;
    }
    p.busy = false;
    if (p.stopped) return;
    for (const l of p.listeners) l(batch, err);
    if (ends(err, batch)) {
      p.ended = err ? err.message : 'stopped';
      p.stopped = true;
      if (polls.get(envId) === p) polls.delete(envId);
      return;
    }
    if (p.again) {
      p.again = false;
      tick();
      return;
    }
    const eff = batch ? batch.status.effectiveIntervalSec : 5;
    p.timer = setTimeout(
      tick,
      nextDelay({
        effectiveSec: eff,
        shown: p.shown,
        hidden: document.hidden,
        failures: p.failures,
      }),
    );
  };
  p.poke = () => {
    tick();
  };
  p.stop = () => {
    if (p.timer) clearTimeout(p.timer);
    p.timer = null;
    p.stopped = true;
    if (polls.get(envId) === p) polls.delete(envId);
  };
  p.resetCursor = () => {
    p.cursor = '';
    p.reset = true;
  };
  p.subscribe = (listener) => {
    p.listeners.add(listener);
    p.resetCursor();
    p.poke();
    return () => p.listeners.delete(listener);
  };
  tick();
  return p;
}

export function following(envId) {
  return polls.get(envId) || null;
}
