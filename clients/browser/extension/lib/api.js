// The extension API, and what the browsers that load this extension do differently, named by
// what the code relies on. The other modules ask here and never which browser they run in.
// (gate.js, a classic script for speed, finds the API object the same way itself.)

// browser.* where the browser has it (promises everywhere), chrome.* otherwise (Chromium's
// Manifest V3 API returns promises as well).
export const api = globalThis.browser ?? globalThis.chrome;

// Whether a blocking webRequest listener may hold a request until it is judged. Firefox lets an
// extension do so; Chromium grants it to extensions installed by policy alone, and quietly never
// calls such a listener otherwise. Only Firefox has runtime.getBrowserInfo.
export const canHoldRequests = typeof api?.runtime?.getBrowserInfo === 'function';

// Where requests cannot be held, whether the browser judges them itself by the
// declarativeNetRequest rules this extension sets (dynamic rules for the lists, session rules for
// the hold and the found hosts).
export const usesRules = !canHoldRequests &&
  Boolean(api?.declarativeNetRequest?.updateDynamicRules);

// The web pages the host permission covers.
export const WEB_ORIGINS = ['http://*/*', 'https://*/*'];

// A call into the browser, which keeps a background service worker from being stopped while it
// is idle.
export function keepAwake() {
  api.runtime.getPlatformInfo?.().catch(() => {});
}

// Whether a read of storage.managed failed only because no policy names this extension: Chromium
// then answers with nothing, Firefox refuses the read ("Managed storage manifest not found").
export function isNoPolicyError(error) {
  return /manifest not found/i.test(String(error?.message ?? error));
}
