// The extension API: browser.* where the browser has it (promises everywhere), chrome.* otherwise
// (Chromium's Manifest V3 API returns promises as well).
export const api = globalThis.browser ?? globalThis.chrome;

// Firefox lets an extension hold a request in a blocking webRequest listener; Chromium grants
// that to extensions installed by policy alone, and quietly never calls such a listener
// otherwise. Only Firefox has runtime.getBrowserInfo.
export const canHoldRequests = typeof api?.runtime?.getBrowserInfo === 'function';
