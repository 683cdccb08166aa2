// Light and dark themes. The page follows the system preference until the user picks a theme
// with the toggle; that choice is remembered in this browser. index.html applies the theme
// before the first paint with the same rule.
import { useEffect, useState } from 'preact/hooks';

const kKey = 'vl.theme';
const darkQuery = window.matchMedia('(prefers-color-scheme: dark)');

function stored() {
  try {
    const t = localStorage.getItem(kKey);
    return t === 'light' || t === 'dark' ? t : null;
  } catch {
    return null; // storage blocked: behave as if nothing was chosen
  }
}

function systemTheme() {
  return darkQuery.matches ? 'dark' : 'light';
}

function apply(theme) {
  document.documentElement.dataset.theme = theme;
}

// [theme, toggle]: the theme in force and a function that switches to the other one.
export function useTheme() {
  const [theme, setTheme] = useState(() => stored() || systemTheme());

  useEffect(() => {
    const follow = () => {
      const t = stored() || systemTheme();
      apply(t);
      setTheme(t);
    };
    darkQuery.addEventListener('change', follow);
    // Another tab changed the choice.
    window.addEventListener('storage', follow);
    return () => {
      darkQuery.removeEventListener('change', follow);
      window.removeEventListener('storage', follow);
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
