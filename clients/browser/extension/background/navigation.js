// Navigation: every web page a tab or frame is about to load is judged before it shows.
// Firefox holds the request itself in a blocking listener until the verdict; Chromium holds the
// first visit to a host at the gate page (rules.js), which asks here, and checks the rest as
// they load, replacing a found page by the block page in its own history entry.
import { api, canHoldRequests } from '../lib/api.js';
import { urlQuery } from '../lib/service.js';
import { parseVerdict } from '../lib/verdict.js';
import { noteReachable, WEB_ORIGINS } from './identity.js';
import { addFoundRule, addressRuleRegex, FRAMES, hasFoundRule, hostRuleRegex, isClean,
  isGateOn, markClean, openGate } from './rules.js';
import { sessionGet, sessionSet, settings, started } from './state.js';
import { hostOf, isAllowed, isWebAddress, judge, knownVerdict, recordBlock, remember,
  rememberFound, withoutFragment } from './verdicts.js';

// {reason, body} when the page must not load ('found', or 'unreachable' when the service does
// not answer and pages are to be blocked then); null when it may.
export async function decide(address) {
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
    verdict.domain || verdict.phishing
      ? addFoundRule(`host:${host}`, hostRuleRegex(host), host)
      : addFoundRule(`url:${withoutFragment(address)}`, addressRuleRegex(address), ''),
  ]);
  return { reason: 'found', body: answer.body };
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
// Chromium: the gate page asks here, then goes on to the page or to the block page.

export async function gateAnswer(message, sender) {
  const address = String(message.address);
  if (!isWebAddress(address) || !sender.tab) return { to: '' };
  await started;
  if (message.found?.status === 200) {
    remember(urlQuery(address), 200, String(message.found.body));
    noteReachable(true).catch(() => {});
  }
  const outcome = await decide(address);
  if (outcome) return { to: await recordBlock(sender.tab.id, sender.frameId ?? 0, address, outcome) };
  return { to: (await openGate(address)) ? address : '' };
}

// The gate page found the address clean with the service itself.
export async function noteClean(message) {
  const address = String(message.address);
  if (!isWebAddress(address)) return false;
  remember(urlQuery(address), 204, '');
  noteReachable(true).catch(() => {});
  await markClean(hostOf(address));
  return openGate(address);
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
  await started;
  const host = hostOf(address);
  // The hosts found clean, into memory (after a worker restart) before isClean looks.
  await sessionGet('clean', {});
  // A found rule has it already.
  if (await hasFoundRule(address)) return;
  if (isGateOn() && !isClean(host) && !(await isAllowed(host))) {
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
