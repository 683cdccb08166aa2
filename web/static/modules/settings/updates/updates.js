// Settings > Updates: the panel's own version, the newest release of its channel with its notes,
// Check now, Install (with the download's progress and the restart), and the update preferences:
// channel, automatic checks and a skipped release. Installing restarts the panel; the page keeps
// asking until it answers again.
import { useEffect, useState } from 'preact/hooks';
import { html } from '/static/shell/html.js';
import { ErrorNote, getJSON, postJSON } from '/static/shell/api.js';
import { fmtBytes } from '/static/shell/format.js';
import { roleAtLeast, useSession } from '/static/shell/session.js';
import { offered } from '/static/shell/update-chip.js';
import {
  Badge,
  Button,
  Check,
  Confirm,
  Field,
  Loading,
  Page,
  fmtTime,
  useAction,
  useAsync,
} from '/static/shell/ui.js';

const kPollMs = 2000;

// Whether the status shows an installation under way.
export function busyPhase(status) {
  const phase = status && status.progress ? status.progress.phase : '';
  return phase === 'downloading' || phase === 'ready' || phase === 'installing';
}

// "12.5 MB of 100 MB" for the progress line.
export function progressText(p) {
  return p.total > 0 ? `${fmtBytes(p.bytes)} of ${fmtBytes(p.total)}` : fmtBytes(p.bytes);
}

// Tells the header's chip about a fresher status.
function share(status) {
  window.dispatchEvent(new CustomEvent('vl:update-status', { detail: status }));
}

function Progress({ status, restarting, back }) {
  const p = status.progress || {};
  if (back)
    return html`<p role="status" data-testid="update-back">The panel is back, running ${back}.</p>`;
  if (restarting)
    return html`<p role="status" data-testid="update-restarting">The panel is restarting into ${p.version}; waiting for it to answer…</p>`;
  if (p.phase === 'downloading')
    return html`<div role="status" data-testid="update-progress">
      <p>Downloading ${p.version}: ${progressText(p)}</p>
      <progress aria-label="Download progress" max=${p.total || 1} value=${p.total ? p.bytes : undefined}></progress>
    </div>`;
  if (p.phase === 'ready' || p.phase === 'installing')
    return html`<p role="status" data-testid="update-installing">${p.version} is verified; installing it and restarting the panel…</p>`;
  if (p.phase === 'failed')
    return html`<p class="vl-error" role="alert" data-testid="update-failed">Installing ${p.version} failed: ${p.error}</p>`;
  return null;
}

function Preferences({ status, onSaved, disabled }) {
  const [channel, setChannel] = useState(status.channel || '');
  const save = useAction(async (prefs) => {
    const s = await postJSON('/api/updates/settings', prefs);
    onSaved(s);
    return s;
  });
  return html`<section class="vl-card" aria-labelledby="vl-update-prefs">
    <h2 id="vl-update-prefs">Preferences</h2>
    <${Check} label="Check for updates automatically" checked=${status.autoCheck} disabled=${disabled || save.busy}
      onChange=${(on) => save.run({ autoCheck: on })} />
    <form onSubmit=${(e) => {
      e.preventDefault();
      save.run({ channel: channel.trim() });
    }}>
      <${Field} label="Release channel" hint="Empty follows the install's default channel (stable).">
        <input value=${channel} placeholder="stable" disabled=${disabled} data-testid="update-channel"
          onInput=${(e) => setChannel(e.currentTarget.value)} />
      <//>
      <${Button} type="submit" busy=${save.busy} disabled=${disabled || channel.trim() === (status.channel || '')}>Save channel<//>
    </form>
    ${
      status.skipped
        ? html`<p>Skipping ${status.skipped}. <${Button} disabled=${disabled} busy=${save.busy}
            onClick=${() => save.run({ skipVersion: '' })}>Stop skipping<//></p>`
        : null
    }
    <${ErrorNote} error=${save.error} />
  </section>`;
}

export default function Updates() {
  const session = useSession();
  const admin = !session || !session.authEnabled || roleAtLeast(session, 'admin');
  const status = useAsync(() => getJSON('/api/updates'), []);
  const [restarting, setRestarting] = useState(false);
  const [back, setBack] = useState('');
  const [confirming, setConfirming] = useState(false);
  const s = status.data;
  const check = useAction(async () => {
    const answer = await postJSON('/api/updates/check', {});
    status.setData(answer);
    share(answer);
    return answer;
  });
  const install = async () => {
    const answer = await postJSON('/api/updates/install', {});
    status.setData(answer);
    share(answer);
  };
  const skip = useAction(async () => {
    const answer = await postJSON('/api/updates/settings', { skipVersion: s.latest });
    status.setData(answer);
    share(answer);
    return answer;
  });
  // While an installation runs, and through the restart, ask every 2 s.
  useEffect(() => {
    if (!s || !(restarting || busyPhase(s))) return undefined;
    const t = setTimeout(async () => {
      try {
        // A request caught by the restart may never be answered: it is given up and asked anew.
        const answer = await getJSON('/api/updates', { signal: AbortSignal.timeout(kPollMs * 3) });
        const wasInstalling = s.progress && s.progress.phase === 'installing';
        if (restarting || (wasInstalling && !busyPhase(answer))) setBack(answer.current);
        setRestarting(false);
        status.setData(answer);
        share(answer);
      } catch {
        setRestarting(true);
        // the next round asks again
        status.setData({ ...s });
      }
    }, kPollMs);
    return () => clearTimeout(t);
  }, [s, restarting]);

  if (!s)
    return html`<${Page} title="Updates"><${ErrorNote} error=${status.error} /><${Loading} /><//>`;
  const mayAct = admin && s.allowed;
  return html`<${Page} title="Updates"
    actions=${html`<${Button} onClick=${() => check.run()} busy=${check.busy || s.checking}
      disabled=${!mayAct || !s.enabled || busyPhase(s)} data-testid="update-check">Check now<//>`}>
    <${ErrorNote} error=${status.error || check.error} />
    <section class="vl-card" aria-labelledby="vl-update-status">
      <h2 id="vl-update-status">This panel</h2>
      <p>Running <strong data-testid="update-current">${s.current || 'an unknown version'}</strong>${s.channel ? html` on the ${s.channel} channel` : null}.</p>
      ${!s.enabled ? html`<p class="vl-muted" data-testid="update-reason">${s.reason}</p>` : null}
      ${s.lastChecked ? html`<p class="vl-muted">Last checked ${fmtTime(s.lastChecked)}.</p>` : null}
      ${s.error ? html`<p class="vl-error" role="alert" data-testid="update-error">${s.error}</p>` : null}
    </section>
    ${
      s.latest
        ? html`<section class="vl-card" aria-labelledby="vl-update-latest">
          <h2 id="vl-update-latest">Release ${s.latest}
            ${
              offered(s)
                ? html` <${Badge} tone="accent">newer<//>`
                : s.available
                  ? html` <${Badge} tone="neutral">skipped<//>`
                  : html` <${Badge} tone="ok">current<//>`
            }
            ${s.mandatory ? html` <${Badge} tone="warn">required<//>` : null}</h2>
          ${s.releasedAt ? html`<p class="vl-muted">Released ${fmtTime(s.releasedAt)}.</p>` : null}
          ${s.notes ? html`<pre class="vl-update-notes" style="white-space: pre-wrap" data-testid="update-notes">${s.notes}</pre>` : null}
          ${s.notesUrl ? html`<p><a href=${s.notesUrl} target="_blank" rel="noopener noreferrer">Full release notes</a></p>` : null}
          ${
            offered(s)
              ? html`<p>
                <${Button} kind="primary" disabled=${!mayAct || !s.canInstall || busyPhase(s) || restarting}
                  onClick=${() => setConfirming(true)} data-testid="update-install">Install ${s.latest}<//>
                <${Button} disabled=${!mayAct} busy=${skip.busy} onClick=${() => skip.run()}>Skip this version<//>
              </p>
              ${s.installWhy ? html`<p class="vl-muted" data-testid="update-why">${s.installWhy}</p>` : null}
              <${ErrorNote} error=${skip.error} />`
              : null
          }
          <${Progress} status=${s} restarting=${restarting} back=${back} />
        </section>`
        : html`<${Progress} status=${s} restarting=${restarting} back=${back} />`
    }
    ${
      s.enabled
        ? html`<${Preferences} status=${s} disabled=${!mayAct} onSaved=${(a) => {
            status.setData(a);
            share(a);
          }} />`
        : null
    }
    ${
      confirming
        ? html`<${Confirm} title=${`Install ${s.latest}?`} confirmLabel="Install and restart" cancelFirst
            onConfirm=${install} onClose=${() => setConfirming(false)}>
            <p>The panel downloads ${s.latest}, checks its signature, replaces its own program and
              restarts. Pages open in other tabs lose their connection for a moment.</p>
          <//>`
        : null
    }
  <//>`;
}
