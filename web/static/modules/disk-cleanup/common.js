// Pieces the disk tools' tabs share: byte sizes as the server writes them, and the progress of
// a walk polled while it runs.
import { useEffect, useState } from 'preact/hooks';
import { getJSON } from '/static/shell/api.js';

export function humanBytes(n) {
  if (n < 1024) return `${n} B`;
  const units = ['KB', 'MB', 'GB', 'TB'];
  let v = n / 1024;
  let u = 0;
  while (v >= 1024 && u + 1 < units.length) {
    v /= 1024;
    u += 1;
  }
  return `${v.toFixed(1)} ${units[u]}`;
}

export const kMiB = 1048576;

// Polls `url` while `active` holds: every 500 ms, and 1500 ms after a poll that failed.
export function useWalkProgress(url, active) {
  const [p, setP] = useState(null);
  useEffect(() => {
    if (!active) {
      setP(null);
      return undefined;
    }
    let stop = false;
    let timer = null;
    const tick = async () => {
      let wait = 500;
      try {
        const next = await getJSON(url);
        if (!stop) setP(next);
      } catch {
        wait = 1500; // the walk's own answer reports failures
      }
      if (!stop) timer = setTimeout(tick, wait);
    };
    tick();
    return () => {
      stop = true;
      clearTimeout(timer);
    };
  }, [url, active]);
  return p;
}

// A scope picker over the answer of /api/diskmap/scopes; admin-only scopes are locked for others.
export function scopeOptions(data) {
  return (data?.scopes || []).map((s) => ({
    id: s.id,
    label: `${s.label} — ${s.path}${s.adminOnly ? ' (admin only)' : ''}${
      s.freeBytes ? `, ${humanBytes(s.freeBytes)} free` : ''
    }`,
    locked: s.adminOnly && !data.admin,
  }));
}
