// What it costs Chromium to hold a list of hosts as its own rules: one dynamic
// declarativeNetRequest rule whose requestDomains are all the listed hosts, blocking every
// request to them (and their subdomains) but the top frame's. The bench writes the hosts
// (hosts.json) and the address to report to once the rule is in effect (config.json) into a copy
// of this folder. The rule is put in once, at install: the worker does nothing when it starts
// again later, so that a restart of the worker in the middle of a run costs the pages nothing.
const load = async (name) => (await fetch(chrome.runtime.getURL(name))).json();

chrome.runtime.onInstalled.addListener(async () => {
  const config = await load('config.json');
  const hosts = await load('hosts.json');
  const started = performance.now();
  await chrome.declarativeNetRequest.updateDynamicRules({
    removeRuleIds: [1],
    addRules: [{ id: 1, priority: 1, action: { type: 'block' },
      condition: { requestDomains: hosts } }],
  });
  const took = Math.round(performance.now() - started);
  const [rule] = await chrome.declarativeNetRequest.getDynamicRules();
  const held = rule ? rule.condition.requestDomains.length : 0;
  // No host access: the report goes without reading its answer.
  await fetch(`${config.ready}?probe=dnr&hosts=${held}&ms=${took}`, { mode: 'no-cors' });
});
