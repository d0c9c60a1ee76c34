// The options page: the service's address (and whether the service answers there), the
// machine's product ID, fail open or closed, Chromium's hold, and the sites allowed this session.
import { api } from './lib/api.js';
import { loadSettings, normaliseServiceAddress } from './lib/settings.js';

const $ = (id) => document.getElementById(id);

function say(text, isError = false) {
  $('message').textContent = text;
  $('message').classList.toggle('error', isError);
}

async function init() {
  const settings = await loadSettings();
  $('serviceAddress').value = settings.serviceAddress;
  $('productId').value = settings.productId;
  $('failClosed').checked = settings.failClosed;
  $('holdFirstVisit').checked = settings.holdFirstVisit;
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
  const address = normaliseServiceAddress($('serviceAddress').value);
  if (address instanceof Error) {
    say(`Not saved: ${address.message}.`, true);
    return;
  }
  await api.storage.local.set({
    serviceAddress: address,
    productId: $('productId').value.trim(),
    failClosed: $('failClosed').checked,
    holdFirstVisit: $('holdFirstVisit').checked,
  });
  $('serviceAddress').value = address;
  say('Saved.');
  await showServiceState();
});

init().catch((error) => say(`The options could not be read: ${error}`, true));
