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
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(HERE, '../../clients/browser/package.json'));
const puppeteer = require('puppeteer-core');

const { values: args } = parseArgs({
  options: { bin: { type: 'string' }, extension: { type: 'string' }, out: { type: 'string' },
    firefox: { type: 'string', default: '/usr/bin/firefox-esr' } },
  strict: false,
});
const BIN = path.resolve(args.bin);
const EXTENSION = path.resolve(args.extension);
const OUT = path.resolve(args.out);
// The extension's internal address, fixed through a preference so the tests can open its pages.
const EXTENSION_ID = 'qlfirewall@example.org';
const UUID = '6c1c1f0e-3b1e-4f5e-9a35-0d1e5a3b7c21';
const EXT = `moz-extension://${UUID}/`;
const POLL_MS = 50;
const POLL_ROUNDS = 600; // 30 s at most for anything the browser does on its own

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function waitFor(what, check, rounds = POLL_ROUNDS) {
  for (let i = 0; i < rounds; i += 1) {
    const value = await check().catch(() => null);
    if (value) return value;
    await sleep(POLL_MS);
  }
  throw new Error(`gave up waiting for ${what}`);
}

function freePort() {
  return new Promise((resolve) => {
    const server = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function listens(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1', () => {
      socket.destroy();
      resolve(true);
    });
    socket.on('error', () => resolve(false));
  });
}

// ---------------------------------------------------------------------------------------------
// The service, the origin

class Service {
  constructor(lists, productId) {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ql_firefox_'));
    const includes = path.join(this.dir, 'base', 'Includes');
    fs.mkdirSync(includes, { recursive: true });
    for (const name of fs.readdirSync(path.join(BIN, 'Includes'))) {
      fs.copyFileSync(path.join(BIN, 'Includes', name), path.join(includes, name));
    }
    for (const [name, text] of Object.entries(lists)) {
      const plain = path.join(this.dir, `${name}.txt`);
      fs.writeFileSync(plain, text);
      run(path.join(BIN, 'wqltool'), ['encrypt', plain, path.join(includes, `${name}.wql`)]);
    }
    this.registry = path.join(this.dir, 'registry.db');
    if (productId) {
      run(path.join(BIN, 'qlreg'), ['--registry', this.registry, 'set',
        'HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion', 'ProductId', 'REG_SZ', productId]);
    }
    this.proc = null;
  }

  async start() {
    this.port ??= await freePort();
    this.address = `http://127.0.0.1:${this.port}`;
    this.proc = spawn(path.join(BIN, 'DODUDir'), ['--port', String(this.port), '--base-dir',
      path.join(this.dir, 'base') + path.sep, '--registry', this.registry, '--log-file',
      path.join(this.dir, 'QLUpdate.log')], { stdio: 'ignore' });
    const proc = this.proc;
    await waitFor('the service to listen', async () => {
      if (proc.exitCode !== null) throw new Error('the service ended early');
      return listens(this.port);
    });
    return this;
  }

  async stop() {
    if (!this.proc || this.proc.exitCode !== null) return;
    const ended = new Promise((resolve) => this.proc.once('exit', resolve));
    this.proc.kill('SIGTERM');
    await ended;
    this.proc = null;
  }

  async cleanup() {
    await this.stop();
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

function run(program, argv) {
  const result = spawnSync(program, argv, { stdio: 'pipe' });
  if (result.status !== 0) throw new Error(`${program} failed: ${result.stderr}`);
}

// Every test site: answers at once and remembers every request (host, method, path, body).
class Origin {
  constructor() {
    this.seen = [];
    this.server = http.createServer((request, response) => this.answer(request, response));
  }

  async start() {
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    this.port = this.server.address().port;
    return this;
  }

  url(host, pathname = '/') {
    return `http://${host}:${this.port}${pathname}`;
  }

  requests(host) {
    return this.seen.filter((r) => r.host === host);
  }

  answer(request, response) {
    const host = (request.headers.host ?? '').split(':')[0];
    let body = '';
    request.on('data', (chunk) => {
      body += chunk;
    });
    request.on('end', () => {
      const { pathname, searchParams } = new URL(request.url, 'http://x');
      this.seen.push({ host, method: request.method, path: request.url, body,
        referer: request.headers.referer ?? '' });
      if (pathname === '/redirect') {
        response.writeHead(302, { Location: searchParams.get('to') });
        response.end();
        return;
      }
      if (pathname === '/beacon' || pathname === '/pixel.svg' || pathname === '/favicon.ico') {
        response.writeHead(pathname === '/favicon.ico' ? 404 : 200);
        response.end();
        return;
      }
      let inner = '';
      if (pathname === '/framed') inner = `<iframe src="${escapeHtml(searchParams.get('src'))}"></iframe>`;
      if (pathname === '/linkto') inner = `<a id="link" href="${escapeHtml(searchParams.get('href'))}">go</a>`;
      if (pathname === '/form') {
        inner = `<form id="form" method="post" action="${escapeHtml(searchParams.get('action'))}">` +
          '<input name="secret" value="s3cret"></form>';
      }
      const headers = { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' };
      if (pathname === '/setcookie') headers['Set-Cookie'] = `session=${host}; Path=/; Max-Age=3600`;
      response.writeHead(200, headers);
      // The page's own script reports that it ran; its image is a resource it loads.
      response.end(`<!doctype html><title>origin ${host}</title><h1>${host}</h1>${inner}` +
        '<img src="/pixel.svg" alt=""><script>fetch("/beacon?from=" + location.hostname, ' +
        '{keepalive: true});</script>');
    });
  }

  close() {
    this.server.closeAllConnections();
    this.server.close();
  }
}

function escapeHtml(text) {
  return String(text).replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;');
}

function testLists(originPort) {
  return {
    'Domains': 'bad-domain.test=Test Bad Domain\n',
    'URL-Blacklist': `Test Listed Page=listed.test:${originPort}/landing\n`,
    'Cookies': 'cookie-tracker.test=Test Cookie Tracker\n',
  };
}

// ---------------------------------------------------------------------------------------------
// The browser

// Firefox started headless with a new profile; one that fails to start (seen now and then on a
// loaded machine) is started again, three tries at most.
async function launchFirefox() {
  for (let attempt = 1; ; attempt += 1) {
    try {
      return await puppeteer.launch({
        browser: 'firefox',
        executablePath: args.firefox,
        headless: true,
        protocolTimeout: 120000,
        timeout: 120000,
        extraPrefsFirefox: {
          'network.dns.forceResolve': '127.0.0.1',
          'extensions.webextensions.uuids': JSON.stringify({ [EXTENSION_ID]: UUID }),
          'network.proxy.type': 0,
          'browser.shell.checkDefaultBrowser': false,
        },
      });
    } catch (error) {
      if (attempt === 3) throw error;
      console.error(`firefox did not start, again: ${String(error).split('\n')[0]}`);
    }
  }
}

async function title(page) {
  return page.evaluate(() => document.title).catch(() => '');
}

// Where a page or frame is (puppeteer's own record misses navigations to extension pages).
function href(frame) {
  return frame.evaluate(() => window.location.href).catch(() => '');
}

// Waits for the block page (for the address, when given) and returns its texts.
async function waitBlockPage(page, address) {
  await waitFor('the block page', async () => (await href(page)).startsWith(`${EXT}block.html`) &&
    await page.evaluate(() => document.body.dataset.ready === '1') &&
    (address === undefined || (await blockPageTexts(page)).address === address));
  return blockPageTexts(page);
}

function blockPageTexts(frame) {
  return frame.evaluate(() => Object.fromEntries(['heading', 'address', 'product', 'reasons']
    .map((id) => [id, document.getElementById(id).textContent.trim()])));
}

// ---------------------------------------------------------------------------------------------
// The tests

describe('the extension in Firefox', { concurrency: false }, () => {
  let origin;
  let service;
  let browser;
  let page; // the tab of the navigations
  let ext; // a tab on the extension's options page, to reach its API

  async function inExtension(fn, ...fnArgs) {
    return ext.evaluate(fn, ...fnArgs);
  }

  async function configure(settings) {
    await inExtension((s) => browser.storage.local.set(s), settings);
  }

  async function badge() {
    return inExtension(() => browser.action.getBadgeText({}));
  }

  // Starts a navigation as a typed address would; the tests wait for what they expect (a page
  // sent to the block page never ends its own navigation, which puppeteer's goto would await).
  async function go(url) {
    await waitFor('the navigation to start', () => page.evaluate((to) => {
      window.location.href = to;
      return true;
    }, url));
  }

  async function assertLoaded(host, pathname = '/') {
    const url = origin.url(host, pathname);
    await go(url);
    await waitFor(`the page of ${host}`, async () => await title(page) === `origin ${host}` &&
      await href(page) === url);
    await waitFor(`the beacon of ${host}`, async () =>
      origin.requests(host).some((r) => r.path.startsWith('/beacon')));
  }

  // Nothing of the host's page reached the browser: no request for it reached the origin.
  async function assertNeverReached(host) {
    await assertLoaded(`marker-${origin.seen.length}.test`); // all sent before have arrived
    assert.deepEqual(origin.requests(host), [], host);
  }

  before(async () => {
    fs.mkdirSync(OUT, { recursive: true });
    origin = await new Origin().start();
    service = await new Service(testLists(origin.port)).start();
    browser = await launchFirefox();
    // A page open before the extension runs: it is checked once the service answers.
    page = (await browser.pages())[0];
    await page.goto(origin.url('early.bad-domain.test', '/'));
    await browser.installExtension(EXTENSION);
    // WebDriver BiDi opens no extension page itself; a web page may open the block page (as
    // any page may), and that page has the extension's API.
    ext = await browser.newPage();
    await waitFor('the extension', async () => {
      await ext.goto(origin.url('ext-home.test', '/'));
      await ext.evaluate((to) => {
        window.location.href = to;
      }, `${EXT}block.html`);
      return waitFor('its page', () => ext.evaluate(() => typeof browser !== 'undefined' &&
        Boolean(browser.storage)), 100);
    }, 5);
    await configure({ serviceAddress: service.address, failClosed: false });
    await waitFor('the badge to say on', async () => await badge() === '');
  });

  after(async () => {
    await browser?.close();
    await service?.cleanup();
    origin?.close();
  });

  test('a page open before the extension ran is replaced once the service answers', async () => {
    await page.bringToFront();
    const shown = await waitBlockPage(page);
    assert.equal(shown.product, 'Test Bad Domain');
  });

  test('found pages get the block page saying what was found; nothing reaches them', async () => {
    const cases = [
      // host, path, heading, product, words in the reasons
      ['www.bad-domain.test', '/login', 'This site is listed as Test Bad Domain',
        'Test Bad Domain', 'bad-domain list'],
      ['listed.test', '/landing', 'This page is listed as Test Listed Page',
        'Test Listed Page', 'URL blacklist'],
      ['paypal.com.evil.test', '/signin', 'This address pretends to be paypal.com',
        'Possible URL Spoofing (Subdomain)', 'a well-known site\'s name is put in front'],
    ];
    for (const [host, pathname, heading, product, words] of cases) {
      const url = origin.url(host, pathname);
      await go(url);
      const shown = await waitBlockPage(page, url);
      assert.equal(shown.heading, heading);
      assert.equal(shown.address, url);
      assert.equal(shown.product, product);
      assert.match(shown.reasons, new RegExp(words.replace(/[()]/g, '\\$&')));
      await assertNeverReached(host);
    }
    await page.screenshot({ path: path.join(OUT, 'firefox-block-page.png') });
  });

  test('twenty found pages: not one request reaches their hosts', async () => {
    const hosts = Array.from({ length: 20 }, (_, i) => `race${i}.bad-domain.test`);
    for (const host of hosts) {
      await go(origin.url(host, '/'));
      await waitBlockPage(page, origin.url(host, '/'));
    }
    await assertLoaded('after-race.test');
    for (const host of hosts) assert.deepEqual(origin.requests(host), [], host);
  });

  test('a clean page, a clean POST and a Referer go through untouched', async () => {
    await assertLoaded('clean.test', '/hello?x=1');
    await assertLoaded('form.test', `/form?action=${encodeURIComponent(origin.url('post.test', '/take'))}`);
    await page.evaluate(() => document.getElementById('form').submit());
    await waitFor('the POST', async () => origin.requests('post.test').length);
    const [post] = origin.requests('post.test');
    assert.equal(post.method, 'POST');
    assert.equal(post.body, 'secret=s3cret');
    assert.equal(post.referer, origin.url('form.test', `/form?action=${encodeURIComponent(origin.url('post.test', '/take'))}`));
  });

  test('a POST, a server redirect and a link to a found host never reach it', async () => {
    const cases = [
      ['post.bad-domain.test', 'form', '/form?action='],
      ['redirected.bad-domain.test', 'redirect', '/redirect?to='],
      ['linked.bad-domain.test', 'link', '/linkto?href='],
    ];
    for (const [host, how, prefix] of cases) {
      const start = origin.url(`${how}-start.test`, prefix + encodeURIComponent(origin.url(host, '/x')));
      await go(start);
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
      await assertNeverReached(host);
    }
  });

  test('a found frame gets the block page; its "Go back" acts on the frame', async () => {
    const inner = origin.url('frame.bad-domain.test', '/inner');
    await assertLoaded('frame-parent.test', `/framed?src=${encodeURIComponent(inner)}`);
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
    assert.equal(await frame.evaluate(() => document.getElementById('way-through').hidden), true);
    await frame.evaluate(() => document.getElementById('back').click());
    await waitFor('the empty frame', async () => await href(frame) === 'about:blank');
    assert.equal(await title(page), 'origin frame-parent.test');
    await assertNeverReached('frame.bad-domain.test');
  });

  test('a block page opened by anyone else shows nothing', async () => {
    const forged = origin.url('forged.test', '/');
    for (const url of [`${EXT}block.html?u=${encodeURIComponent(forged)}&r=found`,
      `${EXT}block.html#${'0'.repeat(36)}`]) {
      await go(url);
      await waitFor('the forged page', async () => await href(page) === url);
      const shown = await waitBlockPage(page);
      assert.equal(shown.heading, 'Nothing to show');
      assert.equal(await page.evaluate(() => ['continue', 'mistake', 'retry'].every(
        (id) => document.getElementById(id).checkVisibility() === false)), true);
    }
  });

  test('a flagged cookie is removed', async () => {
    await assertLoaded('cookie-tracker.test', '/setcookie');
    await assertLoaded('clean-cookie.test', '/setcookie');
    const names = (domain) => inExtension((d) => browser.cookies.getAll({ domain: d })
      .then((all) => all.map((c) => `${c.name}=${c.value}`)), domain);
    await waitFor('the clean cookie', async () => (await names('clean-cookie.test')).length);
    await waitFor('the flagged cookie to go', async () =>
      (await names('cookie-tracker.test')).length === 0);
  });

  test('with the service stopped pages load and the badge says off; fail closed blocks', async () => {
    await service.stop();
    try {
      await assertLoaded('open.test');
      await waitFor('the badge to say off', async () => await badge() === 'off');
      await configure({ failClosed: true });
      await go(origin.url('closed.test', '/'));
      const shown = await waitBlockPage(page, origin.url('closed.test', '/'));
      assert.equal(shown.heading, 'QLFirewallService does not answer');
      assert.deepEqual(origin.requests('closed.test'), []);
    } finally {
      await service.start();
      await configure({ failClosed: false });
    }
    await waitFor('the badge to say on', async () => await badge() === '');
  });
});
