// Messages from the extension's own pages: the popup's data, the block and notice pages' records
// and their "Continue", the options page's allowed sites, the gate page's questions.
import { hostOf } from '../lib/address.js';
import { api } from '../lib/api.js';
import { ask } from '../lib/service.js';
import { checkChanges, readSettings } from '../lib/settings.js';
import { checkHostAccess, hasHostAccess, recheckIdentity } from './identity.js';
import { gateAnswer } from './navigation.js';
import { listsState, refusedInTab } from './requests.js';
import { forgetClean, markClean, removeFoundAddressRule, removeRulesForHost } from './rules.js';
import { sessionGet, sessionUpdate, settings } from './state.js';
import { forgetAnswersForHost, isAllowed, rememberPassed } from './verdicts.js';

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

// The record of a block or notice page, for the tab it was sent to alone.
async function blockRecord(message, sender) {
  const record = (await sessionGet('blocks', {}))[String(message.token)];
  if (!record || !sender.tab || record.tabId !== sender.tab.id) return null;
  return { address: record.address, reason: record.reason, verdict: record.verdict ?? null,
    allowed: await isAllowed(hostOf(record.address)) };
}

// "Continue": only from a block or notice page's own record of something found. A finding
// about the host allows the host, any other the address alone.
async function allowHost(message, sender) {
  const record = await blockRecord(message, sender);
  if (!record || !record.verdict || !['found', 'notice'].includes(record.reason)) return false;
  if (record.reason === 'notice' || record.verdict.covers !== 'host') {
    await rememberPassed(record.address);
    await removeFoundAddressRule(record.address);
    return true;
  }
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

// The options page's "Save": a setting the administrator fixed is never stored over.
async function saveSettings(message) {
  const { managed } = await readSettings();
  const checked = checkChanges(message.changes, managed);
  if (checked instanceof Error) return { error: checked.message };
  if (Object.keys(checked.values).length) await api.storage.local.set(checked.values);
  return { saved: Object.keys(checked.values), refused: checked.refused };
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
  saveSettings,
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
