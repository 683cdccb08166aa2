// Mobile app: pair a phone with this panel by a short code, a link or a QR picture, and keep the
// list of paired phones. A phone that redeems the code appears here without a reload: the list
// is read every 2 s while a code shows, and the box closes once a new phone arrives. The device
// secret goes to the phone alone; nothing here ever sees it.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from '/static/shell/html.js';
import { ErrorNote, getJSON, postJSON } from '/static/shell/api.js';
import { roleAtLeast, useSession } from '/static/shell/session.js';
import {
  Badge,
  Button,
  Check,
  Confirm,
  CopyButton,
  Dialog,
  Empty,
  Field,
  Loading,
  Page,
  fmtTime,
  useAction,
  useAsync,
  useNow,
} from '/static/shell/ui.js';

const kPollMs = 2000;
// The code reads as two spaced groups of four, as the phone shows it.
const kGroupStyle =
  'font-family: monospace; font-size: 1.75em; letter-spacing: 0.15em; margin-right: 0.6em';

// "ABCD-EFGH" as the two groups the phone shows.
export function codeGroups(code) {
  const parts = String(code || '').split('-');
  return parts.length === 2 ? parts : [String(code || '')];
}

// "4:05" left until `expiresAt`, from `ttlSeconds` counted from when the code arrived.
export function countdown(startedAt, ttlSeconds, now) {
  const left = Math.max(0, Math.round(ttlSeconds - (now - startedAt) / 1000));
  return `${Math.floor(left / 60)}:${String(left % 60).padStart(2, '0')}`;
}

function PairingBox({ onClose, onPaired, known }) {
  const [pairing, setPairing] = useState(null);
  const [startedAt, setStartedAt] = useState(0);
  const [address, setAddress] = useState('');
  const now = useNow(1000);
  const start = useAction(async (serverUrl) => {
    const answer = await postJSON('/api/mobile/pair/start', serverUrl ? { serverUrl } : {});
    setPairing(answer);
    setStartedAt(Date.now());
    if (!address) setAddress(answer.serverUrl);
    return answer;
  });
  useEffect(() => {
    start.run();
  }, []);
  // Leaving the box cancels the pairing.
  const close = () => {
    postJSON('/api/mobile/pair/cancel', {}).catch(() => {});
    onClose();
  };
  const knownRef = useRef(known);
  useEffect(() => {
    if (!pairing) return undefined;
    const t = setInterval(async () => {
      try {
        const answer = await getJSON('/api/mobile/devices');
        const fresh = (answer.devices || []).find((d) => !knownRef.current.has(d.id));
        if (fresh) {
          clearInterval(t);
          onPaired(fresh);
        }
      } catch {
        // the next round tries again
      }
    }, kPollMs);
    return () => clearInterval(t);
  }, [pairing]);
  const expired = pairing && countdown(startedAt, pairing.ttlSeconds, now) === '0:00';
  return html`<${Dialog} title="Pair a phone" onClose=${close}
    footer=${html`<${Button} onClick=${close}>Close<//>`}>
    ${start.busy && !pairing ? html`<${Loading} label="Making a pairing code…" />` : null}
    <${ErrorNote} error=${start.error} />
    ${
      pairing
        ? html`<div class="vl-mobile-pair">
          <p>In the Velmora app, choose <strong>Pair with a panel</strong> and scan this code, or
            type the code below.</p>
          <img class="vl-mobile-qr" src=${pairing.qr} width="240" height="240"
            alt="QR code of the pairing link" data-testid="pair-qr" />
          <p class="vl-mobile-code" data-testid="pair-code" aria-label="Pairing code">
            ${codeGroups(pairing.code).map((g) => html`<span class="vl-mobile-code-group" style=${kGroupStyle}>${g}</span>`)}
          </p>
          <p class="vl-muted" data-testid="pair-countdown">
            ${
              expired
                ? html`This code has expired. <${Button} onClick=${() => start.run(address)}>Show a new code<//>`
                : html`Valid for ${countdown(startedAt, pairing.ttlSeconds, now)}`
            }
          </p>
          <p class="vl-muted">Link: <code data-testid="pair-link">${pairing.link}</code>
            <${CopyButton} text=${pairing.link} label="Copy link" /></p>
          ${
            pairing.loopback
              ? html`<div class="vl-warning" role="status" data-testid="pair-loopback">
                <p>This address (${pairing.serverUrl}) only works on this computer: a phone
                  cannot reach it. Give the address the phone can use.</p>
                <form onSubmit=${(e) => {
                  e.preventDefault();
                  start.run(address.trim());
                }}>
                  <${Field} label="Panel address">
                    <input type="url" value=${address} placeholder="https://velmora.example.com"
                      onInput=${(e) => setAddress(e.currentTarget.value)} />
                  <//>
                  <${Button} type="submit" kind="primary" busy=${start.busy}>Use this address<//>
                </form>
              </div>`
              : null
          }
        </div>`
        : null
    }
  <//>`;
}

function PhoneRow({ d, mayRevoke, showOwner, onRevoke }) {
  return html`<tr data-testid="phone-row">
    <td>${d.name} ${d.current ? html`<${Badge} tone="info">this phone<//>` : null}</td>
    ${showOwner ? html`<td>${d.user}</td>` : null}
    <td>${d.platform}${d.model ? ` · ${d.model}` : ''}</td>
    <td>${fmtTime(d.createdAt)}</td>
    <td>${d.lastUsed ? fmtTime(d.lastUsed) : 'never'}</td>
    <td>${d.push ? (d.push.enabled ? 'on' : 'off') : 'not set up'}</td>
    <td>${mayRevoke ? html`<${Button} kind="danger" onClick=${() => onRevoke(d)}>Remove<//>` : null}</td>
  </tr>`;
}

export default function MobileApp() {
  const session = useSession();
  const admin = roleAtLeast(session, 'admin');
  const [all, setAll] = useState(false);
  const [pairing, setPairing] = useState(false);
  const [revoking, setRevoking] = useState(null);
  const [paired, setPaired] = useState(null);
  const info = useAsync(() => getJSON('/api/mobile/info'), []);
  const phones = useAsync(() => getJSON(`/api/mobile/devices${all ? '?all=1' : ''}`), [all]);
  const list = phones.data ? phones.data.devices || [] : [];
  const known = new Set(list.map((d) => d.id));
  const push = info.data
    ? info.data.push
      ? 'Alerts can reach paired phones: turn them on in the app.'
      : 'This panel is not set up to send push alerts.'
    : '';
  return html`<${Page} title="Mobile app"
    actions=${html`<${Button} kind="primary" onClick=${() => {
      setPaired(null);
      setPairing(true);
    }} disabled=${info.data && !info.data.pairing}>Pair a phone<//>`}>
    <${ErrorNote} error=${info.error} />
    ${
      info.data && !info.data.pairing
        ? html`<p class="vl-muted">Pairing needs sign-in to be turned on for this panel.</p>`
        : null
    }
    ${push ? html`<p class="vl-muted" data-testid="push-state">${push}</p>` : null}
    ${paired ? html`<p role="status" data-testid="paired-note">${paired.name} is now paired.</p>` : null}
    ${
      admin
        ? html`<${Check} label="All phones" checked=${all} onChange=${(v) => setAll(v)}
          hint="Phones of every person of this panel" />`
        : null
    }
    <${ErrorNote} error=${phones.error} />
    ${phones.loading && !phones.data ? html`<${Loading} />` : null}
    ${
      phones.data && list.length === 0
        ? html`<${Empty} title="No paired phones">Pair a phone to get alerts and use the app.<//>`
        : null
    }
    ${
      list.length > 0
        ? html`<table class="vl-table" data-testid="phones">
          <thead><tr><th>Phone</th>${all ? html`<th>Owner</th>` : null}<th>Kind</th><th>Paired</th>
            <th>Last used</th><th>Alerts</th><th></th></tr></thead>
          <tbody>${list.map(
            (d) => html`<${PhoneRow} key=${d.id} d=${d} showOwner=${all} mayRevoke=${true}
              onRevoke=${setRevoking} />`,
          )}</tbody>
        </table>`
        : null
    }
    ${
      pairing
        ? html`<${PairingBox} known=${known} onClose=${() => setPairing(false)}
          onPaired=${(d) => {
            setPairing(false);
            setPaired(d);
            phones.reload();
          }} />`
        : null
    }
    ${
      revoking
        ? html`<${Confirm} title=${`Remove ${revoking.name}?`} danger=${true} confirmLabel="Remove"
          onClose=${() => setRevoking(null)}
          onConfirm=${async () => {
            await postJSON('/api/mobile/devices/revoke', { id: revoking.id });
            phones.reload();
          }}>
          <p>${revoking.name} (${revoking.platform}) of ${revoking.user} will be signed out of this
            panel and stop getting alerts. It can be paired again later.</p>
        <//>`
        : null
    }
  <//>`;
}
