// xterm.js terminals for the terminal and log pages: the stylesheet loaded once, colours that
// follow the page's theme, and a size that follows the element.
import { Terminal } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import { socketAnswer } from '/static/shell/api.js';

// The stylesheet comes with this build's version, like every other file of the application.
function ensureStylesheet() {
  if (document.getElementById('vl-xterm-css')) return;
  const href = new URL('/static/vendor/xterm/xterm.css', import.meta.url);
  href.search = new URL(import.meta.url).search;
  const link = document.createElement('link');
  link.id = 'vl-xterm-css';
  link.rel = 'stylesheet';
  link.href = href.pathname + href.search;
  document.head.appendChild(link);
}

function themeColours() {
  const css = getComputedStyle(document.documentElement);
  const v = (name) => css.getPropertyValue(name).trim();
  return {
    background: v('--vl-term-bg'),
    foreground: v('--vl-term-fg'),
    cursor: v('--vl-term-fg'),
    selectionBackground: v('--vl-term-sel'),
  };
}

// Opens a terminal in el. Returns {term, fit, dispose}; onResize(cols, rows) follows every
// size change, the first one included.
export function openTerminal(el, { readOnly = false, convertEol = false, onResize } = {}) {
  ensureStylesheet();
  const term = new Terminal({
    convertEol,
    disableStdin: readOnly,
    cursorBlink: !readOnly,
    cursorStyle: readOnly ? 'underline' : 'block',
    scrollback: 5000,
    fontFamily:
      getComputedStyle(document.documentElement).getPropertyValue('--vl-mono').trim() ||
      'monospace',
    fontSize: 13,
    theme: themeColours(),
  });
  const fit = new FitAddon();
  term.loadAddon(fit);
  term.open(el);
  let last = '';
  const refit = () => {
    if (!el.isConnected || el.offsetWidth === 0 || el.offsetHeight === 0) return;
    try {
      fit.fit();
    } catch {
      return; // not laid out yet
    }
    const key = `${term.cols}x${term.rows}`;
    if (key !== last) {
      last = key;
      if (onResize) onResize(term.cols, term.rows);
    }
  };
  const ro = new ResizeObserver(() => refit());
  ro.observe(el);
  const mo = new MutationObserver(() => {
    term.options.theme = themeColours();
  });
  mo.observe(document.documentElement, { attributes: true, attributeFilter: ['data-theme'] });
  requestAnimationFrame(refit);
  return {
    term,
    fit: refit,
    size: () => ({ cols: term.cols, rows: term.rows }),
    dispose() {
      ro.disconnect();
      mo.disconnect();
      term.dispose();
    },
  };
}

// Writes what a panel socket sends into the terminal view, and on close tells whether the
// stream ended after opening or was refused (then with the server's sentence, or `fallback`).
// `isLive` and `wasOpened` are read when the socket closes. A page that gives `onRefused` learns
// of a refusal the panel answered before opening, which trying again would only repeat; it is
// called instead of setState('failed').
export function pipeSocket(
  ws,
  t,
  { path, params, isLive, wasOpened, setState, setError, fallback, onRefused },
) {
  ws.onmessage = (ev) => {
    if (typeof ev.data === 'string') t.term.write(ev.data);
    else t.term.write(new Uint8Array(ev.data));
  };
  ws.onclose = async () => {
    if (!isLive()) return;
    if (wasOpened()) {
      setState('ended');
      return;
    }
    const { status, sentence } = await socketAnswer(path, params);
    if (!isLive()) return;
    setError(sentence || fallback);
    if (onRefused && status >= 400) onRefused();
    else setState('failed');
  };
}
