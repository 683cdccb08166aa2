// The page's live events: one WebSocket to /api/ws/events. Each message names what changed on
// the server ("deploy", "audit", "monitor", "envmetrics", "memory"), and pages re-fetch what they
// show. The socket reconnects after 1 s, doubling the wait up to 30 s.
import { useEffect, useRef } from 'preact/hooks';
import { wsURL } from './api.js';

const kFirstDelayMs = 1000;
const kMaxDelayMs = 30_000;

const handlers = new Map(); // type -> Set of callbacks
let socket = null;
let wanted = false;
let delay = kFirstDelayMs;
let timer = null;

function dispatch(ev) {
  let msg;
  try {
    msg = JSON.parse(typeof ev.data === 'string' ? ev.data : '');
  } catch {
    return;
  }
  if (!msg || typeof msg.type !== 'string' || msg.type === '') return;
  const set = handlers.get(msg.type);
  if (!set) return;
  for (const cb of [...set]) {
    try {
      cb(msg.payload, msg);
    } catch (err) {
      console.warn('event handler failed', err);
    }
  }
}

function connect() {
  timer = null;
  if (!wanted || socket) return;
  const ws = new WebSocket(wsURL('/api/ws/events'));
  socket = ws;
  ws.onopen = () => {
    delay = kFirstDelayMs;
  };
  ws.onmessage = dispatch;
  ws.onclose = () => {
    if (socket === ws) socket = null;
    if (!wanted) return;
    timer = setTimeout(connect, delay);
    delay = Math.min(delay * 2, kMaxDelayMs);
  };
}

function closeSocket() {
  if (timer) clearTimeout(timer);
  timer = null;
  const ws = socket;
  socket = null;
  if (ws) {
    ws.onclose = null;
    ws.close();
  }
}

// Opens the socket (signed in); stopEvents closes it for good (signed out).
export function startEvents() {
  wanted = true;
  delay = kFirstDelayMs;
  if (!socket && !timer) connect();
}

export function stopEvents() {
  wanted = false;
  closeSocket();
}

// Leaving the page closes the socket, also into the back/forward cache; a page restored from
// that cache opens a new one.
window.addEventListener('pagehide', () => closeSocket());
window.addEventListener('pageshow', (e) => {
  if (e.persisted && wanted) {
    delay = kFirstDelayMs;
    connect();
  }
});

// Calls cb(payload, message) for every message of the type; returns the unsubscribe function.
export function onEvent(type, cb) {
  let set = handlers.get(type);
  if (!set) handlers.set(type, (set = new Set()));
  set.add(cb);
  return () => set.delete(cb);
}

// onEvent for the lifetime of a component; the latest cb is called.
export function useEvent(type, cb) {
  const ref = useRef(cb);
  ref.current = cb;
  useEffect(() => onEvent(type, (p, m) => ref.current(p, m)), [type]);
}

// Calls refetch once after a burst of messages of the given types has settled (an action writes
// its audit entry, a deploy its record, and so on); the latest refetch is called.
export function useRefetchOn(types, refetch, settleMs = 400) {
  const ref = useRef(refetch);
  ref.current = refetch;
  const key = types.join(',');
  useEffect(() => {
    let timer = null;
    const soon = () => {
      if (timer) clearTimeout(timer);
      timer = setTimeout(() => {
        timer = null;
        ref.current();
      }, settleMs);
    };
    const offs = types.map((t) => onEvent(t, soon));
    return () => {
      if (timer) clearTimeout(timer);
      offs.forEach((off) => off());
    };
  }, [key]);
}
