// Talking to the service: one query per fetch (the service answers one request per connection
// and closes it), the verdict read from the status code and, for 200, the body.
const APP_NAME = 'DODUDir';
// What the service proves itself with when the product ID cannot be read.
const IDENTITY_FALLBACK_TEXT = 'QLIdentityUnknown';
// How a person starts the service on this system.
export const HOW_TO_START = globalThis.navigator?.userAgent?.includes('Windows')
  ? 'To start it: open Services (services.msc) and start "QLFirewallService"'
  : 'To start it: sudo systemctl start QLFirewallService';
// How long one query may take before the service counts as not answering.
const QUERY_TIMEOUT_MS = 2000;

// The value of a query as the request target carries it. The address goes as the browser has
// it; what the request line cannot hold (spaces, control characters, anything past ASCII) and
// what fetch would cut off or rewrite ("#" would end the target, "\" would become "/") is
// percent-encoded.
export function encodeQueryValue(text) {
  let out = '';
  for (const ch of String(text)) {
    const code = ch.codePointAt(0);
    out += code <= 0x20 || code >= 0x7f || ch === '#' || ch === '\\' ? encodeURIComponent(ch)
      : ch;
  }
  return out;
}

export function urlQuery(address) {
  return `url=${encodeQueryValue(address)}`;
}

// A cookie's domain without the leading "." that marks a domain cookie.
export function cookieHost(domain) {
  return String(domain).replace(/^\./, '');
}

export function cookieQuery(domain) {
  return `cookie=${encodeQueryValue(cookieHost(domain))}`;
}

// Firefox hands a blocking webRequest listener the requests of no urgent kind in batches, sent
// when the browser's main thread is idle (up to a quarter of a second later); its XMLHttpRequest
// is of an urgent kind, its fetch is not. The extension's own queries pass its own listener, and
// a navigation waits for its query: in Firefox they go by XMLHttpRequest.
const QUERY_BY_XHR = typeof globalThis.XMLHttpRequest === 'function' &&
  typeof globalThis.browser?.runtime?.getBrowserInfo === 'function';

function askByXhr(url, timeoutMs) {
  return new Promise((resolve, reject) => {
    const asked = new URL(url).href;
    const xhr = new XMLHttpRequest();
    xhr.open('GET', asked);
    xhr.timeout = timeoutMs;
    xhr.setRequestHeader('Cache-Control', 'no-store');
    xhr.onload = () => {
      // A redirect is not the service's answer (fetch is told so with redirect: 'error').
      if (xhr.responseURL !== asked) reject(new Error('the service redirected'));
      else resolve({ status: xhr.status, body: xhr.status === 200 ? xhr.responseText : '' });
    };
    xhr.onerror = () => reject(new Error('the service did not answer'));
    xhr.ontimeout = xhr.onerror;
    xhr.send();
  });
}

// {status, body} of one request to base + '/' + target; throws when the service does not answer
// (refused, timed out, or not HTTP at all).
export async function ask(base, target, timeoutMs = QUERY_TIMEOUT_MS) {
  if (QUERY_BY_XHR) return askByXhr(`${base}/${target}`, timeoutMs);
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), timeoutMs);
  try {
    const response = await fetch(`${base}/${target}`, {
      signal: controller.signal,
      cache: 'no-store',
      credentials: 'omit',
      redirect: 'error',
      referrerPolicy: 'no-referrer',
    });
    // A 204 carries the body "0", which fetch does not hand on; only 200 bodies mean anything.
    const body = response.status === 200 ? await response.text() : '';
    return { status: response.status, body };
  } finally {
    clearTimeout(timer);
  }
}

function latin1OrUtf8(text) {
  const codes = Array.from(text, (ch) => ch.codePointAt(0));
  if (codes.every((c) => c <= 0xff)) return Uint8Array.from(codes);
  return new TextEncoder().encode(text);
}

// The identity proof as the service computes it: SHA-1 over the machine text with each byte
// XORed with the application name's byte at the same position modulo its length, in lowercase
// hex.
export async function identityProof(machineText, appName = APP_NAME) {
  const data = latin1OrUtf8(machineText);
  const key = latin1OrUtf8(appName);
  const mixed = data.map((b, i) => b ^ key[i % key.length]);
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-1', mixed));
  return Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('');
}

// The proofs a genuine service may give. With a product ID, only the proof over it. Without
// one, the proof over the fallback text and the one over empty text: a machine where no product
// ID is stored at all (a fresh Linux install) proves itself with the latter.
export async function expectedProofs(productId) {
  if (productId) return [await identityProof(productId)];
  return [await identityProof(IDENTITY_FALLBACK_TEXT), await identityProof('')];
}

// {reachable, genuine, proof}: asks "/integrity-local" and compares.
export async function checkIdentity(base, productId) {
  let answer;
  try {
    answer = await ask(base, 'integrity-local');
  } catch {
    return { reachable: false, genuine: false, proof: '' };
  }
  const proof = answer.status === 200 ? answer.body.trim() : '';
  const genuine = /^[0-9a-f]{40}$/.test(proof) &&
    (await expectedProofs(productId)).includes(proof);
  return { reachable: true, genuine, proof };
}
