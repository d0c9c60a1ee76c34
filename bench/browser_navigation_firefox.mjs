// What the browser extension adds to a clean page's navigation in Firefox, where every
// navigation of a tab or frame waits in the extension's blocking listener for the service's
// verdict.
//
// Two headless Firefox (Debian's firefox-esr) side by side in the same run, one with the
// extension (pointed at the real service on a free port) and one without, navigate in turns to
// clean pages of a local origin server that answers at once, each to a host new to the browser.
// Each navigation is timed from the harness's request to the end of the page's load event. Prints the
// median and the 95th percentile of each browser's times over NAVIGATIONS navigations and the
// added time (with minus without, the same statistic).
//
// Usage: node bench/browser_navigation_firefox.mjs [BIN_DIR]
//        (default build/release/bin, else build/debug/bin); NAVIGATIONS (default 50)
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Origin, Service, extensionPage, launchFirefox, testLists, waitFor } from
  '../tests/browser/harness.mjs';
import { median, p95 } from './stats.mjs';

const TOP = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const NAVIGATIONS = Number(process.env.NAVIGATIONS ?? 50);
const WARM_UP = 5;

function binDir() {
  if (process.argv[2]) return path.resolve(process.argv[2]);
  const found = ['build/release/bin', 'build/debug/bin'].map((d) => path.join(TOP, d))
    .find((d) => fs.existsSync(path.join(d, 'DODUDir')));
  return found ?? path.join(TOP, 'build/release/bin');
}

// From the request to the end of the origin page's load event, read from the page's own clock
// (its time origin and Navigation Timing, on the same system clock as this process).
async function navigationMs(page, url) {
  const start = Date.now();
  await page.goto(url, { waitUntil: 'load' });
  const end = await waitFor('the origin\'s page', () => page.evaluate((to) => {
    const e = performance.getEntriesByType('navigation')[0];
    return window.location.href === to && document.title.startsWith('origin ') && e &&
      e.loadEventEnd > 0 ? performance.timeOrigin + e.loadEventEnd : null;
  }, url));
  return end - start;
}

const origin = await new Origin().start();
const service = await new Service(binDir(), testLists(origin.port)).start();
const browsers = {};
try {
  browsers.with = await launchFirefox();
  await browsers.with.installExtension(path.join(TOP, 'clients/browser/extension'));
  const ext = await extensionPage(browsers.with, origin);
  await ext.evaluate((s) => browser.storage.local.set(s), { serviceAddress: service.address });
  await waitFor('the badge to say on', async () =>
    await ext.evaluate(() => browser.action.getBadgeText({})) === '');
  await ext.close();
  browsers.without = await launchFirefox();
  const pages = {};
  for (const [name, browser] of Object.entries(browsers)) pages[name] = (await browser.pages())[0];
  const times = { with: [], without: [] };
  for (let i = 0; i < WARM_UP + NAVIGATIONS; i += 1) {
    // In turns, so that whatever else the machine does touches both alike.
    const order = i % 2 ? ['without', 'with'] : ['with', 'without'];
    for (const name of order) {
      const ms = await navigationMs(pages[name], origin.url(`first${i}-${name}.test`, '/page'));
      if (i >= WARM_UP) times[name].push(ms);
    }
  }
  console.log(`Firefox, ${NAVIGATIONS} navigations per browser (after ${WARM_UP} warm-up), ` +
    'each to a new host, origin answering at once');
  for (const [label, stat] of [['median', median], ['p95', p95]]) {
    const w = stat(times.with);
    const wo = stat(times.without);
    console.log(`${label.padEnd(6)} without ${wo.toFixed(2)} ms, with ${w.toFixed(2)} ms: added ` +
      `${(w - wo).toFixed(2)} ms (ratio ${(w / wo).toFixed(3)})`);
  }
} finally {
  for (const browser of Object.values(browsers)) await browser.close();
  await service.cleanup();
  origin.close();
}
