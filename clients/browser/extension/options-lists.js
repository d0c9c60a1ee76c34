// The options page's account of the lists this browser holds: how many entries its own rules
// (Chromium) or the filter (Firefox) hold, and how many are left to the check of pages and
// frames alone.
import { api } from './lib/api.js';

function heldText(lists) {
  if (!lists?.held) {
    return 'Not here yet: until the service hands them over, only pages and frames are ' +
      `checked, not what they load.${lists?.problem ? ` (${lists.problem})` : ''}`;
  }
  if (lists.browserRules) {
    return `The browser holds ${lists.hosts} listed sites and ${lists.addressRules} listed ` +
      `addresses as its own rules; ${lists.left} entries are left to the check of pages and ` +
      'frames as they open.';
  }
  return `Every entry is held: ${lists.values} entries in ${Math.ceil(lists.bytes / 1024)} KB; ` +
    'none is left to the check of pages and frames alone.';
}

api.runtime.sendMessage({ type: 'refused', tabId: -1 }).then((data) => {
  document.getElementById('lists-held').textContent = heldText(data?.lists);
}).catch(() => {});
