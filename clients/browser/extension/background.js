// The background: holds every web page a tab or frame is about to load until the service has
// judged it (Firefox: a blocking webRequest listener; Chromium: a session rule that sends the
// navigation to the gate page, for hosts not yet found clean), sends found pages to the block
// page, removes flagged cookies, and keeps the badge saying whether the service answers and is
// genuine. Each concern is a module of background/; this one connects them and starts.
import { api } from './lib/api.js';
import { listenToCookies } from './background/cookies.js';
import { checkHostAccess, hasHostAccess, recheckIdentity, serviceState,
  whenStateChanges } from './background/identity.js';
import { listenToPages } from './background/messages.js';
import { checkOpenPages, listenToNavigation } from './background/navigation.js';
import { forgetLists, listenToRequests, startRequests } from './background/requests.js';
import { restoreGate, updateGate } from './background/rules.js';
import { forgetSettings, noteStarted } from './background/state.js';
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

api.storage.onChanged.addListener((changes, area) => {
  // What the list rules came from is kept there too, and is no setting.
  if (area !== 'local' || Object.keys(changes).every((key) => key.startsWith('lists'))) return;
  forgetSettings();
  if (changes.serviceAddress) forgetLists();
  forgetAnswers();
  recheckIdentity().catch(() => {});
});

api.permissions.onAdded.addListener(() => {
  checkHostAccess().then(updateGate).catch(() => {});
});
api.permissions.onRemoved.addListener(() => {
  checkHostAccess().then(updateGate).catch(() => {});
});

async function start() {
  await restoreGate();
  await checkHostAccess();
  await recheckIdentity();
  await startRequests();
}

start().catch((e) => console.warn('QLFirewall:', e)).finally(noteStarted);
