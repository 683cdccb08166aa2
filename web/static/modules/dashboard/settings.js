// The briefing settings form for admins. Secrets arrive as "__set__" and are sent back unchanged
// unless retyped, so the panel keeps the stored value; an emptied secret is removed.
import { useState } from 'preact/hooks';
import { html } from '/static/shell/html.js';
import { ErrorNote, getJSON, postJSON } from '/static/shell/api.js';
import { useLeaveGuard } from '/static/shell/router.js';
import { Button, Check, Field, Loading, useAction, useAsync } from '/static/shell/ui.js';

const kLists = [
  {
    key: 'watches',
    legend: 'Page watches',
    add: 'Add page watch',
    fields: [
      ['name', 'Name'],
      ['url', 'Address'],
      ['selector', 'Selector', 'Such as span.price or table tr td[1]'],
      ['regex', 'Value pattern', 'RE2; group 1 is the value'],
      ['suffix', 'Unit'],
      ['seriesRegex', 'Series pattern'],
      ['seriesDateField', 'Series date field'],
      ['seriesValueField', 'Series value field'],
      ['disabled', 'Off', null, 'bool'],
    ],
  },
  {
    key: 'jsonWatches',
    legend: 'JSON watches',
    add: 'Add JSON watch',
    fields: [
      ['name', 'Name'],
      ['url', 'Address'],
      ['path', 'Path', 'Dot path such as data.items.0.price'],
      ['suffix', 'Unit'],
      ['disabled', 'Off', null, 'bool'],
    ],
  },
  {
    key: 'feeds',
    legend: 'Feeds',
    add: 'Add feed',
    fields: [
      ['name', 'Name', "Empty: the feed's own title"],
      ['url', 'Address'],
      ['maxItems', 'Items', '1 to 20; otherwise 5', 'number'],
      ['disabled', 'Off', null, 'bool'],
    ],
  },
  {
    key: 'clocks',
    legend: 'Clocks',
    add: 'Add clock',
    fields: [
      ['label', 'Label'],
      ['timeZone', 'Time zone', 'Such as Europe/Berlin'],
    ],
  },
  {
    key: 'countdowns',
    legend: 'Countdowns',
    add: 'Add countdown',
    fields: [
      ['title', 'Title'],
      ['date', 'Date', 'YYYY-MM-DD'],
    ],
  },
  {
    key: 'bookmarks',
    legend: 'Bookmarks',
    add: 'Add bookmark',
    fields: [
      ['title', 'Title'],
      ['url', 'Address'],
    ],
  },
];

const splitList = (text) =>
  text
    .split(',')
    .map((s) => s.trim())
    .filter(Boolean);

function Input({ kind, value, onChange, name }) {
  if (kind === 'bool')
    return html`<input type="checkbox" name=${name} checked=${!!value} onChange=${(e) => onChange(e.currentTarget.checked)} />`;
  if (kind === 'number')
    return html`<input type="number" name=${name} value=${value ?? ''} onInput=${(e) => onChange(e.currentTarget.value === '' ? 0 : Number(e.currentTarget.value))} />`;
  if (kind === 'secret')
    return html`<input type="password" autocomplete="new-password" name=${name} value=${value ?? ''} onInput=${(e) => onChange(e.currentTarget.value)} />`;
  return html`<input name=${name} value=${value ?? ''} onInput=${(e) => onChange(e.currentTarget.value)} />`;
}

function ListEditor({ spec, items, onChange }) {
  const set = (i, k, v) => onChange(items.map((it, j) => (j === i ? { ...it, [k]: v } : it)));
  return html`<fieldset data-list=${spec.key}><legend>${spec.legend}</legend>
    ${items.map(
      (it, i) => html`<div class="vl-brief-item" data-index=${i}>
      ${spec.fields.map(
        ([k, label, hint, kind]) => html`<${Field} label=${label} hint=${hint}>
        <${Input} kind=${kind} name=${`${spec.key}.${i}.${k}`} value=${it[k]} onChange=${(v) => set(i, k, v)} />
      <//>`,
      )}
      <${Button} kind="link" onClick=${() => onChange(items.filter((_, j) => j !== i))}>Remove<//>
    </div>`,
    )}
    <${Button} onClick=${() => onChange([...items, {}])}>${spec.add}<//>
  </fieldset>`;
}

// Weather locations: each found by name through the panel's location search, so it is stored
// with its coordinates; the list keeps the order shown.
function Locations({ items, onChange }) {
  const [query, setQuery] = useState('');
  const [found, setFound] = useState(null);
  const searching = useAction(async () => {
    setFound(null);
    const r = await getJSON(`/api/briefing/places?q=${encodeURIComponent(query)}`);
    setFound(r.places || []);
  });
  const search = () => searching.run();
  const busy = searching.busy;
  const error = searching.error;
  const label = (p) => (typeof p === 'string' ? p : p.label || p.name);
  return html`<div class="vl-brief-locations" role="group" aria-label="Locations">
    <ul class="vl-brief-list">${items.map(
      (p, i) => html`<li class="vl-row" data-index=${i}><span>${label(p)}</span>
        <${Button} kind="link" onClick=${() => onChange(items.filter((_, j) => j !== i))}>Remove ${label(p)}<//></li>`,
    )}</ul>
    <div class="vl-row">
      <${Field} label="Find a place"><input name="weather.search" value=${query} onInput=${(e) => setQuery(e.currentTarget.value)} onKeyDown=${(
        e,
      ) => {
        if (e.key === 'Enter') {
          e.preventDefault();
          search();
        }
      }} /><//>
      <${Button} busy=${busy} onClick=${search}>Search<//>
    </div>
    <${ErrorNote} error=${error} />
    ${found && found.length === 0 ? html`<p class="vl-muted">No place of that name.</p>` : null}
    ${
      found && found.length > 0
        ? html`<ul class="vl-brief-places" aria-label="Places found">${found.map(
            (p) =>
              html`<li><${Button} kind="link" onClick=${() => {
                onChange([...items, p]);
                setFound(null);
                setQuery('');
              }}>Add ${p.label}<//></li>`,
          )}</ul>`
        : null
    }
  </div>`;
}

export const kUnsavedSettings =
  'You have unsaved dashboard settings. Leave this page and lose them?';

export function SettingsForm({ onSaved, onDirty }) {
  const [form, setForm] = useState(null);
  const [saved, setSaved] = useState(false);
  const [dirty, setDirty] = useState(false);
  const read = useAsync(async () => setForm(await getJSON('/api/briefing/config')), []);
  const store = useAction(async () => {
    const stored = await postJSON('/api/briefing/config', form);
    setForm(stored);
    setSaved(true);
    setDirty(false);
    onSaved();
  });
  useLeaveGuard(dirty, kUnsavedSettings);
  if (onDirty) onDirty(dirty);
  if (!form)
    return read.error
      ? html`<${ErrorNote} error=${read.error} />`
      : html`<${Loading} label="Loading the settings…" />`;
  const set = (k, v) => {
    setForm({ ...form, [k]: v });
    setSaved(false);
    setDirty(true);
  };
  const setIn = (group, k, v) => set(group, { ...(form[group] || {}), [k]: v });
  const submit = (e) => {
    e.preventDefault();
    store.run();
  };
  const busy = store.busy;
  const error = store.error;
  const crypto = form.crypto || {};
  const stocks = form.stocks || {};
  const weather = form.weather || {};
  const mail = form.mail || {};
  return html`<form class="vl-card vl-brief-settings" aria-label="Dashboard settings" onSubmit=${submit}>
    <fieldset><legend>General</legend><div class="vl-form-grid">
      <${Field} label="Refresh every (seconds)" hint="At least 60"><input type="number" name="refreshSeconds" value=${form.refreshSeconds ?? ''} onInput=${(e) => set('refreshSeconds', Number(e.currentTarget.value))} /><//>
      <${Field} label="Clock format"><select name="timeFormat" value=${form.timeFormat} onChange=${(e) => set('timeFormat', e.currentTarget.value)}><option value="24h">24 hours</option><option value="12h">12 hours</option></select><//>
    </div></fieldset>
    ${kLists.map((spec) => html`<${ListEditor} spec=${spec} items=${form[spec.key] || []} onChange=${(v) => set(spec.key, v)} />`)}
    <fieldset><legend>Crypto</legend><div class="vl-form-grid">
      <${Field} label="Coins" hint="CoinGecko ids, separated by commas"><input name="crypto.coins" value=${(crypto.coins || []).join(', ')} onInput=${(e) => setIn('crypto', 'coins', splitList(e.currentTarget.value))} /><//>
      <${Field} label="Currency"><input name="crypto.currency" value=${crypto.currency || ''} onInput=${(e) => setIn('crypto', 'currency', e.currentTarget.value)} /><//>
    </div></fieldset>
    <fieldset><legend>Stocks</legend><div class="vl-form-grid">
      <${Field} label="Stock provider"><select name="stocks.provider" value=${stocks.provider || 'finnhub'} onChange=${(e) => setIn('stocks', 'provider', e.currentTarget.value)}><option value="finnhub">Finnhub</option><option value="alphavantage">Alpha Vantage</option></select><//>
      <${Field} label="Stock symbols" hint="Separated by commas"><input name="stocks.symbols" value=${(stocks.symbols || []).join(', ')} onInput=${(e) => setIn('stocks', 'symbols', splitList(e.currentTarget.value))} /><//>
      <${Field} label="Stocks API key" hint=${stocks.apiKey === '__set__' ? 'Stored; type a new one to replace it' : null}><${Input} kind="secret" name="stocks.apiKey" value=${stocks.apiKey} onChange=${(v) => setIn('stocks', 'apiKey', v)} /><//>
    </div></fieldset>
    <fieldset><legend>Weather</legend><div class="vl-form-grid">
      <${Field} label="Weather API key" hint=${weather.apiKey === '__set__' ? 'Stored; type a new one to replace it' : 'OpenWeatherMap'}><${Input} kind="secret" name="weather.apiKey" value=${weather.apiKey} onChange=${(v) => setIn('weather', 'apiKey', v)} /><//>
      <${Field} label="Units"><select name="weather.units" value=${weather.units || 'metric'} onChange=${(e) => setIn('weather', 'units', e.currentTarget.value)}><option value="metric">Metric (°C)</option><option value="imperial">Imperial (°F)</option><option value="standard">Kelvin</option></select><//>
    </div>
      <${Locations} items=${weather.locations || []} onChange=${(v) => setIn('weather', 'locations', v)} />
    </fieldset>
    <fieldset><legend>Mail</legend>
      <${Check} label="Show a mail summary" checked=${!!mail.enabled} onChange=${(v) => setIn('mail', 'enabled', v)} />
      <div class="vl-form-grid">
        <${Field} label="IMAP server" hint="host or host:port (TLS, port 993 by default)"><input name="mail.host" value=${mail.host || ''} onInput=${(e) => setIn('mail', 'host', e.currentTarget.value)} /><//>
        <${Field} label="User name"><input name="mail.username" value=${mail.username || ''} onInput=${(e) => setIn('mail', 'username', e.currentTarget.value)} /><//>
        <${Field} label="Password" hint=${mail.password === '__set__' ? 'Stored; type a new one to replace it' : null}><${Input} kind="secret" name="mail.password" value=${mail.password} onChange=${(v) => setIn('mail', 'password', v)} /><//>
        <${Field} label="Mailbox"><input name="mail.mailbox" value=${mail.mailbox || ''} onInput=${(e) => setIn('mail', 'mailbox', e.currentTarget.value)} /><//>
        <${Field} label="VIP senders" hint="Addresses or @domains, separated by commas; empty lists every sender"><input name="mail.vip" value=${(mail.vip || []).join(', ')} onInput=${(e) => setIn('mail', 'vip', splitList(e.currentTarget.value))} /><//>
        <${Field} label="Look back (hours)"><input type="number" name="mail.lookbackHours" value=${mail.lookbackHours ?? ''} onInput=${(e) => setIn('mail', 'lookbackHours', Number(e.currentTarget.value))} /><//>
        <${Field} label="Messages listed at most"><input type="number" name="mail.maxMessages" value=${mail.maxMessages ?? ''} onInput=${(e) => setIn('mail', 'maxMessages', Number(e.currentTarget.value))} /><//>
      </div>
    </fieldset>
    <${ErrorNote} error=${error} />
    <div class="vl-row">
      <${Button} type="submit" kind="primary" busy=${busy}>Save settings<//>
      ${saved ? html`<span class="vl-muted" role="status">Saved</span>` : null}
    </div>
  </form>`;
}
