// The extension API: browser.* where the browser has it (promises everywhere), chrome.* otherwise
// (Chromium's Manifest V3 API returns promises as well).
export const api = globalThis.browser ?? globalThis.chrome;
