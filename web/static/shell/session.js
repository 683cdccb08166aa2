// The session document: whether sign-in is on, who is signed in, the persona's features and the
// desktop tools this caller may use. Pages read it through useSession().
import { createContext } from 'preact';
import { useContext } from 'preact/hooks';
import { ApiError, getJSON } from './api.js';

const kRoles = ['viewer', 'operator', 'deployer', 'admin'];

// A panel that does not serve the session route yet runs without sign-in.
const kOpen = { authEnabled: false, authenticated: true, role: 'admin' };

export async function loadSession() {
  try {
    const doc = await getJSON('/api/session');
    return doc && typeof doc === 'object' ? doc : { ...kOpen };
  } catch (err) {
    if (err instanceof ApiError && err.status === 404) return { ...kOpen };
    throw err;
  }
}

export function roleRank(role) {
  return kRoles.indexOf(String(role || '').toLowerCase()) + 1;
}

export function roleAtLeast(session, role) {
  if (!role) return true;
  if (!session) return false;
  return roleRank(session.role) >= roleRank(role);
}

// The session's role on one environment: its own, or the lower one it holds there.
export function roleOn(session, envId) {
  const lowered = session && session.envRoles && session.envRoles[envId];
  return lowered || (session ? session.role : '');
}

// Admins have every feature; a session without a persona lists none and has them all.
export function hasFeature(session, feature) {
  if (!feature) return true;
  if (!session) return false;
  if (session.role === 'admin') return true;
  if (!Array.isArray(session.features)) return true;
  return session.features.includes(feature);
}

// Whether the page entry (registry) is open to this session.
export function mayOpen(session, page) {
  if (page.accountMode && !(session && session.accountMode)) return false;
  if (page.sessionFlag && !(session && session[page.sessionFlag] === true)) return false;
  return hasFeature(session, page.feature) && roleAtLeast(session, page.role);
}

export const SessionContext = createContext(kOpen);

export function useSession() {
  return useContext(SessionContext);
}
