// Settings → Profile: the signed-in caller's own display name, e-mail, interests and picture,
// and for a workspace account its user name and second-factor state. The answer says which
// fields exist; the page shows those and nothing else. It also brings back the getting-started
// checklist and tour once they were put away.
import { useEffect, useState } from 'preact/hooks';
import { html } from '/static/shell/html.js';
import { ErrorNote, api, getJSON, postJSON } from '/static/shell/api.js';
import { imageUpload, stamped } from '/static/shell/brand.js';
import { showGettingStartedAgain } from '/static/shell/onboarding.js';
import { useLeaveGuard } from '/static/shell/router.js';
import { Badge, Button, Field, Loading, Page, useAction, useAsync } from '/static/shell/ui.js';

const kAvatar = '/api/profile/avatar';

// The interests field as a list: split at commas, each trimmed, empty ones dropped.
export function interestsOf(text) {
  return String(text || '')
    .split(',')
    .map((s) => s.trim())
    .filter(Boolean);
}

function formOf(p) {
  return {
    displayName: p.displayName || '',
    email: p.email || '',
    username: p.username || '',
    interests: (p.interests || []).join(', '),
  };
}

function Picture({ profile, onChanged }) {
  const [src, setSrc] = useState(profile.hasAvatar ? stamped(kAvatar) : '');
  useEffect(() => setSrc(profile.hasAvatar ? stamped(kAvatar) : ''), [profile.hasAvatar]);
  const upload = useAction(async (file) => {
    await postJSON(kAvatar, await imageUpload(file));
    setSrc(stamped(kAvatar));
    onChanged(true);
  });
  const remove = useAction(async () => {
    await api(kAvatar, { method: 'DELETE' });
    setSrc('');
    onChanged(false);
  });
  return html`<div class="vl-card vl-stack" aria-labelledby="vl-profile-pic">
    <h2 id="vl-profile-pic" class="vl-card-title">Picture</h2>
    <div class="vl-row">
      ${
        src
          ? html`<img class="vl-profile-avatar" src=${src} alt="Your picture" width="96" height="96"
              style="border-radius:50%;object-fit:cover" />`
          : html`<span class="vl-muted">No picture yet.</span>`
      }
    </div>
    <div class="vl-row">
      <label class="vl-btn vl-btn-secondary">
        ${upload.busy ? 'Uploading…' : 'Choose a picture'}
        <input type="file" accept=".png,.jpg,.jpeg,.gif,.bmp,.ico" hidden disabled=${upload.busy}
          onChange=${(e) => {
            const f = e.currentTarget.files && e.currentTarget.files[0];
            e.currentTarget.value = '';
            if (f) upload.run(f);
          }} />
      </label>
      ${src ? html`<${Button} onClick=${() => remove.run()} busy=${remove.busy}>Remove<//>` : null}
    </div>
    <p class="vl-hint">PNG, JPG, GIF, BMP or ICO, at most 4 MB.</p>
    <${ErrorNote} error=${upload.error || remove.error} />
  </div>`;
}

// A workspace account's sign-in address changes through a link sent to the new address.
function EmailChange({ onChanged }) {
  const [form, setForm] = useState({ email: '', password: '' });
  const change = useAction(async () => {
    await postJSON('/api/account/email', form);
    setForm({ email: '', password: '' });
    onChanged();
  });
  return html`<form class="vl-card vl-stack" aria-labelledby="vl-profile-email" onSubmit=${(e) => {
    e.preventDefault();
    change.run();
  }}>
    <h2 id="vl-profile-email" class="vl-card-title">Change the sign-in address</h2>
    <${Field} label="New address"><input type="email" required value=${form.email}
      onInput=${(e) => setForm({ ...form, email: e.currentTarget.value })} /><//>
    <${Field} label="Current password"><input type="password" required autocomplete="current-password"
      value=${form.password} onInput=${(e) => setForm({ ...form, password: e.currentTarget.value })} /><//>
    <${ErrorNote} error=${change.error} />
    <div class="vl-row"><${Button} type="submit" busy=${change.busy}>Send confirmation link<//></div>
  </form>`;
}

function ProfileForm({ profile, onSaved }) {
  const [form, setForm] = useState(() => formOf(profile));
  const [dirty, setDirty] = useState(false);
  const [saved, setSaved] = useState(false);
  useLeaveGuard(dirty);
  const set = (k) => (e) => {
    setForm({ ...form, [k]: e.currentTarget.value });
    setDirty(true);
    setSaved(false);
  };
  const save = useAction(async () => {
    const body = {
      displayName: form.displayName,
      email: form.email,
      interests: interestsOf(form.interests),
    };
    if (profile.canChangeUsername) body.username = form.username;
    const next = await postJSON('/api/profile', body);
    setForm(formOf(next));
    setDirty(false);
    setSaved(true);
    onSaved(next);
  });
  // A workspace account's e-mail is its sign-in: it changes through a confirmed change.
  const emailEditable = profile.canChangeEmail && !profile.emailIsIdentity;
  return html`<form class="vl-card vl-stack" aria-labelledby="vl-profile-details" onSubmit=${(
    e,
  ) => {
    e.preventDefault();
    save.run();
  }}>
    <h2 id="vl-profile-details" class="vl-card-title">Details</h2>
    ${
      profile.canChangeUsername
        ? html`<${Field} label="User name"><input name="username" value=${form.username} onInput=${set('username')} autocomplete="username" /><//>`
        : html`<p><span class="vl-muted">User name:</span> <strong>${profile.username}</strong> <${Badge}>${profile.role}<//></p>`
    }
    <${Field} label="Display name"><input name="displayName" value=${form.displayName} onInput=${set('displayName')} /><//>
    ${
      emailEditable
        ? html`<${Field} label="E-mail"><input name="email" type="email" value=${form.email} onInput=${set('email')} autocomplete="email" /><//>`
        : html`<${Field} label="E-mail" hint=${profile.canChangeEmail ? 'Your sign-in address; change it below, the new one is confirmed by mail.' : undefined}>
            <input name="email" type="email" value=${form.email} readOnly /><//>`
    }
    ${profile.pendingEmail ? html`<p class="vl-note">Waiting for confirmation of ${profile.pendingEmail}.</p>` : null}
    <${Field} label="Interests" hint="Separate them with commas, for example: Kafka, Redis.">
      <input name="interests" value=${form.interests} onInput=${set('interests')} />
    <//>
    ${
      profile.canUseTwoFactor
        ? html`<p><span class="vl-muted">Two-factor sign-in:</span> ${profile.twoFactor ? html`<${Badge} tone="ok">on<//>` : html`<${Badge}>off<//> <a href="/account/2fa/setup" target="_top">Turn it on</a>`}</p>`
        : null
    }
    <${ErrorNote} error=${save.error} />
    <div class="vl-row">
      <${Button} kind="primary" type="submit" busy=${save.busy} disabled=${!dirty}>Save profile<//>
      ${saved ? html`<span class="vl-ok" role="status">Profile saved.</span>` : null}
    </div>
  </form>`;
}

function GettingStarted() {
  const again = useAction(async () => {
    await showGettingStartedAgain();
    return true;
  });
  return html`<div class="vl-card vl-stack" aria-labelledby="vl-profile-start" data-testid="profile-getting-started">
    <h2 id="vl-profile-start" class="vl-card-title">Getting started</h2>
    <p class="vl-muted">Shows the checklist of setup steps above the pages again and offers the tour once more.</p>
    <div class="vl-row">
      <${Button} onClick=${() => again.run()} busy=${again.busy}>Show the checklist and tour again<//>
      ${again.data && !again.busy && !again.error ? html`<span class="vl-ok" role="status">The checklist is back above the page.</span>` : null}
    </div>
    <${ErrorNote} error=${again.error} />
  </div>`;
}

export default function ProfilePage() {
  const loaded = useAsync(() => getJSON('/api/profile'), []);
  const p = loaded.data;
  return html`<${Page} title="Profile">
    ${loaded.error ? html`<${ErrorNote} error=${loaded.error} />` : null}
    ${!p && !loaded.error ? html`<${Loading} />` : null}
    ${
      p
        ? html`<div class="vl-stack">
            <${ProfileForm} profile=${p} onSaved=${(next) => loaded.setData(next)} />
            ${p.canChangeEmail && p.emailIsIdentity ? html`<${EmailChange} onChanged=${loaded.reload} />` : null}
            <${Picture} profile=${p} onChanged=${(has) => loaded.setData({ ...p, hasAvatar: has })} />
          </div>`
        : null
    }
    <${GettingStarted} />
  <//>`;
}
