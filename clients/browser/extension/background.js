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
import { holdFromStart, restoreGate, updateGate } from './background/rules.js';
import { forgetSettings, noteStarted, settings } from './background/state.js';
import { forgetAnswers } from './background/verdicts.js';

// The hold follows the service's state; pages already open are checked once it first answers.
whenStateChanges(async () => {
  await updateGate();
  if (serviceState().reachable && hasHostAccess()) checkOpenPages().catch(() => {});
});

listenToNavigation();
listenToCookies();
listenToPages();

function settingsChanged() {
  forgetSettings();
  forgetAnswers();
  recheckIdentity().catch(() => {});
}
// Chromium tells of a changed policy (area "managed"); Firefox reads its policies once.
api.storage.onChanged.addListener((_changes, area) => {
  if (area === 'local' || area === 'managed') settingsChanged();
});
whenManagedComesLate(settingsChanged);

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
}

start().catch((e) => console.warn('QLFirewall:', e)).finally(noteStarted);
