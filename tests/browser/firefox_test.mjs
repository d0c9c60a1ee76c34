// The browser extension in a real, headless Firefox (Debian's firefox-esr), driven over WebDriver
// BiDi by puppeteer-core (from clients/browser/node_modules; it downloads no browser), through
// the cases of the Chromium test that concern holding pages.
//
// The real DODUDir runs on a free loopback port with the test lists; a local origin server
// answers every request at once and counts the requests of every host; Firefox resolves every
// name to 127.0.0.1 (network.dns.forceResolve). The extension folder is installed unpacked, as
// Firefox loads it from /usr/share/mozilla/extensions.
//
// Usage: node firefox_test.mjs --bin BIN_DIR --extension DIR --out DIR [--firefox PATH]
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { parseArgs } from 'node:util';
import { EXT, FIREFOX, Origin, Service, blockPageTexts, extensionPage, href, launchFirefox,
  testLists, title, waitBlockPage, waitFor, waitNoticePage } from './harness.mjs';

const { values: args } = parseArgs({
  options: { bin: { type: 'string' }, extension: { type: 'string' }, out: { type: 'string' },
    firefox: { type: 'string', default: FIREFOX } },
  strict: false,
});
const BIN = path.resolve(args.bin);
const EXTENSION = path.resolve(args.extension);
const OUT = path.resolve(args.out);

// ---------------------------------------------------------------------------------------------
// The tests

// What the cases of 'the extension in Firefox' share, set by its before(): they run in order,
// in one browser.
const ff = {
  origin: null,
  service: null,
  browser: null,
  page: null, // the tab of the navigations
  ext: null, // a tab on the extension's options page, to reach its API
};

// Runs fn in the extension's page, where `browser` is the WebExtension API.
async function inExtension(s, fn, ...fnArgs) {
  return s.ext.evaluate(fn, ...fnArgs);
}

async function configure(s, settings) {
  await inExtension(s, (values) => browser.storage.local.set(values), settings);
}

async function badge(s) {
  return inExtension(s, () => browser.action.getBadgeText({}));
}

// Starts a navigation as a typed address would; the tests wait for what they expect (a page
// sent to the block page never ends its own navigation, which puppeteer's goto would await).
async function go(s, url) {
  await waitFor('the navigation to start', () => s.page.evaluate((to) => {
    window.location.href = to;
    return true;
  }, url));
}

async function assertLoaded(s, host, pathname = '/') {
  const url = s.origin.url(host, pathname);
  await go(s, url);
  await waitFor(`the page of ${host}`, async () => await title(s.page) === `origin ${host}` &&
    await href(s.page) === url);
  await waitFor(`the beacon of ${host}`, async () =>
    s.origin.requests(host).some((r) => r.path.startsWith('/beacon')));
}

// Nothing of the host's page reached the browser: no request for it reached the origin.
async function assertNeverReached(s, host) {
  await assertLoaded(s, `marker-${s.origin.seen.length}.test`); // all sent before have arrived
  assert.deepEqual(s.origin.requests(host), [], host);
}

// Opens an extension page in the extension tab (a web page may not) and returns it.
async function openExtensionPage(s, name, ready) {
  await s.ext.evaluate((to) => {
    window.location.href = to;
  }, `${EXT}${name}`);
  await waitFor(name, async () => (await href(s.ext)).startsWith(`${EXT}${name}`) &&
    await s.ext.evaluate(ready));
  return s.ext;
}

// The cases of 'the extension in Firefox', in the order it runs them.

async function replacesEarlyPage(s) {
  const { page } = s;
  await page.bringToFront();
  const shown = await waitBlockPage(page);
  assert.equal(shown.product, 'Test Bad Domain');
}

async function blocksFoundPages(s) {
  const { origin, page } = s;
  const cases = [
    // host, path, heading, product, words in the reasons
    ['www.bad-domain.test', '/login', 'This site is listed as Test Bad Domain',
      'Test Bad Domain', 'bad-domain list'],
    ['listed.test', '/landing', 'This page is listed as Test Listed Page',
      'Test Listed Page', 'URL blacklist'],
    ['paypal.com.evil.test', '/signin', 'This address pretends to be paypal.com',
      'Possible URL Spoofing (Subdomain)',
      'paypal.com is put in front of an unrelated domain, to look like paypal.com (in the host name)'],
  ];
  for (const [host, pathname, heading, product, words] of cases) {
    const url = origin.url(host, pathname);
    await go(s, url);
    const shown = await waitBlockPage(page, url);
    assert.equal(shown.heading, heading);
    assert.equal(shown.address, url);
    assert.equal(shown.product, product);
    assert.match(shown.reasons, new RegExp(words.replace(/[()]/g, '\\$&')));
    if (host === cases[0][0]) await page.screenshot({ path: path.join(OUT, 'firefox-block-page.png') });
    await assertNeverReached(s, host);
  }
}

async function keepsAwayNoMore(s) {
  const { origin, page } = s;
  // A brand's address carried in the query of another site's link (a search result) opens
  // directly, and so do the linking site's own pages.
  await assertLoaded(s, 'search.test', '/url?q=https://www.paypal.com/&sa=U');
  await assertLoaded(s, 'search.test', '/');
  // A brand's name in the path of an unknown host: a light notice naming where the link
  // leads; nothing of it loads until "Continue", which goes on in one click.
  const url = origin.url('unknown.test', '/paypal.com/help');
  await go(s, url);
  const notice = await waitNoticePage(page, url);
  assert.equal(notice.heading, 'This link leads to unknown.test, not to paypal.com');
  assert.match(notice.text, /names paypal\.com in the path/);
  assert.deepEqual(origin.requests('unknown.test'), []);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'continue');
  await page.evaluate(() => document.getElementById('continue').click());
  await waitFor('the page', async () => await title(page) === 'origin unknown.test' &&
    await href(page) === url);
  // A listed address on a good host: that address alone is refused.
  const listed = origin.url('alone.test', '/landing');
  for (let round = 0; round < 2; round += 1) {
    await go(s, listed);
    const shown = await waitBlockPage(page, listed);
    assert.equal(shown.kept, 'Only this address is kept away; the other pages of alone.test ' +
      'open as usual.');
    await assertLoaded(s, 'alone.test', '/elsewhere');
  }
  assert.equal(origin.requests('alone.test').some((r) => r.path === '/landing'), false);
  // A trick about the host itself: the whole host, for the session.
  for (const pathname of ['/signin', '/other']) {
    const trick = origin.url('host.paypal.com.evil.test', pathname);
    await go(s, trick);
    const shown = await waitBlockPage(page, trick);
    assert.ok(shown.kept.startsWith('Every page of host.paypal.com.evil.test, in a tab or a ' +
      'frame, is kept away'), shown.kept);
  }
  await assertNeverReached(s, 'host.paypal.com.evil.test');
}

async function twentyFoundPages(s) {
  const { origin, page } = s;
  const hosts = Array.from({ length: 20 }, (_, i) => `race${i}.bad-domain.test`);
  for (const host of hosts) {
    await go(s, origin.url(host, '/'));
    await waitBlockPage(page, origin.url(host, '/'));
  }
  await assertLoaded(s, 'after-race.test');
  for (const host of hosts) assert.deepEqual(origin.requests(host), [], host);
}

async function cleanGoesThrough(s) {
  const { origin, page } = s;
  await assertLoaded(s, 'clean.test', '/hello?x=1');
  await assertLoaded(s, 'form.test', `/form?action=${encodeURIComponent(origin.url('post.test', '/take'))}`);
  await page.evaluate(() => document.getElementById('form').submit());
  await waitFor('the POST', async () => origin.requests('post.test').length);
  const [post] = origin.requests('post.test');
  assert.equal(post.method, 'POST');
  assert.equal(post.body, 'secret=s3cret');
  // Cross-site, the browser's own policy sends the origin alone.
  assert.equal(post.referer, origin.url('form.test', '/'));
}

async function postRedirectLink(s) {
  const { origin, page } = s;
  const cases = [
    ['post.bad-domain.test', 'form', '/form?action='],
    ['redirected.bad-domain.test', 'redirect', '/redirect?to='],
    ['linked.bad-domain.test', 'link', '/linkto?href='],
  ];
  for (const [host, how, prefix] of cases) {
    const start = origin.url(`${how}-start.test`, prefix + encodeURIComponent(origin.url(host, '/x')));
    await go(s, start);
    if (how !== 'redirect') {
      await waitFor('the start page', async () => await href(page) === start);
    }
    if (how === 'form') await page.evaluate(() => document.getElementById('form').submit());
    if (how === 'link') await page.evaluate(() => document.getElementById('link').click());
    await waitBlockPage(page, origin.url(host, '/x'));
    if (how === 'link') {
      // Back from the block page lands on the page before it.
      await page.goBack().catch(() => {});
      await waitFor('the page before', async () => await href(page) === start);
    }
    await assertNeverReached(s, host);
  }
}

async function foundFrame(s) {
  const { origin, page } = s;
  const inner = origin.url('frame.bad-domain.test', '/inner');
  await assertLoaded(s, 'frame-parent.test', `/framed?src=${encodeURIComponent(inner)}`);
  const frame = await waitFor('the block page in the frame', async () => {
    for (const f of page.frames()) {
      if ((await href(f)).startsWith(`${EXT}block.html`) &&
          await f.evaluate(() => document.body.dataset.ready === '1')) return f;
    }
    return null;
  });
  const shown = await blockPageTexts(frame);
  assert.equal(shown.product, 'Test Bad Domain');
  assert.equal(shown.address, inner);
  // "Go back" has the focus, and the frame did not scroll its heading away for it.
  assert.deepEqual(await frame.evaluate(() => [document.activeElement.id,
    document.scrollingElement.scrollTop]), ['back', 0]);
  assert.equal(await frame.evaluate(() => document.getElementById('way-through').hidden), true);
  await frame.evaluate(() => document.getElementById('back').click());
  await waitFor('the empty frame', async () => await href(frame) === 'about:blank');
  assert.equal(await title(page), 'origin frame-parent.test');
  await assertNeverReached(s, 'frame.bad-domain.test');
}

async function goBackAndContinue(s) {
  const { origin, page, ext } = s;
  const before = origin.url('start.test', '/');
  await assertLoaded(s, 'start.test');
  const bad = origin.url('a.bad-domain.test', '/page');
  await go(s, bad);
  await waitBlockPage(page, bad);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'back');
  await page.bringToFront();
  await page.click('#back');
  await waitFor('the page before', async () => await href(page) === before);
  await go(s, bad);
  await waitBlockPage(page, bad);
  assert.equal(await page.evaluate(() => document.getElementById('details').open), false);
  await page.evaluate(() => {
    document.querySelector('summary').click();
    document.getElementById('continue').click();
  });
  await waitFor('the site', async () => await title(page) === 'origin a.bad-domain.test');
  await openExtensionPage(s, 'options.html', () => Boolean(document.querySelector('#allowed button')));
  assert.match(await ext.evaluate(() => document.getElementById('allowed').textContent),
    /a\.bad-domain\.test/);
  await ext.evaluate(() => document.querySelector('#allowed button').click());
  await waitFor('the list to empty', () => ext.evaluate(() =>
    !document.getElementById('allowed-empty').hidden));
  const third = origin.url('a.bad-domain.test', '/third');
  await go(s, third);
  await waitBlockPage(page, third);
  await assertLoaded(s, 'after-third.test'); // all sent before have arrived
  assert.equal(origin.requests('a.bad-domain.test').some((r) => r.path === '/third'), false);
}

async function goBackClosesTab(s) {
  const { origin, browser, page, ext } = s;
  const bad = origin.url('lone.bad-domain.test', '/');
  // A link that opens a new tab, clicked as a person would (no pop-up blocker stops it).
  await assertLoaded(s, 'lone-start.test');
  await page.evaluate((to) => {
    const link = document.createElement('a');
    Object.assign(link, { id: 'newtab', href: to, target: '_blank', textContent: 'open' });
    document.body.prepend(link);
  }, bad);
  await page.bringToFront();
  await page.click('#newtab');
  const lone = await waitFor('the new tab', async () => {
    const opened = (await browser.pages()).filter((p) => p !== page && p !== ext);
    for (const p of opened) if ((await href(p)).startsWith(`${EXT}block.html`)) return p;
    return null;
  });
  await waitBlockPage(lone, bad);
  await lone.evaluate(() => document.getElementById('back').click());
  // A closed tab answers nothing.
  await waitFor('the tab to close', () => lone.evaluate(() => false).catch(() => true));
}

async function popupAndMistake(s) {
  const { origin, page, ext } = s;
  const url = origin.url('popup.bad-domain.test', '/x');
  await go(s, url);
  await waitBlockPage(page, url);
  await page.evaluate(() => document.getElementById('mistake').click());
  const report = await waitFor('the report', () => page.evaluate(() =>
    document.getElementById('report-text').value));
  for (const part of [url, 'Domains: ', '"list":"Domains"', '"product":"Test Bad Domain"',
    '"action":"block"', `qlcheck explain 'url=${url}'`]) {
    assert.ok(report.includes(part), part);
  }
  await openExtensionPage(s, 'popup.html', () => !document.getElementById('status-text')
    .textContent.startsWith('Asking'));
  const texts = await ext.evaluate(() => ({
    status: document.getElementById('status-text').textContent,
    log: document.getElementById('log').textContent,
    chart: document.getElementById('chart').innerHTML,
  }));
  assert.match(texts.status, /genuine service answers/);
  assert.match(texts.log, /popup\.bad-domain\.test:\d+: This site is listed as Test Bad Domain/);
  assert.match(texts.chart, /Bad sites: [1-9]/);
  await ext.screenshot({ path: path.join(OUT, 'firefox-popup.png') });
}

async function forgedBlockPage(s) {
  const { origin, page } = s;
  const forged = origin.url('forged.test', '/');
  for (const url of [`${EXT}block.html?u=${encodeURIComponent(forged)}&r=found`,
    `${EXT}block.html#${'0'.repeat(36)}`]) {
    await go(s, url);
    await waitFor('the forged page', async () => await href(page) === url);
    const shown = await waitBlockPage(page);
    assert.equal(shown.heading, 'Nothing to show');
    assert.equal(await page.evaluate(() => ['continue', 'mistake', 'retry'].every(
      (id) => document.getElementById(id).checkVisibility() === false)), true);
  }
}

async function flaggedCookie(s) {
  await assertLoaded(s, 'cookie-tracker.test', '/setcookie');
  await assertLoaded(s, 'clean-cookie.test', '/setcookie');
  const names = (domain) => inExtension(s, (d) => browser.cookies.getAll({ domain: d })
    .then((all) => all.map((c) => `${c.name}=${c.value}`)), domain);
  await waitFor('the clean cookie', async () => (await names('clean-cookie.test')).length);
  await waitFor('the flagged cookie to go', async () =>
    (await names('cookie-tracker.test')).length === 0);
}

async function serviceStopped(s) {
  const { origin, service, page } = s;
  await service.stop();
  try {
    await assertLoaded(s, 'open.test');
    await waitFor('the badge to say off', async () => await badge(s) === 'off');
    await configure(s, { failClosed: true });
    await go(s, origin.url('closed.test', '/'));
    const shown = await waitBlockPage(page, origin.url('closed.test', '/'));
    assert.equal(shown.heading, 'QLFirewallService does not answer');
    assert.deepEqual(origin.requests('closed.test'), []);
  } finally {
    await service.start();
    await configure(s, { failClosed: false });
  }
  await waitFor('the badge to say on', async () => await badge(s) === '');
}

async function noHostAccess(s) {
  const { browser } = s;
  const origins = ['http://*/*', 'https://*/*'];
  await inExtension(s, (o) => browser.permissions.remove({ origins: o }), origins);
  await waitFor('the badge to say off', async () => await badge(s) === 'off');
  const ask = await waitFor('the page that asks', async () => {
    for (const p of await browser.pages()) {
      if ((await href(p)).startsWith(`${EXT}permission.html`)) return p;
    }
    return null;
  });
  await ask.click('#grant');
  await waitFor('the badge to say on', async () => await badge(s) === '');
  assert.equal(await inExtension(s, (o) => browser.permissions.contains({ origins: o }), origins),
    true);
  await ask.close();
}

describe('the extension in Firefox', { concurrency: false }, () => {
  before(async () => {
    fs.mkdirSync(OUT, { recursive: true });
    ff.origin = await new Origin().start();
    ff.service = await new Service(BIN, testLists(ff.origin.port)).start();
    ff.browser = await launchFirefox(args.firefox);
    // A page open before the extension runs: it is checked once the service answers.
    ff.page = (await ff.browser.pages())[0];
    await ff.page.goto(ff.origin.url('early.bad-domain.test', '/'));
    await ff.browser.installExtension(EXTENSION);
    ff.ext = await extensionPage(ff.browser, ff.origin);
    await configure(ff, { serviceAddress: ff.service.address, failClosed: false });
    await waitFor('the badge to say on', async () => await badge(ff) === '');
  });

  after(async () => {
    await ff.browser?.close();
    await ff.service?.cleanup();
    ff.origin?.close();
  });

  test('a page open before the extension ran is replaced once the service answers',
    () => replacesEarlyPage(ff));
  test('found pages get the block page saying what was found; nothing reaches them',
    () => blocksFoundPages(ff));
  test('a finding keeps away what it concerns and no more', () => keepsAwayNoMore(ff));
  test('twenty found pages: not one request reaches their hosts', () => twentyFoundPages(ff));
  test('a clean page, a clean POST and a Referer go through untouched', () => cleanGoesThrough(ff));
  test('a POST, a server redirect and a link to a found host never reach it',
    () => postRedirectLink(ff));
  test('a found frame gets the block page; its "Go back" acts on the frame', () => foundFrame(ff));
  test('"Go back" has the focus and leads back; "Continue" sits behind "Details"; the options undo it',
    () => goBackAndContinue(ff));
  test('"Go back" in a tab opened on a found address closes it', () => goBackClosesTab(ff));
  test('the popup lists what was blocked in words; "This is a mistake" gives the list keeper what they need',
    () => popupAndMistake(ff));
  test('a block page opened by anyone else shows nothing', () => forgedBlockPage(ff));
  test('a flagged cookie is removed', () => flaggedCookie(ff));
  test('with the service stopped pages load and the badge says off; fail closed blocks',
    () => serviceStopped(ff));
  test('without host access protection is off and one click asks for it', () => noHostAccess(ff));
});

// The (shape, link) lines of one of the link corpora in tests/data.
function corpus(name) {
  return fs.readFileSync(path.join(path.dirname(new URL(import.meta.url).pathname), '..', 'data',
    name), 'utf8').split('\n').filter((line) => line.trim() && !line.startsWith('#'))
    .map((line) => line.split('\t'));
}

// The link as the browser asks for it, through the origin as its proxy: over http (the origin
// speaks no TLS; the scheme changes no verdict). null for a link that a browser reads as another
// address than the one written (a numeric entity or an escape in the host).
function browsable(link) {
  const host = /^https?:\/\/([^/?]*)/i.exec(link)[1];
  if (host.includes('&#') || host.includes('%')) return null;
  return link.replace(/^https:/i, 'http:');
}

// An everyday link whose brand sits in its query or fragment opens; one whose brand sits in its
// path never gets the block page; a phishing-shaped address is blocked, or (a brand in the path,
// a link that passes for another site) at least gets the notice.
function allowedOutcomes(corpusName, shape) {
  if (corpusName === 'everyday') {
    return /-(query|fragment)$/.test(shape) ? ['opened'] : ['opened', 'notice'];
  }
  return ['brand-in-path', 'passes-for-another-site'].includes(shape) ? ['notice', 'blocked']
    : ['blocked'];
}

describe('both link corpora in Firefox', { concurrency: false }, () => {
  // The sample lists; Firefox goes through the origin as its proxy, so that every link keeps its
  // own host name and port (loopback, where the service is, is never proxied), and knows no site
  // that wants HTTPS only.
  test('everyday links open and phishing links are stopped', async () => {
    const origin = await new Origin().start();
    const service = await new Service(BIN, {}).start();
    let browser;
    try {
      browser = await launchFirefox(args.firefox, {
        'network.proxy.type': 1,
        'network.proxy.http': '127.0.0.1',
        'network.proxy.http_port': origin.port,
        'network.stricttransportsecurity.preloadlist': false,
        'dom.security.https_first': false,
        // An address with a user name in it goes on without the browser's own question.
        'network.auth.confirmAuth.enabled': false,
      });
      await browser.installExtension(EXTENSION);
      const ext = await extensionPage(browser, origin);
      await ext.evaluate((s) => browser.storage.local.set(s),
        { serviceAddress: service.address, failClosed: false });
      await waitFor('the badge to say on', async () =>
        await ext.evaluate(() => browser.action.getBadgeText({})) === '');
      const page = (await browser.pages()).find((p) => p !== ext);
      const outcome = async () => {
        const at = await href(page);
        if (!await page.evaluate(() => document.readyState === 'complete' &&
          (document.body?.dataset.ready === '1' || document.title.startsWith('origin ')))) {
          return null;
        }
        if (at.startsWith(`${EXT}block.html`)) return 'blocked';
        if (at.startsWith(`${EXT}notice.html`)) return 'notice';
        return (await title(page)).startsWith('origin ') ? 'opened' : null;
      };
      const counts = {};
      const problems = [];
      for (const corpusName of ['everyday', 'phishing']) {
        for (const [shape, link] of corpus(`${corpusName}_links.txt`)) {
          const url = browsable(link);
          let got = 'not browsable';
          if (url !== null) {
            // From a page of the origin's own, so that each outcome is this link's.
            await page.goto(origin.url(`corpus-${origin.seen.length}.test`, '/'));
            await page.evaluate((to) => {
              window.location.href = to;
            }, url);
            await waitFor(`the outcome of ${link}`, async () => !(await title(page))
              .startsWith('origin corpus-') && outcome());
            got = await outcome();
            if (!allowedOutcomes(corpusName, shape).includes(got)) {
              problems.push(`${corpusName} ${shape} ${link}: ${got}`);
            }
            if (got === 'notice' && corpusName === 'everyday') {
              // One click goes on.
              await page.evaluate(() => document.getElementById('continue').click());
              await waitFor(`the page after the notice of ${link}`, async () =>
                await outcome() === 'opened');
            }
          }
          counts[`${corpusName} ${got}`] = (counts[`${corpusName} ${got}`] ?? 0) + 1;
        }
      }
      console.error(`corpora in Firefox: ${Object.entries(counts).sort()
        .map(([k, n]) => `${k} ${n}`).join(', ')}`);
      assert.deepEqual(problems, []);
    } finally {
      await browser?.close();
      await service.cleanup();
      origin.close();
    }
  });
});

describe('the packaged layout in Firefox', { concurrency: false }, () => {
  // Firefox started with a new profile finds the extension where webext-qlfirewall puts it:
  // a link named after its id in /usr/share/mozilla/extensions/<Firefox's id>/. The packaged
  // folder is shown to Firefox in a private mount namespace; the machine's stays untouched.
  test('Firefox loads it from /usr/share/mozilla/extensions', async (t) => {
    const mounts = spawnSync('unshare', ['--mount', '--propagation', 'private', 'true']);
    if (process.getuid() !== 0 || mounts.status !== 0) {
      t.skip('needs root and unshare for a private mount namespace');
      return;
    }
    const work = fs.mkdtempSync(path.join(os.tmpdir(), 'ql_firefox_packaged_'));
    const origin = await new Origin().start();
    const service = await new Service(BIN, testLists(origin.port)).start();
    let browser;
    try {
      const staged = path.join(work, 'mozilla-extensions');
      const firefoxDir = path.join(staged, '{ec8030f7-c20a-464f-9b0e-13a3a9e97384}');
      fs.mkdirSync(firefoxDir, { recursive: true });
      fs.symlinkSync(EXTENSION, path.join(firefoxDir, 'qlfirewall@example.org'));
      const wrapper = path.join(work, 'firefox-in-namespace');
      fs.writeFileSync(wrapper, '#!/bin/sh\nexec unshare --mount --propagation private sh -c ' +
        '\'mount --bind "$0" /usr/share/mozilla/extensions && exec "$@"\' ' +
        `"${staged}" "${args.firefox}" "$@"\n`, { mode: 0o755 });
      // The system's folder is one of the places Firefox loads extensions from; the automation's
      // defaults leave it out.
      browser = await launchFirefox(wrapper, { 'extensions.enabledScopes': 15 });
      const ext = await extensionPage(browser, origin);
      await ext.evaluate((s) => browser.storage.local.set(s), { serviceAddress: service.address });
      const page = (await browser.pages())[0];
      await waitFor('the block page', async () => {
        await page.evaluate((to) => {
          window.location.href = to;
        }, origin.url('www.bad-domain.test', '/packaged'));
        return (await waitBlockPage(page)).product === 'Test Bad Domain';
      }, 5);
      assert.deepEqual(origin.requests('www.bad-domain.test'), []);
    } finally {
      await browser?.close();
      await service.cleanup();
      origin.close();
      fs.rmSync(work, { recursive: true, force: true });
    }
  });
});

describe('the administrator\'s settings in Firefox', { concurrency: false }, () => {
  // An extension policy (what the webext-qlfirewall package writes into
  // /etc/firefox/policies/policies.json, the one policies file Debian's firefox-esr reads before
  // its distribution folder) with the service on another port: the extension asks there from
  // its very first request, the options page shows the address as set by the administrator,
  // and a managed value of the wrong type is left out with a note. The policy is shown to
  // Firefox in a private mount namespace, in an overlay over /etc; the machine's stays
  // untouched.
  test('a managed address is asked from the first request', async (t) => {
    const overlay = spawnSync('unshare', ['--mount', '--propagation', 'private', 'sh', '-c',
      'd=$(mktemp -d) && mkdir $d/u $d/w && mount -t overlay overlay ' +
      '-o lowerdir=/etc,upperdir=$d/u,workdir=$d/w /etc; r=$?; umount /etc; rm -rf $d; exit $r']);
    if (process.getuid() !== 0 || overlay.status !== 0) {
      t.skip('needs root, and unshare for a private mount namespace with an overlay over /etc');
      return;
    }
    const work = fs.mkdtempSync(path.join(os.tmpdir(), 'ql_firefox_managed_'));
    const origin = await new Origin().start();
    const service = await new Service(BIN, testLists(origin.port)).start();
    let browser;
    try {
      // The policy in an overlay over /etc, where nothing else changes.
      const upper = path.join(work, 'etc-upper');
      fs.mkdirSync(path.join(upper, 'firefox', 'policies'), { recursive: true });
      fs.mkdirSync(path.join(work, 'etc-work'));
      fs.writeFileSync(path.join(upper, 'firefox', 'policies', 'policies.json'), JSON.stringify({
        policies: { '3rdparty': { Extensions: { 'qlfirewall@example.org': {
          serviceAddress: service.address, failClosed: 'yes' } } } } }));
      // Every connection Firefox makes, in its HTTP log.
      const log = path.join(work, 'http');
      const wrapper = path.join(work, 'firefox-in-namespace');
      fs.writeFileSync(wrapper, `#!/bin/sh\nexport MOZ_LOG=nsHttp:5 MOZ_LOG_FILE="${log}"\n` +
        'exec unshare --mount --propagation private sh -c \'mount -t overlay overlay -o ' +
        'lowerdir=/etc,upperdir="$0",workdir="$1" /etc && shift && exec "$@"\' ' +
        `"${upper}" "${path.join(work, 'etc-work')}" "${args.firefox}" "$@"\n`, { mode: 0o755 });
      browser = await launchFirefox(wrapper);
      await browser.installExtension(EXTENSION);
      const ext = await extensionPage(browser, origin);
      // Never configured: the policy alone points the extension at the service.
      await waitFor('the service\'s state', () => ext.evaluate(async () =>
        (await browser.storage.session.get('serviceState')).serviceState?.genuine === true));
      const page = (await browser.pages())[0];
      await waitFor('the block page', async () => {
        await page.evaluate((to) => {
          window.location.href = to;
        }, origin.url('www.bad-domain.test', '/managed'));
        return (await waitBlockPage(page)).product === 'Test Bad Domain';
      }, 5);

      await ext.evaluate((to) => {
        window.location.href = to;
      }, `${EXT}options.html`);
      const shown = await waitFor('the options', () => ext.evaluate(() => {
        const field = document.getElementById('serviceAddress');
        return field?.value && {
          address: field.value,
          disabled: field.disabled,
          label: document.querySelector('label[for=serviceAddress]').textContent,
          failClosedDisabled: document.getElementById('failClosed').disabled,
          note: !document.getElementById('managedNote').hidden,
          problems: document.getElementById('managedProblems').textContent,
        };
      }));
      assert.equal(shown.address, service.address);
      assert.equal(shown.disabled, true);
      assert.match(shown.label, /\(set by your administrator\)/);
      assert.equal(shown.note, true);
      // "yes" is not a boolean: the person's choice (the default here) holds, and may be changed.
      assert.equal(shown.failClosedDisabled, false);
      assert.match(shown.problems, /administrator's failClosed \("yes"\) is not used: not a boolean/);
      const answer = await ext.evaluate(() => browser.runtime.sendMessage({ type: 'saveSettings',
        changes: { serviceAddress: 'http://127.0.0.1:1', failClosed: false } }));
      assert.deepEqual(answer, { saved: ['failClosed'], refused: ['serviceAddress'] });
      await browser.close();
      browser = null;
      // The log holds the extension's connections, and not one went to the default address.
      const text = fs.readdirSync(work).filter((name) => name.startsWith('http'))
        .map((name) => fs.readFileSync(path.join(work, name), 'latin1')).join('\n');
      assert.ok(text.includes(`127.0.0.1:${service.port}`), 'the log holds the service\'s port');
      assert.ok(!text.includes('127.0.0.1:21322'), 'a connection to the default address');
    } finally {
      await browser?.close();
      await service.cleanup();
      origin.close();
      fs.rmSync(work, { recursive: true, force: true });
    }
  });
});
