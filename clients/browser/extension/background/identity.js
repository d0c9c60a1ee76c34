// The service's state and the badge: whether the service answers and proves itself genuine,
// whether the browser lets the extension see web pages, and the badge that says so.
import { api, WEB_ORIGINS } from '../lib/api.js';
import { checkIdentity } from '../lib/service.js';
import { sessionGet, sessionSet, settings } from './state.js';

const PERMISSION_PAGE = api.runtime.getURL('permission.html');

let state = { reachable: null, genuine: null, proof: '', checkedAt: 0 };
// Firefox may install the extension without its host permission (an existing profile does):
// then it sees no page and no cookie, and says so.
let hostAccess = true;
// Called after every change of the state, once the badge shows it.
let onChange = async () => {};

export function serviceState() {
  return state;
}
export function hasHostAccess() {
  return hostAccess;
}
export function whenStateChanges(listener) {
  onChange = listener;
}

async function showBadge() {
  let text = '';
  let color = '#2e7d32';
  let title = 'QLFirewall: protection is on';
  if (!hostAccess) {
    text = 'off';
    color = '#757575';
    title = 'QLFirewall: protection is off (the extension may not see web pages yet)';
  } else if (state.reachable === false) {
    text = 'off';
    color = '#757575';
    title = 'QLFirewall: protection is off (the service does not answer)';
  } else if (state.genuine === false) {
    text = '!';
    color = '#c62828';
    title = 'QLFirewall: the port is held by something other than the service';
  }
  await Promise.all([
    api.action.setBadgeText({ text }),
    api.action.setBadgeBackgroundColor({ color }),
    api.action.setTitle({ title }),
  ]);
}

// A new state: kept for the session, shown on the badge, then told.
async function changeState(result) {
  state = { ...result, checkedAt: Date.now() };
  await sessionSet('serviceState', state);
  await showBadge();
  await onChange();
  return state;
}

let identityCheck = null;
export async function recheckIdentity() {
  identityCheck ??= (async () => {
    const { serviceAddress, productId } = await settings();
    return changeState(await checkIdentity(serviceAddress, productId));
  })().finally(() => {
    identityCheck = null;
  });
  return identityCheck;
}

// Each query tells whether the service answers; a change starts a fresh identity check.
export async function noteReachable(reachable) {
  if (state.reachable === reachable) return;
  if (reachable) {
    await recheckIdentity();
  } else {
    await changeState({ reachable: false, genuine: null, proof: '' });
  }
}

export async function checkHostAccess() {
  hostAccess = await api.permissions.contains({ origins: WEB_ORIGINS });
  await showBadge();
  if (!hostAccess && !(await sessionGet('askedHostAccess', false))) {
    await sessionSet('askedHostAccess', true);
    await api.tabs.create({ url: PERMISSION_PAGE });
  }
}
