// Small building blocks that every page uses: progress, buttons, dialogs, menus, fields, empty
// states, badges, tabs and a hook for calls whose answer a page shows.
import { cloneElement, createPortal } from 'preact';
import { useCallback, useEffect, useId, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { html } from './html.js';
import { ErrorNote, errorMessage } from './api.js';

export function Spinner() {
  return html`<span class="vl-spinner" aria-hidden="true"></span>`;
}

export function Loading({ label = 'Loading…' }) {
  return html`<p class="vl-loading" role="status" aria-live="polite"><${Spinner} />${label}</p>`;
}

// A button that shows progress and refuses clicks while its call runs.
export function Button({
  busy = false,
  kind = 'secondary',
  type = 'button',
  disabled,
  children,
  class: cls,
  ...rest
}) {
  const classes = ['vl-btn', `vl-btn-${kind}`, cls].filter(Boolean).join(' ');
  return html`<button type=${type} class=${classes} disabled=${disabled || busy} aria-busy=${busy ? 'true' : undefined} ...${rest}>
    ${busy ? html`<${Spinner} />` : null}${children}
  </button>`;
}

export function PageHead({ title, children }) {
  return html`<header class="vl-page-head">
    <h1 id="vl-page-title" class="vl-page-title">${title}</h1>
    ${children ? html`<div class="vl-page-actions">${children}</div>` : null}
  </header>`;
}

export function Page({ title, actions, children, wide = false }) {
  return html`<section class=${wide ? 'vl-page vl-page-wide' : 'vl-page'} aria-labelledby="vl-page-title">
    <${PageHead} title=${title}>${actions}<//>
    ${children}
  </section>`;
}

export function Empty({ title, children }) {
  return html`<div class="vl-empty-state">
    ${title ? html`<p class="vl-empty-title">${title}</p>` : null}
    ${children ? html`<div class="vl-muted">${children}</div>` : null}
  </div>`;
}

export function Badge({ tone = 'neutral', children, title }) {
  return html`<span class=${`vl-badge vl-badge-${tone}`} title=${title}>${children}</span>`;
}

// A labelled form field; the control is its first element child and gets the label's id. Any
// further children (a <datalist> the control names, a button beside it) are rendered after it as
// they are. `error` is the server's sentence about this field, shown under it.
export function Field({ label, hint, error, children, class: cls }) {
  const id = useId();
  const hintId = hint ? `${id}-hint` : undefined;
  const errorId = error ? `${id}-error` : undefined;
  const list = (Array.isArray(children) ? children.flat(Infinity) : [children]).filter(
    (c) => c !== null && c !== undefined && c !== false && c !== true,
  );
  // htm hands over the whitespace between elements as text: the control is the first element.
  const at = list.findIndex((c) => c && c.props);
  const described = [errorId, hintId].filter(Boolean).join(' ') || undefined;
  const controls = list.map((c, i) =>
    i === at
      ? cloneElement(c, {
          id,
          'aria-describedby': described,
          'aria-invalid': error ? 'true' : undefined,
        })
      : c,
  );
  return html`<div class=${['vl-field', error ? 'vl-field-invalid' : '', cls].filter(Boolean).join(' ')}>
    <label for=${id}>${label}</label>
    ${controls}
    ${error ? html`<p class="vl-field-error" id=${errorId} role="alert">${errorMessage(error)}</p>` : null}
    ${hint ? html`<p class="vl-hint" id=${hintId}>${hint}</p>` : null}
  </div>`;
}

// A checkbox with its label on the right.
export function Check({ label, checked, onChange, disabled, hint }) {
  return html`<label class="vl-check">
    <input type="checkbox" checked=${!!checked} disabled=${disabled} onChange=${(e) => onChange(e.currentTarget.checked)} />
    <span>${label}${hint ? html`<span class="vl-hint">${hint}</span>` : null}</span>
  </label>`;
}

const kFocusable =
  'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

// Open dialogs, innermost last: Escape and focus belong to the innermost one.
const dialogStack = [];

// A modal dialog: focus moves into it, Tab stays inside, Escape closes it, and focus returns to
// where it was when it closes. Without onClose it can only be left through its own buttons.
export function Dialog({ title, onClose, children, footer, wide = false, busy = false }) {
  const ref = useRef(null);
  const titleId = useId();
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  const busyRef = useRef(busy);
  busyRef.current = busy;
  useLayoutEffect(() => {
    const before = document.activeElement;
    const box = ref.current;
    dialogStack.push(box);
    const first =
      box &&
      (box.querySelector('[data-autofocus]') ||
        box.querySelector(`.vl-dialog-body ${kFocusable}`) ||
        box.querySelector(kFocusable));
    if (first) first.focus();
    // Escape is heard wherever focus is, also after the focused button went away.
    const onDocKey = (e) => {
      if (e.key !== 'Escape' || dialogStack[dialogStack.length - 1] !== box) return;
      e.stopPropagation();
      if (!busyRef.current && closeRef.current) closeRef.current();
    };
    // Focus that falls out of the dialog (its button was replaced) comes back to it.
    const onFocusOut = () =>
      setTimeout(() => {
        if (
          dialogStack[dialogStack.length - 1] === box &&
          box.isConnected &&
          !box.contains(document.activeElement)
        )
          box.focus();
      }, 0);
    document.addEventListener('keydown', onDocKey);
    box.addEventListener('focusout', onFocusOut);
    return () => {
      document.removeEventListener('keydown', onDocKey);
      box.removeEventListener('focusout', onFocusOut);
      const i = dialogStack.indexOf(box);
      if (i >= 0) dialogStack.splice(i, 1);
      if (before && before.focus && document.contains(before)) before.focus();
    };
  }, []);
  const onKey = (e) => {
    if (e.key !== 'Tab') return;
    const items = [...ref.current.querySelectorAll(kFocusable)].filter(
      (el) => el.offsetParent !== null,
    );
    if (items.length === 0) return;
    const first = items[0];
    const last = items[items.length - 1];
    if (
      e.shiftKey &&
      (document.activeElement === first || document.activeElement === ref.current)
    ) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && document.activeElement === last) {
      e.preventDefault();
      first.focus();
    }
  };
  return createPortal(
    html`<div class="vl-overlay" onMouseDown=${(e) => {
      if (e.target === e.currentTarget && !busy && onClose) onClose();
    }}>
      <div class=${wide ? 'vl-dialog vl-dialog-wide' : 'vl-dialog'} role="dialog" aria-modal="true" aria-labelledby=${titleId} ref=${ref} onKeyDown=${onKey} tabindex="-1">
        <header class="vl-dialog-head">
          <h2 id=${titleId} class="vl-dialog-title">${title}</h2>
          ${
            onClose
              ? html`<button type="button" class="vl-iconbtn" aria-label="Close" onClick=${() => !busy && onClose()}>
            <svg class="vl-icon" viewBox="0 0 24 24" aria-hidden="true" focusable="false"><path d="M6 6l12 12M18 6L6 18" /></svg>
          </button>`
              : null
          }
        </header>
        <div class="vl-dialog-body">${children}</div>
        ${footer ? html`<footer class="vl-dialog-foot">${footer}</footer>` : null}
      </div>
    </div>`,
    document.body,
  );
}

// Asks before something that cannot be undone. onConfirm may return a promise; its error is
// shown in the dialog, which then stays open. A destructive one (or one with cancelFirst, for
// bulk changes) starts on Cancel, so a stray Enter keeps what is there.
export function Confirm({
  title,
  children,
  confirmLabel = 'Confirm',
  danger = false,
  cancelFirst = false,
  onConfirm,
  onClose,
}) {
  const safe = danger || cancelFirst;
  const act = useAction(onConfirm);
  const busy = act.busy;
  const go = async () => {
    if (await act.run()) onClose();
  };
  return html`<${Dialog} title=${title} onClose=${onClose} busy=${busy}
    footer=${html`<${Button} onClick=${onClose} disabled=${busy} data-autofocus=${safe ? true : undefined}>Cancel<//>
      <${Button} kind=${danger ? 'danger' : 'primary'} busy=${busy} onClick=${go} data-autofocus=${safe ? undefined : true}>${confirmLabel}<//>`}>
    ${children}
    <${ErrorNote} error=${act.error} />
  <//>`;
}

// A question asked in the page's own dialog, for steps that destroy or replace something:
// `ask({title, body, confirmLabel, danger})` resolves true on the confirming button and false on
// Cancel, Escape or a click beside it. The dialog starts on Cancel, so a stray Enter keeps what
// is there. The page renders `dialog` wherever it likes.
export function useConfirm() {
  const [q, setQ] = useState(null); // {title, body, confirmLabel, danger, resolve}
  const ask = useCallback(
    (opts) =>
      new Promise((resolve) => {
        setQ({ ...opts, resolve });
      }),
    [],
  );
  useEffect(
    () => () => {
      if (q) q.resolve(false);
    },
    [q],
  );
  const answer = (yes) => {
    if (!q) return;
    q.resolve(yes);
    setQ(null);
  };
  const dialog = q
    ? html`<${Dialog} title=${q.title} onClose=${() => answer(false)}
        footer=${html`<${Button} onClick=${() => answer(false)} data-autofocus data-testid="confirm-cancel">Cancel<//>
          <${Button} kind=${q.danger === false ? 'primary' : 'danger'} onClick=${() => answer(true)} data-testid="confirm-ok">${q.confirmLabel || 'Confirm'}<//>`}>
        ${typeof q.body === 'string' ? html`<p>${q.body}</p>` : q.body || null}
      <//>`
    : null;
  return { ask, dialog };
}

// A button that opens a short list of actions. Items: {label, onSelect, danger, disabled, href}.
// The list floats above the page (outside any scrolling table) next to its button.
export function Menu({ label, items, icon = false }) {
  const [pos, setPos] = useState(null); // where the open list sits, null while closed
  const listRef = useRef(null);
  const btnRef = useRef(null);
  const open = pos !== null;
  const place = () => {
    const r = btnRef.current.getBoundingClientRect();
    const below = window.innerHeight - r.bottom;
    const style = { right: Math.max(8, window.innerWidth - r.right) };
    if (below < 260 && r.top > below) {
      style.bottom = window.innerHeight - r.top + 4;
      style.maxHeight = r.top - 12;
    } else {
      style.top = r.bottom + 4;
      style.maxHeight = below - 12;
    }
    return style;
  };
  useEffect(() => {
    if (!open) return undefined;
    const onDoc = (e) => {
      if (
        listRef.current &&
        !listRef.current.contains(e.target) &&
        !btnRef.current.contains(e.target)
      )
        setPos(null);
    };
    // The list follows its button when the page scrolls or the window changes size.
    const follow = () => setPos(place());
    document.addEventListener('mousedown', onDoc);
    window.addEventListener('resize', follow);
    window.addEventListener('scroll', follow, true);
    const first =
      listRef.current && listRef.current.querySelector('[role="menuitem"]:not([disabled])');
    if (first) first.focus();
    return () => {
      document.removeEventListener('mousedown', onDoc);
      window.removeEventListener('resize', follow);
      window.removeEventListener('scroll', follow, true);
    };
  }, [open]);
  const shown = items.filter(Boolean);
  const onKey = (e) => {
    const list = [...listRef.current.querySelectorAll('[role="menuitem"]:not([disabled])')];
    const i = list.indexOf(document.activeElement);
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      setPos(null);
      btnRef.current.focus();
    } else if (e.key === 'ArrowDown') {
      e.preventDefault();
      list[(i + 1) % list.length]?.focus();
    } else if (e.key === 'ArrowUp') {
      e.preventDefault();
      list[(i - 1 + list.length) % list.length]?.focus();
    } else if (e.key === 'Tab') {
      e.preventDefault();
      setPos(null);
      btnRef.current.focus();
    }
  };
  const pick = (item) => {
    setPos(null);
    btnRef.current.focus();
    if (item.onSelect) item.onSelect();
  };
  const px = (v) => (v === undefined ? undefined : `${Math.round(v)}px`);
  return html`<div class="vl-menu">
    <button type="button" ref=${btnRef} class=${icon ? 'vl-iconbtn vl-menu-trigger' : 'vl-btn vl-btn-secondary vl-menu-trigger'}
      aria-haspopup="menu" aria-expanded=${open ? 'true' : 'false'} aria-label=${icon ? label : undefined}
      onClick=${() => setPos(open ? null : place())}>
      ${icon ? html`<svg class="vl-icon" viewBox="0 0 24 24" aria-hidden="true" focusable="false"><path d="M12 6h.01M12 12h.01M12 18h.01" /></svg>` : label}
    </button>
    ${
      open
        ? createPortal(
            html`<div class="vl-menu-list" role="menu" aria-label=${label} ref=${listRef} onKeyDown=${onKey}
        style=${{ top: px(pos.top), bottom: px(pos.bottom), right: px(pos.right), maxHeight: px(pos.maxHeight) }}>
      ${shown.map((item) =>
        item.href
          ? html`<a role="menuitem" class=${item.danger ? 'vl-menu-item vl-menu-danger' : 'vl-menu-item'} href=${item.href} onClick=${() => setPos(null)}>${item.label}</a>`
          : html`<button type="button" role="menuitem" class=${item.danger ? 'vl-menu-item vl-menu-danger' : 'vl-menu-item'}
            disabled=${item.disabled} onClick=${() => pick(item)}>${item.label}</button>`,
      )}
    </div>`,
            document.body,
          )
        : null
    }
  </div>`;
}

// Tabs: [{id, label}], the selected id and a setter. Arrow keys move between tabs.
export function Tabs({ tabs, value, onChange, label }) {
  const onKey = (e, i) => {
    let j = null;
    if (e.key === 'ArrowRight') j = (i + 1) % tabs.length;
    if (e.key === 'ArrowLeft') j = (i - 1 + tabs.length) % tabs.length;
    if (j === null) return;
    e.preventDefault();
    onChange(tabs[j].id);
    const bar = e.currentTarget.parentElement;
    setTimeout(() => bar.querySelectorAll('[role="tab"]')[j]?.focus(), 0);
  };
  return html`<div class="vl-tabs" role="tablist" aria-label=${label}>
    ${tabs.map(
      (t, i) => html`<button type="button" role="tab" key=${t.id} class="vl-tab"
      aria-selected=${t.id === value ? 'true' : 'false'} tabindex=${t.id === value ? 0 : -1}
      onClick=${() => onChange(t.id)} onKeyDown=${(e) => onKey(e, i)}>${t.label}</button>`,
    )}
  </div>`;
}

// Copies text to the clipboard and says so for a moment.
export function CopyButton({ text, label = 'Copy' }) {
  const [done, setDone] = useState(false);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      const ta = document.createElement('textarea');
      ta.value = text;
      document.body.appendChild(ta);
      ta.select();
      document.execCommand('copy');
      ta.remove();
    }
    setDone(true);
    setTimeout(() => setDone(false), 1500);
  };
  return html`<${Button} onClick=${copy}>${done ? 'Copied' : label}<//>`;
}

// Runs fn (returning a promise) when deps change and on reload(); keeps the last good answer
// while a new one loads, so a refresh does not blank the page.
export function useAsync(fn, deps) {
  const [state, setState] = useState({ data: undefined, error: null, loading: true });
  const seq = useRef(0);
  const fnRef = useRef(fn);
  fnRef.current = fn;
  const run = useCallback(() => {
    const n = ++seq.current;
    setState((s) => ({ ...s, loading: true }));
    Promise.resolve()
      .then(() => fnRef.current())
      .then(
        (data) => n === seq.current && setState({ data, error: null, loading: false }),
        (error) => n === seq.current && setState((s) => ({ data: s.data, error, loading: false })),
      );
  }, []);
  useEffect(run, deps);
  useEffect(
    () => () => {
      seq.current = -1;
    },
    [],
  );
  return { ...state, reload: run, setData: (data) => setState((s) => ({ ...s, data })) };
}

// Runs a write when the page asks: busy while it runs, its error kept for the page to show in
// place (and cleared by the next run). run(...args) resolves true when fn succeeded, false when
// it threw, so a caller may go on only after success; fn's answer is kept as data.
export function useAction(fn) {
  const [state, setState] = useState({ busy: false, error: null, data: undefined });
  const fnRef = useRef(fn);
  fnRef.current = fn;
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  const run = useCallback(async (...args) => {
    setState((s) => ({ ...s, busy: true, error: null }));
    try {
      const data = await fnRef.current(...args);
      if (live.current) setState({ busy: false, error: null, data });
      return true;
    } catch (error) {
      if (live.current) setState((s) => ({ ...s, busy: false, error }));
      return false;
    }
  }, []);
  const reset = useCallback(() => setState({ busy: false, error: null, data: undefined }), []);
  const setError = useCallback((error) => setState((s) => ({ ...s, error })), []);
  return { ...state, run, reset, setError };
}

// The current time, renewed every `ms`, for texts that say how long ago something happened.
export function useNow(ms) {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), ms);
    return () => clearInterval(t);
  }, [ms]);
  return now;
}

// Times as the server sends them (RFC 3339), shown in the browser's locale and zone.
export function fmtTime(value) {
  if (!value) return '';
  const d = new Date(value);
  if (Number.isNaN(d.getTime())) return String(value);
  return d.toLocaleString(undefined, {
    year: 'numeric',
    month: 'short',
    day: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
  });
}

// When the data a card shows was read, so that an operator can tell how fresh it is.
export function ReadAt({ at }) {
  if (!at) return null;
  const d = new Date(at);
  return html`<span class="vl-read-at vl-muted" title=${d.toISOString()}>Read at <time datetime=${d.toISOString()}>${d.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit', second: '2-digit' })}</time></span>`;
}

export function ago(value) {
  const d = new Date(value);
  if (!value || Number.isNaN(d.getTime())) return '';
  const s = Math.round((Date.now() - d.getTime()) / 1000);
  if (s < 45) return 'just now';
  const m = Math.round(s / 60);
  if (m < 60) return `${m} min ago`;
  const h = Math.round(m / 60);
  if (h < 36) return `${h} h ago`;
  return `${Math.round(h / 24)} days ago`;
}

// Output of a command as the server returned it.
export function Output({ text, label = 'Output' }) {
  if (text === undefined || text === null) return null;
  return html`<pre class="vl-output" aria-label=${label} tabindex="0">${text === '' ? '(no output)' : text}</pre>`;
}
