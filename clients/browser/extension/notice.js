// The notice page: a light word before a link whose address names a well-known site that it
// does not lead to (the site's name in the path of another host). It says where the link really
// leads and goes on in one click. What it shows comes from the background's record (the token
// in the page's address names it, for this tab alone), never from the page's own address, and
// everything from the service or the address is set as text.
import { api } from './lib/api.js';
import { $, goBack } from './lib/page.js';
import { noticeWords } from './lib/verdict.js';

const token = window.location.hash.slice(1);

function showNothing() {
  $('heading').textContent = 'Nothing to show';
  $('text').textContent = 'This page tells where a link leads before it opens. It was opened ' +
    'some other way, so there is nothing to show and nothing to open from here.';
  $('address-label').hidden = true;
  $('address').hidden = true;
  document.title = 'QLFirewall';
}

async function init() {
  $('back').addEventListener('click', goBack);
  const record = token ? await api.runtime.sendMessage({ type: 'block', token }) : null;
  if (!record || record.error || record.reason !== 'notice' || !record.verdict) {
    showNothing();
  } else {
    const words = noticeWords(record.verdict, record.address);
    $('heading').textContent = words.title;
    $('text').textContent = words.text;
    $('address').textContent = record.address;
    document.title = words.title;
    if (words.carried) {
      $('carried').textContent = words.carried;
      $('carried').href = words.carried;
      $('carried-line').hidden = false;
    }
    $('continue').hidden = false;
    $('continue').addEventListener('click', async () => {
      if (await api.runtime.sendMessage({ type: 'allow', token })) {
        window.location.replace(record.address);
      }
    });
  }
  document.body.dataset.ready = '1';
  // In a small frame, focusing would scroll the heading out of view.
  ($('continue').hidden ? $('back') : $('continue')).focus({ preventScroll: true });
}

init().catch((error) => {
  $('text').textContent = `Where this link leads could not be shown: ${error}`;
  document.body.dataset.ready = '1';
});
