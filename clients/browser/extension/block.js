// The block page. Everything from the service or the address is set as text, never as HTML.
import { api } from './lib/api.js';
import { describeVerdict, parseVerdict } from './lib/verdict.js';

const params = new URLSearchParams(window.location.search);
// The background sends a page here with ?u=<address>&r=<reason>; a session rule sends a later
// visit with the address after "#". The verdict comes from the background alone.
const address = params.get('u') ?? window.location.hash.slice(1);
const reason = params.get('r') ?? 'found';

const $ = (id) => document.getElementById(id);

// Only a web address is ever opened from here.
const isWebAddress = /^https?:\/\//i.test(address);
// Inside a frame of some page, "Continue" is not offered: that page could trick a click on it.
const isTopLevel = window.top === window;

function showFound(body) {
  const verdict = parseVerdict(body);
  $('product').textContent = verdict.product ||
    'Nothing found for this address in this browser session';
  const list = $('reasons');
  list.replaceChildren();
  for (const sentence of describeVerdict(verdict)) {
    const item = document.createElement('li');
    item.textContent = sentence;
    list.append(item);
  }
  document.title = `Blocked: ${verdict.product || address}`;
}

function showUnreachable() {
  $('heading').textContent = 'The QLFirewallService does not answer';
  $('summary').textContent = 'Pages are held back until it answers again (the extension is ' +
    'set to fail closed). Start the service, then retry.';
  $('found').hidden = true;
  $('continue').hidden = true;
  $('retry').hidden = !isWebAddress;
  $('note').textContent = '';
  document.title = 'QLFirewallService does not answer';
}

async function init() {
  $('address').textContent = address;
  if (!isWebAddress || !isTopLevel) {
    $('continue').hidden = true;
    $('note').textContent = '';
  }
  if (reason === 'unreachable') {
    showUnreachable();
  } else {
    const body = await api.runtime.sendMessage({ type: 'verdict', address });
    if (!body) {
      // Not a page this session found anything on: nothing to continue to from here.
      $('continue').hidden = true;
      $('note').textContent = '';
    }
    showFound(body);
  }
  $('back').focus();
}

$('back').addEventListener('click', () => {
  if (window.history.length > 1) window.history.back();
  else window.location.replace('about:blank');
});

$('continue').addEventListener('click', async () => {
  if (!isWebAddress || !isTopLevel) return;
  if (await api.runtime.sendMessage({ type: 'allow', address })) {
    window.location.replace(address);
  }
});

$('retry').addEventListener('click', () => {
  if (isWebAddress) window.location.replace(address);
});

init().catch((error) => {
  $('note').textContent = `The verdict could not be shown: ${error}`;
});
