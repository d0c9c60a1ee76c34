// The lists' compact filter, as the service serves it ("/lists/filter"): for every entry of the
// Domains and URL-Blacklist lists a 4-byte hash of its key, sorted. The key of an entry value
// (which begins with "." or "/") is the value up to its second separator ("." or "/") after its
// first character, or up to its first when it has only one; a value with no further separator
// stands whole, by its length. An address that contains a value holds its key at one of its own
// separators, ending at the next one or the one after: so testing those two spans at every
// separator misses no address that an entry matches. The few other addresses that pass are
// asked about with one URL query, which gives the exact answer.
import { urlQuery } from './service.js';

export const FILTER_MAGIC = 'QLF1';

const FNV_BASIS = 0x811c9dc5;
const FNV_PRIME = 0x01000193;

export function fnv1a(text, from = 0, to = text.length) {
  let h = FNV_BASIS;
  for (let i = from; i < to; i += 1) h = Math.imul(h ^ (text.charCodeAt(i) & 0xff), FNV_PRIME);
  return h >>> 0;
}

function isSeparator(code) {
  return code === 0x2e || code === 0x2f; // "." or "/"
}

// The key of an entry value, or null when the value stands whole.
export function filterKeyOf(value) {
  let first = -1;
  for (let i = 1; i < value.length; i += 1) {
    if (!isSeparator(value.charCodeAt(i))) continue;
    if (first >= 0) return value.slice(0, i);
    first = i;
  }
  return first < 0 ? null : value.slice(0, first);
}

// A-Z for a-z alone, as the service compares.
export function asciiUpper(text) {
  return text.replace(/[a-z]+/g, (s) => s.toUpperCase());
}

function holds(sorted, h) {
  let lo = 0;
  let hi = sorted.length - 1;
  while (lo <= hi) {
    const mid = (lo + hi) >>> 1;
    const v = sorted[mid];
    if (v === h) return true;
    if (v < h) lo = mid + 1;
    else hi = mid - 1;
  }
  return false;
}

function anyAtSeparators(text, from, to, keys, literals, lengths) {
  for (let p = from; p < to; p += 1) {
    if (!isSeparator(text.charCodeAt(p))) continue;
    let h = FNV_BASIS;
    let ends = 0;
    let next = 0;
    for (let i = p; i < to && ends < 2; i += 1) {
      let code = text.charCodeAt(i);
      if (code >= 0x61 && code <= 0x7a) code -= 0x20; // a-z as A-Z
      if (i > p && isSeparator(code)) {
        if (holds(keys, h >>> 0)) return true;
        ends += 1;
      }
      h = Math.imul(h ^ (code & 0xff), FNV_PRIME);
      if (ends === 0 && lengths.length) {
        const length = i - p + 1;
        while (next < lengths.length && lengths[next] < length) next += 1;
        if (next < lengths.length && lengths[next] === length && holds(literals, h >>> 0)) {
          return true;
        }
      }
    }
  }
  return false;
}

// Whether an address, as the service's URL query reads it, may match an entry: true for every
// address that an entry matches, and for a few more. Letters compare as the service compares
// them, a-z as A-Z.
export function mayMatch(filter, full) {
  const scheme = full.indexOf('://');
  if (scheme < 0) return false;
  const hostBegin = scheme + 3;
  let hostEnd = full.indexOf('/', hostBegin);
  if (hostEnd < 0) hostEnd = full.length;
  return anyAtSeparators(full, hostBegin, hostEnd, filter.host, filter.hostLiteral,
    filter.literalLengths) ||
    anyAtSeparators(full, 0, full.length, filter.full, filter.fullLiteral, filter.literalLengths);
}

const littleEndian = new Uint8Array(new Uint32Array([1]).buffer)[0] === 1;

function words(buffer, offset, count) {
  if (littleEndian) return new Uint32Array(buffer, offset, count);
  const view = new DataView(buffer, offset, count * 4);
  return Uint32Array.from({ length: count }, (_, i) => view.getUint32(i * 4, true));
}

// The filter from the service's answer (an ArrayBuffer); throws when it is not one. The arrays
// are views on the answer itself: nothing is copied.
export function parseFilter(buffer) {
  const bytes = new Uint8Array(buffer);
  const view = new DataView(buffer);
  if (bytes.length < 8 || String.fromCharCode(...bytes.subarray(0, 4)) !== FILTER_MAGIC) {
    throw new Error('not a list filter');
  }
  const headerBytes = view.getUint32(4, true);
  let at = 8 + headerBytes;
  if (headerBytes % 4 || at + 20 > bytes.length) throw new Error('a list filter cut short');
  const header = JSON.parse(new TextDecoder().decode(bytes.subarray(8, at)));
  const counts = [0, 1, 2, 3, 4].map((i) => view.getUint32(at + 4 * i, true));
  at += 20;
  if (at + 4 * counts.reduce((a, b) => a + b, 0) !== bytes.length) {
    throw new Error('a list filter of the wrong size');
  }
  const arrays = counts.map((count) => {
    const array = words(buffer, at, count);
    at += 4 * count;
    return array;
  });
  const [host, full, hostLiteral, fullLiteral, literalLengths] = arrays;
  return { version: String(header.version), values: Number(header.values) || 0, host, full,
    hostLiteral, fullLiteral, literalLengths, bytes: bytes.length };
}

// Characters that fetch would escape or rewrite in "url=..." (or that a URL query escapes:
// lib/service.js), besides the controls, the space and everything past ASCII; "[" and "]" as
// well, to be safe.
const REWRITTEN = new Set(Array.from('"#\'<>[\\]^`{|}', (ch) => ch.charCodeAt(0)));

// Whether fetch sends the address in "url=..." as it stands, so that the service reads it as it
// stands: only characters that no one rewrites, no "." or ".." segment (nor one written
// "%2e") for fetch to resolve, and no empty query that it would drop. Most addresses are.
export function sentAsItStands(address) {
  for (let i = 0; i < address.length; i += 1) {
    const code = address.charCodeAt(i);
    if (code <= 0x20 || code >= 0x7f || REWRITTEN.has(code)) return false;
  }
  return !address.includes('/.') && !address.includes('%2e') && !address.includes('%2E') &&
    !address.endsWith('?');
}

// The text the service's URL query reads for an address: the value of "url=..." in the request
// target as fetch sends it to base (which resolves "." and ".." segments and escapes a few
// characters on its way), upper case.
export function queryTextFor(base, query) {
  const target = new URL(`${base}/${query}`);
  return asciiUpper(`${target.pathname}${target.search}`.slice(1 + query.indexOf('=') + 1));
}

// The text mayMatch takes for an address on its way to base: the address itself where the
// service reads it as it stands (mayMatch compares letters as the service does), else what the
// service reads.
export function matchTextFor(base, address) {
  return sentAsItStands(address) ? address : queryTextFor(base, urlQuery(address));
}
