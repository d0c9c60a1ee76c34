// The block page. What it shows comes from the background's record of this block (the token in
// the page's address names it, for this tab alone), never from the page's own address: any web
// page may open this page with an address of its choosing. Everything from the service or the
// address is set as text, never as HTML.
import { hostOf } from './lib/address.js';
import { api } from './lib/api.js';
import { $, goBack } from './lib/page.js';
import { HOW_TO_START } from './lib/service.js';
import { explainVerdict, mistakeReport } from './lib/verdict.js';

const token = window.location.hash.slice(1);
// Inside a frame of some page, "Continue" is not offered: that page could trick a click on it.
const isTopLevel = window.top === window;

function showNothing() {
  $('kicker').textContent = 'QLFirewall';
  $('heading').textContent = 'Nothing to show';
  $('why').textContent = 'This page shows what QLFirewall blocked in this tab. It was opened some ' +
    'other way, so there is nothing to show and nothing to open from here.';
  $('address-label').hidden = true;
  $('address').hidden = true;
  document.title = 'QLFirewall';
}

function showFound(record) {
  const { verdict } = record;
  const words = explainVerdict(verdict, record.address);
  $('heading').textContent = words.title;
  $('why').textContent = words.why;
  $('kept').textContent = words.kept;
  $('kept').hidden = false;
  $('product').textContent = verdict.product;
  $('reasons').replaceChildren(...words.reasons.map((sentence) => {
    const item = document.createElement('li');
    item.textContent = sentence;
    return item;
  }));
  $('details').hidden = false;
  $('way-through').hidden = !isTopLevel;
  if (verdict.covers !== 'host') {
    $('way-note').textContent = 'If you trust this address anyway, you can open it. It stays ' +
      'allowed until the browser is restarted.';
    $('continue').textContent = 'Continue to this address';
  }
  $('mistake').hidden = false;
  document.title = `Blocked: ${hostOf(record.address) || record.address}`;
}

function showUnreachable(record) {
  $('heading').textContent = 'QLFirewallService does not answer';
  $('why').textContent = 'Pages are held back until it answers again: the extension is set to ' +
    `block pages while the service cannot check them. Start the service, then retry. ${HOW_TO_START}`;
  $('retry').hidden = false;
  // Through the gate: asked about again, never let through unasked.
  $('retry').onclick = () => window.location.replace(`${api.runtime.getURL('gate.html')}?${record.address}`);
  document.title = 'QLFirewallService does not answer';
}

async function reportMistake(record) {
  const text = mistakeReport(record.address, record.verdict);
  $('report').hidden = false;
  $('report-text').value = text;
  try {
    await navigator.clipboard.writeText(text);
    $('report-note').textContent = 'Copied. Send it to whoever keeps your lists; they can ' +
      'remove the entry if it is wrong.';
  } catch {
    $('report-text').select();
    $('report-note').textContent = 'Copy this text and send it to whoever keeps your lists.';
  }
}

async function init() {
  $('back').addEventListener('click', goBack);
  const record = token ? await api.runtime.sendMessage({ type: 'block', token }) : null;
  if (!record || record.error || (record.reason !== 'unreachable' && !record.verdict)) {
    showNothing();
  } else {
    $('address').textContent = record.address;
    if (record.reason === 'unreachable') {
      showUnreachable(record);
    } else {
      showFound(record);
      $('mistake').addEventListener('click', () => reportMistake(record));
      $('continue').addEventListener('click', async () => {
        if (isTopLevel && await api.runtime.sendMessage({ type: 'allow', token })) {
          window.location.replace(record.address);
        }
      });
    }
  }
  document.body.dataset.ready = '1';
  // In a small frame, focusing would scroll the heading out of view.
  $('back').focus({ preventScroll: true });
}

init().catch((error) => {
  $('why').textContent = `What was found could not be shown: ${error}`;
  document.body.dataset.ready = '1';
});
