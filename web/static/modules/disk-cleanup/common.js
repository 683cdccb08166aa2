// Pieces the disk tools' tabs share: the progress of a walk polled while it runs, and one tool's
// job as its tab drives it.
import { useEffect, useState } from 'preact/hooks';
import { ApiError, getJSON, postJSON } from '/static/shell/api.js';
import { fmtBytes } from '/static/shell/format.js';
import { useAction } from '/static/shell/ui.js';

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

// A read of a kept result; 409 means "not run here yet": shown as an invitation, not as an error.
export async function readKept(path, body) {
  try {
    return await postJSON(path, body);
  } catch (e) {
    if (e instanceof ApiError && e.status === 409) return null;
    throw e;
  }
}

// One disk tool's job: `run` starts the walk and resolves with its answer when the walk ends,
// `remove` deletes; the tool's cancel route stops a walk, and its progress route is polled
// while the walk (and, with `removeProgress`, a deletion) runs.
export function useDiskJob({ progressUrl, cancelUrl, run, remove, removeProgress = false }) {
  const job = useAction(run);
  const cancel = useAction(() => postJSON(cancelUrl));
  const deletion = useAction(remove);
  const progress = useWalkProgress(progressUrl, job.busy || (removeProgress && deletion.busy));
  return { job, cancel, remove: deletion, progress };
}

// A scope picker over the answer of /api/diskmap/scopes; admin-only scopes are locked for others.
export function scopeOptions(data) {
  return (data?.scopes || []).map((s) => ({
    id: s.id,
    label: `${s.label} — ${s.path}${s.adminOnly ? ' (admin only)' : ''}${
      s.freeBytes ? `, ${fmtBytes(s.freeBytes)} free` : ''
    }`,
    locked: s.adminOnly && !data.admin,
  }));
}
