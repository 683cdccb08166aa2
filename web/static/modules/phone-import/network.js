// Android phones over Wi-Fi: connect, pair or disconnect by address, the phones discovered on
// the network, and pairing by a QR code that the phone scans. While nothing is attached the
// section looks for phones by itself and attaches every one that offers a debugging connection.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from '/static/shell/html.js';
import { ErrorNote, api, getJSON, postJSON } from '/static/shell/api.js';
import { Badge, Button, Field, useAction } from '/static/shell/ui.js';

const kDiscoverEveryMs = 6000;
const kQRPollMs = 1000;
const kLive = new Set(['waiting', 'pairing', 'connecting']);

// Whether the element is on screen (and the tab visible).
function useOnScreen(ref) {
  const [on, setOn] = useState(false);
  useEffect(() => {
    const el = ref.current;
    if (!el || typeof IntersectionObserver === 'undefined') return undefined;
    const obs = new IntersectionObserver((entries) => setOn(entries.some((e) => e.isIntersecting)));
    obs.observe(el);
    return () => obs.disconnect();
  }, []);
  return on;
}

function QRBox({ onDone, onClose }) {
  const [st, setSt] = useState(null);
  const [left, setLeft] = useState(0);
  const [error, setError] = useState(null);
  const closed = useRef(false);
  useEffect(() => {
    let timer = null;
    const follow = (next) => {
      if (closed.current) return;
      setSt(next);
      if (next.expiresIn) setLeft(next.expiresIn);
      if (next.state === 'done') onDone();
      // One second after each answer, while the pairing is under way.
      if (kLive.has(next.state)) {
        timer = setTimeout(async () => {
          try {
            follow(await getJSON('/api/devices/pair/qr'));
          } catch (e) {
            if (!closed.current) setError(e);
          }
        }, kQRPollMs);
      }
    };
    postJSON('/api/devices/pair/qr')
      .then(follow)
      .catch((e) => setError(e));
    return () => {
      closed.current = true;
      clearTimeout(timer);
    };
  }, []);
  useEffect(() => {
    if (!st || st.state !== 'waiting') return undefined;
    const t = setInterval(() => setLeft((s) => Math.max(0, s - 1)), 1000);
    return () => clearInterval(t);
  }, [st && st.state]);
  const close = async () => {
    closed.current = true;
    try {
      await api('/api/devices/pair/qr', { method: 'DELETE' });
    } finally {
      onClose();
    }
  };
  return html`<div class="vl-card" data-testid="phone-qr" role="dialog" aria-label="Pair with QR code">
    <div class="vl-row">
      <h3 class="vl-card-title">Pair with QR code</h3>
      <${Button} onClick=${close}>Close<//>
    </div>
    <${ErrorNote} error=${error} />
    ${
      st
        ? html`<p role="status" aria-live="polite">${st.message}</p>
          <${Badge} tone=${st.state === 'done' ? 'ok' : st.state === 'failed' || st.state === 'expired' ? 'danger' : 'neutral'}>${st.state}<//>
          ${st.qr ? html`<img src=${st.qr} width="320" height="320" alt="Pairing QR code" />` : null}
          ${st.state === 'waiting' && left > 0 ? html`<p class="vl-muted" data-testid="phone-qr-countdown">Expires in ${left} s</p>` : null}
          ${st.device ? html`<p>Attached <code>${st.device}</code></p>` : null}`
        : null
    }
  </div>`;
}

// Wi-Fi connections go through adb: without it the section says so and offers nothing to press.
export function NetworkSection({ nothingAttached, onAttached, adb }) {
  if (adb && !adb.available) {
    return html`<div class="vl-card" data-testid="phone-network">
      <h2 class="vl-card-title">Connect over Wi-Fi</h2>
      <p class="vl-muted" data-testid="phone-network-off">Phones connect over Wi-Fi through adb, which this machine does not have (see above).</p>
    </div>`;
  }
  return html`<${NetworkControls} nothingAttached=${nothingAttached} onAttached=${onAttached} />`;
}

function NetworkControls({ nothingAttached, onAttached }) {
  const ref = useRef(null);
  const onScreen = useOnScreen(ref);
  const [address, setAddress] = useState('');
  const [code, setCode] = useState('');
  const [answer, setAnswer] = useState('');
  const [found, setFound] = useState(null);
  const [qrOpen, setQROpen] = useState(false);
  const tried = useRef(new Set());
  const send = useAction(async (action) => {
    setAnswer('');
    const r = await postJSON('/api/devices/connect', { address, code, action });
    setAnswer(r.message);
    onAttached();
    return r;
  });
  const discover = useAction(async () => {
    const r = await getJSON('/api/devices/discover');
    const devices = r.devices || [];
    setFound({ devices, hint: r.hint });
    // One connect per discovered debugging address.
    let attached = false;
    for (const d of devices) {
      if (d.service !== 'connect' || tried.current.has(d.address)) continue;
      tried.current.add(d.address);
      try {
        await postJSON('/api/devices/connect', { address: d.address, action: 'connect' });
        attached = true;
      } catch {
        // shown in the list; the user can connect by hand
      }
    }
    if (attached) onAttached();
    return r;
  });
  // Looks by itself when nothing is attached: at once, then every 6 s while on screen and idle.
  useEffect(() => {
    if (!nothingAttached) return undefined;
    let stop = false;
    const look = async () => {
      if (stop || document.visibilityState === 'hidden') return;
      try {
        const p = await getJSON('/api/devices/progress');
        if (p && p.active) return;
      } catch {
        return;
      }
      if (!stop) discover.run();
    };
    look();
    if (!onScreen) {
      return () => {
        stop = true;
      };
    }
    const t = setInterval(look, kDiscoverEveryMs);
    return () => {
      stop = true;
      clearInterval(t);
    };
  }, [nothingAttached, onScreen]);

  const submit = (e) => {
    e.preventDefault();
    send.run(code.trim() ? 'pair' : 'connect');
  };
  return html`<div class="vl-card" data-testid="phone-network" ref=${ref}>
    <div class="vl-row">
      <h2 class="vl-card-title">Connect over Wi-Fi</h2>
      <${Button} onClick=${() => discover.run()} busy=${discover.busy}>Look for phones<//>
      <${Button} onClick=${() => setQROpen(true)} disabled=${qrOpen}>Pair with QR code<//>
    </div>
    <form onSubmit=${submit} class="vl-row">
      <${Field} label="Address" hint="The address and port the phone shows under Wireless debugging" error=${send.error ? send.error.message : null}>
        <input type="text" value=${address} onInput=${(e) => setAddress(e.target.value)} placeholder="192.168.1.42:5555" autocomplete="off" />
      <//>
      <${Field} label="Pairing code (optional)">
        <input type="text" inputmode="numeric" value=${code} onInput=${(e) => setCode(e.target.value)} autocomplete="off" />
      <//>
      <${Button} kind="primary" onClick=${() => send.run('connect')} busy=${send.busy}>Connect<//>
      <${Button} onClick=${() => send.run('pair')} busy=${send.busy}>Pair<//>
      <${Button} onClick=${() => send.run('disconnect')} busy=${send.busy}>Disconnect<//>
    </form>
    ${answer ? html`<p role="status" data-testid="phone-network-answer">${answer}</p>` : null}
    <${ErrorNote} error=${discover.error} />
    ${found && found.hint ? html`<p class="vl-hint" data-testid="phone-network-hint">${found.hint}</p>` : null}
    ${
      found && found.devices.length
        ? html`<ul class="vl-list-plain" data-testid="phone-network-found">
          ${found.devices.map(
            (d) => html`<li key=${d.service + d.address}>
              <strong>${d.name}</strong> <code>${d.address}</code> <${Badge}>${d.service}<//>
              <${Button} onClick=${() => setAddress(d.address)}>Use this address<//>
            </li>`,
          )}
        </ul>`
        : null
    }
    ${qrOpen ? html`<${QRBox} onDone=${onAttached} onClose=${() => setQROpen(false)} />` : null}
  </div>`;
}
