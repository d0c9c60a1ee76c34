// The options, kept in storage.local. The service address may only name this machine: the
// addresses a person visits never leave it.
import { api } from './api.js';

export const DEFAULTS = Object.freeze({
  // Where the service listens (its --port and --listen options).
  serviceAddress: 'http://127.0.0.1:21322',
  // The machine's product ID, as the service reads it; empty when unknown.
  productId: '',
  // When the service does not answer: false lets pages load, true shows the block page.
  failClosed: false,
  // Chromium: hold a navigation to a host not yet found clean this session until the service
  // has answered (false: such pages are checked while they load, as on a host found clean).
  holdFirstVisit: true,
});

const LOOPBACK_HOST = /^(127\.\d{1,3}\.\d{1,3}\.\d{1,3}|\[::1\]|localhost)$/i;

// The address as "http://host:port" (no path), or an Error naming what is wrong with it.
export function normaliseServiceAddress(text) {
  let url;
  try {
    url = new URL(String(text).trim());
  } catch {
    return new Error('not an address: write it as http://127.0.0.1:21322');
  }
  if (url.protocol !== 'http:') return new Error('the service speaks plain http://');
  if (!LOOPBACK_HOST.test(url.hostname)) {
    return new Error('the service must run on this machine (127.0.0.1, [::1] or localhost)');
  }
  if (url.username || url.password || (url.pathname !== '/' && url.pathname !== '') ||
      url.search || url.hash) {
    return new Error('give the address alone, without a path, query or user');
  }
  return `${url.protocol}//${url.host}`;
}

export async function loadSettings() {
  const stored = await api.storage.local.get(Object.keys(DEFAULTS));
  const settings = { ...DEFAULTS, ...stored };
  const address = normaliseServiceAddress(settings.serviceAddress);
  settings.serviceAddress = address instanceof Error ? DEFAULTS.serviceAddress : address;
  settings.productId = String(settings.productId ?? '');
  settings.failClosed = settings.failClosed === true;
  settings.holdFirstVisit = settings.holdFirstVisit !== false;
  return settings;
}
