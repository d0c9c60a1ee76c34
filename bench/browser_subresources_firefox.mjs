// What the extension adds to a page that loads much, in Firefox, where its blocking listener
// judges every request from the lists' compact filter: a page of IMAGES images from 10 hosts and
// 5 scripts, the service holding a Domains list of DOMAINS generated hosts (none of the page's),
// the origin answering at once, every answer no-store.
//
// Two headless Firefox (Debian's firefox-esr) side by side in the same run, one with the
// extension and one without, load the page in turns, LOADS times each (after a warm-up). Each
// load is timed from the request to the end of the page's load event. Prints the median and the
// 95th percentile of each and the added time, and the resident memory of each browser (all its
// processes) after the run.
//
// Usage: node bench/browser_subresources_firefox.mjs [BIN_DIR]
//        (default build/release/bin, else build/debug/bin); LOADS (default 30), DOMAINS
//        (default 100000), IMAGES (default 100)
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Origin, Service, extensionPage, launchFirefox, waitFor } from
  '../tests/browser/harness.mjs';

const TOP = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const LOADS = Number(process.env.LOADS ?? 30);
const DOMAINS = Number(process.env.DOMAINS ?? 100000);
const IMAGES = Number(process.env.IMAGES ?? 100);
const WARM_UP = 3;

function binDir() {
  if (process.argv[2]) return path.resolve(process.argv[2]);
  const found = ['build/release/bin', 'build/debug/bin'].map((d) => path.join(TOP, d))
    .find((d) => fs.existsSync(path.join(d, 'DODUDir')));
  return found ?? path.join(TOP, 'build/release/bin');
}

class PageOrigin extends Origin {
  answer(request, response) {
    const { pathname } = new URL(request.url, 'http://x');
    if (pathname === '/heavy') {
      let body = '<!doctype html><title>origin heavy</title>';
      for (let i = 0; i < IMAGES; i += 1) {
        body += `<img src="http://img${i % 10}.test:${this.port}/i${i}.png" alt="">`;
      }
      for (let i = 0; i < 5; i += 1) {
        body += `<script src="http://scripts${i}.test:${this.port}/t${i}.js"></script>`;
      }
      response.writeHead(200, { 'Content-Type': 'text/html', 'Cache-Control': 'no-store' });
      response.end(body);
      return;
    }
    if (pathname.endsWith('.png') || pathname.endsWith('.js')) {
      response.writeHead(200, { 'Content-Type': pathname.endsWith('.js') ? 'text/javascript'
        : 'image/png', 'Cache-Control': 'no-store' });
      response.end('');
      return;
    }
    super.answer(request, response);
  }
}

function generatedDomains(count) {
  let text = '';
  let s = 12345;
  for (let i = 0; i < count; i += 1) {
    s = (Math.imul(s, 1103515245) + 12345) >>> 0;
    text += `h${s.toString(36)}${i}.example=Generated\n`;
  }
  return text;
}

async function loadMs(page, url) {
  const start = Date.now();
  await page.goto(url, { waitUntil: 'load' });
  const end = await waitFor('the page', () => page.evaluate(() => {
    const e = performance.getEntriesByType('navigation')[0];
    return document.title === 'origin heavy' && e && e.loadEventEnd > 0
      ? performance.timeOrigin + e.loadEventEnd : null;
  }));
  return end - start;
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

function p95(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = 0.95 * (sorted.length - 1);
  const low = Math.floor(at);
  return sorted[low] + (sorted[Math.min(low + 1, sorted.length - 1)] - sorted[low]) * (at - low);
}

// Resident memory of a process and all below it, in MiB.
function treeRssMiB(pid) {
  const children = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  let kib = 0;
  const todo = [pid];
  while (todo.length) {
    const p = todo.pop();
    try {
      const m = /VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${p}/status`, 'utf8'));
      if (m) kib += Number(m[1]);
    } catch {
      // gone meanwhile
    }
    todo.push(...(children.get(p) ?? []));
  }
  return kib / 1024;
}

const origin = await new PageOrigin().start();
const service = await new Service(binDir(), { Domains: generatedDomains(DOMAINS) }).start();
const browsers = {};
try {
  browsers.with = await launchFirefox();
  await browsers.with.installExtension(path.join(TOP, 'clients/browser/extension'));
  const ext = await extensionPage(browsers.with, origin);
  await ext.evaluate((s) => browser.storage.local.set(s), { serviceAddress: service.address });
  await waitFor('the lists in the extension', async () => (await ext.evaluate(() =>
    browser.runtime.sendMessage({ type: 'refused', tabId: -1 })))?.lists?.held, 1200);
  await ext.close();
  browsers.without = await launchFirefox();
  const pages = {};
  for (const [name, b] of Object.entries(browsers)) pages[name] = (await b.pages())[0];
  const times = { with: [], without: [] };
  for (let i = 0; i < WARM_UP + LOADS; i += 1) {
    const order = i % 2 ? ['without', 'with'] : ['with', 'without'];
    for (const name of order) {
      const ms = await loadMs(pages[name], origin.url('page.test', '/heavy'));
      if (i >= WARM_UP) times[name].push(ms);
    }
  }
  console.log(`Firefox, a page of ${IMAGES} images from 10 hosts and 5 scripts, ${LOADS} loads ` +
    `per browser in turns (after ${WARM_UP} warm-up), ${DOMAINS} listed hosts`);
  for (const [label, stat] of [['median', median], ['p95', p95]]) {
    const w = stat(times.with);
    const wo = stat(times.without);
    console.log(`${label.padEnd(6)} without ${wo.toFixed(1)} ms, with ${w.toFixed(1)} ms: added ` +
      `${(w - wo).toFixed(1)} ms (ratio ${(w / wo).toFixed(3)})`);
  }
  const rss = Object.fromEntries(Object.entries(browsers).map(([name, b]) =>
    [name, treeRssMiB(b.process().pid)]));
  console.log(`memory without ${rss.without.toFixed(0)} MiB, with ${rss.with.toFixed(0)} MiB: ` +
    `added ${(rss.with - rss.without).toFixed(0)} MiB`);
} finally {
  for (const b of Object.values(browsers)) await b.close();
  await service.cleanup();
  origin.close();
}
