// The background: holds every web page a tab or frame is about to load until the service has
// judged it (Firefox: a blocking webRequest listener; Chromium: a session rule that sends the
// navigation to the gate page, for hosts not yet found clean), sends found pages to the block
// page, removes flagged cookies, and keeps the badge saying whether the service answers and is
// genuine.
import { api } from './lib/api.js';
import { loadSettings } from './lib/settings.js';
import { ask, checkIdentity, cookieQuery, urlQuery } from './lib/service.js';
import { parseVerdict } from './lib/verdict.js';

// Answers are kept this long, so that a page loaded again soon is not asked about again.
const CACHE_MS = 60 * 1000;
// At most this many answers are kept (the oldest go first).
const CACHE_ENTRIES = 2000;
// At most this many session rules for found hosts and addresses (the oldest go first).
const MAX_RULES = 500;
// At most this many hosts found clean are let through Chromium's hold (two rules each; the
// oldest go first and are held again on their next visit).
const MAX_CLEAN_HOSTS = 1000;
// The latest removed cookies the popup shows.
const MAX_REMOVED_COOKIES = 50;
// The latest found pages remembered for the block page and the popup.
const MAX_FOUND = 200;
// The latest block pages whose record is kept (a block page older than that shows nothing).
const MAX_BLOCKS = 200;

const BLOCK_PAGE = api.runtime.getURL('block.html');
const GATE_PAGE = api.runtime.getURL('gate.html');
const PERMISSION_PAGE = api.runtime.getURL('permission.html');
const WEB_ORIGINS = ['http://*/*', 'https://*/*'];
const FRAMES = ['main_frame', 'sub_frame'];

// Session rule ids: the hold itself, then the rest.
const GATE_RULE_ID = 1;
// Rule priorities: a found host or address above a host found clean above the hold.
const PRIORITY_HOLD = 1;
const PRIORITY_CLEAN = 2;
const PRIORITY_FOUND = 3;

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
// How this browser holds a navigation

// Firefox lets an extension hold a request in a blocking listener; Chromium grants that to
// extensions installed by policy alone, and quietly never calls such a listener otherwise. Only
// Firefox has runtime.getBrowserInfo.
function listenBlocking() {
  if (typeof api.runtime.getBrowserInfo !== 'function') return false;
  api.webRequest.onBeforeRequest.addListener(holdRequest, { urls: WEB_ORIGINS, types: FRAMES },
    ['blocking']);
  return true;
}

// ---------------------------------------------------------------------------------------------
// The service's state and the badge

let serviceState = { reachable: null, genuine: null, proof: '', checkedAt: 0 };
// Firefox may install the extension without its host permission (an existing profile does):
// then it sees no page and no cookie, and says so.
let hostAccess = true;

async function showBadge() {
  let text = '';
  let color = '#2e7d32';
  let title = 'QLFirewall: protection is on';
  if (!hostAccess) {
    text = 'off';
    color = '#757575';
    title = 'QLFirewall: protection is off (the extension may not see web pages yet)';
  } else if (serviceState.reachable === false) {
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
    await Promise.all([showBadge(), updateGate()]);
    if (serviceState.reachable && hostAccess) checkOpenPages().catch(() => {});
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
    await Promise.all([showBadge(), updateGate()]);
  }
}

async function checkHostAccess() {
  hostAccess = await api.permissions.contains({ origins: WEB_ORIGINS });
  await showBadge();
  if (!hostAccess && !(await sessionGet('askedHostAccess', false))) {
    await sessionSet('askedHostAccess', true);
    await api.tabs.create({ url: PERMISSION_PAGE });
  }
}

// ---------------------------------------------------------------------------------------------
// Queries, with a short cache

const cache = new Map(); // query -> {time, status, body}
const asking = new Map(); // query -> the answer on its way

// {status, body}, or null when the service does not answer.
async function judge(query) {
  const hit = cache.get(query);
  if (hit && Date.now() - hit.time < CACHE_MS) return hit;
  if (!asking.has(query)) {
    asking.set(query, askService(query).finally(() => asking.delete(query)));
  }
  return asking.get(query);
}

async function askService(query) {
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
  remember(query, answer.status, answer.body);
  return answer;
}

function remember(query, status, body) {
  cache.delete(query);
  cache.set(query, { time: Date.now(), status, body });
  while (cache.size > CACHE_ENTRIES) cache.delete(cache.keys().next().value);
}

// ---------------------------------------------------------------------------------------------
// Session rules (Chromium). A found host (or, for a listed address alone, that address) goes to
// the gate page, which sends it on to the block page, before any request leaves; a host found
// clean goes straight through; every other GET navigation of a tab or frame is held at the gate
// page until the service has answered.

function escapeRegex(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

function hostRuleRegex(host) {
  return `^https?://([^/?#@]*@)?${escapeRegex(host)}(:[0-9]+)?([/?#]|$)`;
}

function addressRuleRegex(address) {
  return `^${escapeRegex(withoutFragment(address))}(#.*)?$`;
}

function withoutFragment(address) {
  return address.split('#')[0];
}

function toGate(regexFilter, priority, extra = {}) {
  return {
    priority,
    condition: { regexFilter, resourceTypes: FRAMES, ...extra },
    action: { type: 'redirect', redirect: { regexSubstitution: `${GATE_PAGE}#\\0` } },
  };
}

let nextRuleId = 0;
async function newRuleIds(count) {
  if (!nextRuleId) {
    const current = await api.declarativeNetRequest.getSessionRules();
    nextRuleId = Math.max(GATE_RULE_ID, ...current.map((r) => r.id)) + 1;
  }
  const ids = [];
  for (let i = 0; i < count; i += 1) ids.push(nextRuleId++);
  return ids;
}

async function updateRules(removeRuleIds, addRules) {
  try {
    await api.declarativeNetRequest.updateSessionRules({ removeRuleIds, addRules });
    return true;
  } catch (error) {
    // A regular expression the browser will not take (too long, say): the page is still
    // checked on every visit.
    console.warn('QLFirewall: session rules not changed', error);
    return false;
  }
}

// The hold is on while the person wants it and the service answers (or pages are to be
// blocked while it does not): a hold that can only let everything through would cost time for
// nothing.
let gateOn = false;
function updateGate() {
  if (blocking || !api.declarativeNetRequest) return Promise.resolve();
  return exclusive(async () => {
    const { holdFirstVisit, failClosed } = await settings();
    const want = holdFirstVisit && (serviceState.reachable !== false || failClosed) && hostAccess;
    // The gate page asks the service here itself.
    const { serviceAddress } = await settings();
    if (mirror.get('gateService') !== serviceAddress) await sessionSet('gateService', serviceAddress);
    if (want === gateOn) return;
    const rule = { id: GATE_RULE_ID, ...toGate('^https?://.*', PRIORITY_HOLD,
      { requestMethods: ['get'] }) };
    if (await updateRules([GATE_RULE_ID], want ? [rule] : [])) gateOn = want;
  });
}

function addFoundRule(key, regexFilter, host) {
  return exclusive(async () => {
    const rules = await sessionGet('rules', {}); // key -> rule id
    if (rules[key]) return;
    const remove = [];
    const keys = Object.keys(rules);
    while (keys.length >= MAX_RULES) {
      const oldest = keys.shift();
      remove.push(rules[oldest]);
      delete rules[oldest];
    }
    // A host found bad is no longer clean.
    const clean = await sessionGet('clean', {});
    if (host && clean[host]) {
      remove.push(...clean[host]);
      delete clean[host];
      await sessionSet('clean', clean);
    }
    const [id] = await newRuleIds(1);
    if (await updateRules(remove, [{ id, ...toGate(regexFilter, PRIORITY_FOUND) }])) {
      rules[key] = id;
    }
    await sessionSet('rules', rules);
  });
}

// Lets the host's navigations past the hold (not past a rule for a found address on it).
function markClean(host) {
  if (blocking || !gateOn || mirror.get('clean')?.[host]) return Promise.resolve();
  return exclusive(async () => {
    const clean = await sessionGet('clean', {}); // host -> its two rule ids
    if (clean[host]) return;
    const remove = [];
    const hosts = Object.keys(clean);
    while (hosts.length >= MAX_CLEAN_HOSTS) remove.push(...clean[hosts.shift()]);
    const ids = await newRuleIds(2);
    // "^" ends the host: a port, a path or the end, never a longer host name.
    const added = ids.map((id, i) => ({
      id,
      priority: PRIORITY_CLEAN,
      condition: { urlFilter: `|${['http', 'https'][i]}://${host}^`, resourceTypes: FRAMES },
      action: { type: 'allow' },
    }));
    if (await updateRules(remove, added)) {
      const kept = Object.fromEntries(hosts.map((h) => [h, clean[h]]));
      kept[host] = ids;
      // The copy in memory first: the gate page waits for this, the storage need not be.
      mirror.set('clean', kept);
      sessionSet('clean', kept).catch(() => {});
    }
  });
}

function isClean(host) {
  return Boolean(mirror.get('clean')?.[host]);
}

// An address the host rules cannot name (one with a user name in it), or one let through while
// the service does not answer, passes the hold once (for a few seconds). Not the addresses a
// server's redirect leads to from it: those are held as any.
function passOnce(address) {
  return exclusive(async () => {
    const [id] = await newRuleIds(1);
    const rule = {
      id,
      priority: PRIORITY_CLEAN,
      condition: { urlFilter: `|${withoutFragment(address)}|`, resourceTypes: FRAMES },
      action: { type: 'allow' },
    };
    if (!(await updateRules([], [rule]))) return false;
    setTimeout(() => exclusive(() => updateRules([id], [])), 10 * 1000);
    return true;
  });
}

// Lets the gate page go on to an address judged clean (or let through): past the hold by its
// host's rules, or once. False when neither could be set (the gate page would only come back).
async function openGate(address) {
  const host = hostOf(address);
  if (await isAllowed(host)) await markClean(host);
  const url = new URL(address);
  if (!gateOn || (isClean(host) && !url.username && !url.password)) return true;
  return passOnce(address);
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
    if (drop.length) await updateRules(drop, []);
    await sessionSet('rules', rules);
  });
}

function ruleKeyHost(key) {
  return key.startsWith('url:') ? hostOf(key.slice(4)) : '';
}

// ---------------------------------------------------------------------------------------------
// Verdicts

function isWebAddress(address) {
  return /^https?:\/\//i.test(address);
}

function hostOf(address) {
  try {
    return new URL(address).hostname;
  } catch {
    return '';
  }
}

async function isAllowed(host) {
  return (await sessionGet('allowed', [])).includes(host);
}

// What this session found for the address: for itself, or for its host on the bad-domain list
// or by the phishing checks.
async function knownVerdict(address) {
  const found = await sessionGet('found', []);
  const exact = found.findLast((f) => withoutFragment(f.address) === withoutFragment(address));
  if (exact) return exact.body;
  const host = hostOf(address);
  const sameHost = found.findLast((f) => {
    if (hostOf(f.address) !== host) return false;
    const verdict = parseVerdict(f.body);
    return verdict.domain || verdict.phishing;
  });
  return sameHost ? sameHost.body : '';
}

async function rememberFound(address, body) {
  await sessionUpdate('found', [], (found) => {
    const kept = found.filter((f) => f.address !== address);
    kept.push({ address, body, time: Date.now() });
    return kept.slice(-MAX_FOUND);
  });
}

// {reason, body} when the page must not load ('found', or 'unreachable' when the service does
// not answer and pages are to be blocked then); null when it may.
async function decide(address) {
  const host = hostOf(address);
  if (!host || (await isAllowed(host))) return null;
  const known = await knownVerdict(address);
  if (known) return { reason: 'found', body: known };
  const answer = await judge(urlQuery(address));
  if (answer === null) {
    return (await settings()).failClosed ? { reason: 'unreachable', body: '' } : null;
  }
  if (answer.status !== 200) {
    await markClean(host);
    return null;
  }
  const verdict = parseVerdict(answer.body);
  await Promise.all([
    rememberFound(address, answer.body),
    blocking ? null : verdict.domain || verdict.phishing
      ? addFoundRule(`host:${host}`, hostRuleRegex(host), host)
      : addFoundRule(`url:${withoutFragment(address)}`, addressRuleRegex(address), ''),
  ]);
  return { reason: 'found', body: answer.body };
}

// The block page finds what to show here, by the token in its address, and only from the tab
// it was sent to: any page may open the block page, but only the extension makes a record.
async function recordBlock(tabId, frameId, address, outcome) {
  const token = crypto.randomUUID();
  await sessionUpdate('blocks', {}, (blocks) => {
    blocks[token] = { tabId, frameId, address, reason: outcome.reason, body: outcome.body,
      time: Date.now() };
    const tokens = Object.keys(blocks);
    while (tokens.length > MAX_BLOCKS) delete blocks[tokens.shift()];
    return blocks;
  });
  return `${BLOCK_PAGE}#${token}`;
}

// ---------------------------------------------------------------------------------------------
// Firefox: every navigation of a tab or frame waits here for its verdict.

async function holdRequest(details) {
  const { tabId, frameId, url: address } = details;
  if (tabId < 0 || !isWebAddress(address)) return {};
  try {
    const outcome = await decide(address);
    if (!outcome) return {};
    return { redirectUrl: await recordBlock(tabId, frameId, address, outcome) };
  } catch (error) {
    console.warn('QLFirewall:', error);
    return {};
  }
}

const blocking = listenBlocking();

// ---------------------------------------------------------------------------------------------
// Chromium: the gate page asks here, then goes on to the page or to the block page.

async function gateAnswer(message, sender) {
  const address = String(message.address);
  if (!isWebAddress(address) || !sender.tab) return { to: '' };
  await ready;
  if (message.found?.status === 200) {
    remember(urlQuery(address), 200, String(message.found.body));
    noteReachable(true).catch(() => {});
  }
  const outcome = await decide(address);
  if (outcome) return { to: await recordBlock(sender.tab.id, sender.frameId ?? 0, address, outcome) };
  return { to: (await openGate(address)) ? address : '' };
}

// Pages the hold lets through (a host found clean, a POST, the hold turned off) are checked
// while they load; a found one is replaced by the block page in its own history entry, so that
// neither Back nor the back/forward cache brings it again. (webNavigation, not an observing
// webRequest listener: in Chromium the latter routes every request of every page through the
// extension's process, which costs each navigation many milliseconds.)
const committed = new Map(); // "tab:frame" -> the address last committed there
const doomed = new Map(); // "tab:frame" -> {address, target}: to replace once it commits
const unheld = new Map(); // "tab:frame" -> an address the hold takes unless it is a POST

async function observeNavigation({ tabId, frameId, url: address }) {
  if (tabId < 0 || !isWebAddress(address)) return;
  await ready;
  const host = hostOf(address);
  await sessionGet('clean', {});
  const rules = await sessionGet('rules', {});
  // A found rule has it already.
  if (rules[`host:${host}`] || rules[`url:${withoutFragment(address)}`]) return;
  if (gateOn && !isClean(host) && !(await isAllowed(host))) {
    // A GET goes to the gate page. A POST is not held: it is checked when it commits here.
    unheld.set(`${tabId}:${frameId}`, address);
    return;
  }
  await checkInPlace(tabId, frameId, address);
}

async function checkInPlace(tabId, frameId, address) {
  const outcome = await decide(address);
  if (!outcome) return;
  await replaceFrame(tabId, frameId, address, await recordBlock(tabId, frameId, address, outcome));
}

function replaceWith(tabId, frameId, target) {
  return api.scripting.executeScript({
    target: { tabId, frameIds: [frameId] },
    injectImmediately: true,
    func: (to) => window.location.replace(to),
    args: [target],
  });
}

async function replaceFrame(tabId, frameId, address, target) {
  const key = `${tabId}:${frameId}`;
  if (withoutFragment(committed.get(key) ?? '') === withoutFragment(address)) {
    await replaceWith(tabId, frameId, target);
    return;
  }
  // Not committed yet: replaced the moment it commits, in its own entry. Sending the tab
  // elsewhere now would race that commit and could leave the found page one step back.
  doomed.set(key, { address, target });
}

function noteCommitted({ tabId, frameId, url, transitionQualifiers }) {
  const key = `${tabId}:${frameId}`;
  committed.set(key, url);
  const waiting = unheld.get(key);
  unheld.delete(key);
  // Not held after all (a POST, or the gate page's own navigation), or reached by a server's
  // redirect to a host the hold lets through: checked now.
  if ((waiting && withoutFragment(waiting) === withoutFragment(url)) ||
      (isWebAddress(url) && (transitionQualifiers ?? []).includes('server_redirect'))) {
    checkInPlace(tabId, frameId, url).catch((e) => console.warn('QLFirewall:', e));
  }
  const pending = doomed.get(key);
  if (!pending) return;
  doomed.delete(key);
  if (withoutFragment(url) === withoutFragment(pending.address)) {
    replaceWith(tabId, frameId, pending.target).catch((e) => console.warn('QLFirewall:', e));
  }
}

if (!blocking) {
  api.webNavigation.onBeforeNavigate.addListener((details) => {
    observeNavigation(details).catch((e) => console.warn('QLFirewall:', e));
  });
  api.webNavigation.onCommitted.addListener(noteCommitted);
  api.webNavigation.onErrorOccurred.addListener(({ tabId, frameId }) => {
    doomed.delete(`${tabId}:${frameId}`);
    unheld.delete(`${tabId}:${frameId}`);
  });
  api.tabs.onRemoved.addListener((tabId) => {
    for (const map of [committed, doomed, unheld]) {
      for (const key of map.keys()) if (key.startsWith(`${tabId}:`)) map.delete(key);
    }
  });
}

// Pages open before the extension could check them (the tabs a browser restores as it starts,
// pages opened before the service first answered) are checked once per browser session, when the
// service first answers.
async function checkOpenPages() {
  if (await sessionGet('openPagesChecked', false)) return;
  await sessionSet('openPagesChecked', true);
  for (const tab of await api.tabs.query({})) {
    const frames = (await api.webNavigation.getAllFrames({ tabId: tab.id }).catch(() => null)) ??
      [{ frameId: 0, url: tab.url ?? '' }];
    for (const frame of frames) {
      if (!isWebAddress(frame.url)) continue;
      const outcome = await decide(frame.url);
      if (!outcome) continue;
      const target = await recordBlock(tab.id, frame.frameId, frame.url, outcome);
      await replaceWith(tab.id, frame.frameId, target).catch(() =>
        frame.frameId === 0 ? api.tabs.update(tab.id, { url: target }) : null);
    }
  }
}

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
    hostAccess,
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
  await exclusive(async () => {
    const clean = await sessionGet('clean', {});
    if (!clean[host]) return;
    await updateRules(clean[host], []);
    delete clean[host];
    await sessionSet('clean', clean);
  });
  for (const query of cache.keys()) if (hostOf(query.slice(4)) === host) cache.delete(query);
  return true;
}

// The gate page found the address clean with the service itself.
async function noteClean(message) {
  const address = String(message.address);
  if (!isWebAddress(address)) return false;
  remember(urlQuery(address), 204, '');
  noteReachable(true).catch(() => {});
  await markClean(hostOf(address));
  return openGate(address);
}

async function closeTab(_message, sender) {
  if (sender.tab) await api.tabs.remove(sender.tab.id);
  return true;
}

const HANDLERS = {
  popup: () => popupData(),
  gate: gateAnswer,
  clean: noteClean,
  block: blockRecord,
  allow: allowHost,
  allowed: () => sessionGet('allowed', []),
  disallow: disallowHost,
  closeTab,
  recheck: () => recheckIdentity(),
  hostAccess: () => checkHostAccess().then(() => hostAccess),
};

api.runtime.onMessage.addListener((message, sender, sendResponse) => {
  // Only the extension's own pages may ask.
  if (sender.id !== api.runtime.id || !String(sender.url ?? '').startsWith(api.runtime.getURL(''))) {
    return false;
  }
  const handler = HANDLERS[message?.type];
  if (!handler) return false;
  handler(message, sender).then(sendResponse, (error) => sendResponse({ error: String(error) }));
  return true;
});

api.storage.onChanged.addListener((_changes, area) => {
  if (area !== 'local') return;
  settingsPromise = null;
  cache.clear();
  recheckIdentity().catch(() => {});
});

api.permissions.onAdded.addListener(() => {
  checkHostAccess().then(updateGate).catch(() => {});
});
api.permissions.onRemoved.addListener(() => {
  checkHostAccess().then(updateGate).catch(() => {});
});

async function start() {
  // The hold as this worker left it, or as a new browser session needs it.
  if (!blocking) {
    const current = await api.declarativeNetRequest.getSessionRules();
    gateOn = current.some((r) => r.id === GATE_RULE_ID);
  }
  await checkHostAccess();
  await recheckIdentity();
}

const ready = start().catch((e) => console.warn('QLFirewall:', e));
