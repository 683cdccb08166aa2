// Settings → Appearance: the panel's logo. The panel stores the uploaded image and answers with
// its address; the header, the preview and the favicon show it at once, and the address is kept
// by the settings document once the settings are saved (the Save beside the control here, or
// the settings form's own).
import { useState } from 'preact/hooks';
import { html } from '/static/shell/html.js';
import { ErrorNote, getJSON, postJSON } from '/static/shell/api.js';
import { imageUpload, setBrandLogo, stamped } from '/static/shell/brand.js';
import { roleAtLeast, useSession } from '/static/shell/session.js';
import { Button, Loading, Page, useAction, useAsync } from '/static/shell/ui.js';

export const kLogoUpdated = 'Logo updated. Save settings to keep it.';
// An image of the saved logo's kind is stored over the saved one's file: it is live already.
export const kLogoReplaced =
  'Logo replaced: it has the same kind of file as the saved logo, so it is live at once and the old image is gone.';
export const kLogoSaved = 'Logo saved.';

// Keeps `url` as the logo of the saved settings; the rest of the document is sent back as it
// was read (its secrets as markers the server fills in again).
export async function saveLogoUrl(url) {
  const doc = await getJSON('/api/config');
  await postJSON('/api/config', { ...(doc || {}), logoUrl: url });
}

// The logo control of the settings form: `value` is the logo address of the settings being
// edited, `onChange` receives the new one after an upload. Disabled, it only shows the logo.
// `value` when the control is shown is the saved logo's address: an upload answered with the
// same address has overwritten that image.
export function LogoControl({ value, onChange, disabled }) {
  const [saved] = useState(value);
  const [preview, setPreview] = useState(value ? stamped(value) : '');
  const [done, setDone] = useState('');
  const upload = useAction(async (file) => {
    setDone('');
    const { url } = await postJSON('/api/branding/logo', await imageUpload(file));
    setPreview(stamped(url));
    setBrandLogo(url);
    if (onChange && url !== value) onChange(url);
    setDone(saved && url === saved ? kLogoReplaced : kLogoUpdated);
  });
  return html`<div class="vl-stack vl-logo-control">
    <div class="vl-row">
      ${
        preview
          ? html`<img class="vl-logo-preview" src=${preview} alt="Logo preview" height="48" style="max-width:200px;object-fit:contain" />`
          : html`<span class="vl-muted">The built-in logo.</span>`
      }
    </div>
    ${
      disabled
        ? null
        : html`<div class="vl-row">
      <label class="vl-btn vl-btn-secondary">
        ${upload.busy ? 'Uploading…' : 'Choose a logo'}
        <input type="file" name="logo" accept=".png,.jpg,.jpeg,.gif,.bmp,.ico" hidden disabled=${upload.busy}
          onChange=${(e) => {
            const f = e.currentTarget.files && e.currentTarget.files[0];
            e.currentTarget.value = '';
            if (f) upload.run(f);
          }} />
      </label>
    </div>
    <p class="vl-hint">PNG, JPG, GIF, BMP or ICO, at most 2 MB.</p>`
    }
    ${done ? html`<p class="vl-ok" role="status">${done}</p>` : null}
    <${ErrorNote} error=${upload.error} />
  </div>`;
}

export default function AppearancePage() {
  const session = useSession();
  const admin = roleAtLeast(session, 'admin');
  const saved = useAsync(() => getJSON('/api/config'), []);
  const [chosen, setChosen] = useState(''); // uploaded, not saved yet
  const [kept, setKept] = useState(false);
  const save = useAction(async () => {
    await saveLogoUrl(chosen);
    // The control starts again from the saved address, without its "save" reminder.
    saved.setData({ ...(saved.data || {}), logoUrl: chosen });
    setChosen('');
    setKept(true);
  });
  const current = saved.data && typeof saved.data.logoUrl === 'string' ? saved.data.logoUrl : '';
  return html`<${Page} title="Appearance">
    <section class="vl-card vl-stack" aria-labelledby="vl-appearance-logo">
      <h2 id="vl-appearance-logo" class="vl-card-title">Logo</h2>
      ${admin ? null : html`<p class="vl-note">Only an admin changes the logo.</p>`}
      ${
        saved.loading
          ? html`<${Loading} />`
          : html`<${LogoControl} key=${current} value=${current} disabled=${!admin} onChange=${(
              url,
            ) => {
              setChosen(url);
              setKept(false);
            }} />`
      }
      ${
        admin && chosen
          ? html`<div class="vl-row">
              <${Button} onClick=${() => save.run()} disabled=${save.busy}>${save.busy ? 'Saving…' : 'Save settings'}<//>
            </div>`
          : null
      }
      ${kept ? html`<p class="vl-ok" role="status">${kLogoSaved}</p>` : null}
      <${ErrorNote} error=${save.error} />
    </section>
  <//>`;
}
