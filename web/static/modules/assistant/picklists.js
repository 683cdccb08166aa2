// The settings form's pick lists: what the chosen services offer, asked again whenever the
// provider, its address or its key changes, with a text box for a name that is not listed.
import { useEffect, useState } from 'preact/hooks';
import { html } from '/static/shell/html.js';
import { ErrorNote, postJSON } from '/static/shell/api.js';
import { Field } from '/static/shell/ui.js';

const kAskDelayMs = 400; // typing a key or an address asks once it pauses

// The listing for `request` (the form's provider, address and key fields), asked again when any
// of them changes; `{busy, error, data}`. A null request asks nothing (yet).
export function useModelList(request) {
  const key = JSON.stringify(request);
  const [state, setState] = useState({ busy: true, error: null, data: null });
  useEffect(() => {
    if (!request) return undefined;
    let live = true;
    setState((s) => ({ ...s, busy: true, error: null }));
    const timer = setTimeout(async () => {
      try {
        const data = await postJSON('/api/assistant/models', request);
        if (live) setState({ busy: false, error: null, data });
      } catch (error) {
        if (live) setState({ busy: false, error, data: null });
      }
    }, kAskDelayMs);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [key]);
  return state;
}

// A name from `entries` (ids with display names) or typed in the box beside it.
export function PickList({ label, value, onChange, entries, listed, busy, testid, hint }) {
  const known = (entries || []).some((m) => m.id === value);
  return html`<${Field} label=${label} hint=${hint}>
    <input value=${value || ''} data-testid=${`${testid}-text`} onInput=${(e) => onChange(e.currentTarget.value)} />
    <//>
    ${
      listed && entries.length
        ? html`<label class="vl-assistant-pick">
          <span class="vl-muted">${busy ? 'Asking the service…' : `Offered (${entries.length})`}</span>
          <select data-testid=${`${testid}-list`} aria-label=${`${label} offered`} value=${known ? value : ''}
            onChange=${(e) => e.currentTarget.value && onChange(e.currentTarget.value)}>
            <option value="">${known ? 'Another name (type it above)' : 'Pick one…'}</option>
            ${entries.map((m) => html`<option key=${m.id} value=${m.id}>${m.name ? `${m.name} (${m.id})` : m.id}</option>`)}
          </select>
        </label>`
        : null
    }`;
}

// The note and error of a listing, in place.
export function ListingNote({ listing, testid }) {
  return html`${busyNote(listing)}
    ${listing.data && listing.data.note ? html`<p class="vl-muted" data-testid=${testid}>${listing.data.note}</p>` : null}
    <${ErrorNote} error=${listing.error} />`;
}

function busyNote(listing) {
  return listing.busy && !listing.data
    ? html`<p class="vl-muted">Asking the service what it offers…</p>`
    : null;
}
