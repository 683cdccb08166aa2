// The frame around every page: the top bar and the navigation.
import { html } from './html.js';
import { navGroups, pagePath, findPage } from './registry.js';
import { VPNChip } from './vpn.js';
import { UpdateChip } from './update-chip.js';
import { useBrandLogo } from './brand.js';

const icon = (d) =>
  html`<svg class="vl-icon" viewBox="0 0 24 24" aria-hidden="true" focusable="false"><path d=${d} /></svg>`;
const kMenu = 'M4 7h16M4 12h16M4 17h16';
const kClose = 'M6 6l12 12M18 6L6 18';
const kSun =
  'M12 4V2m0 20v-2m8-8h2M2 12h2m13.66-5.66 1.41-1.41M4.93 19.07l1.41-1.41m0-11.32L4.93 4.93m14.14 14.14-1.41-1.41M12 8a4 4 0 1 0 0 8 4 4 0 0 0 0-8z';
const kMoon = 'M20 14.5A8 8 0 0 1 9.5 4a8 8 0 1 0 10.5 10.5z';

export function Logo() {
  const custom = useBrandLogo();
  if (custom) return html`<img class="vl-logo vl-logo-custom" src=${custom} alt="" />`;
  return html`<svg class="vl-logo" viewBox="0 0 32 32" aria-hidden="true" focusable="false">
    <rect width="32" height="32" rx="8" class="vl-logo-bg" />
    <path d="M9 10l7 13 7-13" class="vl-logo-mark" />
  </svg>`;
}

// A door with an arrow leaving it.
const kSignOut = 'M9 4H6a2 2 0 0 0-2 2v12a2 2 0 0 0 2 2h3M16 17l5-5-5-5M21 12H9';

export function TopBar({
  panel,
  theme,
  onToggleTheme,
  navOpen,
  onToggleNav,
  session,
  onSignOut,
  signingOut,
  tools,
}) {
  const dark = theme === 'dark';
  const signedIn = session && session.authEnabled && session.authenticated;
  return html`<header class="vl-topbar">
    <button type="button" class="vl-iconbtn vl-menu-btn" aria-controls="vl-nav" aria-expanded=${navOpen ? 'true' : 'false'}
      aria-label=${navOpen ? 'Close navigation' : 'Open navigation'} onClick=${onToggleNav}>${icon(navOpen ? kClose : kMenu)}</button>
    <a class="vl-brand" href="/" aria-label="Velmora"><${Logo} /><span class="vl-brand-name">Velmora</span></a>
    ${panel.version ? html`<span class="vl-version" title="Panel version">v${panel.version}</span>` : null}
    <span class="vl-topbar-spacer"></span>
    ${session && session.vpn ? html`<${VPNChip} session=${session} />` : null}
    <${UpdateChip} />
    ${tools}
    <button type="button" class="vl-iconbtn vl-theme-btn" onClick=${onToggleTheme}
      aria-label=${dark ? 'Switch to light theme' : 'Switch to dark theme'} title=${dark ? 'Switch to light theme' : 'Switch to dark theme'}>
      ${icon(dark ? kSun : kMoon)}
    </button>
    ${
      signedIn
        ? html`<span class="vl-user" title=${session.persona ? `Persona: ${session.persona}` : undefined}>
        <span class="vl-user-name">${session.username}</span>
        <span class="vl-user-role">${session.role}</span>
      </span>
      <button type="button" class="vl-iconbtn vl-signout-btn" onClick=${onSignOut} disabled=${signingOut}
        aria-label="Sign out" title="Sign out">${icon(kSignOut)}</button>`
        : null
    }
  </header>`;
}

// onFollow hears every click on a link of the navigation, the current page's too, so that the
// folded navigation closes also where no new page follows.
export function Nav({ path, open, allowed, onFollow }) {
  const current = findPage(path);
  const follow = (e) => {
    if (onFollow && e.target.closest && e.target.closest('a[href]')) onFollow();
  };
  return html`<nav id="vl-nav" class=${open ? 'vl-nav vl-nav-open' : 'vl-nav'} aria-label="Main" onClick=${follow}>
    ${navGroups(allowed).map((g) => {
      // A group holding one page of its own name needs no heading: its link carries the group's
      // id instead (the tour finds each group by it).
      const single = g.pages.length === 1 && g.pages[0].label === g.label;
      return html`<div class="vl-nav-group" key=${g.id}>
        ${single ? null : html`<h2 class="vl-nav-heading" id=${`vl-nav-${g.id}`}>${g.label}</h2>`}
        <ul aria-labelledby=${single ? undefined : `vl-nav-${g.id}`}>
          ${g.pages.map(
            (p) => html`<li key=${p.id}>
            <a class="vl-nav-link" id=${single ? `vl-nav-${g.id}` : undefined} href=${pagePath(p)} aria-current=${current === p ? 'page' : undefined}>${p.label}</a>
          </li>`,
          )}
        </ul>
      </div>`;
    })}
  </nav>`;
}
