// The dashboard: one briefing of page, JSON and feed watches, crypto prices, stock quotes,
// weather, the mail summary, clocks, countdowns and bookmarks, built by the panel and cached for its refresh period. Admins edit the settings
// here; secrets come back masked and are kept unless retyped.
import { useRef, useState } from 'preact/hooks';
import { html } from '/static/shell/html.js';
import { ErrorNote, getJSON } from '/static/shell/api.js';
import { roleAtLeast, useSession } from '/static/shell/session.js';
import {
  Badge,
  Button,
  Empty,
  Loading,
  Page,
  fmtTime,
  useAction,
  useAsync,
  useNow,
} from '/static/shell/ui.js';
import { useStylesheet } from '/static/shell/style.js';
import { SettingsForm, kUnsavedSettings } from '/static/modules/dashboard/settings.js';

function Sparkline({ points }) {
  if (!points || points.length < 2) return null;
  const vs = points.map((p) => p.v);
  const min = Math.min(...vs);
  const max = Math.max(...vs);
  const span = max - min || 1;
  const w = 120;
  const h = 28;
  const d = vs
    .map(
      (v, i) =>
        `${((i / (vs.length - 1)) * w).toFixed(1)},${(h - ((v - min) / span) * h).toFixed(1)}`,
    )
    .join(' ');
  return html`<svg class="vl-brief-spark" viewBox="0 0 ${w} ${h}" width=${w} height=${h} role="img" aria-label="History of ${points.length} points">
    <polyline fill="none" stroke="currentColor" stroke-width="1.5" points=${d} />
  </svg>`;
}

// The change is measured from the first point of the history the panel keeps, which the title
// names.
function Change({ change, percent, history }) {
  if (!change) return null;
  const up = change > 0;
  const text = `${up ? '+' : ''}${Number(change.toFixed(4))}${percent ? ` (${up ? '+' : ''}${percent.toFixed(2)}%)` : ''}`;
  const first = history && history.length > 0 ? history[0].t : null;
  return html`<${Badge} tone=${up ? 'ok' : 'danger'} title=${first ? `Change since ${fmtTime(first)}` : 'Change since the first reading kept'}>${text}<//>`;
}

function RowError({ error }) {
  return error ? html`<p class="vl-error vl-brief-row-error">${error}</p>` : null;
}

function Watches({ rows, json }) {
  if (!rows?.length && !json?.length) return null;
  return html`<section class="vl-card vl-brief-section" aria-label="Watches">
    <h2>Watches</h2>
    <ul class="vl-brief-list">
      ${(rows || []).map(
        (w) => html`<li class="vl-brief-watch" data-name=${w.name}>
        <div class="vl-brief-name">${w.name}</div>
        ${w.value ? html`<div class="vl-brief-value">${w.value}${w.suffix ? html` <span class="vl-muted">${w.suffix}</span>` : null}</div>` : null}
        <div class="vl-row"><${Sparkline} points=${w.history} /><${Change} change=${w.change} percent=${w.changePercent} history=${w.history} /></div>
        ${w.source ? html`<div class="vl-muted vl-small">${w.source}</div>` : null}
        <${RowError} error=${w.error} />
      </li>`,
      )}
      ${(json || []).map(
        (w) => html`<li class="vl-brief-watch" data-name=${w.name}>
        <div class="vl-brief-name">${w.name}</div>
        ${w.value ? html`<div class="vl-brief-value">${w.value}${w.suffix ? html` <span class="vl-muted">${w.suffix}</span>` : null}</div>` : null}
        ${w.source ? html`<div class="vl-muted vl-small">${w.source}</div>` : null}
        <${RowError} error=${w.error} />
      </li>`,
      )}
    </ul>
  </section>`;
}

function Feeds({ feeds }) {
  if (!feeds?.length) return null;
  return html`<section class="vl-card vl-brief-section" aria-label="Feeds">
    <h2>Headlines</h2>
    ${feeds.map(
      (f) => html`<div class="vl-brief-feed" data-name=${f.name}>
      <h3>${f.name || f.source}</h3>
      <${RowError} error=${f.error} />
      <ul>${(f.items || []).map(
        (it) => html`<li>
        ${it.link ? html`<a href=${it.link} target="_blank" rel="noopener noreferrer">${it.title}</a>` : it.title}
        ${it.published ? html` <span class="vl-muted vl-small">${it.published}</span>` : null}
      </li>`,
      )}</ul>
    </div>`,
    )}
  </section>`;
}

function Crypto({ rows }) {
  if (!rows?.length) return null;
  return html`<section class="vl-card vl-brief-section" aria-label="Crypto">
    <h2>Crypto</h2>
    <table class="vl-table"><tbody>
      ${rows.map(
        (q) => html`<tr data-id=${q.id}>
        <th scope="row">${q.id}</th>
        ${
          q.error
            ? html`<td colspan="2" class="vl-error">${q.error}</td>`
            : html`
          <td>${q.price.toLocaleString()} ${q.currency}</td>
          <td>${q.changePercent ? html`<${Badge} tone=${q.changePercent > 0 ? 'ok' : 'danger'}>${q.changePercent > 0 ? '+' : ''}${q.changePercent.toFixed(2)}%<//>` : null}</td>`
        }
      </tr>`,
      )}
    </tbody></table>
  </section>`;
}

const signed = (v, digits = 2) => `${v > 0 ? '+' : ''}${v.toFixed(digits)}`;

function Stocks({ rows }) {
  if (!rows?.length) return null;
  return html`<section class="vl-card vl-brief-section" aria-label="Stocks">
    <h2>Stocks</h2>
    <table class="vl-table"><tbody>
      ${rows.map(
        (q) => html`<tr data-symbol=${q.symbol}>
        <th scope="row">${q.symbol}</th>
        ${
          q.error
            ? html`<td colspan="2" class="vl-error">${q.error}</td>`
            : html`
          <td class="vl-brief-price">${(q.price || 0).toLocaleString(undefined, { maximumFractionDigits: 4 })}${q.currency ? ` ${q.currency}` : ''}</td>
          <td>${q.change ? html`<${Badge} tone=${q.change > 0 ? 'ok' : 'danger'}>${signed(q.change)} (${signed(q.changePercent || 0)}%)<//>` : null}</td>`
        }
      </tr>`,
      )}
    </tbody></table>
  </section>`;
}

const kUnitSign = { metric: '°C', imperial: '°F', standard: 'K' };

// The local time of a place from its offset east of UTC.
function placeTime(now, offsetSeconds, timeFormat) {
  const t = new Date(now.getTime() + offsetSeconds * 1000);
  return t.toLocaleTimeString([], {
    timeZone: 'UTC',
    hour12: timeFormat === '12h',
    hour: '2-digit',
    minute: '2-digit',
  });
}

function Weather({ rows, timeFormat }) {
  const now = new Date(useNow(60_000));
  if (!rows?.length) return null;
  return html`<section class="vl-card vl-brief-section" aria-label="Weather">
    <h2>Weather</h2>
    <ul class="vl-brief-list">${rows.map((w) => {
      const sign = kUnitSign[w.units] || '';
      return html`<li class="vl-brief-weather" data-location=${w.location}>
        <div class="vl-brief-name">${w.location}</div>
        ${
          w.error
            ? html`<${RowError} error=${w.error} />`
            : html`<div class="vl-row">
          ${/^[0-9]{2}[dn]$/.test(w.icon || '') ? html`<span class="vl-brief-icon" aria-hidden="true" data-icon=${w.icon}>${w.icon.endsWith('n') ? '☾' : '☀'}</span>` : null}
          <span class="vl-brief-value">${Math.round(w.temp || 0)}${sign}</span>
          <span>${w.description || ''}</span></div>
          <div class="vl-muted vl-small">Feels like ${Math.round(w.feelsLike || 0)}${sign} · humidity ${w.humidity || 0}% · local time ${placeTime(now, w.tzOffset || 0, timeFormat)}</div>`
        }
      </li>`;
    })}</ul>
  </section>`;
}

function Mail({ mail }) {
  if (!mail?.configured) return null;
  return html`<section class="vl-card vl-brief-section" aria-label="Mail">
    <h2>Mail${mail.mailbox ? html` <span class="vl-muted vl-small">${mail.mailbox}</span>` : null}</h2>
    <div class="vl-row vl-brief-mail-counts">
      <div><div class="vl-brief-value" data-count="unread">${mail.unread}</div><div class="vl-muted vl-small">unread</div></div>
      <div><div class="vl-brief-value" data-count="vip">${mail.vipCount}</div><div class="vl-muted vl-small">from VIP senders</div></div>
    </div>
    <${RowError} error=${mail.error} />
    ${
      mail.messages?.length
        ? html`<ul class="vl-brief-mail">${mail.messages.map(
            (m) => html`<li>
          <div class="vl-brief-name">${m.subject || '(no subject)'}</div>
          <div class="vl-muted vl-small">${m.name ? `${m.name} <${m.from}>` : m.from}${m.date && !m.date.startsWith('0001-') ? ` · ${new Date(m.date).toLocaleString()}` : ''}</div>
        </li>`,
          )}</ul>`
        : null
    }
  </section>`;
}

function Clocks({ clocks, timeFormat }) {
  const now = new Date(useNow(1000));
  if (!clocks?.length) return null;
  const show = (zone) => {
    try {
      return now.toLocaleTimeString([], {
        timeZone: zone || undefined,
        hour12: timeFormat === '12h',
        hour: '2-digit',
        minute: '2-digit',
      });
    } catch {
      return 'unknown time zone';
    }
  };
  return html`<section class="vl-card vl-brief-section" aria-label="Clocks">
    <h2>Clocks</h2>
    <ul class="vl-brief-list">${clocks.map((c) => html`<li class="vl-brief-clock"><div class="vl-brief-name">${c.label}</div><div class="vl-brief-value">${show(c.timeZone)}</div></li>`)}</ul>
  </section>`;
}

function Countdowns({ items }) {
  const now = new Date(useNow(60_000));
  if (!items?.length) return null;
  const left = (date) => {
    const t = new Date(date);
    if (Number.isNaN(t.getTime())) return 'unknown date';
    const days = Math.ceil((t - now) / 86_400_000);
    if (days === 0) return 'today';
    return days > 0
      ? `${days} day${days === 1 ? '' : 's'} left`
      : `${-days} day${days === -1 ? '' : 's'} ago`;
  };
  return html`<section class="vl-card vl-brief-section" aria-label="Countdowns">
    <h2>Countdowns</h2>
    <ul class="vl-brief-list">${items.map((c) => html`<li><div class="vl-brief-name">${c.title}</div><div class="vl-brief-value">${left(c.date)}</div></li>`)}</ul>
  </section>`;
}

function Bookmarks({ items }) {
  if (!items?.length) return null;
  return html`<section class="vl-card vl-brief-section" aria-label="Bookmarks">
    <h2>Bookmarks</h2>
    <ul class="vl-brief-bookmarks">${items.map((b) => html`<li><a href=${b.url} target="_blank" rel="noopener noreferrer">${b.title || b.url}</a></li>`)}</ul>
  </section>`;
}

function staleness(seconds) {
  if (!seconds) return 'Just built';
  if (seconds < 60) return `Built ${seconds} s ago`;
  return `Built ${Math.floor(seconds / 60)} min ago`;
}

// How old the briefing is now: its age when read, plus the time since; the text keeps counting.
function Staleness({ snap, readAt }) {
  const now = useNow(5_000);
  const seconds = (snap.staleSeconds || 0) + Math.max(0, Math.floor((now - readAt) / 1000));
  return html`<span class="vl-muted vl-brief-stale" title=${snap.generatedAt}>${staleness(seconds < 5 ? 0 : seconds)}</span>`;
}

export default function Dashboard() {
  useStylesheet('/static/modules/dashboard/dashboard.css');
  const session = useSession();
  const isAdmin = roleAtLeast(session, 'admin');
  const [editing, setEditing] = useState(false);
  const settingsDirty = useRef(false);
  // Closing the form with edits in it asks, as leaving the page does.
  const toggleSettings = () => {
    if (editing && settingsDirty.current && !window.confirm(kUnsavedSettings)) return;
    settingsDirty.current = false;
    setEditing(!editing);
  };
  const read = async (force) => ({
    snap: await getJSON(`/api/briefing${force ? '?force=1' : ''}`),
    at: Date.now(),
  });
  const briefing = useAsync(() => read(false), []);
  const refresh = useAction(async () => briefing.setData(await read(true)));
  const busy = briefing.loading || refresh.busy;
  const state = {
    loading: briefing.loading && !briefing.data,
    error: refresh.error || briefing.error,
  };

  const snap = briefing.data ? briefing.data.snap : null;
  const empty =
    snap &&
    !snap.watches &&
    !snap.jsonWatches &&
    !snap.feeds &&
    !snap.crypto &&
    !snap.stocks &&
    !snap.weather &&
    !snap.mail?.configured &&
    !snap.clocks &&
    !snap.countdowns &&
    !snap.bookmarks;
  const actions = html`
    ${snap ? html`<${Staleness} snap=${snap} readAt=${briefing.data.at} />` : null}
    <${Button} busy=${busy} onClick=${() => refresh.run()}>Refresh<//>
    ${isAdmin ? html`<${Button} kind=${editing ? 'secondary' : 'primary'} onClick=${toggleSettings}>${editing ? 'Close settings' : 'Settings'}<//>` : null}`;
  return html`<${Page} title="Dashboard" actions=${actions} wide>
    ${editing ? html`<${SettingsForm} onSaved=${() => briefing.reload()} onDirty=${(d) => (settingsDirty.current = d)} />` : null}
    <${ErrorNote} error=${state.error} />
    ${state.loading ? html`<${Loading} label="Building the briefing…" />` : null}
    ${empty ? html`<${Empty} title="Nothing on the dashboard yet">${isAdmin ? 'Open the settings to add watches, feeds and more.' : 'An admin can add watches, feeds and more.'}<//>` : null}
    ${
      snap
        ? html`<div class="vl-brief-grid">
      <${Watches} rows=${snap.watches} json=${snap.jsonWatches} />
      <${Crypto} rows=${snap.crypto} />
      <${Stocks} rows=${snap.stocks} />
      <${Weather} rows=${snap.weather} timeFormat=${snap.timeFormat} />
      <${Mail} mail=${snap.mail} />
      <${Clocks} clocks=${snap.clocks} timeFormat=${snap.timeFormat} />
      <${Countdowns} items=${snap.countdowns} />
      <${Feeds} feeds=${snap.feeds} />
      <${Bookmarks} items=${snap.bookmarks} />
    </div>`
        : null
    }
  <//>`;
}
