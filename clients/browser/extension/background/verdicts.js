// Verdicts: the service asked about addresses and cookies (its verdict values kept a short
// while), what this session found, allowed and went on to, and the records the block and notice
// pages read.
import { hostOf, withoutFragment } from '../lib/address.js';
import { api } from '../lib/api.js';
import { BoundedMap } from '../lib/bounded.js';
import { askVerdict } from '../lib/verdict.js';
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
// The latest addresses a person went on to from a notice or a block page about that address
// alone.
const MAX_PASSED = 200;

const BLOCK_PAGE = api.runtime.getURL('block.html');
const NOTICE_PAGE = api.runtime.getURL('notice.html');

const cache = new BoundedMap(CACHE_ENTRIES); // query -> {time, verdict}
const asking = new Map(); // query -> the verdict on its way

// The verdict value (lib/verdict.js), or null when the service does not answer.
export async function judge(query) {
  const hit = cache.get(query);
  if (hit && Date.now() - hit.time < CACHE_MS) return hit.verdict;
  if (!asking.has(query)) {
    asking.set(query, askService(query).finally(() => asking.delete(query)));
  }
  return asking.get(query);
}

async function askService(query) {
  const { serviceAddress } = await settings();
  let verdict;
  // The badge and the identity check follow on their own; the verdict does not wait for them.
  try {
    verdict = await askVerdict(serviceAddress, query);
  } catch {
    noteReachable(false).catch(() => {});
    return null;
  }
  noteReachable(true).catch(() => {});
  cache.set(query, { time: Date.now(), verdict });
  return verdict;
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

// What this session found for the address: for itself, or for its host by a finding about the
// whole host (a bad-domain list entry, a trick in the host name). null when nothing.
export async function knownVerdict(address) {
  const found = (await sessionGet('found', [])).filter((f) => f.verdict);
  const exact = found.findLast((f) => withoutFragment(f.address) === withoutFragment(address));
  if (exact) return exact.verdict;
  const host = hostOf(address);
  const sameHost = found.findLast((f) => f.verdict.covers === 'host' &&
    f.verdict.action === 'block' && hostOf(f.address) === host);
  return sameHost ? sameHost.verdict : null;
}

export async function rememberFound(address, verdict) {
  await sessionUpdate('found', [], (found) => {
    const kept = found.filter((f) => f.address !== address);
    kept.push({ address, verdict, time: Date.now() });
    return kept.slice(-MAX_FOUND);
  });
}

// The addresses a person chose to go on to (from a notice, or from a block page about that
// address alone): let through for the rest of the session. Kept without their fragments and
// without "http:" or "https:", so that the same address reached over HTTPS (a browser that
// upgrades a site it knows to want HTTPS) is let through as well.
function passedKey(address) {
  return withoutFragment(address).replace(/^https?:/i, '');
}

export async function hasPassed(address) {
  return (await sessionGet('passed', [])).includes(passedKey(address));
}

export async function rememberPassed(address) {
  const key = passedKey(address);
  await sessionUpdate('passed', [], (passed) =>
    [...passed.filter((a) => a !== key), key].slice(-MAX_PASSED));
}

// The block or notice page finds what to show here, by the token in its address, and only from
// the tab it was sent to: any page may open those pages, but only the extension makes a record.
export async function recordBlock(tabId, frameId, address, outcome) {
  const token = crypto.randomUUID();
  await sessionUpdate('blocks', {}, (blocks) => {
    blocks[token] = { tabId, frameId, address, reason: outcome.reason,
      verdict: outcome.verdict ?? null, time: Date.now() };
    const tokens = Object.keys(blocks);
    while (tokens.length > MAX_BLOCKS) delete blocks[tokens.shift()];
    return blocks;
  });
  return `${outcome.reason === 'notice' ? NOTICE_PAGE : BLOCK_PAGE}#${token}`;
}
