// Light and dark themes. The panel's settings name a theme for everyone; the header's toggle is
// this browser's own choice over it and is remembered here. Without either the page follows the
// system preference. The settings' theme as last read is kept in this browser too, so that
// index.html applies the same rule before the first paint.
import { useEffect, useState } from 'preact/hooks';

const kKey = 'vl.theme'; // this browser's own choice
const kPanelKey = 'vl.theme.panel'; // the settings' theme as last read
const kEvent = 'vl:panel-theme';
const darkQuery = window.matchMedia('(prefers-color-scheme: dark)');

let panel = null; // the settings' theme in this page, also where storage is blocked

function read(key) {
  try {
    const t = localStorage.getItem(key);
    return t === 'light' || t === 'dark' ? t : null;
  } catch {
    return null; // storage blocked: behave as if nothing was kept
  }
}

function systemTheme() {
  return darkQuery.matches ? 'dark' : 'light';
}

function current() {
  return read(kKey) || panel || read(kPanelKey) || systemTheme();
}

function apply(theme) {
  document.documentElement.dataset.theme = theme;
}

// The page theme a settings value names ("theme-dark", "theme-light"); null for anything else.
export function themeOf(value) {
  if (value === 'theme-dark') return 'dark';
  if (value === 'theme-light') return 'light';
  return null;
}

// Takes the settings' theme (their `theme` value) as the one in force unless this browser chose
// its own; `dropOwn` forgets that choice, so the settings' theme shows.
export function setPanelTheme(value, { dropOwn = false } = {}) {
  panel = themeOf(value);
  try {
    if (panel) localStorage.setItem(kPanelKey, panel);
    else localStorage.removeItem(kPanelKey);
    if (dropOwn) localStorage.removeItem(kKey);
  } catch {
    // Not kept for the next load; this page still follows it.
  }
  apply(current());
  window.dispatchEvent(new CustomEvent(kEvent));
}

// [theme, toggle]: the theme in force and a function that switches to the other one.
export function useTheme() {
  const [theme, setTheme] = useState(current);

  useEffect(() => {
    const follow = () => {
      const t = current();
      apply(t);
      setTheme(t);
    };
    darkQuery.addEventListener('change', follow);
    // Another tab changed the choice, or the settings' theme was read or saved.
    window.addEventListener('storage', follow);
    window.addEventListener(kEvent, follow);
    return () => {
      darkQuery.removeEventListener('change', follow);
      window.removeEventListener('storage', follow);
      window.removeEventListener(kEvent, follow);
    };
  }, []);

  const toggle = () => {
    const next = theme === 'dark' ? 'light' : 'dark';
    try {
      localStorage.setItem(kKey, next);
    } catch {
      // Not remembered, but still switched for this page.
    }
    apply(next);
    setTheme(next);
  };
  return [theme, toggle];
}
