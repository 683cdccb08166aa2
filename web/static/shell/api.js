// Calls to the panel's API. A failed call throws an ApiError whose message is the server's own
// sentence (the "error" member of its JSON answer), ready to show in place.
import { html } from './html.js';

export class ApiError extends Error {
  constructor(message, status, body) {
    super(message);
    this.name = 'ApiError';
    this.status = status; // 0 when the panel could not be reached
    this.body = body;
  }
}

const kUnreachable = 'The panel did not answer. Check that it is still running.';

// Answers 401 outside the sign-in calls mean the session ended; the shell listens for this and
// asks the user to sign in again without throwing away the page.
export const kSignedOutEvent = 'vl:signed-out';

function noteStatus(path, status) {
  if (
    status === 401 &&
    !path.startsWith('/api/login') &&
    !path.startsWith('/api/session') &&
    !path.startsWith('/api/webauthn/login')
  ) {
    window.dispatchEvent(new Event(kSignedOutEvent));
  }
}

// Query string of the non-empty members of params, with its "?" (or "" when none is left).
export function qs(params) {
  const sp = new URLSearchParams();
  for (const [k, v] of Object.entries(params || {})) {
    if (v === undefined || v === null || v === '' || v === false) continue;
    sp.set(k, String(v));
  }
  const s = sp.toString();
  return s ? `?${s}` : '';
}

function sentenceOf(res, text, data) {
  if (data && typeof data.error === 'string' && data.error.trim() !== '') return data.error;
  const t = (text || '').trim();
  if (t === '' || t.startsWith('{') || t.startsWith('<'))
    return `The request failed (HTTP ${res.status}).`;
  return t.slice(0, 300);
}

function parseMaybe(text, reviver) {
  if (text === '') return { parsed: true, data: null };
  try {
    return { parsed: true, data: JSON.parse(text, reviver) };
  } catch {
    return { parsed: false, data: null };
  }
}

// Calls under way, so that signing out can let them end first (a call answered after the
// session ended comes back 401).
let pending = 0;
const settledWaiters = new Set();

// Resolves once no call is under way, or after `limitMs` at the latest.
export function callsSettled(limitMs) {
  if (pending === 0) return Promise.resolve();
  return new Promise((resolve) => {
    const done = () => {
      clearTimeout(timer);
      settledWaiters.delete(done);
      resolve();
    };
    const timer = setTimeout(done, limitMs);
    settledWaiters.add(done);
  });
}

async function send(
  path,
  { method = 'GET', body, headers, signal, accept = 'application/json' } = {},
) {
  const init = {
    method,
    signal,
    credentials: 'same-origin',
    headers: { Accept: accept, ...headers },
  };
  if (body !== undefined) {
    if (body instanceof FormData) {
      init.body = body;
    } else {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
  }
  pending++;
  try {
    return await fetch(path, init);
  } catch (err) {
    if (err && err.name === 'AbortError') throw err;
    throw new ApiError(kUnreachable, 0, null);
  } finally {
    pending--;
    if (pending === 0) for (const done of [...settledWaiters]) done();
  }
}

async function failure(path, res) {
  const text = await res.text().catch(() => '');
  const { data } = parseMaybe(text);
  noteStatus(path, res.status);
  return new ApiError(sentenceOf(res, text, data), res.status, data);
}

// api('/api/x') reads; api('/api/x', {method: 'POST', body: {...}}) sends JSON. A FormData body
// is sent as it is. Resolves with the decoded answer (null for an empty body), decoded through
// opts.reviver when one is given (JSON.parse's reviver).
export async function api(path, opts = {}) {
  const res = await send(path, opts);
  if (!res.ok) throw await failure(path, res);
  const text = await res.text();
  const { parsed, data } = parseMaybe(text, opts.reviver);
  if (!parsed) throw new ApiError('The panel sent an answer that is not JSON.', res.status, null);
  return data;
}

// Posts JSON to a route that answers plain text; resolves with the text.
export async function postText(path, body, opts = {}) {
  const res = await send(path, { ...opts, method: 'POST', body, accept: 'text/plain' });
  if (!res.ok) throw await failure(path, res);
  return res.text();
}

export const getJSON = (path, opts) => api(path, { ...opts, method: 'GET' });
export const postJSON = (path, body, opts) => api(path, { ...opts, method: 'POST', body });

// Posts JSON and reads an answer of JSON lines as it arrives, calling onLine with each decoded
// line; an answer that is one plain JSON object counts as a single line. Resolves with the last
// line.
export async function postStream(path, body, onLine, { signal } = {}) {
  const res = await send(path, {
    method: 'POST',
    body,
    signal,
    accept: 'application/x-ndjson, application/json',
  });
  if (!res.ok) throw await failure(path, res);
  let last = null;
  const take = (line) => {
    const t = line.trim();
    if (t === '') return;
    let v;
    try {
      v = JSON.parse(t);
    } catch {
      throw new ApiError('The panel sent a line that is not JSON.', res.status, null);
    }
    last = v;
    onLine(v);
  };
  if (!res.body || !res.body.getReader) {
    (await res.text()).split('\n').forEach(take);
    return last;
  }
  const reader = res.body.getReader();
  const decoder = new TextDecoder();
  let buf = '';
  try {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      buf += decoder.decode(value, { stream: true });
      let nl;
      while ((nl = buf.indexOf('\n')) >= 0) {
        take(buf.slice(0, nl));
        buf = buf.slice(nl + 1);
      }
    }
  } catch (err) {
    if (err && (err.name === 'AbortError' || err instanceof ApiError)) throw err;
    throw new ApiError('The answer broke off before it was complete.', res.status, null);
  }
  buf += decoder.decode();
  take(buf);
  return last;
}

// Fetches a file the panel offers as an attachment and hands it to the browser's downloads,
// named as the panel names it. An error answer throws like any other call.
export async function downloadFile(path, fallbackName = 'download') {
  const res = await send(path, { accept: '*/*' });
  if (!res.ok) throw await failure(path, res);
  const blob = await res.blob();
  const disp = res.headers.get('Content-Disposition') || '';
  const m = /filename="?([^";]+)"?/i.exec(disp);
  saveBlob(blob, m ? m[1] : fallbackName);
}

// Offers a blob to the browser as a download with the given file name.
export function saveBlob(blob, name) {
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  a.style.display = 'none';
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10_000);
}

// ws: or wss: address of a socket route on this panel.
export function wsURL(path, params) {
  const scheme = window.location.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${scheme}//${window.location.host}${path}${qs(params)}`;
}

// A browser cannot read why a WebSocket was refused. Asking the same address as a plain request
// returns the refusal as JSON, so the page can show the server's sentence.
export async function socketRefusal(path, params) {
  return (await socketAnswer(path, params)).sentence;
}

// The same, with the answer's status: 0 when the panel did not answer; a status of 400 or more
// means the panel refused the socket before it was opened, and asking again gets the same.
export async function socketAnswer(path, params) {
  let res;
  try {
    res = await fetch(`${path}${qs(params)}`, {
      credentials: 'same-origin',
      headers: { Accept: 'application/json' },
    });
  } catch {
    return { status: 0, sentence: kUnreachable };
  }
  if (res.ok) return { status: res.status, sentence: null };
  const text = await res.text().catch(() => '');
  noteStatus(path, res.status);
  return { status: res.status, sentence: sentenceOf(res, text, parseMaybe(text).data) };
}

// The sentence to show for any error thrown by a call.
export function errorMessage(err) {
  if (!err) return '';
  if (typeof err === 'string') return err;
  return err.message || String(err);
}

// Shows a failed call's sentence where the call was made.
export function ErrorNote({ error }) {
  if (!error) return null;
  return html`<p class="vl-error" role="alert">${errorMessage(error)}</p>`;
}
