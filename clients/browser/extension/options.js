// The options page: the service's address (and whether the service answers there), the
// machine's product ID, fail open or closed, Chromium's hold, and the sites allowed this session.
// An option the administrator set is shown as theirs and cannot be changed here (the background
// refuses to store it as well).
import { api } from './lib/api.js';
import { $ } from './lib/page.js';
import { DEFAULTS, normaliseServiceAddress, readSettings } from './lib/settings.js';

function say(text, isError = false) {
  $('message').textContent = text;
  $('message').classList.toggle('error', isError);
}

let managed = [];

function showManaged(keys, notes) {
  managed = keys;
  for (const key of Object.keys(DEFAULTS)) {
    const input = $(key);
    const isManaged = keys.includes(key);
    input.disabled = isManaged;
    const label = input.closest('label') ?? document.querySelector(`label[for="${key}"]`);
    let mark = label.querySelector('.managed-mark');
    if (isManaged && !mark) {
      mark = document.createElement('span');
      mark.className = 'managed-mark';
      mark.textContent = ' (set by your administrator)';
      label.append(mark);
    } else if (!isManaged && mark) {
      mark.remove();
    }
  }
  $('managedNote').hidden = keys.length === 0;
  $('managedProblems').hidden = notes.length === 0;
  $('managedProblems').textContent = notes
    .map((note) => `${note[0].toUpperCase()}${note.slice(1)}.`).join(' ');
  // Nothing left to save when the administrator set every option.
  document.querySelector('button[type=submit]').disabled =
    Object.keys(DEFAULTS).every((key) => keys.includes(key));
}

async function init() {
  const { values, managed: keys, notes } = await readSettings();
  $('serviceAddress').value = values.serviceAddress;
  $('productId').value = values.productId;
  $('failClosed').checked = values.failClosed;
  $('holdFirstVisit').checked = values.holdFirstVisit;
  showManaged(keys, notes);
  await Promise.all([showServiceState(), showAllowed()]);
}

async function showServiceState() {
  const state = await api.runtime.sendMessage({ type: 'recheck' });
  const box = $('serviceState');
  box.className = state.reachable && state.genuine ? 'ok' : 'error';
  box.textContent = !state.reachable ? 'Nothing answers at this address: protection is off.'
    : !state.genuine ? 'Something answers at this address, but it is not the genuine service.'
      : 'The genuine service answers at this address.';
}

async function showAllowed() {
  const hosts = await api.runtime.sendMessage({ type: 'allowed' });
  $('allowed-empty').hidden = hosts.length > 0;
  $('allowed').replaceChildren(...hosts.map((host) => {
    const item = document.createElement('li');
    const name = document.createElement('span');
    name.textContent = host;
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.textContent = 'Remove';
    remove.setAttribute('aria-label', `Remove ${host}`);
    remove.addEventListener('click', async () => {
      await api.runtime.sendMessage({ type: 'disallow', host });
      await showAllowed();
    });
    item.append(name, ' ', remove);
    return item;
  }));
}

$('form').addEventListener('submit', async (event) => {
  event.preventDefault();
  const changes = {
    serviceAddress: $('serviceAddress').value,
    productId: $('productId').value,
    failClosed: $('failClosed').checked,
    holdFirstVisit: $('holdFirstVisit').checked,
  };
  for (const key of managed) delete changes[key];
  if ('serviceAddress' in changes) {
    const address = normaliseServiceAddress(changes.serviceAddress);
    if (address instanceof Error) {
      say(`Not saved: ${address.message}.`, true);
      return;
    }
    changes.serviceAddress = address;
  }
  const answer = await api.runtime.sendMessage({ type: 'saveSettings', changes });
  if (answer?.error) {
    say(`Not saved: ${answer.error}.`, true);
    return;
  }
  if ('serviceAddress' in changes) $('serviceAddress').value = changes.serviceAddress;
  say(answer.refused.length ? 'Saved, except what your administrator set.' : 'Saved.');
  await showServiceState();
});

init().catch((error) => say(`The options could not be read: ${error}`, true));
