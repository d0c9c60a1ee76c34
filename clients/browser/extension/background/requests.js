// Everything a page loads (scripts, images, stylesheets, fonts, media, fetch and XHR, WebSockets,
// beacons and pings, prefetches), judged against the Domains and URL-Blacklist lists without a
// round trip per request. The service hands over the lists in a compact form with their version
// ("/lists/filter", "/lists/names"); this worker takes it at start and again whenever the version
// that it asks for every VERSION_POLL_MS ("/lists/version") changes.
//
// Firefox: the blocking listener judges every request from the filter: an address that no entry
// can match goes on at once; the few that may match are asked about with one URL query, which
// gives the exact answer and counts the detection. Chromium: the listed hosts are one dynamic
// rule's requestDomains (blocked for everything a page loads; frames sent to the block page), the
// other entries address rules within the browser's rule budget; the browser applies them itself.
// Navigations keep their full verdict (navigation.js); hosts this session found by a finding
// about the host are refused for everything they serve, in both browsers.
import { hostOf } from '../lib/address.js';
import { api, canHoldRequests, keepAwake, usesRules, WEB_ORIGINS } from '../lib/api.js';
import { BoundedSet } from '../lib/bounded.js';
import { urlQuery } from '../lib/service.js';
import { asciiUpper, matchTextFor, mayMatch, parseFilter } from '../lib/filter.js';
import { askVerdictRoute } from '../lib/verdict.js';
import { FRAMES, toGate } from './rules.js';
import { sessionGet, sessionPeek, sessionSetSoon, settings, started } from './state.js';
import { forgetAnswers } from './verdicts.js';

// How often the service is asked whether its lists changed.
export const VERSION_POLL_MS = 2000;
// Chromium: at most this many address rules (the browser takes 30,000 dynamic rules in all; the
// rest stays free for the host rules). Entries beyond it are left to the navigation check.
export const MAX_ADDRESS_RULES = 25000;
// Firefox: addresses that may match but were found clean are remembered (for the lists' version)
// so that they are not asked about again; at most this many.
const MAX_CLEAN = 5000;
// Firefox: how long a request that may be listed waits for the service's answer (asked twice at
// most). A loaded machine answers late but answers; only a service that does not answer at all
// lets such a request go unasked (or refuses it, when pages are to be blocked then).
const CONFIRM_TIMEOUT_MS = 10 * 1000;
// What the popup shows of each tab: per list and product, the count and the latest addresses.
const MAX_ADDRESSES_SHOWN = 5;

// Dynamic rule ids: the listed hosts (what pages load, their frames), then the address rules.
const HOSTS_BLOCK_RULE = 1;
const EXCEPTED_HOSTS_RULE = 2;
const HOSTS_GATE_RULE = 3;
const FIRST_ADDRESS_RULE = 10;
// Above the hold and the clean hosts' rules (rules.js), which are session rules: a dynamic block
// rule of a lower priority would lose to a session allow rule.
const PRIORITY_LISTED = 10;
const LOADED_TYPES = ['script', 'image', 'stylesheet', 'font', 'media', 'xmlhttprequest',
  'websocket', 'ping', 'object', 'csp_report', 'webtransport', 'webbundle', 'other'];

// What pages load from: the web, and WebSockets.
const REQUEST_ORIGINS = [...WEB_ORIGINS, 'ws://*/*', 'wss://*/*'];

// What this worker holds of the lists: {version, filter (Firefox), hosts, addresses, left,
// rules (Chromium: how many entries the rules hold), takenAt}; null until the first copy.
let lists = null;
let taking = null;
// Whether the worker's start is over (it took its first copy of the lists, or found that it
// cannot): what pages load before then waits for it, rather than going on unjudged while the
// worker reads its settings and state.
let startDone = false;
started.then(() => {
  startDone = true;
});
let lastLook = 0;
let clean = new BoundedSet(MAX_CLEAN);
let problem = ''; // why the last look for the lists failed, for the popup

export function listsState() {
  if (!lists) return { held: false, problem };
  const { version, takenAt, values, bytes, hosts, addressRules, left } = lists;
  return { held: true, version, takenAt, values, bytes, hosts, addressRules, left,
    browserRules: usesRules, problem };
}

// How long taking the lists may take: the version, and a whole copy (which the service builds
// first when the lists changed).
const VERSION_TIMEOUT_MS = 2000;
const LISTS_TIMEOUT_MS = 60 * 1000;

async function fetchFrom(base, route, read) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(),
    route === 'version' ? VERSION_TIMEOUT_MS : LISTS_TIMEOUT_MS);
  try {
    const response = await fetch(`${base}/lists/${route}`, {
      cache: 'no-store', credentials: 'omit', redirect: 'error', referrerPolicy: 'no-referrer',
      signal: controller.signal,
    });
    if (response.status !== 200) throw new Error(`the service answered ${response.status}`);
    return await (read === 'json' ? response.json() : response.arrayBuffer());
  } finally {
    clearTimeout(timer);
  }
}

// Everything a page loads from a listed host is refused; its pages and frames go to the gate,
// which sends them on to the block page with the service's whole verdict (navigation.js). Both
// rules are in effect after a restart of the browser before this worker runs, which the hold
// (a session rule, rules.js) is not: a page that the browser opens as it starts loads nothing of
// a listed host either.
function hostRules(hosts) {
  if (!hosts.length) return [];
  return [{ id: HOSTS_BLOCK_RULE, priority: PRIORITY_LISTED, action: { type: 'block' },
    condition: { requestDomains: hosts, resourceTypes: LOADED_TYPES } },
  { id: HOSTS_GATE_RULE, ...toGate('^https?://.*', PRIORITY_LISTED, { requestDomains: hosts }) }];
}

// The hosts an administrator excepted (and every host below them) are let through the list
// rules, as the service answers them clean.
function exceptedRules(hosts) {
  if (!hosts?.length) return [];
  return [{ id: EXCEPTED_HOSTS_RULE, priority: PRIORITY_LISTED + 1, action: { type: 'allow' },
    condition: { requestDomains: hosts, resourceTypes: [...LOADED_TYPES, ...FRAMES] } }];
}

// An address rule is a text that the address contains, which this extension's own requests
// carry as well: its queries to the service hold the address asked about, and so do the
// addresses of its gate. Those are never refused.
function addressRules(addresses) {
  return addresses.slice(0, MAX_ADDRESS_RULES).map((urlFilter, i) => ({
    id: FIRST_ADDRESS_RULE + i, priority: PRIORITY_LISTED, action: { type: 'block' },
    condition: { urlFilter, resourceTypes: [...LOADED_TYPES, 'sub_frame'],
      excludedInitiatorDomains: [api.runtime.id], excludedRequestDomains: [api.runtime.id] },
  }));
}

// Chromium: the rules for a copy of the lists, in one update (the browser keeps them across its
// restarts, so a cold start finds the last copy in effect).
// The ids of every rule a copy may have made: the browser ignores those it does not hold. (Not
// the rules it holds: asked for, it would hand over every listed host, seconds of its time.)
const LIST_RULE_IDS = [HOSTS_BLOCK_RULE, EXCEPTED_HOSTS_RULE, HOSTS_GATE_RULE,
  ...Array.from({ length: MAX_ADDRESS_RULES }, (_, i) => FIRST_ADDRESS_RULE + i)];

async function applyRules(names) {
  const addRules = [...hostRules(names.hosts), ...addressRules(names.addresses),
    ...exceptedRules(names.excepted)];
  await api.declarativeNetRequest.updateDynamicRules({ removeRuleIds: LIST_RULE_IDS, addRules });
  await api.storage.local.set({ listsVersion: names.version,
    listsHeld: { hosts: names.hosts.length, addressRules: Math.min(names.addresses.length,
      MAX_ADDRESS_RULES), left: names.left + Math.max(0, names.addresses.length -
      MAX_ADDRESS_RULES) } });
}

async function take(base, version) {
  if (usesRules) {
    const names = await fetchFrom(base, 'names', 'json');
    if (lists?.version === names.version) return;
    await applyRules(names);
    lists = { version: names.version, takenAt: Date.now(), hosts: names.hosts.length,
      addressRules: Math.min(names.addresses.length, MAX_ADDRESS_RULES),
      left: names.left + Math.max(0, names.addresses.length - MAX_ADDRESS_RULES) };
    return;
  }
  if (lists?.version === version) return;
  const filter = parseFilter(await fetchFrom(base, 'filter', 'bytes'));
  clean = new BoundedSet(MAX_CLEAN);
  lists = { version: filter.version, takenAt: Date.now(), filter, values: filter.values,
    bytes: filter.bytes };
}

// Asks for the lists' version and takes a new copy when it changed. One look at a time.
export function lookForLists() {
  lastLook = Date.now();
  taking ??= (async () => {
    const { serviceAddress } = await settings();
    const { version } = await fetchFrom(serviceAddress, 'version', 'json');
    if (lists?.version !== version) {
      await take(serviceAddress, version);
      // Answers had about pages from the lists before are not kept past a change of them.
      forgetAnswers();
    }
    problem = '';
  })().catch((error) => {
    problem = String(error);
  }).finally(() => {
    taking = null;
  });
  return taking;
}

// Chromium: what the rules in effect came from, after a restart of this worker or the browser
// (written once the browser took them; both go with the extension).
async function restoreHeld() {
  if (!usesRules) return;
  const { listsVersion, listsHeld } = await api.storage.local.get(['listsVersion', 'listsHeld']);
  if (listsVersion) lists ??= { version: listsVersion, takenAt: 0, ...listsHeld };
}

// ---------------------------------------------------------------------------------------------
// What each tab had refused, for the popup: tab -> {"list\nproduct" -> {list, product, count,
// addresses}}. Mirrored in the session state, so that it outlives this worker.

let refused = null;

function refusedNow() {
  refused ??= sessionPeek('refused') ?? {};
  return refused;
}

// The lists a verdict value found the address on, with their products; a host found by a trick
// (no list) as "phishing" with the trick's name.
function refusedBy(verdict) {
  const hits = (verdict?.lists ?? []).filter((l) => l.list === 'Domains' || l.list === 'URL-Blacklist')
    .map((l) => ({ list: l.list, product: l.product }));
  if (!hits.length && verdict?.trick) hits.push({ list: 'phishing', product: verdict.product });
  return hits;
}

function noteRefused(tabId, address, verdict) {
  if (tabId < 0) return;
  const tab = (refusedNow()[tabId] ??= {});
  for (const { list, product } of refusedBy(verdict)) {
    const key = `${list}\n${product}`;
    const group = (tab[key] ??= { list, product, count: 0, addresses: [] });
    group.count += 1;
    if (!group.addresses.includes(address)) {
      group.addresses = [...group.addresses, address].slice(-MAX_ADDRESSES_SHOWN);
    }
  }
  sessionSetSoon('refused', refused);
}

function forgetTab(tabId) {
  const all = refusedNow();
  if (!all[tabId]) return;
  delete all[tabId];
  sessionSetSoon('refused', all);
}

export async function refusedInTab(tabId) {
  refused ??= await sessionGet('refused', {});
  return Object.values(refused[tabId] ?? {});
}

// ---------------------------------------------------------------------------------------------
// The session's found hosts (a finding about the host: a Domains list hit, a trick about the host
// itself), refused for everything they serve; the hosts a person chose to continue to are not.

let foundFrom = null;
let foundHosts = new Set();

function foundHost(host) {
  const found = sessionPeek('found');
  if (found !== foundFrom) {
    foundFrom = found;
    foundHosts = new Set();
    for (const f of found ?? []) {
      if (f.verdict?.covers === 'host' && f.verdict.action === 'block') {
        foundHosts.add(hostOf(f.address));
      }
    }
  }
  if (!foundHosts.has(host)) return null;
  return sessionPeek('allowed')?.includes(host) ? null : foundFrom;
}

function foundVerdictFor(host) {
  const found = sessionPeek('found') ?? [];
  return found.findLast((f) => hostOf(f.address) === host)?.verdict ?? null;
}

// The verdict value of a URL query, on the verdict route (it counts as the URL query would).
function askVerdictValue(query, timeoutMs = undefined) {
  return askVerdictRoute(serviceBase, query, timeoutMs);
}

// ---------------------------------------------------------------------------------------------
// Firefox: the blocking listener.

let serviceBase = '';

async function confirm(tabId, address, query, text) {
  let verdict = null;
  try {
    // Asked again once: a request that may be listed is let through unasked only when the
    // service does not answer at all.
    verdict = await askVerdictValue(query, CONFIRM_TIMEOUT_MS)
      .catch(() => askVerdictValue(query, CONFIRM_TIMEOUT_MS));
  } catch {
    return (await settings()).failClosed ? { cancel: true } : {};
  }
  if (verdict && verdict.lists.some((l) => l.list === 'Domains' || l.list === 'URL-Blacklist')) {
    noteRefused(tabId, address, verdict);
    return { cancel: true };
  }
  clean.add(text);
  return {};
}

// This extension's own requests (its queries to the service, its pages' loads) come from its
// own address.
const OWN_ORIGIN = api.runtime.getURL('');

function judgeRequest(details) {
  const { type, tabId, url: address } = details;
  if (type === 'main_frame') {
    if (tabId >= 0) forgetTab(tabId);
    return undefined;
  }
  if (type === 'sub_frame' || (details.originUrl ?? '').startsWith(OWN_ORIGIN)) return undefined;
  if (!startDone) return started.then(() => judgeRequest(details));
  if (Date.now() - lastLook > VERSION_POLL_MS) lookForLists();
  if (!serviceBase || address.startsWith(serviceBase)) return undefined;
  if (sessionPeek('allowed')?.length || sessionPeek('found')?.length) {
    const host = hostOf(address);
    // A host the person chose to continue to is let through, with all it serves.
    if (sessionPeek('allowed')?.includes(host)) return undefined;
    if (foundHost(host)) {
      // Counted as its URL query would be; the request does not wait for that.
      askVerdictValue(urlQuery(address)).catch(() => {});
      noteRefused(tabId, address, foundVerdictFor(host));
      return { cancel: true };
    }
  }
  // Until the first copy of the lists is in, requests go on as they always did; while it is on
  // its way from the service (a worker just started), they wait for it.
  if (!lists?.filter) {
    return taking ? taking.then(() => (lists?.filter ? judgeRequest(details) : {})) : undefined;
  }
  // Most addresses are read by the service as they stand: no URL parsed, no text built.
  const text = matchTextFor(serviceBase, address);
  if (!mayMatch(lists.filter, text)) return undefined;
  const key = asciiUpper(text);
  if (clean.has(key)) return undefined;
  return confirm(tabId, address, urlQuery(address), key);
}

// ---------------------------------------------------------------------------------------------
// Chromium: the browser refuses by its rules; what it refused is counted here from the error it
// reports ("blocked by client"), with one URL query each, and found hosts get session rules.

function noteBlockedByRules(details) {
  if (details.error !== 'net::ERR_BLOCKED_BY_CLIENT' || !serviceBase) return;
  if (details.url.startsWith(serviceBase)) return;
  askVerdictValue(urlQuery(details.url)).then((verdict) => {
    if (verdict) noteRefused(details.tabId, details.url, verdict);
  }).catch(() => {});
}

// Chromium: the session's found hosts as one session rule that blocks everything they serve to
// pages (their navigations go to the block page by the found rules of rules.js), and the hosts
// a person chose to continue to as one that lets what they serve through the list rules.
const FOUND_HOSTS_RULE = 999999;
const ALLOWED_HOSTS_RULE = 999998;
let foundRuleHosts = '';

function updateFoundHostsRule() {
  if (!usesRules) return;
  foundHost('');
  const allowed = [...(sessionPeek('allowed') ?? [])].sort();
  const hosts = [...foundHosts].filter((h) => h && !allowed.includes(h)).sort();
  const key = `${hosts.join(' ')}|${allowed.join(' ')}`;
  if (key === foundRuleHosts) return;
  foundRuleHosts = key;
  const addRules = [];
  if (hosts.length) {
    addRules.push({ id: FOUND_HOSTS_RULE, priority: PRIORITY_LISTED, action: { type: 'block' },
      condition: { requestDomains: hosts, resourceTypes: LOADED_TYPES } });
  }
  if (allowed.length) {
    addRules.push({ id: ALLOWED_HOSTS_RULE, priority: PRIORITY_LISTED + 1,
      action: { type: 'allow' },
      condition: { requestDomains: allowed, resourceTypes: [...LOADED_TYPES, ...FRAMES] } });
  }
  api.declarativeNetRequest.updateSessionRules({
    removeRuleIds: [FOUND_HOSTS_RULE, ALLOWED_HOSTS_RULE], addRules,
  }).catch((e) => console.warn('QLFirewall: found and allowed hosts not set', e));
}

// Registered at once when the worker starts, so that no request is missed while it restores.
export function listenToRequests() {
  if (canHoldRequests) {
    api.webRequest.onBeforeRequest.addListener(judgeRequest, { urls: REQUEST_ORIGINS },
      ['blocking']);
  } else if (usesRules) {
    api.webRequest.onErrorOccurred.addListener(noteBlockedByRules, { urls: REQUEST_ORIGINS });
  }
  api.tabs.onRemoved.addListener(forgetTab);
  api.storage.onChanged.addListener((changes, area) => {
    if (area === 'session' && (changes.found || changes.allowed)) {
      // The copies in memory have it already; the rule follows them.
      updateFoundHostsRule();
    }
  });
  setInterval(() => {
    lookForLists();
    // A call into the browser keeps the worker from being stopped while idle, so that a change
    // of the lists reaches the browser's rules within seconds also when nothing loads.
    keepAwake();
  }, VERSION_POLL_MS);
}

export async function startRequests() {
  serviceBase = (await settings()).serviceAddress;
  await sessionGet('found', []);
  await sessionGet('allowed', []);
  refused ??= await sessionGet('refused', {});
  updateFoundHostsRule();
  await restoreHeld().catch(() => {});
  await lookForLists();
}

// The service's address changed (the options): the next look takes the lists from there.
export function forgetLists() {
  settings().then((s) => {
    serviceBase = s.serviceAddress;
  }).catch(() => {});
  if (!usesRules) lists = null;
  lookForLists();
}
