// What judging every request a page makes costs in Firefox (Debian's firefox-esr): this
// extension against no extension, against a content blocker and against the least an extension
// can do.
//
// Headless Firefox run side by side and load, in turns (A B C D E, B C D E A, ...), the same
// page of 100 images from 10 hosts and 5 tracker scripts from 5 others, from a local origin that
// answers at once with `Cache-Control: no-store`:
//
// - no extension;
// - this extension (LOADS_EXTENSION, default clients/browser/extension), pointed at the real
//   service running with a Domains list of LISTED hosts made by bench/make_lists.py;
// - the content blocker, Debian's webext-ublock-origin-firefox, fed the same hosts (`||host^`) as
//   its only filters through its managed storage (`toOverwrite`), as an administrator would: an
//   enterprise policy ("3rdparty") in a policies.json of its own. The package's files are taken
//   from its .deb (apt-get download, dpkg-deb -x) into a scratch folder and installed into that
//   one profile alone, so no other profile on the machine ever sees it; when the package is
//   installed system-wide, every profile here also sets `extensions.enabledScopes` to keep it out;
// - a probe extension (bench/probe-extensions/firefox-set) whose blocking webRequest listener
//   looks every request's host up in a JavaScript Set of the same hosts.
//
// None of the page's hosts is listed. Before the timed loads, each browser is ready: the
// extension's badge says the service answers; the blocker and the probe no longer let an image
// from a listed host reach the origin (this extension too, when it judges subresources: it is
// given READY_WAIT_S seconds to, and the output says whether it does). Every load is timed from
// the navigation's start to the end of its load event (the page's own Navigation Timing), and
// checked to have loaded its 100 images and run its 5 scripts. A fifth browser without extension
// ("again") shows how far two browsers set up alike differ here: the floor under any difference.
// After the loads, each browser's memory as about:memory gives it after "Minimize memory usage"
// (resident-unique and explicit, summed over its processes and in its extension process).
//
// Prints each browser's median and 95th percentile, the time each adds over no extension (the
// median and 95th percentile of the per-turn differences), this extension's added time as a
// fraction of the blocker's, and the memory each adds.
//
// Usage: node bench/browser_requests_firefox.mjs [BIN_DIR]
//        (default build/release/bin, else build/debug/bin)
//        LOADS (default 30), WARM_UP (default 5), LISTED (default 100000), READY_WAIT_S (30),
//        LOADS_EXTENSION (the extension folder), BLOCKER=0 (leave the content blocker out),
//        CONTROL=0 (leave the second browser without extension out), CPUS (a CPU list such as
//        0,1: every browser runs on those alone, as on a machine of that many cores),
//        TIMES_JSON (a file to write every load's time and the memory to)
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import zlib from 'node:zlib';
import { FIREFOX, Service, extensionPage, launchFirefox, sleep, waitFor } from
  '../tests/browser/harness.mjs';
import { median, p95 } from './stats.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const TOP = path.resolve(HERE, '..');
const LOADS = Number(process.env.LOADS ?? 30);
const WARM_UP = Number(process.env.WARM_UP ?? 5);
const LISTED = Number(process.env.LISTED ?? 100000);
const READY_WAIT_S = Number(process.env.READY_WAIT_S ?? 30);
const EXTENSION = path.resolve(process.env.LOADS_EXTENSION ?? path.join(TOP, 'clients/browser/extension'));
const WITH_BLOCKER = process.env.BLOCKER !== '0';
const CONTROL = process.env.CONTROL !== '0';
const CPUS = process.env.CPUS ?? '';
const MEMORY_REPORTS = 3;

const BLOCKER_PACKAGE = 'webext-ublock-origin-firefox';
const FIREFOX_APP_ID = '{ec8030f7-c20a-464f-9b0e-13a3a9e97384}';
const SYSTEM_EXTENSIONS = `/usr/share/mozilla/extensions/${FIREFOX_APP_ID}`;
const FIREFOX_DIR = path.dirname(fs.realpathSync(FIREFOX));
const PREFS = {
  // Add-ons of the profile (1) and of the application itself (4) only: none from the user's or
  // the system's folders (2, 8), where a package puts an extension for every profile.
  'extensions.enabledScopes': 5,
  // Navigation Timing at the browser's full precision, the same in every profile.
  'privacy.reduceTimerPrecision': false,
  // The about:memory report on request (see aboutMemory).
  'memory_info_dumper.watch_fifo.enabled': true,
};

const PAGE_HOST = 'page.reqbench.test';
const IMAGE_HOSTS = Array.from({ length: 10 }, (_, i) => `img${i}.images.test`);
const TRACKER_HOSTS = Array.from({ length: 5 }, (_, i) => `tracker${i}.trackers.test`);
const GIF = Buffer.from('R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7', 'base64');

function binDir() {
  if (process.argv[2]) return path.resolve(process.argv[2]);
  const found = ['build/release/bin', 'build/debug/bin'].map((d) => path.join(TOP, d))
    .find((d) => fs.existsSync(path.join(d, 'DODUDir')));
  return found ?? path.join(TOP, 'build/release/bin');
}

function run(program, argv, options = {}) {
  const result = spawnSync(program, argv, { encoding: 'utf8', ...options });
  if (result.status !== 0) {
    throw new Error(`${program} ${argv.join(' ')} failed: ${result.stderr || result.error}`);
  }
  return result.stdout;
}

// ---------------------------------------------------------------------------------------------
// The origin: the page, its images and scripts, and the readiness checks

class Origin {
  constructor() {
    this.seen = []; // [host, path] of the readiness checks' requests
    this.ready = []; // what the probe extensions reported
    this.server = http.createServer((request, response) => this.answer(request, response));
    this.server.keepAliveTimeout = 60000;
  }

  async start() {
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    this.port = this.server.address().port;
    return this;
  }

  url(host, pathname) {
    return `http://${host}:${this.port}${pathname}`;
  }

  page(n) {
    const scripts = TRACKER_HOSTS.map((h) =>
      `<script async src="${this.url(h, `/t.js?n=${n}`)}"></script>`).join('\n');
    const images = [];
    for (let i = 0; i < 100; i += 1) {
      images.push(`<img width="8" height="8" alt="" src="${this.url(IMAGE_HOSTS[i % 10],
        `/i/${i}.gif?n=${n}`)}">`);
    }
    return `<!doctype html><meta charset="utf-8"><title>requests ${n}</title>\n` +
      `<script>window.trackers = 0;</script>\n${scripts}\n<p>${images.join('\n')}</p>\n`;
  }

  answer(request, response) {
    const host = (request.headers.host ?? '').split(':')[0];
    const { pathname, searchParams } = new URL(request.url, 'http://x');
    let type = 'text/html; charset=utf-8';
    let body = '';
    if (pathname === '/page') {
      body = this.page(searchParams.get('n'));
    } else if (pathname.startsWith('/i/') || pathname === '/probe.gif') {
      type = 'image/gif';
      body = GIF;
    } else if (pathname === '/t.js') {
      type = 'text/javascript';
      body = 'window.trackers += 1;\n';
    } else if (pathname === '/check') {
      // One image from a listed host, one from a host that is not: the second one arriving
      // shows the first one had its chance.
      const k = searchParams.get('k');
      body = `<!doctype html><title>check ${k}</title>` +
        `<img src="${this.url(searchParams.get('listed'), `/probe.gif?k=${k}`)}">` +
        `<img src="${this.url('clean.check.test', `/probe.gif?k=${k}`)}">`;
    } else if (pathname === '/probe-ready') {
      this.ready.push(Object.fromEntries(searchParams));
    } else {
      response.writeHead(404, { 'Cache-Control': 'no-store' });
      response.end();
      return;
    }
    if (pathname === '/probe.gif') this.seen.push([host, request.url]);
    response.writeHead(200, { 'Content-Type': type, 'Content-Length': Buffer.byteLength(body),
      'Cache-Control': 'no-store' });
    response.end(body);
  }

  close() {
    this.server.closeAllConnections();
    this.server.close();
  }
}

// ---------------------------------------------------------------------------------------------
// The lists, the content blocker, the probe

function listedHosts(dir) {
  run('python3', [path.join(HERE, 'make_lists.py'), dir, '--lines', String(LISTED),
    '--domains-only']);
  const text = fs.readFileSync(path.join(dir, 'Domains.txt'), 'utf8');
  const hosts = [...new Set(text.split('\r\n').filter(Boolean).map((l) => l.split('=')[0]))];
  return { text, hosts };
}

// The content blocker's folder, from the package's files: those of the installed package, or
// else those of its .deb, fetched with apt-get (never installed).
function blockerFolder(scratch) {
  const manifests = (root) => (fs.existsSync(root) ? fs.readdirSync(root) : [])
    .map((name) => path.join(root, name))
    .filter((dir) => fs.existsSync(path.join(dir, 'manifest.json')));
  const owned = () => {
    const list = spawnSync('dpkg', ['-L', BLOCKER_PACKAGE], { encoding: 'utf8' });
    return list.status === 0 ? list.stdout : '';
  };
  let found = owned() ? manifests(SYSTEM_EXTENSIONS).filter((d) => owned().includes(d)) : [];
  if (!found.length) {
    const debs = path.join(scratch, 'deb');
    fs.mkdirSync(debs, { recursive: true, mode: 0o755 });
    fs.chmodSync(scratch, 0o755); // apt-get's own user writes the download
    run('apt-get', ['download', '-q', BLOCKER_PACKAGE], { cwd: debs });
    const deb = fs.readdirSync(debs).find((n) => n.endsWith('.deb'));
    const root = path.join(scratch, 'root');
    run('dpkg-deb', ['-x', path.join(debs, deb), root]);
    found = manifests(path.join(root, SYSTEM_EXTENSIONS.slice(1)));
  }
  if (found.length !== 1) throw new Error(`no extension folder in ${BLOCKER_PACKAGE}`);
  const manifest = JSON.parse(fs.readFileSync(path.join(found[0], 'manifest.json'), 'utf8'));
  return { dir: found[0], id: manifest.browser_specific_settings.gecko.id,
    version: manifest.version };
}

// A Firefox of its own for one browser: the installed program's files linked into a folder
// whose distribution/ holds that browser's policies.json (Firefox reads it beside its program).
function firefoxWithPolicies(dir, policies) {
  fs.mkdirSync(path.join(dir, 'distribution'), { recursive: true });
  for (const name of fs.readdirSync(FIREFOX_DIR)) {
    if (name === 'distribution') continue;
    const from = path.join(FIREFOX_DIR, name);
    // The program itself is copied: Firefox finds its folder from its own path, links resolved.
    if (from === fs.realpathSync(FIREFOX)) {
      fs.copyFileSync(from, path.join(dir, name));
      fs.chmodSync(path.join(dir, name), 0o755);
    } else {
      fs.symlinkSync(from, path.join(dir, name));
    }
  }
  const shipped = path.join(FIREFOX_DIR, 'distribution');
  if (fs.existsSync(shipped)) {
    for (const name of fs.readdirSync(shipped)) {
      fs.symlinkSync(path.join(fs.realpathSync(shipped), name), path.join(dir, 'distribution', name));
    }
  }
  fs.writeFileSync(path.join(dir, 'distribution', 'policies.json'), JSON.stringify({ policies }));
  return path.join(dir, path.basename(fs.realpathSync(FIREFOX)));
}

function probeFolder(dir, hosts, origin) {
  fs.cpSync(path.join(HERE, 'probe-extensions', 'firefox-set'), dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'hosts.json'), JSON.stringify(hosts));
  fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({
    ready: origin.url('ready.check.test', '/probe-ready') }));
  return dir;
}

// ---------------------------------------------------------------------------------------------
// Measuring

// A tab of its own for the loads; every other tab (a first-run page an extension opened) closed.
async function loadTab(browser) {
  const page = await browser.newPage();
  for (const other of await browser.pages()) if (other !== page) await other.close();
  return page;
}

// Whether an image from a listed host stays away from the origin (the check page loaded whole).
let checks = 0;
async function stopsListed(page, origin, listed) {
  checks += 1;
  const k = `${checks}`;
  await page.goto(origin.url('check.test', `/check?k=${k}&listed=${listed}`), { waitUntil: 'load' });
  const arrived = (host) => origin.seen.some(([h, p]) => h === host && p.endsWith(`k=${k}`));
  await waitFor('the clean image of the check', async () => arrived('clean.check.test'));
  return !arrived(listed);
}

async function waitStops(page, origin, listed, seconds) {
  const until = Date.now() + seconds * 1000;
  for (;;) {
    if (await stopsListed(page, origin, listed)) return true;
    if (Date.now() > until) return false;
    await sleep(250);
  }
}

// From the navigation's start to the end of its load event, from the page's Navigation Timing;
// the page must have loaded every image and run every script.
async function loadMs(page, url) {
  await page.goto(url, { waitUntil: 'load' });
  const got = await waitFor('the load event', () => page.evaluate(() => {
    const e = performance.getEntriesByType('navigation')[0];
    if (!e || !(e.loadEventEnd > 0)) return null;
    const images = [...document.images].filter((i) => i.complete && i.naturalWidth > 0).length;
    return { ms: e.loadEventEnd - e.startTime, images, trackers: window.trackers };
  }));
  if (got.images !== 100 || got.trackers !== TRACKER_HOSTS.length) {
    throw new Error(`${url}: ${got.images} images, ${got.trackers} scripts`);
  }
  return got.ms;
}

function processTree(pid) {
  const children = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch {
      // ended meanwhile
    }
  }
  const all = [];
  for (let todo = [pid]; todo.length;) {
    const p = todo.pop();
    all.push(p);
    todo.push(...(children.get(p) ?? []));
  }
  return all;
}

// The sum over a process and its descendants of the pages each holds alone (unique: private
// clean and dirty) and of their proportional set sizes (PSS), in MB.
function memoryMB(pid) {
  let uss = 0;
  let pss = 0;
  for (const p of processTree(pid)) {
    try {
      const rollup = fs.readFileSync(`/proc/${p}/smaps_rollup`, 'utf8');
      uss += Number(/^Private_Clean:\s+(\d+)/m.exec(rollup)?.[1] ?? 0) +
        Number(/^Private_Dirty:\s+(\d+)/m.exec(rollup)?.[1] ?? 0);
      pss += Number(/^Pss:\s+(\d+)/m.exec(rollup)?.[1] ?? 0);
    } catch {
      // ended meanwhile
    }
  }
  return { uss: uss / 1024, pss: pss / 1024 };
}

// The browser's own account of its memory, as about:memory gives it after "Minimize memory
// usage": asked for through the trigger Firefox watches in its temporary folder (a FIFO, when
// memory_info_dumper.watch_fifo.enabled), answered with a gzipped report of every process.
// Sums, in MB, each process's resident-unique (pages only it holds) and its explicit allocations
// (the heap and the other memory the browser counts itself, as about:memory adds them up).
async function aboutMemory({ tmp }) {
  const done = () => fs.readdirSync(tmp).filter((n) => /^unified-memory-report-.*\.json\.gz$/.test(n));
  const before = new Set(done());
  const trigger = path.join(tmp, 'debug_info_trigger');
  await waitFor('the memory report trigger', async () => fs.statSync(trigger).isFIFO());
  await fs.promises.writeFile(trigger, 'minimize memory report\n');
  const file = await waitFor('the memory report', async () => done().find((n) => !before.has(n)),
    2400);
  const { reports } = JSON.parse(zlib.gunzipSync(fs.readFileSync(path.join(tmp, file))));
  fs.rmSync(path.join(tmp, file)); // the next report may have the same name
  const BYTES = 0;
  const NONHEAP = 0;
  const MB = 2 ** 20;
  const byProcess = {}; // "web (pid 123)" -> { uss, explicit }
  for (const r of reports) {
    if (r.units !== BYTES) continue;
    const p = (byProcess[r.process] ??= { uss: 0, explicit: 0 });
    if (r.path === 'resident-unique') p.uss += r.amount / MB;
    // explicit: the heap allocated, and every explicit report that is not on the heap
    if (r.path === 'heap-allocated') p.explicit += r.amount / MB;
    if (r.path.startsWith('explicit/') && r.kind === NONHEAP) p.explicit += r.amount / MB;
  }
  const all = Object.values(byProcess);
  const kinds = new Map();
  for (const name of Object.keys(byProcess)) {
    const kind = name.replace(/ \(pid.*$/, '');
    kinds.set(kind, (kinds.get(kind) ?? 0) + 1);
  }
  const extension = Object.entries(byProcess).find(([name]) => name.startsWith('extension'));
  return { uss: all.reduce((sum, p) => sum + p.uss, 0),
    explicit: all.reduce((sum, p) => sum + p.explicit, 0), byProcess,
    extension: extension ? extension[1] : { uss: 0, explicit: 0 },
    processes: [...kinds].sort().map(([k, n]) => (n > 1 ? `${k} ×${n}` : k)) };
}

// The least of MEMORY_REPORTS reports, one after the other: what a browser still frees after one
// minimizing (garbage found by a later collection) is not what it holds.
async function leastMemory(browser) {
  let least;
  for (let i = 0; i < MEMORY_REPORTS; i += 1) {
    const m = await aboutMemory(browser);
    if (!least || m.explicit < least.explicit) least = m;
  }
  return least;
}

// Keeps every thread of a browser's processes, and so every process it starts later, on CPUS.
function pin(pid, cpus) {
  for (const p of processTree(pid)) {
    spawnSync('taskset', ['--all-tasks', '--cpu-list', '--pid', cpus, String(p)], { stdio: 'ignore' });
  }
}

const fixed = (v, d = 1) => (v >= 0 ? ' ' : '') + v.toFixed(d);
const signed = (v, d = 1) => (v >= 0 ? '+' : '') + v.toFixed(d);

// ---------------------------------------------------------------------------------------------

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'ql_bench_requests_'));
const origin = await new Origin().start();
const { text: domains, hosts } = listedHosts(path.join(scratch, 'lists'));
const LISTED_CHECK = hosts[0];
const service = await new Service(binDir(), { Domains: domains }).start();
const browsers = {}; // name -> { label, browser, tmp, page }
const notes = [];
try {
  // Each browser runs from a program folder of its own with a policies.json, so that all start
  // alike and only the blocker's policies say anything, and with a temporary folder of its own,
  // where it keeps the trigger of its memory report.
  const firefox = async (name, label, policies = {}) => {
    const tmp = path.join(scratch, `tmp-${name}`);
    fs.mkdirSync(tmp);
    const saved = process.env.TMPDIR;
    process.env.TMPDIR = tmp;
    try {
      const browser = await launchFirefox(
        firefoxWithPolicies(path.join(scratch, `firefox-${name}`), policies), PREFS);
      browsers[name] = { label, browser, tmp };
      return browser;
    } finally {
      if (saved === undefined) delete process.env.TMPDIR;
      else process.env.TMPDIR = saved;
    }
  };
  await firefox('none', 'no extension');

  const ours = await firefox('ours', 'this extension');
  await ours.installExtension(EXTENSION);
  const ext = await extensionPage(ours, origin);
  await ext.evaluate((s) => browser.storage.local.set(s), { serviceAddress: service.address });
  await waitFor('the badge to say on', async () =>
    await ext.evaluate(() => browser.action.getBadgeText({})) === '');

  if (WITH_BLOCKER) {
    let blocker;
    try {
      blocker = blockerFolder(path.join(scratch, 'blocker'));
    } catch (error) {
      throw new Error(`${error.message}\n(the content blocker comes from Debian's ` +
        `${BLOCKER_PACKAGE}: after apt-get update, or with BLOCKER=0 the bench leaves it out)`);
    }
    const browser = await firefox('blocker', `content blocker ${blocker.version}`, {
      '3rdparty': { Extensions: { [blocker.id]: { toOverwrite: {
        filters: hosts.map((h) => `||${h}^`), filterLists: ['user-filters'] } } } },
    });
    await browser.installExtension(blocker.dir);
  }

  const probe = await firefox('probe', 'probe: Set');
  await probe.installExtension(probeFolder(path.join(scratch, 'probe'), hosts, origin));
  await waitFor('the probe to hold its hosts', async () =>
    origin.ready.find((r) => r.probe === 'set'));
  if (CONTROL) await firefox('again', 'no extension, again');

  for (const b of Object.values(browsers)) b.page = await loadTab(b.browser);
  // Ready when a listed host's image no longer reaches the origin; this extension may not judge
  // images at all, which the wait finds out.
  for (const name of ['blocker', 'probe']) {
    if (!browsers[name]) continue;
    if (!await waitStops(browsers[name].page, origin, LISTED_CHECK, 120)) {
      throw new Error(`${browsers[name].label} lets a listed host's image through`);
    }
  }
  const oursStops = await waitStops(browsers.ours.page, origin, LISTED_CHECK, READY_WAIT_S);
  if (await stopsListed(browsers.none.page, origin, LISTED_CHECK)) {
    throw new Error('a listed host\'s image does not reach the origin without an extension');
  }
  notes.push(oursStops ?
    'this extension stops an image from a listed host: it judges subresources' :
    `this extension lets an image from a listed host through (waited ${READY_WAIT_S} s): ` +
    'it judges navigations only, so its figure is the cost of judging navigations');
  if (CPUS) {
    for (const b of Object.values(browsers)) pin(b.browser.process().pid, CPUS);
    notes.push(`every browser ran on CPUs ${CPUS} alone`);
  }

  const names = Object.keys(browsers);
  const times = Object.fromEntries(names.map((n) => [n, []]));
  for (let i = 0; i < WARM_UP + LOADS; i += 1) {
    // In turns, each first as often, so that whatever else the machine does touches all alike.
    const order = names.slice(i % names.length).concat(names.slice(0, i % names.length));
    for (const name of order) {
      const ms = await loadMs(browsers[name].page, origin.url(PAGE_HOST, `/page?n=${i}-${name}`));
      if (i >= WARM_UP) times[name].push(ms);
    }
  }
  const memory = {};
  for (const name of names) memory[name] = await leastMemory(browsers[name]);
  if (service.proc.exitCode !== null || service.proc.signalCode !== null) {
    throw new Error(`the service ended during the loads (${service.proc.exitCode ?? ''}` +
      `${service.proc.signalCode ?? ''}): this extension's figures would be those of an ` +
      'extension without its service');
  }
  const serviceMemory = memoryMB(service.proc.pid);
  if (process.env.TIMES_JSON) {
    fs.writeFileSync(process.env.TIMES_JSON, JSON.stringify({ times, memory }, null, 1));
  }

  const version = await browsers.none.browser.version();
  console.log(`${version}: a page of 100 images from 10 hosts and ${TRACKER_HOSTS.length} ` +
    'tracker scripts, no-store, origin answering at once; ' +
    `${LOADS} loads per browser in turns (after ${WARM_UP} warm-up); ${hosts.length} listed hosts`);
  console.log('load: navigation start to the end of the load event, ms; added: the median and ' +
    'p95 of the per-turn differences to no extension');
  console.log(`${'browser'.padEnd(26)} ${'median'.padStart(8)} ${'p95'.padStart(8)}  ` +
    `${'added median'.padStart(12)} ${'added p95'.padStart(10)}`);
  const added = {};
  for (const name of names) {
    const t = times[name];
    const diffs = t.map((v, i) => v - times.none[i]);
    added[name] = { median: median(diffs), p95: p95(diffs),
      uss: memory[name].uss - memory.none.uss, explicit: memory[name].explicit - memory.none.explicit };
    const a = name === 'none' ? ['', ''] : [signed(added[name].median), signed(added[name].p95)];
    console.log(`${browsers[name].label.padEnd(26)} ${fixed(median(t)).padStart(8)} ` +
      `${fixed(p95(t)).padStart(8)}  ${a[0].padStart(12)} ${a[1].padStart(10)}`);
  }
  console.log('memory after the loads, MB, from about:memory after "Minimize memory usage" (the ' +
    `least of ${MEMORY_REPORTS}): resident-unique and explicit, summed over the browser's ` +
    'processes and in its extension process');
  console.log(`${''.padEnd(26)} ${'all processes'.padEnd(35)} extension process`);
  console.log(`${'browser'.padEnd(26)} ${'unique'.padStart(7)} ${'added'.padStart(7)} ` +
    `${'explicit'.padStart(9)} ${'added'.padStart(7)}   ${'unique'.padStart(7)} ` +
    `${'added'.padStart(7)} ${'explicit'.padStart(9)} ${'added'.padStart(7)}`);
  for (const name of names) {
    const m = memory[name];
    const plus = (a, b) => (name === 'none' ? '' : signed(a - b));
    const n = memory.none;
    console.log(`${browsers[name].label.padEnd(26)} ${m.uss.toFixed(1).padStart(7)} ` +
      `${plus(m.uss, n.uss).padStart(7)} ${m.explicit.toFixed(1).padStart(9)} ` +
      `${plus(m.explicit, n.explicit).padStart(7)}   ${m.extension.uss.toFixed(1).padStart(7)} ` +
      `${plus(m.extension.uss, n.extension.uss).padStart(7)} ` +
      `${m.extension.explicit.toFixed(1).padStart(9)} ` +
      `${plus(m.extension.explicit, n.extension.explicit).padStart(7)}`);
  }
  console.log(`processes: ${[...new Set(names.map((n) => memory[n].processes.join(', ')))].join('; ')}`);
  for (const name of names) {
    const m = memory[name];
    added[name].extUss = m.extension.uss - memory.none.extension.uss;
    added[name].extExplicit = m.extension.explicit - memory.none.extension.explicit;
  }
  if (added.blocker) {
    const ratio = (a, b) => (b > 0 ? (a / b).toFixed(2) : 'n/a (the blocker adds nothing)');
    console.log(`this extension's added time / the content blocker's: median ` +
      `${ratio(added.ours.median, added.blocker.median)}, p95 ` +
      `${ratio(added.ours.p95, added.blocker.p95)} (goal: at most 0.5); the probe's: median ` +
      `${ratio(added.probe.median, added.blocker.median)}`);
    console.log(`this extension's added memory / the content blocker's: resident-unique ` +
      `${ratio(added.ours.uss, added.blocker.uss)}, explicit ` +
      `${ratio(added.ours.explicit, added.blocker.explicit)}; in the extension process: ` +
      `resident-unique ${ratio(added.ours.extUss, added.blocker.extUss)}, explicit ` +
      `${ratio(added.ours.extExplicit, added.blocker.extExplicit)} (goal: at most 0.1)`);
  }
  console.log(`the service (outside the browser): unique ${serviceMemory.uss.toFixed(0)} MB, ` +
    `PSS ${serviceMemory.pss.toFixed(0)} MB`);
  for (const note of notes) console.log(note);
} finally {
  for (const b of Object.values(browsers)) await b.browser.close().catch(() => {});
  await service.cleanup();
  origin.close();
  fs.rmSync(scratch, { recursive: true, force: true });
}
