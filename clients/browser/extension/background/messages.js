// Messages from the extension's own pages: the popup's data, the block page's record and its
// "Continue", the options page's allowed sites, the gate page's questions.
import { api } from '../lib/api.js';
import { ask } from '../lib/service.js';
import { checkHostAccess, hasHostAccess, recheckIdentity } from './identity.js';
import { gateAnswer } from './navigation.js';
import { listsState, refusedInTab } from './requests.js';
import { forgetClean, markClean, removeRulesForHost } from './rules.js';
import { sessionGet, sessionUpdate, settings } from './state.js';
import { forgetAnswersForHost, hostOf, isAllowed } from './verdicts.js';

async function popupData() {
  const state = await recheckIdentity();
  const { serviceAddress, productId } = await settings();
  const result = {
    serviceAddress,
    productIdSet: Boolean(productId),
    hostAccess: hasHostAccess(),
    state,
    stats: null,
    found: await sessionGet('found', []),
    removedCookies: await sessionGet('removedCookies', { count: 0, latest: [] }),
  };
  // An impostor's counters mean nothing: they are shown for the genuine service only.
  if (state.reachable && state.genuine) {
    try {
      const stats = await ask(serviceAddress, 'stats');
      if (stats.status === 200) result.stats = stats.body;
    } catch {
      // Shown as not answering on the next check.
    }
  }
  return result;
}

// The record of a block page, for the tab it was sent to alone.
async function blockRecord(message, sender) {
  const record = (await sessionGet('blocks', {}))[String(message.token)];
  if (!record || !sender.tab || record.tabId !== sender.tab.id) return null;
  return { address: record.address, reason: record.reason, body: record.body,
    allowed: await isAllowed(hostOf(record.address)) };
}

// "Continue to this site": only from a block page's own record of something found.
async function allowHost(message, sender) {
  const record = await blockRecord(message, sender);
  if (!record || record.reason !== 'found') return false;
  const host = hostOf(record.address);
  await sessionUpdate('allowed', [], (allowed) => (allowed.includes(host) ? allowed
    : [...allowed, host]));
  await removeRulesForHost(host);
  await markClean(host);
  return true;
}

async function disallowHost(message) {
  const host = String(message.host);
  await sessionUpdate('allowed', [], (allowed) => allowed.filter((h) => h !== host));
  // Held, and asked about, again on its next visit.
  await forgetClean(host);
  forgetAnswersForHost(host);
  return true;
}

async function closeTab(_message, sender) {
  if (sender.tab) await api.tabs.remove(sender.tab.id);
  return true;
}

const HANDLERS = {
  popup: () => popupData(),
  gate: gateAnswer,
  block: blockRecord,
  allow: allowHost,
  allowed: () => sessionGet('allowed', []),
  disallow: disallowHost,
  closeTab,
  recheck: () => recheckIdentity(),
  hostAccess: () => checkHostAccess().then(hasHostAccess),
  refused: async (message) => ({ lists: listsState(),
    refused: await refusedInTab(Number(message.tabId)) }),
};

export function listenToPages() {
  api.runtime.onMessage.addListener((message, sender, sendResponse) => {
    // Only the extension's own pages may ask.
    if (sender.id !== api.runtime.id ||
        !String(sender.url ?? '').startsWith(api.runtime.getURL(''))) {
      return false;
    }
    const handler = HANDLERS[message?.type];
    if (!handler) return false;
    handler(message, sender).then(sendResponse, (error) => sendResponse({ error: String(error) }));
    return true;
  });
}
