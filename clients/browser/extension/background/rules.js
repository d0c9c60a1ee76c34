// Chromium's session rules. A found host (or, for a listed address alone, that address) goes to
// the gate, which sends it on to the block page, before any request leaves; a host found clean
// goes straight through; every other GET navigation of a tab or frame is held at the gate until
// the service has answered. The gate is an address of this extension's that the worker answers
// (navigation.js). (Firefox holds requests in a listener instead: none of this applies there.)
import { hostOf, withoutFragment } from '../lib/address.js';
import { api, usesRules } from '../lib/api.js';
import { hasHostAccess, serviceState } from './identity.js';
import { exclusive, sessionGet, sessionPeek, sessionSet, sessionSetSoon, settings } from './state.js';
import { isAllowed } from './verdicts.js';

// At most this many session rules for found hosts and addresses (the oldest go first).
const MAX_RULES = 500;
// At most this many hosts found clean are let through the hold (two rules each; the oldest go
// first and are held again on their next visit).
const MAX_CLEAN_HOSTS = 1000;

export const FRAMES = ['main_frame', 'sub_frame'];
export const GATE_PAGE = api.runtime.getURL('gate.html');
// Session rule ids: the hold itself, then the rest.
const GATE_RULE_ID = 1;
// Rule priorities: a found host or address above a host found clean above the hold; an address
// let through once above them all, the list rules (requests.js, 10 and 11) among them.
const PRIORITY_HOLD = 1;
const PRIORITY_CLEAN = 2;
const PRIORITY_FOUND = 3;
const PRIORITY_PASS = 20;

function escapeRegex(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

export function hostRuleRegex(host) {
  return `^https?://([^/?#@]*@)?${escapeRegex(host)}(:[0-9]+)?([/?#]|$)`;
}

export function addressRuleRegex(address) {
  return `^${escapeRegex(withoutFragment(address))}(#.*)?$`;
}

export function toGate(regexFilter, priority, extra = {}) {
  return {
    priority,
    condition: { regexFilter, resourceTypes: FRAMES, ...extra },
    action: { type: 'redirect', redirect: { regexSubstitution: `${GATE_PAGE}?\\0` } },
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
export function isGateOn() {
  return gateOn;
}

// The hold as this worker left it, or as a new browser session needs it.
export async function restoreGate() {
  if (!usesRules) return;
  const current = await api.declarativeNetRequest.getSessionRules();
  gateOn = current.some((r) => r.id === GATE_RULE_ID);
}

// At the browser's start, before the settings are known (Chromium answers the administrator's
// settings a second or two late): first visits are held from the first moment, and updateGate
// settles the hold once the settings and the service's state are known.
export function holdFromStart() {
  if (!usesRules || !hasHostAccess()) return Promise.resolve();
  return exclusive(async () => {
    if (gateOn) return;
    const rule = { id: GATE_RULE_ID, ...toGate('^https?://.*', PRIORITY_HOLD,
      { requestMethods: ['get'] }) };
    if (await updateRules([GATE_RULE_ID], [rule])) gateOn = true;
  });
}

export function updateGate() {
  if (!usesRules) return Promise.resolve();
  return exclusive(async () => {
    const { holdFirstVisit, failClosed } = await settings();
    const want = holdFirstVisit && (serviceState().reachable !== false || failClosed) &&
      hasHostAccess();
    if (want === gateOn) return;
    const rule = { id: GATE_RULE_ID, ...toGate('^https?://.*', PRIORITY_HOLD,
      { requestMethods: ['get'] }) };
    if (await updateRules([GATE_RULE_ID], want ? [rule] : [])) gateOn = want;
  });
}

// Sends the host's (or, without a host, the address's) navigations to the gate page before any
// request leaves, from now on this session.
export function addFoundRule(key, regexFilter, host) {
  if (!usesRules) return Promise.resolve();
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

// Whether a found rule sends the address to the gate page already.
export async function hasFoundRule(address) {
  const rules = await sessionGet('rules', {});
  return Boolean(rules[`host:${hostOf(address)}`] || rules[`url:${withoutFragment(address)}`]);
}

// Lets the host's navigations past the hold (not past a rule for a found address on it).
export function markClean(host) {
  if (!usesRules || !gateOn || sessionPeek('clean')?.[host]) return Promise.resolve();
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
      sessionSetSoon('clean', kept);
    }
  });
}

export function isClean(host) {
  return Boolean(sessionPeek('clean')?.[host]);
}

// Holds the host again (and asks about it again) on its next visit.
export function forgetClean(host) {
  if (!usesRules) return Promise.resolve();
  return exclusive(async () => {
    const clean = await sessionGet('clean', {});
    if (!clean[host]) return;
    await updateRules(clean[host], []);
    delete clean[host];
    await sessionSet('clean', clean);
  });
}

// An address the host rules cannot name (one with a user name in it), or one let through while
// the service does not answer, passes the hold once (for a few seconds). Not the addresses a
// server's redirect leads to from it: those are held as any.
function passOnce(address) {
  return exclusive(async () => {
    const [id] = await newRuleIds(1);
    const rule = {
      id,
      priority: PRIORITY_PASS,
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
// With the hold off, or for a host the person allowed, a rule of the lists or a found rule sent
// the navigation here, and would only send it back: it passes once, above them.
export async function openGate(address) {
  const host = hostOf(address);
  const allowed = await isAllowed(host);
  if (allowed) await markClean(host);
  const url = new URL(address);
  if (gateOn && !allowed && isClean(host) && !url.username && !url.password) return true;
  return passOnce(address);
}

function ruleKeyHost(key) {
  return key.startsWith('url:') ? hostOf(key.slice(4)) : '';
}

export function removeRulesForHost(host) {
  if (!usesRules) return Promise.resolve();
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

// Drops the rule for one found address (the person went on to it).
export function removeFoundAddressRule(address) {
  if (!usesRules) return Promise.resolve();
  return exclusive(async () => {
    const rules = await sessionGet('rules', {});
    const key = `url:${withoutFragment(address)}`;
    if (!rules[key]) return;
    await updateRules([rules[key]], []);
    delete rules[key];
    await sessionSet('rules', rules);
  });
}
