// The options: what an administrator set for the browser (storage.managed: Chromium's policy
// for the extension, Firefox's "3rdparty" extension policy) over what the person chose on the
// options page (storage.local) over the defaults. The service address may only name this
// machine: the addresses a person visits never leave it.
import { api, isNoPolicyError } from './api.js';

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

// The type of each option, as managed_schema.json declares it to Chromium.
export const TYPES = Object.freeze({
  serviceAddress: 'string',
  productId: 'string',
  failClosed: 'boolean',
  holdFirstVisit: 'boolean',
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

// One option's value as the extension uses it, or an Error saying why it cannot be used.
function checkOption(key, value) {
  if (!Object.hasOwn(TYPES, key)) return new Error('not an option of this extension');
  if (typeof value !== TYPES[key]) return new Error(`not a ${TYPES[key]}`);
  if (key === 'serviceAddress') return normaliseServiceAddress(value);
  if (key === 'productId') return value.trim();
  return value;
}

// The options from the three sources. Managed values must have the schema's type and be valid:
// one that is not is left out (the person's or the default value holds) with a note saying
// why. The person's own values are read as the options page has always written them.
// Returns { values, managed: the keys the administrator set, notes: text for each value left out }.
export function mergeSettings(local = {}, managed = {}) {
  const values = { ...DEFAULTS };
  for (const key of Object.keys(DEFAULTS)) {
    if (local[key] === undefined) continue;
    if (key === 'failClosed') values.failClosed = local.failClosed === true;
    else if (key === 'holdFirstVisit') values.holdFirstVisit = local.holdFirstVisit !== false;
    else if (key === 'productId') values.productId = String(local.productId);
    else {
      const address = normaliseServiceAddress(local.serviceAddress);
      if (!(address instanceof Error)) values.serviceAddress = address;
    }
  }
  const managedKeys = [];
  const notes = [];
  for (const [key, value] of Object.entries(managed ?? {})) {
    const checked = checkOption(key, value);
    if (checked instanceof Error) {
      notes.push(`the administrator's ${key} (${JSON.stringify(value)}) is not used: ` +
        `${checked.message}`);
      continue;
    }
    values[key] = checked;
    managedKeys.push(key);
  }
  return { values, managed: managedKeys, notes };
}

// How long the first read of the administrator's settings may take. Chromium answers it once
// its policies are loaded, a second or two after it starts (seen far longer now and then);
// should it not answer at all, the extension still protects with the person's settings.
const MANAGED_WAIT_MS = 15000;
let onLateManaged = () => {};
// Called when the administrator's settings came after the wait: they hold from then on.
export function whenManagedComesLate(listener) {
  onLateManaged = listener;
}

// What the administrator set: nothing where the browser has no managed storage, no policy for
// the extension or cannot read it.
async function readManaged(storage, waitMs) {
  if (!storage?.managed?.get) return { values: {}, notes: [] };
  const read = (async () => storage.managed.get(Object.keys(DEFAULTS)))().then(
    (got) => ({ values: got && typeof got === 'object' ? got : {}, notes: [] }),
    (error) => {
      // No policy for the extension: the usual case.
      if (isNoPolicyError(error)) return { values: {}, notes: [] };
      const text = String(error?.message ?? error);
      return { values: {}, notes: [`the administrator's settings could not be read: ${text}`] };
    });
  let timer;
  const late = new Promise((resolve) => {
    timer = setTimeout(() => resolve(null), waitMs);
  });
  const first = await Promise.race([read, late]);
  clearTimeout(timer);
  if (first) return first;
  read.then(() => onLateManaged());
  return { values: {}, notes: [`the administrator's settings did not come within ${waitMs / 1000} s;` +
    ' they hold once they come'] };
}

// The options with where they come from. The managed ones are read first: nothing asks the
// service before the administrator's address is known.
export async function readSettings(storage = api.storage, waitMs = MANAGED_WAIT_MS) {
  const managed = await readManaged(storage, waitMs);
  const local = await storage.local.get(Object.keys(DEFAULTS));
  const merged = mergeSettings(local, managed.values);
  merged.notes.unshift(...managed.notes);
  return merged;
}

export async function loadSettings(storage = api.storage, waitMs = MANAGED_WAIT_MS) {
  const { values, notes } = await readSettings(storage, waitMs);
  for (const note of notes) console.warn('QLFirewall:', note);
  return values;
}

// Checks options the person saves and leaves out those the administrator set. Returns
// { values: what may be stored, refused: the managed keys asked for } or an Error for the first
// value that is wrong.
export function checkChanges(changes, managedKeys) {
  const values = {};
  const refused = [];
  for (const [key, value] of Object.entries(changes ?? {})) {
    if (managedKeys.includes(key)) {
      refused.push(key);
      continue;
    }
    const checked = checkOption(key, value);
    if (checked instanceof Error) return new Error(`${key}: ${checked.message}`);
    values[key] = checked;
  }
  return { values, refused };
}
