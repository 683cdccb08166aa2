// Client-side paths. The server answers the index page for every path outside /api/ and
// /static/, so the application keeps its own paths in the address bar.
import { useEffect, useLayoutEffect, useState } from 'preact/hooks';

const kEvent = 'vl:navigate';

// Paths the server answers itself; links to them load normally.
const serverPrefixes = ['/api/', '/static/', '/dbclient/', '/metrics/'];

export function currentPath() {
  const p = window.location.pathname.replace(/\/+$/, '');
  return p === '' ? '/' : p;
}

export function navigate(path, { replace = false } = {}) {
  if (replace) window.history.replaceState(null, '', path);
  else window.history.pushState(null, '', path);
  window.dispatchEvent(new Event(kEvent));
}

export function usePath() {
  const [path, setPath] = useState(currentPath);
  useEffect(() => {
    const update = () => setPath(currentPath());
    window.addEventListener('popstate', update);
    window.addEventListener(kEvent, update);
    return () => {
      window.removeEventListener('popstate', update);
      window.removeEventListener(kEvent, update);
    };
  }, []);
  return path;
}

// The query parameters of the address bar as a plain object, following navigation.
export function useQuery() {
  const read = () => Object.fromEntries(new URLSearchParams(window.location.search));
  const [query, setQuery] = useState(read);
  useEffect(() => {
    const update = () => setQuery(read());
    window.addEventListener('popstate', update);
    window.addEventListener(kEvent, update);
    return () => {
      window.removeEventListener('popstate', update);
      window.removeEventListener(kEvent, update);
    };
  }, []);
  return query;
}

// Replaces the query of the current address (empty values dropped) without a new history entry.
export function replaceQuery(params) {
  const sp = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) {
    if (v !== undefined && v !== null && v !== '') sp.set(k, String(v));
  }
  const q = sp.toString();
  const next = window.location.pathname + (q ? `?${q}` : '');
  if (next !== window.location.pathname + window.location.search) navigate(next, { replace: true });
}

// A page with unsaved work sets a question here; following an in-app link then asks it first.
// Returns the function that takes the question away again. Several parts of one page may hold
// work at once (a new connection's form and a result grid): each keeps its own question, and
// taking one away leaves the others standing.
let questions = [];
export function askBeforeLeaving(question) {
  const entry = { text: question };
  questions.push(entry);
  return () => {
    questions = questions.filter((q) => q !== entry);
  };
}

// Asks every distinct question standing, the newest first, until one is answered Cancel; all
// answered OK lets the work go.
function mayDrop() {
  const asked = new Set();
  for (const q of [...questions].reverse()) {
    if (asked.has(q.text)) continue;
    asked.add(q.text);
    if (!window.confirm(q.text)) return false;
  }
  questions = [];
  return true;
}

// Whether work not yet saved may be dropped: true when no page holds any, or when the user
// answers the page's questions with OK. A page calls it before a step of its own that would drop
// that work (another tab, another item, closing an editor).
export function confirmLeave() {
  return mayDrop();
}

// While `dirty` is true the page holds edits not yet saved: leaving through a link of the
// application, the browser's back button or closing the tab asks first.
export function useLeaveGuard(
  dirty,
  question = 'Leave this page? Your unsaved changes will be lost.',
) {
  // Set as the render lands, so a click or key that follows the edit at once already meets it.
  useLayoutEffect(() => {
    if (!dirty) return undefined;
    const release = askBeforeLeaving(question);
    const onUnload = (e) => {
      e.preventDefault();
      e.returnValue = '';
    };
    window.addEventListener('beforeunload', onUnload);
    return () => {
      release();
      window.removeEventListener('beforeunload', onUnload);
    };
  }, [dirty, question]);
}

// Turns plain clicks on in-app links into client-side navigation; new-tab clicks, downloads
// and links to the server's own paths are left to the browser.
export function interceptLinks(root) {
  root.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey)
      return;
    const a = e.target.closest && e.target.closest('a[href]');
    if (!a || (a.target && a.target !== '_self') || a.hasAttribute('download')) return;
    const url = new URL(a.href, window.location.href);
    if (url.origin !== window.location.origin) return;
    if (
      serverPrefixes.some(
        (p) => url.pathname === p.replace(/\/$/, '') || url.pathname.startsWith(p),
      )
    )
      return;
    if (url.pathname === window.location.pathname && url.hash) return; // in-page anchor
    e.preventDefault();
    if (url.pathname + url.search !== window.location.pathname + window.location.search) {
      // Another query of the same page keeps the page, and its work with it.
      if (url.pathname !== window.location.pathname && !mayDrop()) return;
      navigate(url.pathname + url.search + url.hash);
    } else {
      window.dispatchEvent(new Event(kEvent));
    }
  });
}
