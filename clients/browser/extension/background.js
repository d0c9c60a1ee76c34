// The background worker: asks the service about every web page a tab or frame is about to load
// and every cookie set, sends found pages to the block page, stops later visits with session
// rules, and keeps the badge saying whether the service answers and is genuine.
import { api } from './lib/api.js';
import { loadSettings } from './lib/settings.js';
import { ask, checkIdentity, cookieQuery, urlQuery } from './lib/service.js';
import { parseVerdict } from './lib/verdict.js';

// Answers are kept this long, so that a page loaded again soon is not asked about again.
const CACHE_MS = 60 * 1000;
// At most this many answers are kept (the oldest go first).
const CACHE_ENTRIES = 2000;
// At most this many session rules (the oldest go first).
const MAX_RULES = 500;
// The latest removed cookies the popup shows.
const MAX_REMOVED_COOKIES = 50;
// The latest found pages remembered for the block page and the popup.
const MAX_FOUND = 200;

const BLOCK_PAGE = api.runtime.getURL('block.html');

let settingsPromise = null;
function settings() {
  settingsPromise ??= loadSettings();
  return settingsPromise;
}

// ---------------------------------------------------------------------------------------------
// Session state (storage.session lives until the browser ends, across worker restarts)

// Only this worker writes the session state, so it keeps a copy in memory: a navigation reads
// it without a round trip to the storage. Readers get their own copy to change.
const mirror = new Map();

async function sessionGet(key, fallback) {
  if (!mirror.has(key)) {
    const got = await api.storage.session.get(key);
    if (!mirror.has(key)) mirror.set(key, got[key]);
  }
  const value = mirror.get(key);
  return value === undefined ? fallback : structuredClone(value);
}

async function sessionSet(key, value) {
  mirror.set(key, structuredClone(value));
  await api.storage.session.set({ [key]: value });
}

// One read-modify-write of session state (or of the session rules) at a time.
let exclusiveQueue = Promise.resolve();
function exclusive(work) {
  const run = exclusiveQueue.then(work);
  exclusiveQueue = run.catch(() => {});
  return run;
}

function sessionUpdate(key, fallback, change) {
  return exclusive(async () => {
    const value = change(await sessionGet(key, fallback));
    await sessionSet(key, value);
    return value;
  });
}

// ---------------------------------------------------------------------------------------------
// The service's state and the badge

let serviceState = { reachable: null, genuine: null, proof: '', checkedAt: 0 };

async function showBadge() {
  let text = '';
  let color = '#2e7d32';
  let title = 'QLFirewall: protection is on';
  if (serviceState.reachable === false) {
    text = 'off';
    color = '#757575';
    title = 'QLFirewall: protection is off (the service does not answer)';
  } else if (serviceState.genuine === false) {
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

let identityCheck = null;
async function recheckIdentity() {
  identityCheck ??= (async () => {
    const { serviceAddress, productId } = await settings();
    const result = await checkIdentity(serviceAddress, productId);
    serviceState = { ...result, checkedAt: Date.now() };
    await sessionSet('serviceState', serviceState);
    await showBadge();
    return serviceState;
  })().finally(() => {
    identityCheck = null;
  });
  return identityCheck;
}

// Each query tells whether the service answers; a change starts a fresh identity check.
async function noteReachable(reachable) {
  if (serviceState.reachable === reachable) return;
  if (reachable) {
    await recheckIdentity();
  } else {
    serviceState = { reachable: false, genuine: null, proof: '', checkedAt: Date.now() };
    await sessionSet('serviceState', serviceState);
    await showBadge();
  }
}

// ---------------------------------------------------------------------------------------------
// Queries, with a short cache

const cache = new Map(); // query -> {time, status, body}

// {status, body}, or null when the service does not answer.
async function judge(query) {
  const now = Date.now();
  const hit = cache.get(query);
  if (hit && now - hit.time < CACHE_MS) return hit;
  const { serviceAddress } = await settings();
  let answer;
  // The badge and the identity check follow on their own; the verdict does not wait for them.
  try {
    answer = await ask(serviceAddress, query);
  } catch {
    noteReachable(false).catch(() => {});
    return null;
  }
  noteReachable(true).catch(() => {});
  cache.delete(query);
  cache.set(query, { time: now, ...answer });
  while (cache.size > CACHE_ENTRIES) cache.delete(cache.keys().next().value);
  return answer;
}

// ---------------------------------------------------------------------------------------------
// Session rules: a found host (or, for a listed address alone, that address) is stopped before
// any request leaves, and sent to the block page.

function escapeRegex(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

function hostRuleRegex(host) {
  return `^https?://([^/?#@]*@)?${escapeRegex(host)}(:[0-9]+)?([/?#]|$)`;
}

function addressRuleRegex(address) {
  const withoutFragment = address.split('#')[0];
  return `^${escapeRegex(withoutFragment)}(#.*)?$`;
}

function addRule(key, regexFilter) {
  return exclusive(() => addRuleNow(key, regexFilter));
}

async function addRuleNow(key, regexFilter) {
  const rules = await sessionGet('rules', {}); // key -> rule id
  if (rules[key]) return;
  const current = await api.declarativeNetRequest.getSessionRules();
  const used = new Set(current.map((r) => r.id));
  let id = 1;
  while (used.has(id)) id += 1;
  const removeRuleIds = [];
  const keys = Object.keys(rules);
  while (keys.length >= MAX_RULES) {
    const oldest = keys.shift();
    removeRuleIds.push(rules[oldest]);
    delete rules[oldest];
  }
  try {
    await api.declarativeNetRequest.updateSessionRules({
      removeRuleIds,
      addRules: [{
        id,
        priority: 1,
        condition: { regexFilter, resourceTypes: ['main_frame', 'sub_frame'] },
        action: { type: 'redirect', redirect: { regexSubstitution: `${BLOCK_PAGE}#\\0` } },
      }],
    });
    rules[key] = id;
  } catch (error) {
    // A regular expression the browser will not take (too long, say): the page is still
    // checked on every visit.
    console.warn('QLFirewall: no session rule for', key, error);
  }
  await sessionSet('rules', rules);
}

function removeRulesForHost(host) {
  return exclusive(async () => {
    const rules = await sessionGet('rules', {});
    const drop = [];
    for (const [key, id] of Object.entries(rules)) {
      if (key === `host:${host}` || ruleKeyHost(key) === host) {
        drop.push(id);
        delete rules[key];
      }
    }
    if (drop.length) await api.declarativeNetRequest.updateSessionRules({ removeRuleIds: drop });
    await sessionSet('rules', rules);
  });
}

function ruleKeyHost(key) {
  if (!key.startsWith('url:')) return '';
  try {
    return new URL(key.slice(4)).hostname;
  } catch {
    return '';
  }
}

async function rememberFound(address, body) {
  await sessionUpdate('found', [], (found) => {
    const kept = found.filter((f) => f.address !== address);
    kept.push({ address, body, time: Date.now() });
    return kept.slice(-MAX_FOUND);
  });
}

// ---------------------------------------------------------------------------------------------
// Pages

function isWebAddress(address) {
  return /^https?:\/\//i.test(address);
}

async function isAllowed(host) {
  return (await sessionGet('allowed', [])).includes(host);
}

// The block page takes the verdict from here (verdictFor), never from its own address: any page
// may open the block page with an address of its choosing.
function blockPageFor(address, reason) {
  return `${BLOCK_PAGE}?${new URLSearchParams({ u: address, r: reason })}`;
}

async function sendToBlockPage(tabId, frameId, target) {
  if (frameId === 0) {
    await api.tabs.update(tabId, { url: target });
    return;
  }
  await api.scripting.executeScript({
    target: { tabId, frameIds: [frameId] },
    injectImmediately: true,
    func: (to) => window.location.replace(to),
    args: [target],
  });
}

async function checkNavigation(details) {
  const { tabId, frameId, url: address } = details;
  if (tabId < 0 || !isWebAddress(address)) return;
  let host;
  try {
    host = new URL(address).hostname;
  } catch {
    return;
  }
  if (await isAllowed(host)) return;
  // A session rule stops this one already, before any request leaves.
  const rules = await sessionGet('rules', {});
  if (rules[`host:${host}`] || rules[`url:${address.split('#')[0]}`]) return;
  const answer = await judge(urlQuery(address));
  if (answer === null) {
    if ((await settings()).failClosed) {
      await sendOrWarn(tabId, frameId, blockPageFor(address, 'unreachable'));
    }
    return;
  }
  if (answer.status !== 200) return;
  // The tab goes first, before the site can answer; the verdict and the session rule are
  // recorded meanwhile (the block page's question for the verdict waits for them).
  const verdict = parseVerdict(answer.body);
  const recorded = Promise.all([
    rememberFound(address, answer.body),
    verdict.domain || verdict.phishing ? addRule(`host:${host}`, hostRuleRegex(host))
      : addRule(`url:${address.split('#')[0]}`, addressRuleRegex(address)),
  ]);
  await sendOrWarn(tabId, frameId, blockPageFor(address, 'found'));
  await recorded;
}

async function sendOrWarn(tabId, frameId, target) {
  try {
    await sendToBlockPage(tabId, frameId, target);
  } catch (error) {
    console.warn('QLFirewall: could not send the page to the block page', error);
  }
}

api.webNavigation.onBeforeNavigate.addListener((details) => {
  checkNavigation(details).catch((e) => console.warn('QLFirewall:', e));
});

// A server's redirect reaches another address without a new navigation: it is checked when
// it commits (answers already asked for come from the cache).
api.webNavigation.onCommitted.addListener((details) => {
  if (!(details.transitionQualifiers ?? []).includes('server_redirect')) return;
  checkNavigation(details).catch((e) => console.warn('QLFirewall:', e));
});

// ---------------------------------------------------------------------------------------------
// Cookies

async function checkCookie({ removed, cookie }) {
  if (removed) return;
  const answer = await judge(cookieQuery(cookie.domain));
  if (answer === null || answer.status !== 200) return;
  const host = cookie.domain.replace(/^\./, '');
  const details = {
    url: `${cookie.secure ? 'https' : 'http'}://${host}${cookie.path}`,
    name: cookie.name,
    storeId: cookie.storeId,
  };
  if (cookie.partitionKey) details.partitionKey = cookie.partitionKey;
  await api.cookies.remove(details);
  const product = parseVerdict(answer.body).product;
  await sessionUpdate('removedCookies', { count: 0, latest: [] }, (state) => ({
    count: state.count + 1,
    latest: [...state.latest, { domain: cookie.domain, name: cookie.name, product,
      time: Date.now() }].slice(-MAX_REMOVED_COOKIES),
  }));
}

api.cookies.onChanged.addListener((change) => {
  checkCookie(change).catch((e) => console.warn('QLFirewall:', e));
});

// ---------------------------------------------------------------------------------------------
// Messages from the extension's own pages

async function popupData() {
  const state = await recheckIdentity();
  const { serviceAddress, productId } = await settings();
  const result = {
    serviceAddress,
    productIdSet: Boolean(productId),
    state,
    stats: null,
    log: null,
    found: await sessionGet('found', []),
    removedCookies: await sessionGet('removedCookies', { count: 0, latest: [] }),
  };
  // An impostor's counters and log mean nothing: they are shown for the genuine service only.
  if (state.reachable && state.genuine) {
    try {
      const stats = await ask(serviceAddress, 'stats');
      if (stats.status === 200) result.stats = stats.body;
      const log = await ask(serviceAddress, 'log');
      // The latest lines only: the service keeps up to its --max-log-lines.
      if (log.status === 200) result.log = log.body.split('\r\n').filter(Boolean).slice(-200);
    } catch {
      // Shown as not answering on the next check.
    }
  }
  return result;
}

function hostOf(address) {
  try {
    return new URL(address).hostname;
  } catch {
    return '';
  }
}

// The verdict of this session for the address, or else for its host ('' when none).
async function verdictFor(address) {
  await exclusive(() => {}); // the verdicts still being recorded first
  const found = await sessionGet('found', []);
  const exact = found.findLast((f) => f.address === address);
  if (exact) return exact.body;
  const host = hostOf(address);
  const sameHost = host ? found.findLast((f) => hostOf(f.address) === host) : undefined;
  return sameHost ? sameHost.body : '';
}

// "Continue to this site": only for a host this session found something on.
async function allowHost(address) {
  const host = hostOf(address);
  if (!host || !(await verdictFor(address))) return false;
  await sessionUpdate('allowed', [], (allowed) => (allowed.includes(host) ? allowed
    : [...allowed, host]));
  await removeRulesForHost(host);
  return true;
}

const HANDLERS = {
  popup: () => popupData(),
  verdict: (message) => verdictFor(String(message.address)),
  allow: (message) => allowHost(String(message.address)),
  recheck: () => recheckIdentity(),
};

api.runtime.onMessage.addListener((message, sender, sendResponse) => {
  // Only the extension's own pages may ask.
  if (sender.id !== api.runtime.id || !String(sender.url ?? '').startsWith(api.runtime.getURL(''))) {
    return false;
  }
  const handler = HANDLERS[message?.type];
  if (!handler) return false;
  handler(message).then(sendResponse, (error) => sendResponse({ error: String(error) }));
  return true;
});

api.storage.onChanged.addListener((changes, area) => {
  if (area !== 'local') return;
  settingsPromise = null;
  cache.clear();
  recheckIdentity().catch(() => {});
});

recheckIdentity().catch(() => {});
