// JSON calls to the panel's API. A failed call throws an ApiError whose message is the
// server's own sentence (the "error" member of its JSON answer), ready to show in place.
import { html } from './html.js';

export class ApiError extends Error {
  constructor(message, status, body) {
    super(message);
    this.name = 'ApiError';
    this.status = status; // 0 when the panel could not be reached
    this.body = body;
  }
}

// api('/api/x') reads; api('/api/x', {method: 'POST', body: {...}}) sends JSON. A FormData body
// is sent as it is. Resolves with the decoded answer (null for an empty body).
export async function api(path, { method = 'GET', body, headers, signal } = {}) {
  const init = { method, signal, credentials: 'same-origin', headers: { Accept: 'application/json', ...headers } };
  if (body !== undefined) {
    if (body instanceof FormData) {
      init.body = body;
    } else {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
  }
  let res;
  try {
    res = await fetch(path, init);
  } catch (err) {
    if (err && err.name === 'AbortError') throw err;
    throw new ApiError('The panel did not answer. Check that it is still running.', 0, null);
  }
  const text = await res.text();
  let data = null;
  let parsed = text === '';
  if (!parsed) {
    try {
      data = JSON.parse(text);
      parsed = true;
    } catch {
      // Not JSON: fall through to a generic sentence below.
    }
  }
  if (!res.ok) {
    const sentence = data && typeof data.error === 'string' && data.error.trim() !== ''
      ? data.error
      : (parsed || text.trim() === '' ? `The request failed (HTTP ${res.status}).` : text.trim().slice(0, 300));
    throw new ApiError(sentence, res.status, data);
  }
  if (!parsed) throw new ApiError('The panel sent an answer that is not JSON.', res.status, null);
  return data;
}

export const getJSON = (path, opts) => api(path, { ...opts, method: 'GET' });
export const postJSON = (path, body, opts) => api(path, { ...opts, method: 'POST', body });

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
