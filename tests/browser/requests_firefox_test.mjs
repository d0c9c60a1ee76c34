// Everything a page loads, judged in a real, headless Firefox (Debian's firefox-esr) with the
// extension: a page on a clean host loads a script, a stylesheet, an image, a font, media, a
// fetch, an XHR, a WebSocket, a beacon, a prefetch and a frame from a listed host, from a listed
// address on a good host and from a clean host. Nothing of the listed ones reaches the origin,
// all of the clean ones do; a list changed while the browser runs is in effect without a
// restart; the published tracker list, imported, keeps the trackers it names away from a page
// that loads them, and what stands beside them on their hosts arrives; a host found by a trick is refused for everything it serves for the rest of the
// session; what was refused is shown in the popup, by list and product, and counted by the
// service.
//
// Usage: node requests_firefox_test.mjs --bin BIN_DIR --extension DIR [--firefox PATH]
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { parseArgs } from 'node:util';
import { FIREFOX, Origin, Service, extensionPage, href, launchFirefox, title,
  waitBlockPage, waitFor } from './harness.mjs';

const { values: args } = parseArgs({
  options: { bin: { type: 'string' }, extension: { type: 'string' },
    firefox: { type: 'string', default: FIREFOX }, out: { type: 'string' } },
  strict: false,
});
const BIN = path.resolve(args.bin);
const EXTENSION = path.resolve(args.extension);
const TRACKER_LIST = fileURLToPath(new URL('../data/published/easyprivacy.txt', import.meta.url));

// The kinds of request a page makes, each to its own path of the host it loads from.
export const KINDS = ['script', 'style', 'image', 'font', 'media', 'fetch', 'xhr', 'websocket',
  'beacon', 'prefetch', 'frame'];

// The markup and script that load each kind from base ("http://host:port/prefix").
export function loadsFrom(base) {
  const wsBase = base.replace(/^http/, 'ws');
  return `<script src="${base}/script.js"></script>` +
    `<link rel="stylesheet" href="${base}/style.css">` +
    `<img src="${base}/image.png" alt="">` +
    `<style>@font-face { font-family: f${base.length}; src: url("${base}/font.woff"); }</style>` +
    `<p style="font-family: f${base.length}">text</p>` +
    `<audio src="${base}/media.ogg" preload="auto"></audio>` +
    `<iframe src="${base}/frame.html"></iframe>` +
    `<script>{ fetch("${base}/fetch.txt").catch(() => {});` +
    `const x = new XMLHttpRequest(); x.open("GET", "${base}/xhr.txt"); x.send();` +
    `try { new WebSocket("${wsBase}/websocket"); } catch (e) {}` +
    `navigator.sendBeacon("${base}/beacon", "b"); }</script>`;
}

// A prefetch of base. Firefox cancels the prefetches it has started whenever a document starts to
// load (a frame is one), so a page puts its prefetches after its frames.
export function prefetchFrom(base) {
  return `<link rel="prefetch" href="${base}/prefetch.txt">`;
}

// The origin, with pages that load every kind from hosts ("/loads?page=N", the hosts set in
// pages: not in the page's own address, where naming other sites is a trick of its own to the
// navigation check), and WebSocket upgrades counted as requests.
export class LoadingOrigin extends Origin {
  constructor() {
    super();
    this.pages = new Map();
    this.server.on('upgrade', (request, socket) => {
      this.seen.push({ host: (request.headers.host ?? '').split(':')[0], method: 'GET',
        path: request.url, body: '', referer: '' });
      socket.destroy();
    });
  }

  answer(request, response) {
    const { pathname, searchParams } = new URL(request.url, 'http://x');
    if (pathname !== '/loads') return super.answer(request, response);
    const host = (request.headers.host ?? '').split(':')[0];
    this.seen.push({ host, method: request.method, path: request.url, body: '', referer: '' });
    const { from = [], markup = '' } = this.pages.get(searchParams.get('page')) ?? {};
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8',
      'Cache-Control': 'no-store' });
    response.end(`<!doctype html><title>loads ${host}</title>${markup}` +
      [loadsFrom, prefetchFrom].map((kinds) => from.map((f) => kinds(`http://${f}:${this.port}`))
        .join('')).join(''));
    return undefined;
  }

  // The kinds that reached the origin from host (by the last part of their path).
  kindsFrom(host, prefix = '/') {
    return new Set(this.requests(host).filter((r) => r.path.startsWith(prefix))
      .map((r) => r.path.split('?')[0].split('/').pop().split('.')[0]));
  }
}

// Trackers of the published tracker list (tests/data/published/easyprivacy.txt), as a page loads
// them: hosts of its whole-host rules (and a host below one), and addresses of its rules for a
// path. They are loaded without a port, as the list names them, through a proxy that is the
// origin; the clean addresses on the same hosts beside them.
const TRACKERS = [
  ['script', 'http://takingbackjuly.com/t.js'],
  ['script', 'http://www.googleoptimize.com/opt.js'],
  ['style', 'http://googleoptimize.com/opt.css'],
  ['image', 'http://00px.net/px.gif'],
  ['fetch', 'http://analytics.pangle-ads.com/collect'],
  ['xhr', 'http://analytics.tradedoubler.com/event'],
  ['beacon', 'http://00px.net/beacon'],
  ['image', 'http://alex.leonard.ie/misc-images/transparent.png'],
  ['script', 'http://adnz.co/header.js'],
  ['script', 'http://adnz.co/dmp/publisher.js'],
  ['image', 'http://akamaihd.net/p1lakjen.gif'],
  ['script', 'http://amazonaws.com/js/reach.js'],
];
const BESIDE_TRACKERS = [
  ['image', 'http://alex.leonard.ie/misc-images/photo.png'],
  ['script', 'http://adnz.co/site.js'],
  ['script', 'http://amazonaws.com/js/app.js'],
];

function markupFor(loads) {
  return loads.map(([kind, address]) => ({
    script: `<script src="${address}"></script>`,
    style: `<link rel="stylesheet" href="${address}">`,
    image: `<img src="${address}" alt="">`,
    fetch: `<script>fetch("${address}").catch(() => {});</script>`,
    xhr: `<script>{ const x = new XMLHttpRequest(); x.open("GET", "${address}"); x.send(); }` +
      '</script>',
    beacon: `<script>navigator.sendBeacon("${address}", "b");</script>`,
  })[kind]).join('');
}

// The addresses of loads that reached the origin (through the proxy, or directly).
function arrived(origin, loads) {
  const seen = new Set(origin.seen.map((r) => `http://${r.host}${new URL(r.path, 'http://x').pathname}`));
  return loads.map(([, address]) => address).filter((address) => seen.has(address));
}

function install(service, name, text) {
  const plain = path.join(service.dir, `${name}.txt`);
  fs.writeFileSync(plain, text);
  const done = spawnSync(path.join(BIN, 'wqltool'),
    ['encrypt', plain, path.join(service.dir, 'base', 'Includes', `${name}.wql`)]);
  assert.equal(done.status, 0, String(done.stderr));
}

function lists(port) {
  return {
    'Domains': 'listed-cdn.test=Test Listed CDN\n',
    'URL-Blacklist': `Test Listed Path=good-host.test:${port}/listed/\n`,
  };
}

// What the tests share: the origin, the service, the browser, its tab and the extension's page.
const run = {};

// Loads a page on a clean host that loads every kind from each of from, and waits until every
// kind of the clean host witness has arrived: what was let through has had its time.
async function loadPage(from, markup = '') {
  const { origin, page } = run;
  const witness = `witness-${origin.seen.length}.test`;
  const number = String(origin.pages.size);
  origin.pages.set(number, { from: [...from, witness], markup });
  const url = origin.url('page-host.test', `/loads?page=${number}`);
  await page.evaluate((to) => {
    window.location.href = to;
  }, url).catch(() => {});
  await waitFor('the page', async () => await href(page) === url &&
    await title(page) === 'loads page-host.test').catch(async (e) => {
    throw new Error(`${e.message}: the tab shows ${await href(page)}`);
  });
  await waitFor(`every kind from ${witness}`, async () =>
    KINDS.every((k) => origin.kindsFrom(witness).has(k))).catch((e) => {
    throw new Error(`${e.message}: only ${[...origin.kindsFrom(witness)]} arrived`);
  });
}

// The trackers' hosts go to the origin through a proxy (their addresses have no port); every
// other address goes to it directly. The proxy settings' file.
function writeTrackersPac(service, origin) {
  const pac = path.join(service.dir, 'trackers.pac');
  const hosts = [...new Set([...TRACKERS, ...BESIDE_TRACKERS].map(([, a]) => new URL(a).host))];
  fs.writeFileSync(pac, 'function FindProxyForURL(url, host) { return ' +
    `${JSON.stringify(hosts)}.indexOf(host) >= 0 ? "PROXY 127.0.0.1:${origin.port}" : ` +
    '"DIRECT"; }\n');
  return pac;
}

async function setUp() {
  run.origin = await new LoadingOrigin().start();
  run.service = await new Service(BIN, lists(run.origin.port)).start();
  const pac = writeTrackersPac(run.service, run.origin);
  // The origin refuses every WebSocket: without this, Firefox waits longer and longer before
  // it tries one again to the same address (every test host is 127.0.0.1 here).
  run.browser = await launchFirefox(args.firefox,
    { 'network.websocket.delay-failed-reconnects': false, 'network.proxy.type': 2,
      'network.proxy.autoconfig_url': pathToFileURL(pac).href });
  run.page = (await run.browser.pages())[0];
  await run.browser.installExtension(EXTENSION);
  const ext = await extensionPage(run.browser, run.origin);
  run.ext = ext;
  await ext.evaluate((s) => browser.storage.local.set(s), { serviceAddress: run.service.address });
  await waitFor('the lists in the extension', async () => {
    const data = await ext.evaluate((tabId) => browser.runtime.sendMessage({ type: 'refused',
      tabId }), -1);
    return data?.lists?.held;
  });
}

async function tearDown() {
  await run.browser?.close();
  await run.service?.cleanup();
  run.origin?.close();
}

async function listedStayAway() {
  const { origin, page } = run;
  await page.bringToFront();
  await loadPage(['clean-cdn.test', 'listed-cdn.test', 'sub.listed-cdn.test',
    'good-host.test']);
  for (const host of ['listed-cdn.test', 'sub.listed-cdn.test']) {
    assert.deepEqual(origin.requests(host), [], host);
  }
  // The clean host's requests arrive, each in its own time.
  await waitFor('every kind from clean-cdn.test', async () =>
    KINDS.every((k) => origin.kindsFrom('clean-cdn.test').has(k))).catch((e) => {
    throw new Error(`${e.message}: only ${[...origin.kindsFrom('clean-cdn.test')]} arrived`);
  });
  // The good host's own paths arrive; nothing under its listed path does.
  await loadPage([`good-host.test:${origin.port}/listed/x`]);
  assert.deepEqual([...origin.kindsFrom('good-host.test', '/listed/')], []);
  assert.equal(origin.kindsFrom('good-host.test', '/script').size, 1);
}

async function popupTellsRefused() {
  const { ext, service } = run;
  await loadPage(['listed-cdn.test']);
  const tabId = await ext.evaluate(async () => {
    const tabs = await browser.tabs.query({});
    return tabs.find((t) => t.url.includes('/loads?'))?.id;
  });
  const data = await waitFor('what was refused', async () => {
    const got = await ext.evaluate((id) => browser.runtime.sendMessage({ type: 'refused',
      tabId: id }), tabId);
    // Every kind but the frame (judged as a navigation).
    return got.refused.length && got.refused[0].count >= KINDS.length - 1 ? got : null;
  });
  assert.equal(data.refused[0].list, 'Domains');
  assert.equal(data.refused[0].product, 'Test Listed CDN');
  // Counted by the service, once for each refused request.
  const stats = await (await fetch(`${service.address}/stats`)).text();
  assert.ok(Number(/Domains=(\d+)/.exec(stats)[1]) >= data.refused[0].count, stats);
}

async function changedListInEffect() {
  const { origin, service } = run;
  await loadPage(['fresh.test']);
  assert.ok(origin.kindsFrom('fresh.test').size > 0);
  install(service, 'Domains', 'listed-cdn.test=Test Listed CDN\nfresh.test=Test Fresh\n');
  // Each round loads the page again, until nothing of the new host arrives.
  for (let round = 0; ; round += 1) {
    const before = origin.requests('fresh.test').length;
    await loadPage(['fresh.test']);
    if (origin.requests('fresh.test').length === before) break;
    assert.ok(round < 100, 'the new list never reached the browser');
  }
}

async function importedTrackersStayAway() {
  const { origin, service, ext } = run;
  const listsVersion = async () => (await ext.evaluate(() => browser.runtime.sendMessage({
    type: 'refused', tabId: -1 }))).lists.version;
  // Before the import, the trackers reach their servers.
  await loadPage([], markupFor(TRACKERS));
  await waitFor('the trackers', async () => arrived(origin, TRACKERS).length ===
    TRACKERS.length).catch((e) => {
    throw new Error(`${e.message}: only ${arrived(origin, TRACKERS)} arrived`);
  });
  const before = await listsVersion();
  const includes = path.join(service.dir, 'base', 'Includes');
  for (const [kind, list] of [['domains', 'Domains'], ['urls', 'URL-Blacklist']]) {
    const done = spawnSync(path.join(BIN, 'wqltool'), ['import', '--kind', kind, '--product',
      'Tracker', path.join(includes, `${list}.wql`), TRACKER_LIST]);
    assert.equal(done.status, 0, String(done.stderr));
  }
  await waitFor('the imported lists in the extension', async () =>
    (await listsVersion()) !== before);
  const seenBefore = origin.seen.length;
  await loadPage([], markupFor([...TRACKERS, ...BESIDE_TRACKERS]));
  const since = { seen: origin.seen.slice(seenBefore) };
  assert.deepEqual(arrived(since, TRACKERS), []);
  await waitFor('the addresses beside the trackers', async () =>
    arrived({ seen: origin.seen.slice(seenBefore) }, BESIDE_TRACKERS).length ===
    BESIDE_TRACKERS.length);
}

async function trickHostRefused() {
  const { origin, page } = run;
  const trick = 'paypal.com.evil.test';
  await page.evaluate((to) => {
    window.location.href = to;
  }, origin.url(trick, '/signin')).catch(() => {});
  await waitBlockPage(page);
  const before = origin.requests(trick).length;
  await loadPage([trick]);
  assert.equal(origin.requests(trick).length, before);
}

describe('everything a page loads, in Firefox', { concurrency: false }, () => {
  before(setUp);
  after(tearDown);
  test('nothing of a listed host or address reaches it; clean requests arrive', listedStayAway);
  test('the popup tells what the page had refused, by list and product', popupTellsRefused);
  test('a list changed on disk is in effect without a restart', changedListInEffect);
  test('an imported tracker list keeps every tracker it names away', importedTrackersStayAway);
  test('a host found by a trick is refused for everything it serves this session',
    trickHostRefused);
});
