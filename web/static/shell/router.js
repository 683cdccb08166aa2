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

// Each history entry of this document carries its place in the history, so that a step of the
// browser's Back or Forward that the user takes back can be undone by the same number of steps.
const kIndexKey = 'vlIndex';
let index = 0; // the place of the entry shown
let shown = ''; // the address of the page shown, what a step taken back returns to
let restoring = false; // a step taken back is on its way

function entryIndex(state) {
  return state && typeof state[kIndexKey] === 'number' ? state[kIndexKey] : null;
}

function address() {
  return window.location.pathname + window.location.search + window.location.hash;
}

{
  const at = entryIndex(window.history.state);
  if (at === null) window.history.replaceState({ [kIndexKey]: 0 }, '');
  else index = at;
  shown = address();
}

export function navigate(path, { replace = false } = {}) {
  if (!replace) index += 1;
  const state = { [kIndexKey]: index };
  if (replace) window.history.replaceState(state, '', path);
  else window.history.pushState(state, '', path);
  shown = address();
  window.dispatchEvent(new Event(kEvent));
}

// Changes the address without a new history entry and without telling the pages, for an address
// the shell rewrites as it starts or ends a session.
export function replaceAddress(path) {
  window.history.replaceState({ [kIndexKey]: index }, '', path);
  shown = address();
}

// The browser's Back and Forward have already changed the address when the page hears of them:
// leaving the page with work in it asks first, and staying steps the history back to the
// page's own entry. Another query or anchor of the same page keeps the page and its work.
window.addEventListener('popstate', () => {
  const at = entryIndex(window.history.state);
  if (restoring && at === index) {
    restoring = false;
    return;
  }
  restoring = false;
  const samePage = new URL(shown, window.location.href).pathname === window.location.pathname;
  if (!samePage && !mayDrop()) {
    if (at !== null && at !== index) {
      restoring = true;
      window.history.go(index - at);
    } else {
      // An entry of unknown place (the browser's own, for an anchor): the page's address comes
      // back as a new entry.
      index += 1;
      window.history.pushState({ [kIndexKey]: index }, '', shown);
    }
    return;
  }
  if (at === null) {
    index += 1;
    window.history.replaceState({ [kIndexKey]: index }, '');
  } else {
    index = at;
  }
  shown = address();
  window.dispatchEvent(new Event(kEvent));
});

export function usePath() {
  const [path, setPath] = useState(currentPath);
  useEffect(() => {
    const update = () => setPath(currentPath());
    window.addEventListener(kEvent, update);
    return () => window.removeEventListener(kEvent, update);
  }, []);
  return path;
}

// The query parameters of the address bar as a plain object, following navigation.
export function useQuery() {
  const read = () => Object.fromEntries(new URLSearchParams(window.location.search));
  const [query, setQuery] = useState(read);
  useEffect(() => {
    const update = () => setQuery(read());
    window.addEventListener(kEvent, update);
    return () => window.removeEventListener(kEvent, update);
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
