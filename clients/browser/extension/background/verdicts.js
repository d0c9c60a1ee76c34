// Verdicts: the service asked about addresses and cookies (answers kept a short while), what
// this session found and allowed, and the records the block page reads.
import { api } from '../lib/api.js';
import { ask } from '../lib/service.js';
import { parseVerdict } from '../lib/verdict.js';
import { noteReachable } from './identity.js';
import { sessionGet, sessionUpdate, settings } from './state.js';

// Answers are kept this long, so that a page loaded again soon is not asked about again.
const CACHE_MS = 60 * 1000;
// At most this many answers are kept (the oldest go first).
const CACHE_ENTRIES = 2000;
// The latest found pages remembered for the block page and the popup.
const MAX_FOUND = 200;
// The latest block pages whose record is kept (a block page older than that shows nothing).
const MAX_BLOCKS = 200;

const BLOCK_PAGE = api.runtime.getURL('block.html');

export function isWebAddress(address) {
  return /^https?:\/\//i.test(address);
}

export function hostOf(address) {
  try {
    return new URL(address).hostname;
  } catch {
    return '';
  }
}

export function withoutFragment(address) {
  return address.split('#')[0];
}

const cache = new Map(); // query -> {time, status, body}
const asking = new Map(); // query -> the answer on its way

// {status, body}, or null when the service does not answer.
export async function judge(query) {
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

// An answer had elsewhere (by the gate page from the service itself), kept as if asked here.
export function remember(query, status, body) {
  cache.delete(query);
  cache.set(query, { time: Date.now(), status, body });
  while (cache.size > CACHE_ENTRIES) cache.delete(cache.keys().next().value);
}

export function forgetAnswers() {
  cache.clear();
}

// The answers about the host's addresses ("url=..."), so that it is asked about again.
export function forgetAnswersForHost(host) {
  for (const query of cache.keys()) if (hostOf(query.slice(4)) === host) cache.delete(query);
}

export async function isAllowed(host) {
  return (await sessionGet('allowed', [])).includes(host);
}

// What this session found for the address: for itself, or for its host on the bad-domain list
// or by the phishing checks.
export async function knownVerdict(address) {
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

export async function rememberFound(address, body) {
  await sessionUpdate('found', [], (found) => {
    const kept = found.filter((f) => f.address !== address);
    kept.push({ address, body, time: Date.now() });
    return kept.slice(-MAX_FOUND);
  });
}

// The block page finds what to show here, by the token in its address, and only from the tab
// it was sent to: any page may open the block page, but only the extension makes a record.
export async function recordBlock(tabId, frameId, address, outcome) {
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
