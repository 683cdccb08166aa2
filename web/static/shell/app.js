// Entry of the web application: the shell that frames every page.
import { render } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from './html.js';
import { getJSON } from './api.js';
import { findPage, homeId } from './registry.js';
import { interceptLinks, usePath } from './router.js';
import { useTheme } from './theme.js';
import { Nav, TopBar } from './layout.js';

// Below this width the navigation folds away behind the menu button (matches app.css).
const narrowQuery = window.matchMedia('(max-width: 799.98px)');

// Loaded page components by page id, so revisiting a page renders at once.
const loaded = new Map();

function NotFound({ path }) {
  return html`<section class="vl-page" aria-labelledby="vl-page-title">
    <header class="vl-page-head"><h1 id="vl-page-title" class="vl-page-title">Page not found</h1></header>
    <div class="vl-card vl-empty">
      <p>There is no page at <code>${path}</code>.</p>
      <p><a href="/">Go to the overview</a></p>
    </div>
  </section>`;
}

// Loads and shows one page; the shell gives it a fresh instance per page (keyed by id).
function PageHost({ page, path, panel }) {
  const [comp, setComp] = useState(() => loaded.get(page.id) || null);
  const [error, setError] = useState(null);

  useEffect(() => {
    if (comp) return undefined;
    let live = true;
    page.load().then(
      (mod) => {
        loaded.set(page.id, mod.default);
        if (live) setComp(() => mod.default);
      },
      (err) => {
        if (live) setError(err);
      },
    );
    return () => {
      live = false;
    };
  }, []);

  if (error) {
    return html`<div class="vl-card"><p class="vl-error" role="alert">The page "${page.label}" could not be loaded: ${String(error.message || error)}</p></div>`;
  }
  if (!comp) {
    return html`<p class="vl-loading" aria-busy="true"><span class="vl-spinner" aria-hidden="true"></span>Loading ${page.label}…</p>`;
  }
  const Page = comp;
  return html`<${Page} path=${path} panel=${panel} />`;
}

function App() {
  const path = usePath();
  const [theme, toggleTheme] = useTheme();
  const [panel, setPanel] = useState({ version: '', error: null });
  const [navOpen, setNavOpen] = useState(false);
  const mainRef = useRef(null);
  const firstPath = useRef(path);

  useEffect(() => {
    getJSON('/api/ping').then(
      (info) => setPanel({ version: String(info && info.version ? info.version : ''), error: null }),
      (err) => setPanel({ version: '', error: err }),
    );
  }, []);

  const page = findPage(path);

  // Title and focus follow the page; the first load keeps focus where the browser put it.
  useEffect(() => {
    document.title = page ? (page.id === homeId ? 'Velmora' : `${page.label} · Velmora`) : 'Page not found · Velmora';
    setNavOpen(false);
    if (path !== firstPath.current) {
      firstPath.current = null;
      if (mainRef.current) mainRef.current.focus({ preventScroll: true });
      window.scrollTo(0, 0);
    }
  }, [path]);

  // The folded navigation closes on Escape and when the window grows wide.
  useEffect(() => {
    if (!navOpen) return undefined;
    const onKey = (e) => {
      if (e.key === 'Escape') {
        setNavOpen(false);
        const btn = document.querySelector('.vl-menu-btn');
        if (btn) btn.focus();
      }
    };
    const onWide = () => {
      if (!narrowQuery.matches) setNavOpen(false);
    };
    document.addEventListener('keydown', onKey);
    narrowQuery.addEventListener('change', onWide);
    const first = document.querySelector('#vl-nav a');
    if (first && narrowQuery.matches) first.focus();
    return () => {
      document.removeEventListener('keydown', onKey);
      narrowQuery.removeEventListener('change', onWide);
    };
  }, [navOpen]);

  const skip = (e) => {
    e.preventDefault();
    if (mainRef.current) mainRef.current.focus();
  };

  return html`<div class="vl-shell">
    <a class="vl-skip" href="#vl-main" onClick=${skip}>Skip to content</a>
    <${TopBar} panel=${panel} theme=${theme} onToggleTheme=${toggleTheme}
      navOpen=${navOpen} onToggleNav=${() => setNavOpen(!navOpen)} />
    <div class="vl-body">
      <${Nav} path=${path} open=${navOpen} />
      ${navOpen ? html`<div class="vl-backdrop" onClick=${() => setNavOpen(false)}></div>` : null}
      <main id="vl-main" class="vl-main" ref=${mainRef} tabindex="-1">
        ${page ? html`<${PageHost} key=${page.id} page=${page} path=${path} panel=${panel} />` : html`<${NotFound} path=${path} />`}
      </main>
    </div>
  </div>`;
}

const root = document.getElementById('app');
interceptLinks(root);
render(html`<${App} />`, root);
