// The popup: whether the service answers and is genuine, its detection counters as a bar chart,
// the latest detections in its log, and the cookies removed this session.
import { api } from './lib/api.js';
import { cookieQuery, urlQuery } from './lib/service.js';
import { parseVerdict } from './lib/verdict.js';

const $ = (id) => document.getElementById(id);
const SVG = 'http://www.w3.org/2000/svg';

function svgElement(name, attributes, text) {
  const element = document.createElementNS(SVG, name);
  for (const [key, value] of Object.entries(attributes)) element.setAttribute(key, value);
  if (text !== undefined) element.textContent = text;
  return element;
}

// "Name=count" lines of /stats.
export function parseStats(text) {
  const counters = [];
  for (const line of String(text).split(/\r?\n/)) {
    const at = line.lastIndexOf('=');
    if (at <= 0) continue;
    const value = Number.parseInt(line.slice(at + 1), 10);
    if (Number.isFinite(value)) counters.push({ name: line.slice(0, at), value });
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
  if (!state.reachable) {
    box.classList.add('off');
    $('status-text').textContent = 'Protection is off: the service does not answer.';
    $('status-detail').textContent = `Nothing answers at ${data.serviceAddress}.`;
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

// The log's lines ("[time] query") for the queries this session found something for.
function latestDetections(data) {
  const products = new Map();
  for (const f of data.found) products.set(urlQuery(f.address), parseVerdict(f.body).product);
  for (const c of data.removedCookies.latest) products.set(cookieQuery(c.domain), c.product);
  const detections = [];
  for (const line of data.log ?? []) {
    const match = /^\[([^\]]*)\] (.*)$/.exec(line);
    if (match && products.has(match[2])) {
      detections.push({ time: match[1], query: match[2], product: products.get(match[2]) });
    }
  }
  return detections.slice(-10).reverse();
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
  showList('log', detections, (d) => `${d.time}  ${d.product}: ${d.query}`);
  $('log-empty').hidden = detections.length > 0;
  $('cookie-count').textContent = String(data.removedCookies.count);
  showList('cookies', [...data.removedCookies.latest].reverse(),
    (c) => `${c.name} on ${c.domain} (${c.product})`);
}

init().catch((error) => {
  $('status-text').textContent = `The popup could not ask the extension: ${error}`;
});
