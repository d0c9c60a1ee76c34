// The popup's account of what the current tab had refused of what it loads, by list and
// product, and whether this browser holds the lists yet.
import { api } from './lib/api.js';
import { $ } from './lib/page.js';

const LIST_WORDS = {
  'Domains': 'a listed site',
  'URL-Blacklist': 'a listed address',
  'phishing': 'a site found pretending to be another',
};

function listsText(lists) {
  if (!lists?.held) {
    return 'The lists are not in this browser yet: until they are, only pages and frames are ' +
      'checked, not what they load.';
  }
  if (lists.browserRules) {
    const left = lists.left ? `; ${lists.left} more entries are checked when a page or frame ` +
      'opens them' : '';
    return `Everything pages load is checked against ${lists.hosts} listed ` +
      `${lists.hosts === 1 ? 'site' : 'sites'} and ${lists.addressRules} listed ` +
      `${lists.addressRules === 1 ? 'address' : 'addresses'} held by the browser${left}.`;
  }
  return `Everything pages load is checked against the lists (${lists.values} entries in ` +
    `${Math.ceil(lists.bytes / 1024)} KB).`;
}

async function showRefused() {
  const [tab] = await api.tabs.query({ active: true, currentWindow: true });
  const data = await api.runtime.sendMessage({ type: 'refused', tabId: tab?.id ?? -1 });
  if (!data || data.error) return;
  $('lists-state').textContent = listsText(data.lists);
  const groups = data.refused ?? [];
  $('refused-empty').hidden = groups.length > 0;
  $('refused').replaceChildren(...groups.sort((a, b) => b.count - a.count).map((group) => {
    const item = document.createElement('li');
    const head = document.createElement('strong');
    head.textContent = `${group.product || 'Unnamed'}: ${group.count} ` +
      `${group.count === 1 ? 'request' : 'requests'}`;
    const why = document.createElement('span');
    why.className = 'muted';
    why.textContent = ` (${LIST_WORDS[group.list] ?? group.list}, ${group.list} list)`;
    const addresses = document.createElement('ul');
    for (const address of group.addresses) {
      const line = document.createElement('li');
      line.className = 'address';
      line.textContent = address;
      addresses.append(line);
    }
    item.append(head, why, addresses);
    return item;
  }));
}

showRefused().catch(() => {});
