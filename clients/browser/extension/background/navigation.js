// Navigation: every web page a tab or frame is about to load is judged before it shows.
// Firefox holds the request itself in a blocking listener until the verdict; Chromium holds the
// first visit to a host at the gate (rules.js), which this worker answers, and checks the rest
// as they load, replacing a found page by the block page in its own history entry.
import { hostOf, isWebAddress, withoutFragment } from '../lib/address.js';
import { api, canHoldRequests, WEB_ORIGINS } from '../lib/api.js';
import { BoundedMap } from '../lib/bounded.js';
import { urlQuery } from '../lib/service.js';
import { addFoundRule, addressRuleRegex, FRAMES, GATE_PAGE, hasFoundRule, hostRuleRegex,
  isClean, isGateOn, markClean, openGate } from './rules.js';
import { sessionGet, sessionSet, settings, started } from './state.js';
import { hasPassed, isAllowed, judge, knownVerdict, recordBlock,
  rememberFound } from './verdicts.js';

// What the verdict asks for, as an outcome: {reason: 'found', verdict} for the block page,
// {reason: 'notice', verdict} for the notice page, null to let the page load.
function outcomeOf(verdict) {
  if (verdict.action === 'block') return { reason: 'found', verdict };
  if (verdict.action === 'notice') return { reason: 'notice', verdict };
  return null;
}

// The outcome for an address about to load (or {reason: 'unreachable'} when the service does
// not answer and pages are to be blocked then). The service's verdict decides; a finding about
// the host keeps every page of it away for the session, any other finding this address alone.
async function decide(address) {
  const host = hostOf(address);
  if (!host || (await isAllowed(host))) return null;
  const known = await knownVerdict(address);
  if (known) return (await hasPassed(address)) ? null : outcomeOf(known);
  let verdict = await judge(urlQuery(address));
  // The fragment goes to the service percent-encoded (a request cannot carry its "#"), where it
  // reads as part of the path: a notice that the address without its fragment does not earn
  // was about the fragment alone, a value the page carries, which imitates nothing.
  if (verdict?.action === 'notice' && withoutFragment(address) !== address) {
    const bare = await judge(urlQuery(withoutFragment(address)));
    if (bare?.action === 'allow') verdict = bare;
  }
  if (verdict === null) {
    return (await settings()).failClosed ? { reason: 'unreachable', verdict: null } : null;
  }
  if (verdict.action === 'allow') {
    await markClean(host);
    return null;
  }
  if (await hasPassed(address)) return null;
  await Promise.all([
    rememberFound(address, verdict),
    verdict.action !== 'block' ? null
      : verdict.covers === 'host' ? addFoundRule(`host:${host}`, hostRuleRegex(host), host)
        : addFoundRule(`url:${withoutFragment(address)}`, addressRuleRegex(address), ''),
  ]);
  return outcomeOf(verdict);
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

// ---------------------------------------------------------------------------------------------
// Chromium: a held navigation is sent to the gate page's address ("gate.html?ADDRESS"), and this
// worker answers that address itself, from its fetch handler, once the verdict is in: with a
// redirect to the address or to the block page. No page loads in between (an extension page
// costs a navigation about a tenth of a second of the browser's time), and the history keeps no
// trace of the gate. The verdict is sought from the moment the navigation begins
// (webNavigation), while the browser is still on its way to the gate. Where this worker cannot
// tell the navigation's tab, the gate page itself loads and asks (gate.js).

// What the worker knows of a navigation is used for its gate only this soon after it began.
const HELD_MS = 10 * 1000;
// At most this many navigations are remembered for their gates (the oldest go first).
const MAX_HELD = 100;
// How long the gate waits for its navigation's start to be seen here (the two come to this
// worker by different ways, in either order) before the gate page is left to ask.
const NAVIGATION_WAIT_MS = 1000;
const GATE_QUERY = `${GATE_PAGE}?`;
// address without its fragment -> {time, tabId, frameId, outcome: decide's promise, once held}
const held = new BoundedMap(MAX_HELD);
const gateWaiters = new Map(); // address without its fragment -> the gates waiting for it

function noteNavigation({ tabId, frameId, url: address }) {
  const key = withoutFragment(address);
  held.set(key, { time: Date.now(), tabId, frameId, outcome: null });
  for (const wake of [...(gateWaiters.get(key) ?? [])]) wake();
}

function recentNavigation(key) {
  const entry = held.get(key);
  return entry && Date.now() - entry.time < HELD_MS ? entry : null;
}

function navigationOf(address) {
  const key = withoutFragment(address);
  if (recentNavigation(key)) return Promise.resolve(recentNavigation(key));
  return new Promise((resolve) => {
    // Woken by the navigation or by the clock, whichever comes first; either way it leaves the
    // waiters (a gate address that no navigation ever names must not stay here).
    const waiters = gateWaiters.get(key) ?? new Set();
    gateWaiters.set(key, waiters);
    const wake = () => {
      waiters.delete(wake);
      if (!waiters.size && gateWaiters.get(key) === waiters) gateWaiters.delete(key);
      resolve(recentNavigation(key));
    };
    waiters.add(wake);
    setTimeout(wake, NAVIGATION_WAIT_MS);
  });
}

// Starts judging a held address, for its gate.
function prepare(address) {
  const entry = recentNavigation(withoutFragment(address));
  if (entry) entry.outcome ??= decide(address).catch(() => undefined);
}

async function preparedOutcome(address) {
  const key = withoutFragment(address);
  const entry = recentNavigation(key);
  held.delete(key);
  const outcome = entry?.outcome ? await entry.outcome : undefined;
  return outcome === undefined ? decide(address) : outcome;
}

// Where a held navigation goes on to: the address (let past the hold), the block page, or ''
// when neither can be (the gate page would only come back).
async function gateTarget(address, tabId, frameId) {
  await started;
  const outcome = await preparedOutcome(address);
  if (outcome) return recordBlock(tabId, frameId, address, outcome);
  return (await openGate(address)) ? address : '';
}

export async function gateAnswer(message, sender) {
  const address = String(message.address);
  if (!isWebAddress(address) || !sender.tab) return { to: '' };
  return { to: await gateTarget(address, sender.tab.id, sender.frameId ?? 0) };
}

async function gateResponse(address) {
  const navigation = isWebAddress(address) ? await navigationOf(address) : null;
  const to = navigation ? await gateTarget(address, navigation.tabId, navigation.frameId) : '';
  if (to) return Response.redirect(to, 302);
  return fetch(GATE_PAGE);
}

function answerGate(event) {
  const url = event.request.url;
  if (!url.startsWith(GATE_QUERY)) return;
  event.respondWith(gateResponse(url.slice(GATE_QUERY.length)).catch(() => fetch(GATE_PAGE)));
}

// Pages the hold lets through (a host found clean, a POST, the hold turned off) are checked
// while they load; a found one is replaced by the block page in its own history entry, so that
// neither Back nor the back/forward cache brings it again. (webNavigation, not an observing
// webRequest listener: in Chromium the latter routes every request of every page through the
// extension's process, which costs each navigation many milliseconds.)
const frameKey = (tabId, frameId) => `${tabId}:${frameId}`;
const committed = new Map(); // "tab:frame" -> the address last committed there
const doomed = new Map(); // "tab:frame" -> {address, target}: to replace once it commits
const unheld = new Map(); // "tab:frame" -> an address the hold takes unless it is a POST

async function observeNavigation({ tabId, frameId, url: address }) {
  if (tabId < 0 || !isWebAddress(address)) return;
  await started;
  const host = hostOf(address);
  // The hosts found clean, into memory (after a worker restart) before isClean looks.
  await sessionGet('clean', {});
  // A found rule has it already.
  if (await hasFoundRule(address)) return;
  if (isGateOn() && !isClean(host) && !(await isAllowed(host))) {
    // A GET goes to the gate page. A POST is not held: it is checked when it commits here.
    unheld.set(frameKey(tabId, frameId), address);
    prepare(address);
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
  const key = frameKey(tabId, frameId);
  if (withoutFragment(committed.get(key) ?? '') === withoutFragment(address)) {
    await replaceWith(tabId, frameId, target);
    return;
  }
  // Not committed yet: replaced the moment it commits, in its own entry. Sending the tab
  // elsewhere now would race that commit and could leave the found page one step back.
  doomed.set(key, { address, target });
}

function noteCommitted({ tabId, frameId, url, transitionQualifiers }) {
  const key = frameKey(tabId, frameId);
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

// Pages open before the extension could check them (the tabs a browser restores as it starts,
// pages opened before the service first answered) are checked once per browser session, when the
// service first answers.
export async function checkOpenPages() {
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

// The listeners of this browser's way of holding navigations; registered at once when the
// worker starts, so that no navigation is missed while it restores its state.
export function listenToNavigation() {
  if (canHoldRequests) {
    api.webRequest.onBeforeRequest.addListener(holdRequest,
      { urls: WEB_ORIGINS, types: FRAMES }, ['blocking']);
    return;
  }
  // The gate's answers: registered with the other listeners, as the worker starts.
  self.addEventListener('fetch', answerGate);
  api.webNavigation.onBeforeNavigate.addListener((details) => {
    // A navigation to the gate itself (the block page's "Retry") is noted under the address
    // that it holds.
    const url = details.url.startsWith(GATE_QUERY) ? details.url.slice(GATE_QUERY.length)
      : details.url;
    if (details.tabId >= 0 && isWebAddress(url)) noteNavigation({ ...details, url });
    observeNavigation(details).catch((e) => console.warn('QLFirewall:', e));
  });
  api.webNavigation.onCommitted.addListener(noteCommitted);
  api.webNavigation.onErrorOccurred.addListener(({ tabId, frameId }) => {
    doomed.delete(frameKey(tabId, frameId));
    unheld.delete(frameKey(tabId, frameId));
  });
  api.tabs.onRemoved.addListener((tabId) => {
    for (const map of [committed, doomed, unheld]) {
      for (const key of map.keys()) if (key.startsWith(frameKey(tabId, ''))) map.delete(key);
    }
  });
}
