// The getting-started aids above every page, in its flow (so they never lie over a control of
// the page): a welcome shown once, a checklist of the setup steps this installation still has
// open, and a guided tour of the sections the user can see.
// Whether a step is done comes from the panel at every read (a step un-ticks itself when its
// thing is deleted); only what this user has seen or done is posted back.
import { createPortal } from 'preact';
import { useEffect, useId, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { html } from './html.js';
import { ErrorNote, getJSON, postJSON } from './api.js';
import { usePath } from './router.js';
import { findPage } from './registry.js';
import { mayOpen, roleAtLeast, roleOn, roleRank, useSession } from './session.js';
import { useEnvironments } from './envs.js';
import { Button, useAction, useAsync } from './ui.js';

const kPath = '/api/onboarding';
const kRefreshEvent = 'vl:onboarding-refresh';
const kRefreshMs = 20000;

// The steps in the order the answer lists them, each with the page that does it, the least role
// that can do it there and, for a user below that role, who does it instead (as the pages
// themselves say).
const kSteps = [
  // Accounts are made on the panel's machine (velmora -adduser); there is no page to link.
  {
    key: 'usersCreated',
    label: 'Create a user account (velmora -adduser)',
    href: '',
    single: true,
  },
  {
    key: 'environmentConfigured',
    label: 'Add an environment',
    href: '/environments',
    role: 'admin',
    who: 'an admin adds environments',
  },
  // The test runs a command against the host.
  {
    key: 'connectionTested',
    label: 'Test a connection to it',
    href: '/environments',
    role: 'operator',
    who: 'an operator tests connections',
  },
  // The services of each environment are listed in its settings.
  {
    key: 'servicesConfigured',
    label: 'Configure its services',
    href: '/environments',
    role: 'admin',
    who: 'an admin configures services',
  },
  // The monitored targets are part of the general settings.
  {
    key: 'monitoringConfigured',
    label: 'Set up monitoring',
    href: '/settings-general?section=monitoring',
    role: 'admin',
    who: 'an admin sets up monitoring',
  },
  // A deploy is recorded on one environment: the link lands on the first this user may record
  // on, and none such leaves the step to others.
  {
    key: 'firstDeploy',
    label: 'Record a first deploy',
    href: '/deployments',
    role: 'deployer',
    who: 'a deployer records deploys',
    land: (session, envs) => {
      if (!envs || envs.length === 0) return '/deployments';
      const env = envs.find((e) => roleRank(roleOn(session, e.id)) >= roleRank('deployer'));
      return env ? `/deployments?env=${encodeURIComponent(env.id)}` : '';
    },
  },
];

// Where the step's link leads this user: its page, or the place on it the step is done ('' for
// nowhere).
function landing(session, step, envs) {
  return step.land && step.href ? step.land(session, envs) : step.href;
}

// Whether this user can do the step on the page it links to: the page is in their navigation
// and their role is enough for the step there.
function mayDo(session, step, href) {
  if (!href) return false;
  const page = findPage(href.replace(/[?#].*$/, ''));
  return !!page && mayOpen(session, page) && roleAtLeast(session, step.role);
}

// "a", "a and b", "a, b and c".
function spoken(parts) {
  if (parts.length <= 1) return parts.join('');
  return `${parts.slice(0, -1).join(', ')} and ${parts[parts.length - 1]}`;
}

const capital = (text) => text.charAt(0).toUpperCase() + text.slice(1);

// What each navigation group is for, said once on the tour. `has(id)` tells whether a page is in
// this user's navigation and `role` whether the user holds a role, so that a stop names only
// what this user sees.
const kTourText = {
  overview: () => 'The state of every environment at a glance.',
  services: (has, role) => {
    const parts = [];
    if (has('services')) parts.push('status');
    if (has('services') && role('operator')) parts.push('actions');
    if (has('logs')) parts.push('logs');
    if (has('terminal')) parts.push('terminals');
    if (has('forwards')) parts.push('forwards');
    return `Services of each environment: ${spoken(parts)}.`;
  },
  deployments: (has, role) =>
    role('deployer') ? 'Deploys, their history and rollbacks.' : 'The history of deploys.',
  monitoring: (has) => {
    if (!has('monitoring')) return 'Reports on deploys and uptime.';
    return has('reports') ? 'Uptime checks, alerts and reports.' : 'Uptime checks and alerts.';
  },
  // An action's least role is operator unless it names another.
  actions: (has, role) =>
    role('operator')
      ? 'Commands you run on your environments.'
      : 'The commands set up for your environments, each with the role that runs it.',
  databases: () => 'Query the databases your services use.',
  'api-client': () => 'Send requests to your APIs and keep them as collections.',
  git: () => 'Repositories, branches and pull requests.',
  memory: (has, role) =>
    role('operator')
      ? 'Processes, heap dumps and memory over time.'
      : 'Processes and memory over time.',
  'load-tests': (has, role) =>
    role('operator') ? 'Load tests and their results.' : 'The results of load tests.',
  assistant: () => 'Ask the assistant about what you see.',
  disk: (has) => {
    const parts = [];
    if (has('disk-cleanup')) parts.push('disk usage', 'duplicates');
    if (has('files')) parts.push(parts.length ? 'files' : 'files on this machine and your hosts');
    return `${capital(spoken(parts))}.`;
  },
  phone: () => 'Import photos, videos and contacts from a phone attached to this machine.',
  settings: (has, role) =>
    role('admin')
      ? 'Environments, accounts and the panel itself.'
      : 'Your profile and sign-ins, and how the panel and its environments are set up.',
};

// Shows the checklist and offers the tour again after they were put away; the profile page
// offers it.
export async function showGettingStartedAgain() {
  try {
    return await postJSON(`${kPath}?reset=1`, {});
  } finally {
    window.dispatchEvent(new CustomEvent(kRefreshEvent));
  }
}

// Tells the checklist that a connection test of an environment succeeded; the environments page
// calls it, since such a test leaves nothing behind in the configuration.
export async function noteConnectionTested() {
  try {
    await postJSON(kPath, { connectionTested: true });
  } finally {
    window.dispatchEvent(new CustomEvent(kRefreshEvent));
  }
}

function tourStops(session) {
  const role = (r) => roleAtLeast(session, r);
  return [...document.querySelectorAll('#vl-nav .vl-nav-group')].map((el) => {
    const heading = el.querySelector('.vl-nav-heading, .vl-nav-link');
    const id = (heading && heading.id ? heading.id.replace(/^vl-nav-/, '') : '') || '';
    const label = heading ? heading.textContent.trim() : '';
    // The group's links are the pages this user may open.
    const ids = new Set(
      [...el.querySelectorAll('a.vl-nav-link')].map((a) =>
        (a.getAttribute('href') || '').replace(/^\//, '').replace(/[?#].*$/, ''),
      ),
    );
    if (ids.has('')) ids.add('overview');
    const text = Object.hasOwn(kTourText, id) ? kTourText[id]((p) => ids.has(p), role) : '';
    return { el, label, text };
  });
}

const narrowQuery = window.matchMedia('(max-width: 799.98px)');
const kNavEvent = 'vl:nav-open'; // the frame opens or closes the folded navigation
const kGap = 12;

// Where the tour's box goes: beside its group when the window leaves room to its right, else
// below or above it, whichever side has more room; never over the group.
function placeBox(group, box) {
  const g = group.getBoundingClientRect();
  const vw = document.documentElement.clientWidth;
  const vh = window.innerHeight;
  const right = vw - g.right - 2 * kGap;
  const style = {};
  if (right >= 300) {
    const width = Math.min(440, right);
    const height = box.offsetHeight;
    style.left = g.right + kGap;
    style.width = width;
    style.top = Math.max(kGap, Math.min(g.top, vh - height - kGap));
    style.maxHeight = vh - 2 * kGap;
  } else {
    style.left = kGap;
    style.width = vw - 2 * kGap;
    const below = vh - g.bottom - 2 * kGap;
    const above = g.top - 2 * kGap;
    if (below >= above) {
      style.top = g.bottom + kGap;
      style.maxHeight = Math.max(below, 120);
    } else {
      const height = Math.min(box.offsetHeight, above);
      style.top = Math.max(kGap, g.top - kGap - height);
      style.maxHeight = Math.max(above, 120);
    }
  }
  for (const [k, v] of Object.entries(style)) box.style[k] = `${Math.round(v)}px`;
}

function Tour({ onDone }) {
  const session = useSession();
  const [stops] = useState(() => tourStops(session));
  const [i, setI] = useState(0);
  const box = useRef(null);
  const next = useRef(null);
  const titleId = useId();
  const stop = stops[i];

  // On a narrow window the groups sit in the folded navigation: it stays open for the tour.
  useLayoutEffect(() => {
    const opened = narrowQuery.matches && !document.querySelector('#vl-nav.vl-nav-open');
    if (opened) window.dispatchEvent(new CustomEvent(kNavEvent, { detail: true }));
    const before = document.activeElement;
    const onKey = (e) => {
      if (e.key === 'Escape') onDone();
    };
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('keydown', onKey);
      if (opened) window.dispatchEvent(new CustomEvent(kNavEvent, { detail: false }));
      if (before && before.focus && document.contains(before)) before.focus();
    };
  }, []);

  useEffect(() => {
    if (!stop) {
      onDone();
      return undefined;
    }
    stop.el.style.outline = '2px solid var(--vl-accent)';
    stop.el.style.outlineOffset = '2px';
    stop.el.scrollIntoView({ block: 'nearest' });
    if (next.current) next.current.focus();
    // The group moves while the navigation slides open or scrolls, and with the window.
    let frame = 0;
    const follow = () => {
      if (box.current) placeBox(stop.el, box.current);
      frame = requestAnimationFrame(follow);
    };
    follow();
    return () => {
      cancelAnimationFrame(frame);
      stop.el.style.outline = '';
      stop.el.style.outlineOffset = '';
    };
  }, [i]);
  if (!stop) return null;
  const last = i === stops.length - 1;
  // Beside the navigation rather than over the page, so that the group it speaks of stays seen.
  return createPortal(
    html`<div class="vl-dialog vl-tour" role="dialog" aria-modal="false" aria-labelledby=${titleId} ref=${box}
      style="position:fixed;z-index:60;left:12px;top:12px;overflow:auto;max-width:calc(100vw - 24px)">
      <header class="vl-dialog-head">
        <h2 id=${titleId} class="vl-dialog-title">${`Tour: ${stop.label} (${i + 1} of ${stops.length})`}</h2>
      </header>
      <div class="vl-dialog-body"><p>${stop.text || `The ${stop.label} section.`}</p></div>
      <footer class="vl-dialog-foot">
        <${Button} onClick=${onDone}>End the tour<//>
        <button type="button" class="vl-btn vl-btn-primary" ref=${next}
          onClick=${() => (last ? onDone() : setI(i + 1))}>${last ? 'Done' : 'Next'}</button>
      </footer>
    </div>`,
    document.body,
  );
}

function Checklist({ state, single, offer, onHide, onTour }) {
  const session = useSession();
  const { envs } = useEnvironments();
  const steps = kSteps.filter((s) => single || !s.single);
  const done = steps.filter((s) => state.steps && state.steps[s.key]).length;
  return html`<aside class="vl-card vl-aid vl-onboarding" aria-labelledby="vl-onboarding-title">
    <h2 id="vl-onboarding-title" class="vl-aid-title">Getting started · ${done} of ${steps.length} done</h2>
    <ul class="vl-aid-steps">
      ${steps.map((s) => {
        const ok = !!(state.steps && state.steps[s.key]);
        const href = landing(session, s, envs);
        const mine = mayDo(session, s, href);
        return html`<li key=${s.key} data-step=${s.key} data-done=${ok ? 'true' : 'false'}>
          <span aria-hidden="true" style="display:inline-block;width:1.3em">${ok ? '✓' : '○'}</span>
          ${ok || !mine ? html`<span class=${ok ? 'vl-muted' : ''}>${s.label}</span>` : html`<a href=${href}>${s.label}</a>`}
          ${!ok && !mine && s.who ? html`<span class="vl-muted" data-who> (${s.who})</span>` : null}
          <span class="vl-sr-only">${ok ? ' (done)' : ' (to do)'}</span>
        </li>`;
      })}
    </ul>
    ${offer}
    <div class="vl-row">
      ${onTour ? html`<${Button} onClick=${onTour}>Take the tour<//>` : null}
      <${Button} onClick=${onHide}>Hide<//>
    </div>
  </aside>`;
}

export default function Onboarding() {
  const path = usePath();
  const session = useSession();
  const state = useAsync(() => getJSON(kPath), [path]);
  const [touring, setTouring] = useState(false);
  const post = useAction(async (body, query = '') => {
    const next = await postJSON(kPath + query, body);
    state.setData(next);
    return next;
  });

  useEffect(() => {
    const refresh = () => state.reload();
    window.addEventListener(kRefreshEvent, refresh);
    const timer = setInterval(() => {
      if (document.visibilityState === 'visible') refresh();
    }, kRefreshMs);
    return () => {
      window.removeEventListener(kRefreshEvent, refresh);
      clearInterval(timer);
    };
  }, []);

  const s = state.data;
  if (!s) return null;
  const single = !(session && session.accountMode);
  const endTour = () => {
    setTouring(false);
    post.run({ welcomeSeen: true, tourCompleted: true });
  };
  if (touring) return html`<${Tour} onDone=${endTour} />`;

  if (!s.welcomeSeen) {
    return html`<aside class="vl-card vl-aid vl-welcome" aria-labelledby="vl-welcome-title">
      <h2 id="vl-welcome-title" class="vl-aid-title">Welcome to Velmora</h2>
      <p>Velmora watches, deploys and runs the services of your environments from one place.</p>
      <p>A short tour shows the sections you can use; a checklist here keeps track of the setup steps still open.</p>
      <${ErrorNote} error=${post.error} />
      <div class="vl-row">
        <${Button} kind="primary" onClick=${() => {
          post.run({ welcomeSeen: true });
          setTouring(true);
        }}>Show me around<//>
        <${Button} onClick=${() => post.run({ welcomeSeen: true, tourCompleted: true })}>Skip the tour<//>
      </div>
    </aside>`;
  }

  // A tour completed before this build's version is offered again.
  const tourAgain = s.tourCompleted && s.tourVersion < s.currentTourVersion;
  const offer = tourAgain
    ? html`<div class="vl-tour-offer" role="status">
        <p style="margin:0 0 8px">The tour has new stops since you took it.</p>
        <div class="vl-row">
          <${Button} kind="primary" onClick=${() => setTouring(true)}>Take the new tour<//>
          <${Button} onClick=${() => post.run({ tourCompleted: true })}>No thanks<//>
        </div>
      </div>`
    : null;
  if (s.checklistDismissed) {
    return offer ? html`<aside class="vl-card vl-aid" aria-label="Tour">${offer}</aside>` : null;
  }
  return html`<${Checklist} state=${s} single=${single} offer=${offer}
    onHide=${() => post.run({ checklistDismissed: true })}
    onTour=${s.tourCompleted ? null : () => setTouring(true)} />`;
}
