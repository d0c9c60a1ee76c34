// Cookies: every cookie set is asked about; a flagged one is removed and remembered for the
// popup.
import { api } from '../lib/api.js';
import { cookieHost, cookieQuery } from '../lib/service.js';
import { sessionUpdate } from './state.js';
import { judge } from './verdicts.js';

// The latest removed cookies the popup shows.
const MAX_REMOVED_COOKIES = 50;

async function checkCookie({ removed, cookie }) {
  if (removed) return;
  const verdict = await judge(cookieQuery(cookie.domain));
  if (verdict === null || verdict.status !== 200) return;
  const host = cookieHost(cookie.domain);
  const details = {
    url: `${cookie.secure ? 'https' : 'http'}://${host}${cookie.path}`,
    name: cookie.name,
    storeId: cookie.storeId,
  };
  if (cookie.partitionKey) details.partitionKey = cookie.partitionKey;
  await api.cookies.remove(details);
  const { product } = verdict;
  await sessionUpdate('removedCookies', { count: 0, latest: [] }, (state) => ({
    count: state.count + 1,
    latest: [...state.latest, { domain: cookie.domain, name: cookie.name, product,
      time: Date.now() }].slice(-MAX_REMOVED_COOKIES),
  }));
}

export function listenToCookies() {
  api.cookies.onChanged.addListener((change) => {
    checkCookie(change).catch((e) => console.warn('QLFirewall:', e));
  });
}
