// The least an extension can do to judge every request in Firefox: a blocking listener that
// looks the request's host, and each domain above it, up in a Set of listed hosts and cancels
// the request when one is there. The bench writes the hosts (hosts.json) and the address to
// report to once they are held (config.json) into a copy of this folder.
const hosts = new Set();

function listed(host) {
  for (let name = host; ;) {
    if (hosts.has(name)) return true;
    const dot = name.indexOf('.');
    if (dot < 0) return false;
    name = name.slice(dot + 1);
  }
}

browser.webRequest.onBeforeRequest.addListener(
  (details) => (listed(new URL(details.url).hostname) ? { cancel: true } : {}),
  { urls: ['<all_urls>'] }, ['blocking']);

(async () => {
  const load = async (name) => (await fetch(browser.runtime.getURL(name))).json();
  const config = await load('config.json');
  for (const host of await load('hosts.json')) hosts.add(host);
  await fetch(`${config.ready}?probe=set&hosts=${hosts.size}`);
})();
