// The background: holds every web page a tab or frame is about to load until the service has
// judged it (Firefox: a blocking webRequest listener; Chromium: a session rule that sends the
// navigation to the gate page, for hosts not yet found clean), sends found pages to the block
// page, removes flagged cookies, and keeps the badge saying whether the service answers and is
// genuine. Each concern is a module of background/; this one connects them and starts.
import { api } from './lib/api.js';
import { whenManagedComesLate } from './lib/settings.js';
import { listenToCookies } from './background/cookies.js';
import { checkHostAccess, hasHostAccess, recheckIdentity, serviceState,
  whenStateChanges } from './background/identity.js';
import { listenToPages } from './background/messages.js';
import { checkOpenPages, listenToNavigation } from './background/navigation.js';
import { forgetLists, listenToRequests, startRequests } from './background/requests.js';
import { holdFromStart, restoreGate, updateGate } from './background/rules.js';
import { forgetSettings, noteStarted, settings } from './background/state.js';
import { forgetAnswers } from './background/verdicts.js';

// The hold follows the service's state; pages already open are checked once it first answers.
whenStateChanges(async () => {
  await updateGate();
  if (serviceState().reachable && hasHostAccess()) checkOpenPages().catch(() => {});
});

listenToNavigation();
listenToRequests();
listenToCookies();
listenToPages();

// The address may have changed with the settings: the lists held are then another service's.
function settingsChanged(changes = {}) {
  forgetSettings();
  if (changes.serviceAddress) forgetLists();
  forgetAnswers();
  recheckIdentity().catch(() => {});
}
// Chromium tells of a changed policy (area "managed"); Firefox reads its policies once. What the
// list rules came from is kept in the local area too, and is no setting.
api.storage.onChanged.addListener((changes, area) => {
  if (area === 'managed') settingsChanged(changes);
  if (area === 'local' && !Object.keys(changes).every((key) => key.startsWith('lists'))) {
    settingsChanged(changes);
  }
});
whenManagedComesLate(() => settingsChanged({ serviceAddress: true }));

api.permissions.onAdded.addListener(() => {
  checkHostAccess().then(updateGate).catch(() => {});
});
api.permissions.onRemoved.addListener(() => {
  checkHostAccess().then(updateGate).catch(() => {});
});

async function start() {
  await restoreGate();
  await checkHostAccess();
  await holdFromStart();
  // The administrator's settings before any question: the first one goes to their address.
  await settings();
  await recheckIdentity();
  await updateGate();
  await startRequests();
}

start().catch((e) => console.warn('QLFirewall:', e)).finally(noteStarted);
