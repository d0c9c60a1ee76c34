// What the background keeps: the session state (storage.session lives until the browser ends,
// across worker restarts), mirrored in memory; the settings, read once until they change; and
// whether the worker has started.
import { api } from '../lib/api.js';
import { loadSettings } from '../lib/settings.js';

// Only this worker writes the session state, so it keeps a copy in memory: a navigation reads
// it without a round trip to the storage. Readers get their own copy to change.
const mirror = new Map();

export async function sessionGet(key, fallback) {
  if (!mirror.has(key)) {
    const got = await api.storage.session.get(key);
    if (!mirror.has(key)) mirror.set(key, got[key]);
  }
  const value = mirror.get(key);
  return value === undefined ? fallback : structuredClone(value);
}

export async function sessionSet(key, value) {
  mirror.set(key, structuredClone(value));
  await api.storage.session.set({ [key]: value });
}

// The copy in memory as it stands, without waiting for the storage (undefined before the first
// read or write); not to be changed.
export function sessionPeek(key) {
  return mirror.get(key);
}

// Sets the copy in memory at once and the storage in the background: for what a waiting page
// needs now and the storage may follow.
export function sessionSetSoon(key, value) {
  mirror.set(key, structuredClone(value));
  api.storage.session.set({ [key]: value }).catch(() => {});
}

// One read-modify-write of session state (or of the session rules) at a time.
let exclusiveQueue = Promise.resolve();
export function exclusive(work) {
  const run = exclusiveQueue.then(work);
  exclusiveQueue = run.catch(() => {});
  return run;
}

export function sessionUpdate(key, fallback, change) {
  return exclusive(async () => {
    const value = change(await sessionGet(key, fallback));
    await sessionSet(key, value);
    return value;
  });
}

let settingsPromise = null;
export function settings() {
  settingsPromise ??= loadSettings();
  return settingsPromise;
}
export function forgetSettings() {
  settingsPromise = null;
}

// Settles once the worker has restored what it holds (the hold, the service's state).
let markStarted;
export const started = new Promise((resolve) => {
  markStarted = resolve;
});
export function noteStarted() {
  markStarted();
}
