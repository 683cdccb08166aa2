// The seam through which any page hands the operations assistant a question with documents.
// Pages import only this file of the assistant; the assistant's widget plugs itself in behind
// it when it mounts, so a page never depends on the chat's own code. Whatever a page read from
// outside the panel (a host's figures, a run's statistics) goes in a document, never in the
// question text.
import { useEffect, useState } from 'preact/hooks';

let widget = null; // {ask(question, docs), notice(text)} while the widget is mounted
const listeners = new Set();

function changed() {
  if (typeof document !== 'undefined')
    document.documentElement.classList.toggle('vl-assistant-mounted', widget !== null);
  for (const fn of listeners) fn(widget !== null);
}

// For the widget: plug in (and the returned function unplugs it again).
export function mountAssistantWidget(handler) {
  widget = handler;
  changed();
  return () => {
    if (widget === handler) {
      widget = null;
      changed();
    }
  };
}

export function assistantReady() {
  return widget !== null;
}

// Re-renders the caller when the widget mounts or goes.
export function useAssistantReady() {
  const [ready, setReady] = useState(assistantReady);
  useEffect(() => {
    listeners.add(setReady);
    setReady(assistantReady());
    return () => listeners.delete(setReady);
  }, []);
  return ready;
}

const utf8 = new TextEncoder();

// The longest prefix of `text` whose UTF-8 form fits in `budget` bytes (never half a character).
function prefixWithin(text, budget) {
  let lo = 0;
  let hi = text.length;
  while (lo < hi) {
    const mid = Math.ceil((lo + hi) / 2);
    if (utf8.encode(text.slice(0, mid)).length <= budget) lo = mid;
    else hi = mid - 1;
  }
  let end = lo;
  const c = text.charCodeAt(end - 1);
  if (end > 0 && c >= 0xd800 && c <= 0xdbff) end -= 1;
  return text.slice(0, end);
}

// A document record: JSON compacted, anything else as it came, cut to the byte budget (back to
// its last line break when that is near the end) with a note saying how much went.
export function assistantJsonDoc(name, text, budget) {
  let body = String(text ?? '');
  try {
    body = JSON.stringify(JSON.parse(body));
  } catch {
    // not JSON: attached as it came
  }
  const whole = utf8.encode(body).length;
  if (!(budget >= 0) || whole <= budget) return { name, text: body, note: '' };
  let kept = prefixWithin(body, budget);
  const nl = kept.lastIndexOf('\n');
  if (nl >= 0 && nl >= kept.length - kept.length / 10) kept = kept.slice(0, nl);
  const keptBytes = utf8.encode(kept).length;
  return {
    name,
    text: kept,
    note: `Only the first ${Math.round(keptBytes / 1000)} KB of ${Math.round(whole / 1000)} KB was attached.`,
  };
}

// Hands {question, docs, empty} (or a promise of it) to the widget, which opens, attaches the
// documents and sends. False when nothing could be handed over.
export function assistantAsk(request) {
  if (request && typeof request.then === 'function') return request.then(assistantAsk);
  if (!widget || !request) return false;
  const question = String(request.question || '').trim();
  const docs = (request.docs || []).filter((d) => d && d.text);
  if (!question && docs.length === 0) return false;
  if (docs.length === 0 && request.empty) {
    widget.notice(String(request.empty));
    return false;
  }
  widget.ask(question, docs);
  return true;
}

// The place a question is about: this panel, or an environment by name and host.
export function assistantWhere(env) {
  if (!env) return 'this panel';
  const host = env.host ? ` (${env.host})` : '';
  return `environment "${env.name || env.id}"${host}`;
}
