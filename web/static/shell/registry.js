// The pages of the application and the navigation groups they sit in. A module adds one entry
// to `pages`: its id (also its path, /<id>), label, group, the feature that a persona needs to
// see it (null: always shown), the least role that may use it (absent: any) and a loader giving
// a module whose default export is the page component. The component receives {path, panel}:
// the current path and the panel's {version, error} as the shell learned them; the session
// document comes from useSession() of session.js. A page may name an export of its module as
// its `assistantView`: the assistant's widget asks it what the page would hand the assistant.
// A `sessionFlag` names a member of the session document that must be true for the page to show.

// Groups in the order operators look for things.
export const groups = [
  { id: 'overview', label: 'Overview' },
  { id: 'services', label: 'Services' },
  { id: 'deployments', label: 'Deployments' },
  { id: 'monitoring', label: 'Monitoring and reports' },
  { id: 'actions', label: 'Actions' },
  { id: 'databases', label: 'Databases' },
  { id: 'api-client', label: 'API client' },
  { id: 'git', label: 'Git' },
  { id: 'memory', label: 'Memory' },
  { id: 'load-tests', label: 'Load tests' },
  { id: 'assistant', label: 'Assistant' },
  { id: 'disk', label: 'Disk and files' },
  { id: 'phone', label: 'Phone' },
  { id: 'settings', label: 'Settings' },
];

export const homeId = 'overview';

export const pages = [
  {
    id: 'overview',
    label: 'Overview',
    group: 'overview',
    feature: null,
    load: () => import('/static/modules/overview/index.js'),
  },
  {
    id: 'dashboard',
    label: 'Dashboard',
    group: 'overview',
    feature: 'briefing',
    load: () => import('/static/modules/dashboard/index.js'),
  },
  {
    id: 'services',
    label: 'Services',
    group: 'services',
    feature: 'services',
    load: () => import('/static/modules/services/index.js'),
  },
  {
    id: 'logs',
    label: 'Logs',
    group: 'services',
    feature: 'services',
    role: 'operator',
    load: () => import('/static/modules/logs/index.js'),
  },
  {
    id: 'terminal',
    label: 'Terminal',
    group: 'services',
    feature: 'terminal',
    role: 'admin',
    load: () => import('/static/modules/terminal/index.js'),
  },
  {
    id: 'forwards',
    label: 'Port forwards',
    group: 'services',
    feature: 'services',
    load: () => import('/static/modules/forwards/index.js'),
  },
  {
    id: 'deployments',
    label: 'Deployments',
    group: 'deployments',
    feature: 'deploy',
    load: () => import('/static/modules/deployments/index.js'),
  },
  {
    id: 'monitoring',
    label: 'Monitoring',
    group: 'monitoring',
    feature: 'monitor',
    load: () => import('/static/modules/monitoring/index.js'),
  },
  {
    id: 'reports',
    label: 'Reports',
    group: 'monitoring',
    feature: 'reports',
    load: () => import('/static/modules/reports/index.js'),
  },
  {
    id: 'custom-actions',
    label: 'Custom actions',
    group: 'actions',
    feature: 'customactions',
    load: () => import('/static/modules/custom-actions/index.js'),
  },
  {
    id: 'databases',
    label: 'Databases',
    group: 'databases',
    feature: 'db.read',
    role: 'operator',
    load: () => import('/static/modules/db-client/app.js'),
  },
  {
    id: 'api-client',
    label: 'API client',
    group: 'api-client',
    feature: 'apiclient',
    role: 'operator',
    load: () => import('/static/modules/api-client/index.js'),
  },
  {
    id: 'git',
    label: 'Git',
    group: 'git',
    feature: 'utilities',
    role: 'operator',
    load: () => import('/static/modules/utilities/git/index.js'),
  },
  {
    id: 'memory',
    label: 'Memory',
    group: 'memory',
    feature: 'metrics',
    assistantView: 'memoryAssistantView',
    load: () => import('/static/modules/memory/memory.js'),
  },
  {
    id: 'assistant',
    label: 'Assistant',
    group: 'assistant',
    feature: 'assistant',
    load: () => import('/static/modules/assistant/index.js'),
  },
  {
    id: 'load-tests',
    label: 'Load tests',
    group: 'load-tests',
    feature: 'jmeter',
    assistantView: 'loadAssistantView',
    load: () => import('/static/modules/load-tests/index.js'),
  },
  {
    id: 'disk-cleanup',
    label: 'Disk cleanup',
    group: 'disk',
    feature: 'hostclean',
    role: 'operator',
    load: () => import('/static/modules/disk-cleanup/index.js'),
  },
  {
    id: 'files',
    label: 'File explorer',
    group: 'disk',
    feature: 'files',
    load: () => import('/static/modules/files/index.js'),
  },
  {
    id: 'settings-general',
    label: 'General',
    group: 'settings',
    feature: null,
    load: () => import('/static/modules/settings/general/general.js'),
  },
  {
    id: 'settings-backup',
    label: 'Backup',
    group: 'settings',
    feature: null,
    role: 'admin',
    load: () => import('/static/modules/settings/backup/backup.js'),
  },
  {
    id: 'phone-import',
    label: 'Phone import',
    group: 'phone',
    feature: 'devicesync',
    role: 'operator',
    sessionFlag: 'deviceSync', // only where the session says this machine's phones are reachable
    load: () => import('/static/modules/phone-import/index.js'),
  },
  {
    id: 'environments',
    label: 'Environments',
    group: 'settings',
    feature: null,
    load: () => import('/static/modules/environments/index.js'),
  },
  {
    id: 'config-templates',
    label: 'Config templates',
    group: 'settings',
    feature: null,
    load: () => import('/static/modules/settings/config-templates/config-templates.js'),
  },
  {
    id: 'language-runtimes',
    label: 'Language runtimes',
    group: 'settings',
    feature: 'customactions',
    role: 'operator',
    load: () => import('/static/modules/custom-actions/runtimes.js'),
  },
  {
    id: 'mobile-app',
    label: 'Mobile app',
    group: 'settings',
    feature: null,
    load: () => import('/static/modules/settings/mobile-app/mobile-app.js'),
  },
  {
    id: 'updates',
    label: 'Updates',
    group: 'settings',
    feature: null,
    load: () => import('/static/modules/settings/updates/updates.js'),
  },
  {
    id: 'profile',
    label: 'Profile',
    group: 'settings',
    feature: null,
    load: () => import('/static/modules/settings/profile/profile.js'),
  },
  {
    id: 'appearance',
    label: 'Appearance',
    group: 'settings',
    feature: null,
    load: () => import('/static/modules/settings/appearance/appearance.js'),
  },
  {
    id: 'tokens',
    label: 'API tokens',
    group: 'settings',
    feature: null,
    role: 'admin',
    load: () => import('/static/modules/account/tokens.js'),
  },
  {
    id: 'account',
    label: 'Account',
    group: 'settings',
    feature: null,
    accountMode: true, // workspace accounts only
    load: () => import('/static/modules/account/workspace.js'),
  },
  {
    id: 'passkeys',
    label: 'Passkeys',
    group: 'settings',
    feature: null,
    load: () => import('/static/modules/account/passkeys.js'),
  },
  {
    id: 'identities',
    label: 'Linked sign-ins',
    group: 'settings',
    feature: null,
    load: () => import('/static/modules/account/identities.js'),
  },
];

// Parts of a module that stay beside every page (the assistant's chat widget), under the same
// feature and role rules as pages; the module's default export is the component. A widget's
// `slot` says where the shell puts it, so that it never lies over a page's controls: "topbar"
// (among the top bar's buttons) or "page" (in the flow above the page); without one it is put
// after the frame.
export const widgets = [
  {
    id: 'assistant',
    feature: 'assistant',
    slot: 'topbar',
    load: () => import('/static/modules/assistant/widget.js'),
  },
  // The capture button: stills and recordings of this tab, and of the panel's desktop.
  { id: 'capture', slot: 'topbar', load: () => import('/static/shell/capture/capture.js') },
  // The welcome, the getting-started checklist and the tour.
  {
    id: 'onboarding',
    feature: null,
    slot: 'page',
    load: () => import('/static/shell/onboarding.js'),
  },
];

// The module of a page, loaded as the shell loads the page itself: for a page that shows a part
// of another one (the services page's Memory tab) without importing its files.
export function loadPageModule(id) {
  const page = pages.find((p) => p.id === id);
  return page ? page.load() : Promise.reject(new Error(`no page "${id}"`));
}

export function pagePath(page) {
  return page.id === homeId ? '/' : `/${page.id}`;
}

// The page that owns a path: its own path or anything below it (pages route their sub-paths).
export function findPage(path) {
  if (path === '/') return pages.find((p) => p.id === homeId) || null;
  return (
    pages.find(
      (p) => p.id !== homeId && (path === pagePath(p) || path.startsWith(`${pagePath(p)}/`)),
    ) || null
  );
}

// Groups that have at least one page the user may see, each with those pages, in order.
export function navGroups(allowed = () => true) {
  return groups
    .map((g) => ({ ...g, pages: pages.filter((p) => p.group === g.id && allowed(p)) }))
    .filter((g) => g.pages.length > 0);
}
