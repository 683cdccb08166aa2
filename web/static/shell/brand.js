// The branding logo the page shows in its header and as its favicon: the built-in mark until a
// logo address is set. Each change carries a time-stamp query, so a replaced image under the
// same address is fetched again instead of coming from a cache.
import { useEffect, useState } from 'preact/hooks';
import { getJSON } from './api.js';

const kEvent = 'vl:brand-logo';
let shown = ''; // the address with its time stamp; empty: the built-in mark

// The address with a time-stamp query against caches.
export function stamped(url) {
  return `${url}${url.includes('?') ? '&' : '?'}t=${Date.now()}`;
}

export function brandLogo() {
  return shown;
}

// Shows `url` (an empty one: the built-in mark) in the header and as the favicon at once.
export function setBrandLogo(url) {
  shown = url ? stamped(url) : '';
  const icon = document.querySelector('link[rel="icon"]');
  if (icon) {
    if (!icon.dataset.builtin) icon.dataset.builtin = icon.getAttribute('href') || '';
    if (shown) {
      icon.removeAttribute('type');
      icon.setAttribute('href', shown);
    } else {
      icon.setAttribute('type', 'image/svg+xml');
      icon.setAttribute('href', icon.dataset.builtin);
    }
  }
  window.dispatchEvent(new CustomEvent(kEvent, { detail: shown }));
}

// The logo the saved settings name decides what a signed-in page shows; only an address of
// this panel is taken (an upload answers "/static/img/logo…" or "/api/branding/logo"). `doc` is
// the settings document when the caller has read it already.
export async function showSavedLogo(doc) {
  let url = '';
  try {
    const settings = doc === undefined ? await getJSON('/api/config') : doc;
    url = settings && typeof settings.logoUrl === 'string' ? settings.logoUrl.trim() : '';
  } catch {
    return; // the built-in mark stays
  }
  if (url.startsWith('/') && !url.startsWith('//') && !url.startsWith('/\\')) setBrandLogo(url);
}

// The logo address to show, following every change.
export function useBrandLogo() {
  const [src, setSrc] = useState(shown);
  useEffect(() => {
    const on = (e) => setSrc(e.detail);
    window.addEventListener(kEvent, on);
    return () => window.removeEventListener(kEvent, on);
  }, []);
  return src;
}

// The upload body of a picture file as the panel takes it: the file's bytes in standard base64
// without the data-URL prefix, beside its extension with the dot.
export function imageUpload(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const url = String(reader.result || '');
      const comma = url.indexOf(',');
      const dot = file.name.lastIndexOf('.');
      resolve({
        content: comma >= 0 ? url.slice(comma + 1) : '',
        ext: dot >= 0 ? file.name.slice(dot) : '',
      });
    };
    reader.onerror = () => reject(new Error(`The file ${file.name} could not be read.`));
    reader.readAsDataURL(file);
  });
}
