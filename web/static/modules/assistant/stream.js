// Server-sent events over a POST, read through fetch: the chat route streams "delta", "step",
// "done" and "error" events while the turn runs. Errors before the stream opens are the
// route's JSON answer and throw like any other call.
import { ApiError, kSignedOutEvent } from '/static/shell/api.js';

// Splits event-stream text into events as it arrives; keep-alive comments are dropped.
export function eventReader(onEvent) {
  let buf = '';
  const take = (block) => {
    let name = 'message';
    const data = [];
    for (const line of block.split('\n')) {
      if (line.startsWith(':') || line === '') continue;
      if (line.startsWith('event:')) name = line.slice(6).trim();
      else if (line.startsWith('data:')) data.push(line.slice(5).replace(/^ /, ''));
    }
    if (data.length === 0) return;
    let value;
    try {
      value = JSON.parse(data.join('\n'));
    } catch {
      return;
    }
    onEvent(name, value);
  };
  return {
    push(text) {
      buf += text.replace(/\r\n?/g, '\n');
      let end;
      while ((end = buf.indexOf('\n\n')) >= 0) {
        take(buf.slice(0, end));
        buf = buf.slice(end + 2);
      }
    },
    end() {
      if (buf.trim() !== '') take(buf);
      buf = '';
    },
  };
}

// Posts body to path and calls onEvent(name, data) for each event. Resolves when the stream
// ends.
export async function postEvents(path, body, onEvent, { signal } = {}) {
  let res;
  try {
    res = await fetch(path, {
      method: 'POST',
      credentials: 'same-origin',
      signal,
      headers: {
        Accept: 'text/event-stream, application/json',
        'Content-Type': 'application/json',
      },
      body: JSON.stringify(body),
    });
  } catch (err) {
    if (err && err.name === 'AbortError') throw err;
    throw new ApiError('The panel did not answer. Check that it is still running.', 0, null);
  }
  if (!res.ok) {
    const text = await res.text().catch(() => '');
    let message = `The request failed (HTTP ${res.status}).`;
    try {
      const data = JSON.parse(text);
      if (data && typeof data.error === 'string' && data.error) message = data.error;
    } catch {
      // not JSON: keep the status sentence
    }
    if (res.status === 401) window.dispatchEvent(new Event(kSignedOutEvent));
    throw new ApiError(message, res.status, null);
  }
  const reader = eventReader(onEvent);
  const body$ = res.body.getReader();
  const decoder = new TextDecoder();
  try {
    for (;;) {
      const { value, done } = await body$.read();
      if (done) break;
      reader.push(decoder.decode(value, { stream: true }));
    }
  } catch (err) {
    if (err && err.name === 'AbortError') throw err;
    throw new ApiError('The answer broke off before it was complete.', res.status, null);
  }
  reader.push(decoder.decode());
  reader.end();
}
