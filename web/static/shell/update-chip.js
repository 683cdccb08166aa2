// The header's update chip: shown when a newer release of the panel is known. While the panel
// downloads or installs one (phases downloading, ready and installing) it asks every 2 s, and once the panel stops answering (it restarts
// into the new release) it keeps asking until the panel answers again.
import { useEffect, useState } from 'preact/hooks';
import { html } from './html.js';
import { getJSON } from './api.js';

const kBusyPollMs = 2000;
const kIdlePollMs = 10 * 60 * 1000;

// Whether the status shows an installation under way.
export function installing(status) {
  const phase = status && status.progress ? status.progress.phase : '';
  return phase === 'downloading' || phase === 'ready' || phase === 'installing';
}

// The chip's words for a status, or '' when it stays hidden.
export function chipText(status, restarting) {
  if (restarting) return 'Restarting…';
  if (!status) return '';
  const p = status.progress || {};
  if (p.phase === 'downloading') {
    const pct = p.total > 0 ? ` ${Math.floor((100 * p.bytes) / p.total)}%` : '';
    return `Downloading ${p.version || status.latest}${pct}`;
  }
  if (p.phase === 'ready' || p.phase === 'installing')
    return `Installing ${p.version || status.latest}`;
  // A release the administrator skipped is not offered; a newer one is.
  return offered(status) ? `Update ${status.latest}` : '';
}

// Whether the status offers its newest release: newer than this panel and not skipped.
export function offered(status) {
  return !!status && !!status.available && !!status.latest && status.latest !== status.skipped;
}

export function UpdateChip() {
  const [status, setStatus] = useState(null);
  const [restarting, setRestarting] = useState(false);
  const [tick, setTick] = useState(0);
  useEffect(() => {
    let live = true;
    const busy = restarting || installing(status);
    const t = setTimeout(
      async () => {
        try {
          const s = await getJSON('/api/updates', { signal: AbortSignal.timeout(kBusyPollMs * 3) });
          if (!live) return;
          setStatus(s);
          setRestarting(false);
        } catch {
          // A panel restarting into its new release does not answer for a moment.
          if (live && (restarting || installing(status))) setRestarting(true);
        }
        if (live) setTick((n) => n + 1);
      },
      tick === 0 ? 0 : busy ? kBusyPollMs : kIdlePollMs,
    );
    const onChange = (e) => {
      if (e.detail) setStatus(e.detail);
    };
    window.addEventListener('vl:update-status', onChange);
    return () => {
      live = false;
      clearTimeout(t);
      window.removeEventListener('vl:update-status', onChange);
    };
  }, [tick, restarting, status && status.progress && status.progress.phase]);
  const text = chipText(status, restarting);
  if (!text) return null;
  return html`<a class="vl-badge vl-badge-accent vl-update-chip" href="/updates" data-testid="update-chip"
    title=${status && status.notes ? status.notes : 'A newer release of the panel is available'}>${text}</a>`;
}
