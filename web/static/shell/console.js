// The panel's on-screen console: pages append one line at a time (what they did, what the server
// refused), coloured by level, and the lines are kept for the life of the page. The shell shows
// it under the page once it has a line; each line also goes to the browser's own console.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from './html.js';

const kKeep = 500;
const kLevels = new Set(['err', 'ok', 'warn', 'cmd']);

const lines = [];
const listeners = new Set();
let seq = 0;

// Appends `text` as one line; "err", "ok", "warn" and "cmd" colour it, any other level leaves
// it plain. The text is shown as text, never as markup.
export function appendLine(text, level = '') {
  const lvl = kLevels.has(level) ? level : '';
  const line = { id: ++seq, at: new Date(), text: String(text ?? ''), level: lvl };
  lines.push(line);
  while (lines.length > kKeep) lines.shift();
  // Kept at the log level, whatever the line's own: the page's error reports stay for faults.
  console.log(`[console${lvl ? ` ${lvl}` : ''}] ${line.text}`);
  for (const fn of listeners) fn();
}

export function consoleLines() {
  return lines.slice();
}

export function clearConsole() {
  lines.length = 0;
  for (const fn of listeners) fn();
}

// The error text of a refused call, as the console shows it.
export function refusalText(err) {
  return (err && err.message) || 'the server refused the request without saying why';
}

function two(n) {
  return String(n).padStart(2, '0');
}

export function PanelConsole() {
  const [, setTick] = useState(0);
  const [open, setOpen] = useState(true);
  const box = useRef(null);
  useEffect(() => {
    const fn = () => setTick((n) => n + 1);
    listeners.add(fn);
    return () => listeners.delete(fn);
  }, []);
  useEffect(() => {
    if (open && box.current) box.current.scrollTop = box.current.scrollHeight;
  });
  if (lines.length === 0) return null;
  return html`<section class="vl-card vl-console" aria-label="Console" data-testid="panel-console">
    <div class="vl-card-head">
      <h2 class="vl-card-title">Console</h2>
      <div class="vl-row">
        <button type="button" class="vl-btn vl-btn-secondary" aria-expanded=${open ? 'true' : 'false'}
          onClick=${() => setOpen(!open)}>${open ? 'Hide' : `Show (${lines.length})`}</button>
        <button type="button" class="vl-btn vl-btn-secondary" onClick=${clearConsole}>Clear</button>
      </div>
    </div>
    ${
      open
        ? html`<div class="vl-console-lines" ref=${box} role="log" aria-live="polite">
          ${lines.map(
            (
              l,
            ) => html`<div key=${l.id} class=${`vl-console-line${l.level ? ` vl-console-${l.level}` : ''}`}
              data-level=${l.level}>${
                l.text
                  ? html`<span class="vl-muted">${two(l.at.getHours())}:${two(l.at.getMinutes())}:${two(l.at.getSeconds())}</span> ${l.text}`
                  : '\u00a0'
              }</div>`,
          )}
        </div>`
        : null
    }
  </section>`;
}
