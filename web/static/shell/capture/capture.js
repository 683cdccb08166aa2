// The capture overlay beside every page: a still of this tab (optionally cropped), a recording
// of this tab or of the screen made in the browser, downloaded or saved to the panel for a link
// to paste into a ticket; and, for administrators at a panel that can, a snapshot or recording
// of the panel machine's own desktop, reviewed here when it is done.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from '../html.js';
import { ApiError, ErrorNote, postJSON, saveBlob } from '../api.js';
import { Button, Dialog } from '../ui.js';
import { roleAtLeast, useSession } from '../session.js';
import { useStylesheet } from '../style.js';

export const kBitrate = 2500000;
export const kMaxRecordMs = 10 * 60 * 1000;
export const kStatusPollMs = 3000;
const kSnapshots = '/static/snapshots/';

// Saving needs a caller above viewer, a panel that reports host access, and the single-host
// panel: a workspace has no snapshots folder of its own.
export function mayUpload(session) {
  if (!session || session.accountMode) return false;
  if (session.hostAccess === false) return false;
  return roleAtLeast(session, 'operator');
}

export function mayRecordDesktop(session) {
  return !!(session && session.desktopRecord === true && roleAtLeast(session, 'admin'));
}

function label() {
  return document.title || 'Velmora';
}

// How a capture of the panel is shown for review: "video", "image", or null for a URL that is
// not one of the panel's snapshots.
export function reviewKind(result) {
  if (!result || typeof result.url !== 'string' || !result.url.startsWith(kSnapshots)) return null;
  if (result.url.includes('..')) return null;
  const format = String(result.format || '').toLowerCase();
  if (format === 'mp4') return 'video';
  if (format === 'gif' || format === 'png') return 'image';
  const ext = result.url.split('.').pop().toLowerCase();
  if (ext === 'mp4' || ext === 'webm') return 'video';
  if (ext === 'gif' || ext === 'png') return 'image';
  return null;
}

// The recording's media type as the upload names it: without parameters.
export function uploadType(blob) {
  return String(blob.type || '').startsWith('video/mp4') ? 'video/mp4' : 'video/webm';
}

async function uploadRecording(blob) {
  const type = uploadType(blob);
  let res;
  try {
    res = await fetch(`/api/recording?label=${encodeURIComponent(label())}`, {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'Content-Type': type, Accept: 'application/json' },
      body: blob,
    });
  } catch {
    throw new ApiError('The panel did not answer. Check that it is still running.', 0, null);
  }
  const text = await res.text().catch(() => '');
  let data = null;
  try {
    data = text ? JSON.parse(text) : null;
  } catch {
    data = null;
  }
  if (!res.ok) {
    const msg = data && data.error ? data.error : `The request failed (HTTP ${res.status}).`;
    throw new ApiError(msg, res.status, data);
  }
  return data;
}

// A still of what a capture stream shows, as a canvas.
async function grabFrame(stream) {
  const video = document.createElement('video');
  video.muted = true;
  video.srcObject = stream;
  await video.play();
  await new Promise((r) => requestAnimationFrame(() => r()));
  const canvas = document.createElement('canvas');
  canvas.width = video.videoWidth;
  canvas.height = video.videoHeight;
  canvas.getContext('2d').drawImage(video, 0, 0);
  video.pause();
  return canvas;
}

function stopStream(stream) {
  if (stream) for (const t of stream.getTracks()) t.stop();
}

function recorderType() {
  if (typeof MediaRecorder === 'undefined') return '';
  for (const t of ['video/mp4', 'video/webm;codecs=vp9', 'video/webm']) {
    if (MediaRecorder.isTypeSupported(t)) return t;
  }
  return '';
}

function SavedLink({ result }) {
  if (!result) return null;
  return html`<p class="vl-capture-link">Saved: <a href=${result.url} target="_blank" rel="noopener">${result.name}</a></p>`;
}

// The still: a preview where a drag selects the part to keep.
function StillView({ canvas, onCrop }) {
  const ref = useRef(null);
  const [sel, setSel] = useState(null);
  const start = useRef(null);
  useEffect(() => {
    const c = ref.current;
    if (!c) return;
    c.width = canvas.width;
    c.height = canvas.height;
    const g = c.getContext('2d');
    g.drawImage(canvas, 0, 0);
    if (sel) {
      g.strokeStyle = '#f5a623';
      g.lineWidth = Math.max(2, canvas.width / 400);
      g.strokeRect(sel.x, sel.y, sel.w, sel.h);
    }
  }, [canvas, sel]);
  const point = (e) => {
    const r = ref.current.getBoundingClientRect();
    return {
      x: ((e.clientX - r.left) * canvas.width) / r.width,
      y: ((e.clientY - r.top) * canvas.height) / r.height,
    };
  };
  const box = (a, b) => ({
    x: Math.round(Math.min(a.x, b.x)),
    y: Math.round(Math.min(a.y, b.y)),
    w: Math.round(Math.abs(a.x - b.x)),
    h: Math.round(Math.abs(a.y - b.y)),
  });
  return html`<div class="vl-capture-still">
    <canvas ref=${ref} class="vl-capture-preview" aria-label="Captured still; drag to select a part"
      onMouseDown=${(e) => {
        start.current = point(e);
        setSel(null);
      }}
      onMouseMove=${(e) => start.current && setSel(box(start.current, point(e)))}
      onMouseUp=${() => {
        start.current = null;
      }}></canvas>
    ${
      sel && sel.w > 4 && sel.h > 4
        ? html`<div class="vl-row"><${Button} onClick=${() => {
            const out = document.createElement('canvas');
            out.width = sel.w;
            out.height = sel.h;
            out.getContext('2d').drawImage(canvas, sel.x, sel.y, sel.w, sel.h, 0, 0, sel.w, sel.h);
            setSel(null);
            onCrop(out);
          }}>Crop to selection<//></div>`
        : html`<p class="vl-muted">Drag over the picture to crop it.</p>`
    }
  </div>`;
}

function Review({ result }) {
  const kind = reviewKind(result);
  if (!kind) return null;
  return html`<div class="vl-capture-review">
    ${
      kind === 'video'
        ? html`<video class="vl-capture-preview" controls src=${result.url} aria-label="Desktop recording"></video>`
        : html`<img class="vl-capture-preview" src=${result.url} alt="Desktop capture" />`
    }
    ${result.fallback ? html`<p class="vl-muted">Written as GIF: ${result.fallback}</p>` : null}
  </div>`;
}

// The desktop items: a snapshot at once, or a recording followed every 3 s until stopped.
function DesktopCapture() {
  const [busy, setBusy] = useState('');
  const [error, setError] = useState(null);
  const [result, setResult] = useState(null);
  const [rec, setRec] = useState(null); // {id, elapsed}
  const stopping = useRef(false);

  const stop = async (id) => {
    if (stopping.current) return;
    stopping.current = true;
    setBusy('stop');
    try {
      const r = await postJSON('/api/record-windows', { action: 'stop', id });
      setResult(r);
      setRec(null);
    } catch (err) {
      setError(err);
      if (err instanceof ApiError && err.status === 404) setRec(null);
    } finally {
      stopping.current = false;
      setBusy('');
    }
  };

  useEffect(() => {
    if (!rec) return undefined;
    const t = setInterval(async () => {
      try {
        const s = await postJSON('/api/record-windows', { action: 'status', id: rec.id });
        if (s && s.recording === false) stop(rec.id);
        else if (s) setRec((r) => (r && r.id === s.id ? { ...r, elapsed: s.elapsed } : r));
      } catch {
        // A missed poll changes nothing; the next one asks again.
      }
    }, kStatusPollMs);
    return () => clearInterval(t);
  }, [rec && rec.id]);

  const snapshot = async () => {
    setBusy('snapshot');
    setError(null);
    setResult(null);
    try {
      setResult(await postJSON('/api/record-windows', { mode: 'screenshot', label: label() }));
    } catch (err) {
      setError(err);
    } finally {
      setBusy('');
    }
  };
  const start = async () => {
    setBusy('start');
    setError(null);
    setResult(null);
    try {
      const r = await postJSON('/api/record-windows', {
        mode: 'record',
        action: 'start',
        fps: 4,
        scale: 0.75,
        label: label(),
      });
      setRec({ id: r.id, elapsed: 0 });
    } catch (err) {
      setError(err);
    } finally {
      setBusy('');
    }
  };
  return html`<section class="vl-capture-section" aria-labelledby="vl-capture-desktop">
    <h3 id="vl-capture-desktop">The panel machine's desktop</h3>
    <div class="vl-row">
      <${Button} onClick=${snapshot} disabled=${!!busy || !!rec}>${busy === 'snapshot' ? 'Taking…' : 'Desktop snapshot'}<//>
      ${
        rec
          ? html`<${Button} kind="primary" onClick=${() => stop(rec.id)} disabled=${busy === 'stop'}>${busy === 'stop' ? 'Stopping…' : 'Stop desktop recording'}<//>
            <span class="vl-muted" role="status">Recording… ${Math.round(rec.elapsed || 0)} s</span>`
          : html`<${Button} onClick=${start} disabled=${!!busy}>${busy === 'start' ? 'Starting…' : 'Start desktop recording'}<//>`
      }
    </div>
    <${ErrorNote} error=${error} />
    <${SavedLink} result=${result} />
    <${Review} result=${result} />
  </section>`;
}

function CaptureDialog({ session, onClose }) {
  const upload = mayUpload(session);
  const [still, setStill] = useState(null); // canvas
  const [video, setVideo] = useState(null); // Blob
  const [recording, setRecording] = useState(null); // {recorder, stream, started}
  const [saved, setSaved] = useState(null);
  const [busy, setBusy] = useState('');
  const [error, setError] = useState(null);
  const timer = useRef(null);

  useEffect(
    () => () => {
      clearTimeout(timer.current);
      if (recording) {
        recording.recorder.stop();
        stopStream(recording.stream);
      }
    },
    [recording],
  );

  const fresh = () => {
    setError(null);
    setSaved(null);
    setStill(null);
    setVideo(null);
  };
  const takeStill = async () => {
    fresh();
    setBusy('still');
    let stream = null;
    try {
      stream = await navigator.mediaDevices.getDisplayMedia({
        video: true,
        audio: false,
        preferCurrentTab: true,
      });
      setStill(await grabFrame(stream));
    } catch (err) {
      setError(err);
    } finally {
      stopStream(stream);
      setBusy('');
    }
  };
  const startRecording = async (what) => {
    fresh();
    const type = recorderType();
    if (!type) {
      setError(new Error('This browser cannot record video.'));
      return;
    }
    try {
      const stream = await navigator.mediaDevices.getDisplayMedia(
        what === 'tab'
          ? { video: true, audio: false, preferCurrentTab: true }
          : { video: { displaySurface: 'monitor' }, audio: false },
      );
      const recorder = new MediaRecorder(stream, { mimeType: type, videoBitsPerSecond: kBitrate });
      const chunks = [];
      recorder.ondataavailable = (e) => e.data && e.data.size > 0 && chunks.push(e.data);
      recorder.onstop = () => {
        clearTimeout(timer.current);
        stopStream(stream);
        setVideo(new Blob(chunks, { type: recorder.mimeType || type }));
        setRecording(null);
      };
      // Ending the share in the browser's own bar ends the recording too.
      for (const t of stream.getVideoTracks())
        t.onended = () => recorder.state !== 'inactive' && recorder.stop();
      recorder.start(1000);
      timer.current = setTimeout(
        () => recorder.state !== 'inactive' && recorder.stop(),
        kMaxRecordMs,
      );
      setRecording({ recorder, stream, started: Date.now() });
    } catch (err) {
      setError(err);
    }
  };
  const stopRecording = () => {
    if (recording && recording.recorder.state !== 'inactive') recording.recorder.stop();
  };
  const stamp = () => new Date().toISOString().replace(/[:.]/g, '-');
  const download = () => {
    if (still) still.toBlob((b) => b && saveBlob(b, `screenshot-${stamp()}.png`), 'image/png');
    else if (video)
      saveBlob(video, `recording-${stamp()}.${uploadType(video) === 'video/mp4' ? 'mp4' : 'webm'}`);
  };
  const save = async () => {
    setBusy('save');
    setError(null);
    try {
      if (still) {
        const content = still.toDataURL('image/png').split(',')[1];
        setSaved(await postJSON('/api/screenshot', { content, label: label() }));
      } else if (video) {
        setSaved(await uploadRecording(video));
      }
    } catch (err) {
      setError(err);
    } finally {
      setBusy('');
    }
  };
  const [videoURL, setVideoURL] = useState('');
  useEffect(() => {
    if (!video) return undefined;
    const url = URL.createObjectURL(video);
    setVideoURL(url);
    return () => {
      URL.revokeObjectURL(url);
      setVideoURL('');
    };
  }, [video]);

  return html`<${Dialog} title="Capture" onClose=${onClose} wide busy=${!!recording || busy === 'save'}>
    <section class="vl-capture-section" aria-labelledby="vl-capture-browser">
      <h3 id="vl-capture-browser">This browser</h3>
      <div class="vl-row">
        <${Button} onClick=${takeStill} disabled=${!!recording || !!busy}>Take a still of this tab<//>
        ${
          recording
            ? html`<${Button} kind="primary" onClick=${stopRecording}>Stop recording<//>
              <span class="vl-muted" role="status">Recording (stops by itself after 10 minutes)</span>`
            : html`<${Button} onClick=${() => startRecording('tab')} disabled=${!!busy}>Record this tab<//>
              <${Button} onClick=${() => startRecording('screen')} disabled=${!!busy}>Record the screen<//>`
        }
      </div>
      ${still ? html`<${StillView} canvas=${still} onCrop=${setStill} />` : null}
      ${video && videoURL ? html`<video class="vl-capture-preview" controls src=${videoURL} aria-label="Recording"></video>` : null}
      ${
        still || video
          ? html`<div class="vl-row">
            <${Button} onClick=${download}>Download<//>
            ${upload ? html`<${Button} kind="primary" onClick=${save} disabled=${busy === 'save'}>${busy === 'save' ? 'Saving…' : 'Save to panel'}<//>` : null}
          </div>`
          : null
      }
      <${ErrorNote} error=${error} />
      <${SavedLink} result=${saved} />
    </section>
    ${mayRecordDesktop(session) ? html`<${DesktopCapture} />` : null}
  <//>`;
}

// A camera, for the top bar's button (its word is dropped on narrow screens).
const kCameraIcon = html`<svg class="vl-icon" viewBox="0 0 24 24" aria-hidden="true" focusable="false"><path d="M3 8h4l2-3h6l2 3h4v11H3zM12 16.5a3.5 3.5 0 1 0 0-7 3.5 3.5 0 0 0 0 7z" /></svg>`;

export default function CaptureOverlay() {
  useStylesheet('/static/shell/capture/capture.css');
  const session = useSession();
  const [open, setOpen] = useState(false);
  return html`<button type="button" class="vl-btn vl-capture-launch" onClick=${() => setOpen(true)}
      aria-haspopup="dialog" title="Screenshot or record">${kCameraIcon}<span class="vl-topbar-label">Capture</span></button>
    ${open ? html`<${CaptureDialog} session=${session} onClose=${() => setOpen(false)} />` : null}`;
}
