// The assistant beside every page: a drawer with the chat, opened from its button or by a page
// that hands it a question with documents (through ask.js, which this widget plugs into once
// the assistant is set up and the caller may use it). Opened by hand on a page that offers
// something, it shows what that page would ask.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from '/static/shell/html.js';
import { ErrorNote, errorMessage, getJSON } from '/static/shell/api.js';
import { findPage, loadPageModule } from '/static/shell/registry.js';
import { usePath } from '/static/shell/router.js';
import { useStylesheet } from '/static/shell/style.js';
import { Button, useAsync } from '/static/shell/ui.js';
import { assistantAsk, mountAssistantWidget } from '/static/modules/assistant/ask.js';
import { Chat } from '/static/modules/assistant/index.js';

// The page's provider of what it would hand the assistant, or null.
async function providerOf(path) {
  const page = findPage(path);
  if (!page || !page.assistantView) return null;
  const mod = await loadPageModule(page.id);
  const fn = mod[page.assistantView];
  return typeof fn === 'function' ? fn : null;
}

// A note of documents cut to their budget goes with the question (it holds only sizes).
function withNotes(question, docs) {
  const notes = docs.map((d) => d.note).filter(Boolean);
  return notes.length ? `${question}\n\n${notes.join('\n')}` : question;
}

function Offer({ path, open }) {
  const [offer, setOffer] = useState(null);
  const [error, setError] = useState(null);
  useEffect(() => {
    setOffer(null);
    setError(null);
    if (!open) return undefined;
    let live = true;
    providerOf(path)
      .then(async (fn) => {
        if (!fn) return;
        const o = await fn({ docs: false });
        if (live && o && o.question)
          setOffer({ fn, question: o.question, suggestions: o.suggestions || [] });
      })
      .catch((err) => {
        if (live)
          setError(
            new Error(
              `What this page would hand the assistant could not be read: ${errorMessage(err)}`,
            ),
          );
      });
    return () => {
      live = false;
    };
  }, [path, open]);
  if (error) return html`<${ErrorNote} error=${error} />`;
  if (!offer) return null;
  const ask = (question) =>
    assistantAsk(
      Promise.resolve(offer.fn()).then((r) => (r ? { ...r, question: question || r.question } : r)),
    );
  return html`<div class="vl-assistant-offer" data-testid="assistant-offer">
    <${Button} kind="primary" onClick=${() => ask('')}>${offer.question}<//>
    ${offer.suggestions.map((s) => html`<${Button} key=${s} onClick=${() => ask(s)}>${s}<//>`)}
  </div>`;
}

export default function AssistantWidget() {
  useStylesheet('/static/modules/assistant/assistant.css');
  const path = usePath();
  // Asked again on each page change until the assistant is usable, so that setting it up on its
  // page mounts the widget without a reload.
  const [asked, setAsked] = useState(path);
  const features = useAsync(() => getJSON('/api/assistant/features'), [asked]);
  const f = features.data;
  const usable = !!(f && f.permitted && f.configured);
  useEffect(() => {
    if (!usable && !features.loading) setAsked(path);
  }, [path]);
  const [open, setOpen] = useState(false);
  const [shown, setShown] = useState(false); // the chat stays mounted once opened
  const [incoming, setIncoming] = useState(null);
  const [notice, setNotice] = useState('');
  const seq = useRef(0);
  useEffect(() => {
    if (!usable) return undefined;
    return mountAssistantWidget({
      ask: (question, docs) => {
        setNotice('');
        setShown(true);
        setOpen(true);
        setIncoming({ seq: ++seq.current, question: withNotes(question, docs), docs });
      },
      notice: (text) => {
        setShown(true);
        setOpen(true);
        setNotice(text);
      },
    });
  }, [usable]);
  if (!usable) return null;
  // The assistant's own page is the chat already.
  const onOwnPage = path === '/assistant' || path.startsWith('/assistant/');
  return html`<div class="vl-assistant-widget">
    ${
      !open && !onOwnPage
        ? html`<button type="button" class="vl-btn vl-btn-primary vl-assistant-launch" data-testid="assistant-launch"
          onClick=${() => {
            setShown(true);
            setOpen(true);
          }}><svg class="vl-icon" viewBox="0 0 24 24" aria-hidden="true" focusable="false"><path d="M4 5h16v11H10l-5 4v-4H4z" /></svg><span class="vl-topbar-label">Assistant</span></button>`
        : null
    }
    ${
      shown
        ? html`<aside class="vl-card vl-assistant-drawer" aria-label="Assistant" data-testid="assistant-drawer" hidden=${!open}>
          <div class="vl-card-head">
            <h2 class="vl-card-title">Assistant</h2>
            <${Button} onClick=${() => setOpen(false)}>Close<//>
          </div>
          ${notice ? html`<p class="vl-muted" role="status" data-testid="assistant-notice">${notice}</p>` : null}
          <${Offer} path=${path} open=${open} />
          <${Chat} features=${f} compact=${true} incoming=${incoming}
            section=${(findPage(path) || { id: 'assistant' }).id} />
        </aside>`
        : null
    }
  </div>`;
}
