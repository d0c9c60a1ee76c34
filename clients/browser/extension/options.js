// The options page: the service's address, the machine's product ID, fail open or closed.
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
  });
  $('serviceAddress').value = address;
  say('Saved.');
});

init().catch((error) => say(`The options could not be read: ${error}`, true));
