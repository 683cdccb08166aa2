// Linked sign-ins of the signed-in account: the social providers that sign it in without a
// password, the providers it can still link, and removal of a link. Linking runs through the
// provider's sign-in and comes back here with ?social_linked=<provider> or ?social_error=<text>.
import { useState } from 'preact/hooks';
import { html } from '/static/shell/html.js';
import { ErrorNote, getJSON, postJSON } from '/static/shell/api.js';
import { replaceQuery, useQuery } from '/static/shell/router.js';
import { Button, Confirm, Empty, Loading, Page, fmtTime, useAsync } from '/static/shell/ui.js';

const kNames = { google: 'Google', microsoft: 'Microsoft', apple: 'Apple', facebook: 'Facebook' };

// The outcome of a link that came back from the provider, shown as text only.
function Outcome({ query }) {
  if (query.social_error) {
    return html`<p class="vl-error vl-social-error" role="alert">${query.social_error}</p>`;
  }
  if (query.social_linked) {
    const name = kNames[query.social_linked] || query.social_linked;
    return html`<p class="vl-success vl-social-linked" role="status">${name} is now linked to your account.</p>`;
  }
  return null;
}

export default function IdentitiesPage() {
  const query = useQuery();
  const read = useAsync(() => getJSON('/api/auth/social/identities'), []);
  const state = { loading: read.loading, error: read.error, doc: read.data };
  const load = read.reload;
  const [removing, setRemoving] = useState(null);

  const doc = state.doc || { identities: [], providers: [], hasPassword: false };
  const providers = doc.providers || [];
  return html`<${Page} title="Linked sign-ins">
    <${Outcome} query=${query} />
    <div class="vl-card">
      <h2 class="vl-card-title">Signs you in</h2>
      ${state.loading && !state.doc ? html`<${Loading} label="Reading your linked sign-ins…" />` : null}
      <${ErrorNote} error=${state.error} />
      ${
        state.doc && doc.identities.length === 0
          ? html`<${Empty} title="No linked sign-ins">${
              providers.length > 0
                ? 'Link a provider below to sign in with it.'
                : 'No sign-in provider is set up on this panel. An admin configures providers (Google, Microsoft, Apple, Facebook) in config.json.'
            }<//>`
          : null
      }
      ${
        doc.identities.length > 0
          ? html`<div class="vl-table-wrap"><table class="vl-table vl-identities vl-table-stack">
        <thead><tr><th>Provider</th><th>Account</th><th>Linked</th><th class="vl-actions"><span class="vl-sr-only">Actions</span></th></tr></thead>
        <tbody>${doc.identities.map(
          (id) => html`<tr key=${id.provider + ':' + id.subject}>
            <td data-label="Provider"><strong>${id.name}</strong></td>
            <td data-label="Account">${id.email || html`<span class="vl-muted">${id.subject}</span>`}</td>
            <td data-label="Linked" title=${id.linkedAt}>${fmtTime(id.linkedAt)}</td>
            <td class="vl-actions"><${Button} class="vl-btn-small" kind="danger" onClick=${() => setRemoving(id)}>Remove…<//></td>
          </tr>`,
        )}</tbody></table></div>`
          : null
      }
    </div>
    ${
      providers.length > 0
        ? html`<div class="vl-card">
      <h2 class="vl-card-title">Link a sign-in</h2>
      <p class="vl-muted vl-mb">You sign in with the provider once; from then on it signs you in here.</p>
      <div class="vl-row">${providers.map(
        (p) =>
          html`<a class="vl-btn vl-btn-secondary" key=${p.id} href=${p.linkUrl}>Link ${p.name}</a>`,
      )}</div>
    </div>`
        : null
    }
    ${
      removing
        ? html`<${Confirm} title=${`Remove ${removing.name}?`} danger confirmLabel="Remove"
      onConfirm=${async () => {
        await postJSON('/api/auth/social/unlink', {
          provider: removing.provider,
          subject: removing.subject,
        });
        replaceQuery({});
        load();
      }} onClose=${() => setRemoving(null)}>
      <p>${removing.name} will no longer sign you in to this account.</p>
    <//>`
        : null
    }
  <//>`;
}
