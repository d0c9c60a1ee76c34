// The extension's options in Node without a browser: the administrator's values over the
// person's over the defaults, what a managed value must be to be used, managed storage that is
// missing or fails, what a save may store, and Chromium's schema against the options.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { test } from 'node:test';

const EXTENSION = new URL('../../clients/browser/extension/', import.meta.url);
const { DEFAULTS, TYPES, checkChanges, loadSettings, mergeSettings, readSettings,
  whenManagedComesLate } =
  await import(new URL('lib/settings.js', EXTENSION));

// A browser's storage: local holds what the options page stored; managed answers as given.
function storage(local, managed) {
  return {
    local: { get: async (keys) => Object.fromEntries(Object.entries(local)
      .filter(([key]) => keys.includes(key))) },
    managed,
  };
}

test('the administrator\'s values win over the person\'s, which win over the defaults', () => {
  const local = { serviceAddress: 'http://127.0.0.1:4000', failClosed: true, productId: 'mine' };
  const managed = { serviceAddress: 'http://[::1]:5000/', holdFirstVisit: false };
  const { values, managed: keys, notes } = mergeSettings(local, managed);
  assert.deepEqual(values, { serviceAddress: 'http://[::1]:5000', productId: 'mine',
    failClosed: true, holdFirstVisit: false });
  assert.deepEqual(keys.sort(), ['holdFirstVisit', 'serviceAddress']);
  assert.deepEqual(notes, []);
  // Nothing set anywhere: the defaults, nothing managed.
  assert.deepEqual(mergeSettings({}, {}), { values: { ...DEFAULTS }, managed: [], notes: [] });
  // The person's values are read as they always were: a bad address gives the default.
  assert.equal(mergeSettings({ serviceAddress: 'http://192.0.2.7:1' }).values.serviceAddress,
    DEFAULTS.serviceAddress);
});

test('a managed value of the wrong type or not valid is left out with a note', () => {
  const local = { serviceAddress: 'http://127.0.0.1:4000', failClosed: true };
  const cases = [
    // key, managed value, what the note says
    ['serviceAddress', 'http://192.0.2.7:21322', 'must run on this machine'],
    ['serviceAddress', 'https://127.0.0.1:1', 'plain http'],
    ['serviceAddress', 21322, 'not a string'],
    ['failClosed', 'false', 'not a boolean'],
    ['failClosed', 0, 'not a boolean'],
    ['holdFirstVisit', null, 'not a boolean'],
    ['productId', ['x'], 'not a string'],
    ['somethingElse', true, 'not an option'],
  ];
  for (const [key, value, words] of cases) {
    const { values, managed, notes } = mergeSettings(local, { [key]: value });
    const expected = mergeSettings(local, {}).values;
    assert.deepEqual(values, expected, `${key}=${JSON.stringify(value)}`);
    assert.deepEqual(managed, [], key);
    assert.equal(notes.length, 1, key);
    assert.match(notes[0], new RegExp(`administrator's ${key} .*${words}`), notes[0]);
  }
  // A bad one does not spoil the good ones beside it.
  const mixed = mergeSettings({}, { serviceAddress: 'http://127.0.0.1:9', failClosed: 'yes' });
  assert.equal(mixed.values.serviceAddress, 'http://127.0.0.1:9');
  assert.equal(mixed.values.failClosed, false);
  assert.deepEqual(mixed.managed, ['serviceAddress']);
});

test('without managed storage, or when it fails, the person\'s values and the defaults hold', async () => {
  const local = { serviceAddress: 'http://127.0.0.1:4000' };
  const warned = [];
  const warn = console.warn;
  console.warn = (...words) => warned.push(words.join(' '));
  try {
    const cases = [
      // managed storage, whether a note tells of it
      [undefined, false],
      [{}, false],
      [{ get: async () => ({}) }, false],
      [{ get: async () => undefined }, false],
      // Firefox without a policy for the extension.
      [{ get: async () => { throw new Error('Managed storage manifest not found'); } }, false],
      [{ get: async () => { throw new Error('policy service down'); } }, true],
      [{ get: () => Promise.reject(new TypeError('boom')) }, true],
    ];
    for (const [managed, noted] of cases) {
      const read = await readSettings(storage(local, managed));
      assert.equal(read.values.serviceAddress, 'http://127.0.0.1:4000');
      assert.equal(read.values.failClosed, false);
      assert.deepEqual(read.managed, []);
      assert.equal(read.notes.length, noted ? 1 : 0, String(managed?.get));
    }
    warned.length = 0;
    const values = await loadSettings(storage(local, { get: async () => ({ failClosed: 1 }) }));
    assert.equal(values.failClosed, false);
    assert.equal(warned.length, 1);
    assert.match(warned[0], /failClosed/);
  } finally {
    console.warn = warn;
  }
});

test('managed storage is read before the person\'s, and with every option\'s key', async () => {
  const order = [];
  const read = await readSettings({
    managed: { get: async (keys) => {
      order.push('managed');
      assert.deepEqual([...keys].sort(), Object.keys(DEFAULTS).sort());
      return { serviceAddress: 'http://127.0.0.1:7000' };
    } },
    local: { get: async () => {
      order.push('local');
      return { serviceAddress: 'http://127.0.0.1:4000' };
    } },
  });
  assert.deepEqual(order, ['managed', 'local']);
  assert.equal(read.values.serviceAddress, 'http://127.0.0.1:7000');
});

test('managed storage that does not answer in time: the person\'s values, then the late ones', async () => {
  let answer;
  const managed = { get: () => new Promise((resolve) => {
    answer = resolve;
  }) };
  const came = new Promise((resolve) => whenManagedComesLate(resolve));
  // A short wait for the test; the extension waits far longer.
  const read = await readSettings(storage({ failClosed: true }, managed), 1);
  assert.equal(read.values.serviceAddress, DEFAULTS.serviceAddress);
  assert.equal(read.values.failClosed, true);
  assert.match(read.notes[0], /did not come within/);
  answer({ serviceAddress: 'http://127.0.0.1:7000' });
  await came;
  whenManagedComesLate(() => {});
});

test('a save stores the person\'s options and never one the administrator set', () => {
  const changes = { serviceAddress: ' http://localhost:4000/ ', productId: ' 1-2 ',
    failClosed: true, holdFirstVisit: false };
  assert.deepEqual(checkChanges(changes, []), { values: { serviceAddress: 'http://localhost:4000',
    productId: '1-2', failClosed: true, holdFirstVisit: false }, refused: [] });
  assert.deepEqual(checkChanges(changes, ['serviceAddress', 'failClosed']), {
    values: { productId: '1-2', holdFirstVisit: false }, refused: ['serviceAddress', 'failClosed'] });
  // A wrong value saves nothing; a managed key is refused whatever its value.
  const cases = [
    [{ serviceAddress: 'http://192.0.2.7:1', failClosed: true }, /serviceAddress: .*this machine/],
    [{ failClosed: 'true' }, /failClosed: not a boolean/],
    [{ unknown: 1 }, /unknown: not an option/],
  ];
  for (const [wrong, message] of cases) {
    const answer = checkChanges(wrong, []);
    assert.ok(answer instanceof Error, JSON.stringify(wrong));
    assert.match(answer.message, message);
  }
  assert.deepEqual(checkChanges({ serviceAddress: 42 }, ['serviceAddress']),
    { values: {}, refused: ['serviceAddress'] });
});

test('Chromium\'s schema names every option with its type, and the manifest names the schema', () => {
  const manifest = JSON.parse(fs.readFileSync(new URL('manifest.json', EXTENSION), 'utf8'));
  const schema = JSON.parse(fs.readFileSync(new URL(manifest.storage.managed_schema, EXTENSION),
    'utf8'));
  assert.equal(schema.type, 'object');
  assert.deepEqual(Object.fromEntries(Object.entries(schema.properties)
    .map(([key, property]) => [key, property.type])), { ...TYPES });
  assert.deepEqual(Object.keys(TYPES).sort(), Object.keys(DEFAULTS).sort());
  for (const [key, type] of Object.entries(TYPES)) assert.equal(typeof DEFAULTS[key], type, key);
});
