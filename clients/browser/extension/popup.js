// The popup: whether the service answers and is genuine, its detection counters as a bar chart,
// what this browser session blocked, and the cookies removed this session.
import { api } from './lib/api.js';
import { $ } from './lib/page.js';
import { HOW_TO_START } from './lib/service.js';
import { summary } from './lib/verdict.js';

const SVG = 'http://www.w3.org/2000/svg';

function svgElement(name, attributes, text) {
  const element = document.createElementNS(SVG, name);
  for (const [key, value] of Object.entries(attributes)) element.setAttribute(key, value);
  if (text !== undefined) element.textContent = text;
  return element;
}

// The service's counters in words a person uses; the ones it never counts are left out while
// they stay zero.
const COUNTER_WORDS = {
  'Domains': 'Bad sites',
  'URLs': 'Bad pages',
  'Suspected Phishings': 'Phishing tricks',
  'Cookies': 'Tracking cookies',
  'Fake Banks': 'Fake banks',
};

// "Name=count" lines of /stats.
function parseStats(text) {
  const counters = [];
  for (const line of String(text).split(/\r?\n/)) {
    const at = line.lastIndexOf('=');
    if (at <= 0) continue;
    const value = Number.parseInt(line.slice(at + 1), 10);
    const name = line.slice(0, at);
    if (!Number.isFinite(value) || (name === 'Fake Banks' && value === 0)) continue;
    counters.push({ name: COUNTER_WORDS[name] ?? name, value });
  }
  return counters;
}
function drawChart(counters) {
  const rowHeight = 24;
  const labelWidth = 140;
  const width = 360;
  const barSpace = width - labelWidth - 50;
  const max = Math.max(1, ...counters.map((c) => c.value));
  const svg = svgElement('svg', {
    viewBox: `0 0 ${width} ${rowHeight * counters.length}`,
    role: 'img',
    'aria-label': counters.map((c) => `${c.name}: ${c.value}`).join(', '),
  });
  counters.forEach((counter, i) => {
    const y = i * rowHeight;
    const barWidth = Math.round((barSpace * counter.value) / max);
    svg.append(
      svgElement('text', { x: 0, y: y + 16 }, counter.name),
      svgElement('rect', { class: 'track', x: labelWidth, y: y + 4, width: barSpace, height: 16,
        rx: 3 }),
      svgElement('rect', { class: 'bar', x: labelWidth, y: y + 4, width: barWidth, height: 16,
        rx: 3 }),
      svgElement('text', { x: labelWidth + barSpace + 6, y: y + 16 }, String(counter.value)),
    );
  });
  $('chart').replaceChildren(svg);
}

function showStatus(data) {
  const { state } = data;
  const box = $('status');
  box.classList.remove('off', 'impostor');
  if (!data.hostAccess) {
    box.classList.add('off');
    $('status-text').textContent = 'Protection is off: the browser does not let QLFirewall see ' +
      'web pages.';
    $('status-detail').replaceChildren(pageLink('permission.html', 'Allow it'));
  } else if (!state.reachable) {
    box.classList.add('off');
    $('status-text').textContent = 'Protection is off: the service does not answer.';
    $('status-detail').textContent = `Nothing answers at ${data.serviceAddress}. ${HOW_TO_START}`;
  } else if (!state.genuine) {
    box.classList.add('impostor');
    $('status-text').textContent = 'Warning: this is not the genuine service.';
    $('status-detail').textContent = `Something else holds ${data.serviceAddress}: its identity ` +
      'proof does not match this machine' +
      (data.productIdSet ? '\'s product ID.' : ' (no product ID is set in the options).');
  } else {
    $('status-text').textContent = 'Protection is on: the genuine service answers.';
    $('status-detail').textContent = data.serviceAddress;
  }
}

function pageLink(page, text) {
  const link = document.createElement('a');
  link.href = page;
  link.target = '_blank';
  link.textContent = text;
  return link;
}

// What this session blocked, once per address, the latest first: the site and what was found.
function latestDetections(data) {
  return [...data.found].filter((f) => f.verdict).reverse().slice(0, 10).map((f) => {
    let site = f.address;
    try {
      site = new URL(f.address).host;
    } catch {
      // shown whole
    }
    return { site, what: summary(f.verdict, f.address), address: f.address };
  });
}

function showList(id, items, format) {
  const list = $(id);
  list.replaceChildren(...items.map((item) => {
    const li = document.createElement('li');
    li.textContent = format(item);
    return li;
  }));
}

async function init() {
  const data = await api.runtime.sendMessage({ type: 'popup' });
  showStatus(data);
  drawChart(data.stats ? parseStats(data.stats) : []);
  if (!data.stats) {
    $('chart').textContent = !data.state.reachable ? 'No counters: the service does not answer.'
      : !data.state.genuine ? 'No counters: they would come from something that is not the service.'
        : 'No counters.';
  }
  const detections = latestDetections(data);
  showList('log', detections, (d) => `${d.site}: ${d.what}`);
  $('log-empty').hidden = detections.length > 0;
  $('cookie-count').textContent = String(data.removedCookies.count);
  showList('cookies', [...data.removedCookies.latest].reverse(),
    (c) => `${c.name} on ${c.domain} (${c.product})`);
}

init().catch((error) => {
  $('status-text').textContent = `The popup could not ask the extension: ${error}`;
});
