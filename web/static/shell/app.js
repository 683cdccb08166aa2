// Entry of the web application: the shell that frames every page, and the sign-in in front of
// it when the panel asks for one.
import { render } from 'preact';
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { html } from './html.js';
import { ErrorNote, callsSettled, getJSON, kSignedOutEvent, postJSON } from './api.js';
import { findPage, homeId, widgets } from './registry.js';
import { PanelConsole } from './console.js';
import { interceptLinks, navigate, replaceAddress, usePath } from './router.js';
import { setPanelTheme, useTheme } from './theme.js';
import { Nav, TopBar } from './layout.js';
import { showSavedLogo } from './brand.js';
import { SessionContext, hasFeature, loadSession, mayOpen, roleAtLeast } from './session.js';
import { startEvents, stopEvents } from './events.js';
import { Button, Loading } from './ui.js';
import { setLocalEnvType } from './envs.js';
import { SignInAgain, SignInPage } from './signin.js';

// Below this width the navigation folds away behind the menu button (matches app.css).
// Linking a sign-in from the profile comes back to "/" with its outcome; the linked sign-ins
// page shows it.
if (window.location.pathname === '/' && /[?&]social_(linked|error)=/.test(window.location.search)) {
  replaceAddress(`/identities${window.location.search}`);
}
// Connecting a git account comes back to "/" with its outcome; the Git page shows it.
if (window.location.pathname === '/' && /[?&]git_(connected|error)=/.test(window.location.search)) {
  replaceAddress(`/git${window.location.search}`);
}

const narrowQuery = window.matchMedia('(max-width: 799.98px)');
// Asks the frame to open (detail true) or close (false) the folded navigation.
const kNavEvent = 'vl:nav-open';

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

// Says which of the page's conditions this session misses, and only those.
function whyNotAllowed(session, page) {
  if (page.accountMode && !(session && session.accountMode))
    return 'This page is for workspace accounts; this panel signs in its own users.';
  if (page.sessionFlag && !(session && session[page.sessionFlag] === true))
    return "This page works only at the panel's own machine.";
  const role = !roleAtLeast(session, page.role);
  const feature = !hasFeature(session, page.feature);
  if (role && feature)
    return `This page needs the ${page.role} role, and it is not part of your persona.`;
  if (role) return `This page needs the ${page.role} role.`;
  return 'This page is not part of your persona.';
}

function NotAllowed({ page, session }) {
  return html`<section class="vl-page" aria-labelledby="vl-page-title">
    <header class="vl-page-head"><h1 id="vl-page-title" class="vl-page-title">${page.label}</h1></header>
    <div class="vl-card vl-empty">
      <p>${whyNotAllowed(session, page)}</p>
      <p class="vl-muted">Ask an administrator if you need it.</p>
    </div>
  </section>`;
}

// Loads one widget and shows it beside the pages; one that cannot be loaded shows nothing.
function WidgetHost({ widget }) {
  const [comp, setComp] = useState(null);
  useEffect(() => {
    let live = true;
    widget.load().then(
      (mod) => {
        if (live) setComp(() => mod.default);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);
  if (!comp) return null;
  const Widget = comp;
  return html`<${Widget} />`;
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

// Where a sign-in was asked for: once signed in, the overview stands there.
const kSignInPath = '/login';

function Frame({ session, panel, onSignOut, signingOut }) {
  const shownPath = usePath();
  const path = shownPath === kSignInPath ? '/' : shownPath;
  useEffect(() => {
    if (shownPath === kSignInPath) navigate('/', { replace: true });
  }, [shownPath]);
  const [theme, toggleTheme] = useTheme();
  const [navOpen, setNavOpen] = useState(false);
  const quietOpen = useRef(false); // opened for the tour, which keeps the focus in its own box
  const mainRef = useRef(null);
  const firstPath = useRef(path);

  const page = findPage(path);
  const allowed = useCallback((p) => mayOpen(session, p), [session]);
  // The saved settings give every signed-in page its logo and theme.
  useEffect(() => {
    getJSON('/api/config').then(
      (doc) => {
        showSavedLogo(doc);
        setPanelTheme(doc && doc.theme);
      },
      () => {}, // the built-in mark and this browser's theme stay
    );
  }, []);

  // Title and focus follow the page; the first load keeps focus where the browser put it.
  useEffect(() => {
    document.title = page
      ? page.id === homeId
        ? 'Velmora'
        : `${page.label} · Velmora`
      : 'Page not found · Velmora';
    setNavOpen(false);
    if (path !== firstPath.current) {
      firstPath.current = null;
      if (mainRef.current) mainRef.current.focus({ preventScroll: true });
      window.scrollTo(0, 0);
    }
  }, [path]);

  // The tour opens the folded navigation to show its groups, and closes it again.
  useEffect(() => {
    const onNav = (e) => {
      quietOpen.current = !!e.detail;
      setNavOpen(!!e.detail);
    };
    window.addEventListener(kNavEvent, onNav);
    return () => window.removeEventListener(kNavEvent, onNav);
  }, []);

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
    if (first && narrowQuery.matches && !quietOpen.current) first.focus();
    quietOpen.current = false;
    return () => {
      document.removeEventListener('keydown', onKey);
      narrowQuery.removeEventListener('change', onWide);
    };
  }, [navOpen]);

  // A link of the folded navigation closes it, the current page's too; the link hides with it,
  // so the focus goes to the page as after a navigation.
  const followNav = () => {
    if (!navOpen) return;
    setNavOpen(false);
    if (narrowQuery.matches && mainRef.current) mainRef.current.focus({ preventScroll: true });
  };

  const skip = (e) => {
    e.preventDefault();
    if (mainRef.current) mainRef.current.focus();
  };

  let content;
  if (!page) content = html`<${NotFound} path=${path} />`;
  else if (!mayOpen(session, page))
    content = html`<${NotAllowed} page=${page} session=${session} />`;
  else content = html`<${PageHost} key=${page.id} page=${page} path=${path} panel=${panel} />`;
  const inSlot = (slot) =>
    widgets
      .filter((w) => (w.slot || '') === slot && allowed(w))
      .map((w) => html`<${WidgetHost} key=${w.id} widget=${w} />`);

  return html`<div class="vl-shell">
    <a class="vl-skip" href="#vl-main" onClick=${skip}>Skip to content</a>
    <${TopBar} panel=${panel} theme=${theme} onToggleTheme=${toggleTheme}
      navOpen=${navOpen} onToggleNav=${() => setNavOpen(!navOpen)}
      session=${session} onSignOut=${onSignOut} signingOut=${signingOut} tools=${inSlot('topbar')} />
    <div class="vl-body">
      <${Nav} path=${path} open=${navOpen} allowed=${allowed} onFollow=${followNav} />
      ${navOpen ? html`<div class="vl-backdrop" onClick=${() => setNavOpen(false)}></div>` : null}
      <main id="vl-main" class="vl-main" ref=${mainRef} tabindex="-1">${inSlot('page')}${content}<${PanelConsole} /></main>
    </div>
    ${inSlot('')}
  </div>`;
}

// How long signing out waits for the calls under way.
const kSignOutSettleMs = 2000;

function App() {
  const [panel, setPanel] = useState({ version: '', error: null });
  const [session, setSession] = useState(null); // the session document once read
  const [sessionError, setSessionError] = useState(null);
  const [ended, setEnded] = useState(false); // signed out behind an open page
  const [signingOut, setSigningOut] = useState(false);
  const lastSignedIn = useRef(null); // the page keeps this one while the user signs in again
  // Set from the user's own sign-out until the next sign-in: calls begun before it that come back
  // 401 afterwards must not turn the sign-in page into "your session has ended".
  const leaving = useRef(false);
  useTheme(); // keeps following the system preference on the sign-in page too

  useEffect(() => {
    getJSON('/api/ping').then(
      (info) =>
        setPanel({ version: String(info && info.version ? info.version : ''), error: null }),
      (err) => setPanel({ version: '', error: err }),
    );
  }, []);

  const readSession = useCallback(async () => {
    try {
      const doc = await loadSession();
      setLocalEnvType(doc.localEnvType);
      setSessionError(null);
      setSession(doc);
      return doc;
    } catch (err) {
      setSessionError(err);
      return null;
    }
  }, []);

  useEffect(() => {
    readSession();
  }, []);

  const signedIn = !!session && (!session.authEnabled || session.authenticated);
  if (signedIn) lastSignedIn.current = session;

  useEffect(() => {
    if (signedIn && !ended) startEvents();
    else stopEvents();
  }, [signedIn, ended]);

  // A call answered 401: ask for the session again; when it is gone, ask to sign in over the page.
  useEffect(() => {
    const onSignedOut = async () => {
      if (leaving.current) return;
      let doc;
      try {
        doc = await loadSession();
      } catch {
        return; // the panel did not answer; the page shows that error itself
      }
      if (leaving.current) return;
      // Both at once, so the page is never swapped for the sign-in page in between.
      if (doc.authEnabled && !doc.authenticated) setEnded(true);
      setSession(doc);
    };
    window.addEventListener(kSignedOutEvent, onSignedOut);
    return () => window.removeEventListener(kSignedOutEvent, onSignedOut);
  }, []);

  const onSignedIn = async () => {
    leaving.current = false;
    const doc = await readSession();
    if (doc && (!doc.authEnabled || doc.authenticated)) setEnded(false);
  };

  const signOut = async () => {
    leaving.current = true;
    setSigningOut(true);
    // The pages are taken down first, and the calls they had under way may end (briefly), so
    // none of them is answered 401 by the ended session.
    await callsSettled(kSignOutSettleMs);
    try {
      await postJSON(session && session.accountMode ? '/api/account/logout' : '/api/logout');
    } catch {
      // The cookie is cleared by the answer; if it never came, the session check below decides.
    }
    setEnded(false);
    await readSession();
    setSigningOut(false);
    if (window.location.pathname !== '/') replaceAddress('/');
  };

  if (!session) {
    if (sessionError) {
      return html`<main class="vl-signin" id="vl-main"><div class="vl-signin-card vl-card">
        <h1 class="vl-page-title">Velmora</h1>
        <${ErrorNote} error=${sessionError} />
        <div class="vl-row"><${Button} kind="primary" onClick=${readSession}>Try again<//></div>
      </div></main>`;
    }
    return html`<main class="vl-signin" id="vl-main"><${Loading} label="Starting…" /></main>`;
  }
  // A workspace panel signs its accounts in on its own account pages.
  if (!signedIn && session.accountMode) {
    window.location.assign('/login');
    return html`<main class="vl-signin" id="vl-main"><${Loading} label="Signing in…" /></main>`;
  }
  if (!signedIn && !ended) {
    document.title = 'Sign in · Velmora';
    return html`<${SignInPage} session=${session} onSignedIn=${onSignedIn} />`;
  }
  if (signingOut) {
    return html`<main class="vl-signin" id="vl-main"><${Loading} label="Signing out…" /></main>`;
  }
  const shown = signedIn ? session : lastSignedIn.current || session;
  return html`<${SessionContext.Provider} value=${shown}>
    <${Frame} session=${shown} panel=${panel} onSignOut=${signOut} signingOut=${signingOut} />
    ${ended ? html`<${SignInAgain} session=${session} onSignedIn=${onSignedIn} />` : null}
  <//>`;
}

const root = document.getElementById('app');
interceptLinks(document.body); // also links in dialogs and menus, which sit outside the root
render(html`<${App} />`, root);
