// Settings → Appearance: the panel's logo. The panel stores the uploaded image and answers with
// its address; the header, the preview and the favicon show it at once, and the address is kept
// by the settings document once the settings are saved.
import { useState } from 'preact/hooks';
import { html } from '/static/shell/html.js';
import { ErrorNote, postJSON } from '/static/shell/api.js';
import { imageUpload, setBrandLogo, stamped } from '/static/shell/brand.js';
import { roleAtLeast, useSession } from '/static/shell/session.js';
import { Page, useAction } from '/static/shell/ui.js';

export const kLogoUpdated = 'Logo updated. Save settings to keep it.';

// The logo control of the settings form: `value` is the logo address of the settings being
// edited, `onChange` receives the new one after an upload.
export function LogoControl({ value, onChange, disabled }) {
  const [preview, setPreview] = useState(value ? stamped(value) : '');
  const [done, setDone] = useState(false);
  const upload = useAction(async (file) => {
    setDone(false);
    const { url } = await postJSON('/api/branding/logo', await imageUpload(file));
    setPreview(stamped(url));
    setBrandLogo(url);
    if (onChange) onChange(url);
    setDone(true);
  });
  return html`<div class="vl-stack vl-logo-control">
    <div class="vl-row">
      ${
        preview
          ? html`<img class="vl-logo-preview" src=${preview} alt="Logo preview" height="48" style="max-width:200px;object-fit:contain" />`
          : html`<span class="vl-muted">The built-in logo.</span>`
      }
    </div>
    <div class="vl-row">
      <label class="vl-btn vl-btn-secondary" aria-disabled=${disabled ? 'true' : undefined}>
        ${upload.busy ? 'Uploading…' : 'Choose a logo'}
        <input type="file" name="logo" accept=".png,.jpg,.jpeg,.gif,.bmp,.ico" hidden disabled=${disabled || upload.busy}
          onChange=${(e) => {
            const f = e.currentTarget.files && e.currentTarget.files[0];
            e.currentTarget.value = '';
            if (f) upload.run(f);
          }} />
      </label>
    </div>
    <p class="vl-hint">PNG, JPG, GIF, BMP or ICO, at most 2 MB.</p>
    ${done ? html`<p class="vl-ok" role="status">${kLogoUpdated}</p>` : null}
    <${ErrorNote} error=${upload.error} />
  </div>`;
}

export default function AppearancePage() {
  const session = useSession();
  const admin = roleAtLeast(session, 'admin');
  return html`<${Page} title="Appearance">
    <section class="vl-card vl-stack" aria-labelledby="vl-appearance-logo">
      <h2 id="vl-appearance-logo" class="vl-card-title">Logo</h2>
      ${admin ? null : html`<p class="vl-note">Only an admin changes the logo.</p>`}
      <${LogoControl} disabled=${!admin} />
    </section>
  <//>`;
}
