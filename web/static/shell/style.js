// Adds a stylesheet of this build to the page once: the files are versioned like the modules,
// so the query of this module's own address is carried over.
const added = new Set();
const kVersion = new URL(import.meta.url).search;

export function useStylesheet(path) {
  if (added.has(path)) return;
  added.add(path);
  const link = document.createElement('link');
  link.rel = 'stylesheet';
  link.href = `${path}${kVersion}`;
  document.head.appendChild(link);
}
