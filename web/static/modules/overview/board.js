// The shared board on the overview: one banner, pinned links and a checklist. Everyone who can
// sign in reads it; operators change it, and every change comes back as the whole board.
import { useState } from 'preact/hooks';
import { html } from '/static/shell/html.js';
import { api, ErrorNote, getJSON } from '/static/shell/api.js';
import { useRefetchOn } from '/static/shell/events.js';
import { roleAtLeast, useSession } from '/static/shell/session.js';
import { Badge, Button, Field, Loading, ReadAt, useAction, useAsync } from '/static/shell/ui.js';
import { useStylesheet } from '/static/shell/style.js';

const kTone = { info: 'accent', warn: 'warn', alert: 'danger' };
// The banner's level in words, as the form offers it.
const kLevelWords = { info: 'Info', warn: 'Warning', alert: 'Alert' };

function BannerForm({ banner, send }) {
  const [text, setText] = useState(banner?.text || '');
  const [level, setLevel] = useState(banner?.level || 'info');
  return html`<form class="vl-row vl-board-form" aria-label="Banner" onSubmit=${(e) => {
    e.preventDefault();
    send('/api/overview/banner', 'PUT', { text, level });
  }}>
    <${Field} label="Banner text"><input name="banner.text" value=${text} onInput=${(e) => setText(e.currentTarget.value)} /><//>
    <${Field} label="Level"><select name="banner.level" value=${level} onChange=${(e) => setLevel(e.currentTarget.value)}>
      <option value="info">Info</option><option value="warn">Warning</option><option value="alert">Alert</option>
    </select><//>
    <${Button} type="submit" kind="primary">Set banner<//>
    ${banner ? html`<${Button} onClick=${() => send('/api/overview/banner', 'DELETE')}>Clear banner<//>` : null}
  </form>`;
}

function LinkForm({ send }) {
  const [link, setLink] = useState({ title: '', url: '', category: '' });
  const set = (k) => (e) => setLink({ ...link, [k]: e.currentTarget.value });
  return html`<form class="vl-row vl-board-form" aria-label="New link" onSubmit=${async (e) => {
    e.preventDefault();
    if (await send('/api/overview/links', 'POST', link))
      setLink({ title: '', url: '', category: '' });
  }}>
    <${Field} label="Link title"><input name="link.title" value=${link.title} onInput=${set('title')} /><//>
    <${Field} label="Address"><input name="link.url" value=${link.url} onInput=${set('url')} placeholder="https://" /><//>
    <${Field} label="Group"><input name="link.category" value=${link.category} onInput=${set('category')} /><//>
    <${Button} type="submit">Pin link<//>
  </form>`;
}

function ItemForm({ send }) {
  const [text, setText] = useState('');
  return html`<form class="vl-row vl-board-form" aria-label="New checklist item" onSubmit=${async (
    e,
  ) => {
    e.preventDefault();
    if (await send('/api/overview/checklist', 'POST', { text })) setText('');
  }}>
    <${Field} label="New item"><input name="check.text" value=${text} onInput=${(e) => setText(e.currentTarget.value)} /><//>
    <${Button} type="submit">Add item<//>
  </form>`;
}

export function Board() {
  useStylesheet('/static/modules/overview/board.css');
  const session = useSession();
  const canEdit = roleAtLeast(session, 'operator');
  const read = useAsync(async () => {
    const b = await getJSON('/api/overview/workspace');
    return { board: b, at: Date.now() };
  }, []);
  const [editing, setEditing] = useState(false);
  // Another user's change writes an audit entry, whose event makes the board be read again.
  useRefetchOn(['audit'], read.reload);
  // Sends one change; the answer is the whole board. True when it was taken.
  const change = useAction(async (path, method, body) => {
    read.setData({ board: await api(path, { method, body }), at: Date.now() });
  });
  const send = (path, method, body) => change.run(path, method, body);
  // A ticked box stays as the user left it while its change is on the way.
  const [ticks, setTicks] = useState({});
  const tick = async (id, done) => {
    setTicks((t) => ({ ...t, [id]: done }));
    await send('/api/overview/checklist', 'PUT', { id, done });
    setTicks((t) => {
      const { [id]: _, ...rest } = t;
      return rest;
    });
  };
  const board = read.data ? read.data.board : null;
  const error = change.error || read.error;
  if (!board) {
    return html`<div class="vl-card" aria-label="Board">${error ? html`<${ErrorNote} error=${error} />` : html`<${Loading} label="Reading the board…" />`}</div>`;
  }
  const groups = new Map();
  for (const l of board.links) {
    const g = l.category || '';
    if (!groups.has(g)) groups.set(g, []);
    groups.get(g).push(l);
  }
  const banner = board.banner;
  return html`<section class="vl-card vl-board" aria-label="Board">
    ${
      banner
        ? html`<div class=${`vl-board-banner vl-board-${banner.level}`} role="status">
      <${Badge} tone=${kTone[banner.level] || 'accent'}>${kLevelWords[banner.level] || banner.level}<//>
      <span class="vl-board-banner-text">${banner.text}</span>
      ${banner.updatedBy ? html`<span class="vl-muted vl-small">${banner.updatedBy}</span>` : null}
    </div>`
        : null
    }
    <div class="vl-card-head">
      <h2 class="vl-card-title">Board</h2>
      <div class="vl-row">
        <${ReadAt} at=${read.data.at} />
        ${canEdit ? html`<${Button} kind=${editing ? 'secondary' : 'link'} onClick=${() => setEditing(!editing)}>${editing ? 'Done' : 'Edit board'}<//>` : null}
      </div>
    </div>
    <${ErrorNote} error=${error} />
    ${editing ? html`<${BannerForm} banner=${banner} send=${send} />` : null}
    <div class="vl-board-cols">
      <div aria-label="Pinned links" role="group">
        <h3>Pinned links</h3>
        ${board.links.length === 0 ? html`<p class="vl-muted">No links pinned.</p>` : null}
        ${[...groups].map(
          ([g, links]) => html`<div class="vl-board-group">
          ${g ? html`<h4>${g}</h4>` : null}
          <ul>${links.map(
            (l) => html`<li data-id=${l.id}>
            <a href=${l.url} target="_blank" rel="noopener noreferrer">${l.title}</a>
            ${l.env ? html` <${Badge}>${l.env}<//>` : null}
            ${editing ? html` <${Button} kind="link" onClick=${() => send(`/api/overview/links?id=${encodeURIComponent(l.id)}`, 'DELETE')}>Unpin ${l.title}<//>` : null}
          </li>`,
          )}</ul>
        </div>`,
        )}
        ${editing ? html`<${LinkForm} send=${send} />` : null}
      </div>
      <div aria-label="Checklist" role="group">
        <h3>Checklist</h3>
        ${board.checklist.length === 0 ? html`<p class="vl-muted">Nothing to check.</p>` : null}
        <ul class="vl-board-checklist">${board.checklist.map(
          (c) => html`<li data-id=${c.id}>
          <label><input type="checkbox" checked=${ticks[c.id] ?? c.done} disabled=${!canEdit} onChange=${(e) => tick(c.id, e.currentTarget.checked)} />
          <span class=${c.done ? 'vl-board-done' : ''}>${c.text}</span></label>
          ${c.updatedBy ? html` <span class="vl-muted vl-small">${c.updatedBy}</span>` : null}
          ${editing ? html` <${Button} kind="link" onClick=${() => send(`/api/overview/checklist?id=${encodeURIComponent(c.id)}`, 'DELETE')}>Remove ${c.text}<//>` : null}
        </li>`,
        )}</ul>
        ${editing ? html`<${ItemForm} send=${send} />` : null}
      </div>
    </div>
  </section>`;
}
