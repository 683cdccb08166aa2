// The getting-started aids above every page, in its flow (so they never lie over a control of
// the page): a welcome shown once, a checklist of the setup steps this installation still has
// open, and a guided tour of the sections the user can see.
// Whether a step is done comes from the panel at every read (a step un-ticks itself when its
// thing is deleted); only what this user has seen or done is posted back.
import { useEffect, useState } from 'preact/hooks';
import { html } from './html.js';
import { ErrorNote, getJSON, postJSON } from './api.js';
import { usePath } from './router.js';
import { useSession } from './session.js';
import { Button, Dialog, useAction, useAsync } from './ui.js';

const kPath = '/api/onboarding';
const kRefreshEvent = 'vl:onboarding-refresh';
const kRefreshMs = 20000;

// The steps in the order the answer lists them, each with the page that does it.
const kSteps = [
  // Accounts are made on the panel's machine (velmora -adduser); there is no page to link.
  {
    key: 'usersCreated',
    label: 'Create a user account (velmora -adduser)',
    href: '',
    single: true,
  },
  { key: 'environmentConfigured', label: 'Add an environment', href: '/environments' },
  { key: 'connectionTested', label: 'Test a connection to it', href: '/environments' },
  { key: 'servicesConfigured', label: 'Configure its services', href: '/services' },
  { key: 'monitoringConfigured', label: 'Set up monitoring', href: '/monitoring' },
  { key: 'firstDeploy', label: 'Record a first deploy', href: '/deployments' },
];

// What each navigation group is for, said once on the tour.
const kTourText = {
  overview: 'The state of every environment at a glance.',
  services: 'Services of each environment: status, actions, logs, terminals and forwards.',
  deployments: 'Deploys, their history and rollbacks.',
  monitoring: 'Uptime checks, alerts and reports.',
  actions: 'Commands you run on your environments.',
  databases: 'Query the databases your services use.',
  'api-client': 'Send requests to your APIs and keep them as collections.',
  git: 'Repositories, branches and pull requests.',
  memory: 'Processes, heap dumps and memory over time.',
  'load-tests': 'Load tests and their results.',
  assistant: 'Ask the assistant about what you see.',
  disk: 'Disk usage, duplicates and files.',
  phone: 'Import photos, videos and contacts from a phone attached to this machine.',
  settings: 'Environments, accounts and the panel itself.',
};

// Tells the checklist that a connection test of an environment succeeded; the environments page
// calls it, since such a test leaves nothing behind in the configuration.
export async function noteConnectionTested() {
  try {
    await postJSON(kPath, { connectionTested: true });
  } finally {
    window.dispatchEvent(new CustomEvent(kRefreshEvent));
  }
}

function tourStops() {
  return [...document.querySelectorAll('#vl-nav .vl-nav-group')].map((el) => {
    const heading = el.querySelector('.vl-nav-heading, .vl-nav-link');
    const id = (heading && heading.id ? heading.id.replace(/^vl-nav-/, '') : '') || '';
    const label = heading ? heading.textContent.trim() : '';
    const key = Object.keys(kTourText).find((k) => k === id) || '';
    return { el, label, text: kTourText[key] || '' };
  });
}

function Tour({ onDone }) {
  const [stops] = useState(tourStops);
  const [i, setI] = useState(0);
  const stop = stops[i];
  useEffect(() => {
    if (!stop) {
      onDone();
      return undefined;
    }
    stop.el.style.outline = '2px solid var(--vl-accent)';
    stop.el.style.outlineOffset = '2px';
    stop.el.scrollIntoView({ block: 'nearest' });
    return () => {
      stop.el.style.outline = '';
      stop.el.style.outlineOffset = '';
    };
  }, [i]);
  if (!stop) return null;
  const last = i === stops.length - 1;
  return html`<${Dialog} title=${`Tour: ${stop.label} (${i + 1} of ${stops.length})`} onClose=${onDone}
    footer=${html`<${Button} onClick=${onDone}>End the tour<//>
      <${Button} kind="primary" data-autofocus onClick=${() => (last ? onDone() : setI(i + 1))}>${last ? 'Done' : 'Next'}<//>`}>
    <p>${stop.text || `The ${stop.label} section.`}</p>
  <//>`;
}

function Checklist({ state, single, offer, onHide, onTour }) {
  const steps = kSteps.filter((s) => single || !s.single);
  const done = steps.filter((s) => state.steps && state.steps[s.key]).length;
  return html`<aside class="vl-card vl-aid vl-onboarding" aria-labelledby="vl-onboarding-title">
    <h2 id="vl-onboarding-title" class="vl-aid-title">Getting started · ${done} of ${steps.length} done</h2>
    <ul class="vl-aid-steps">
      ${steps.map((s) => {
        const ok = !!(state.steps && state.steps[s.key]);
        return html`<li key=${s.key} data-step=${s.key} data-done=${ok ? 'true' : 'false'}>
          <span aria-hidden="true" style="display:inline-block;width:1.3em">${ok ? '✓' : '○'}</span>
          ${ok || !s.href ? html`<span class=${ok ? 'vl-muted' : ''}>${s.label}</span>` : html`<a href=${s.href}>${s.label}</a>`}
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
