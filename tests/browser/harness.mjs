// What the Firefox test and the navigation benchmark share: the real service on a free port, the
// origin server that answers at once and counts every host's requests, and Firefox started over
// WebDriver BiDi by puppeteer-core (from clients/browser/node_modules; it downloads no browser).
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(HERE, '../../clients/browser/package.json'));
let puppeteer;
try {
  puppeteer = require('puppeteer-core');
} catch {
  throw new Error('no puppeteer-core in clients/browser/node_modules: run clients/browser/lint.sh ' +
    '(it installs the tools with npm ci) first');
}

export const FIREFOX = '/usr/bin/firefox-esr';
// The extension's internal address, fixed through a preference so that tests can open its pages.
export const EXTENSION_ID = 'qlfirewall@example.org';
export const UUID = '6c1c1f0e-3b1e-4f5e-9a35-0d1e5a3b7c21';
export const EXT = `moz-extension://${UUID}/`;
const POLL_MS = 50;
const POLL_ROUNDS = 600; // 30 s at most for anything the browser does on its own

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function waitFor(what, check, rounds = POLL_ROUNDS) {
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

export class Service {
  constructor(bin, lists, productId) {
    const BIN = bin;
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
    this.bin = bin;
    this.proc = null;
  }

  async start() {
    const BIN = this.bin;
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
export class Origin {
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

export function testLists(originPort) {
  return {
    'Domains': 'bad-domain.test=Test Bad Domain\n',
    'URL-Blacklist': `Test Listed Page=listed.test:${originPort}/landing\n` +
      `Test Listed Alone=alone.test:${originPort}/landing\n`,
    'Cookies': 'cookie-tracker.test=Test Cookie Tracker\n',
  };
}

// ---------------------------------------------------------------------------------------------
// The browser

// Firefox started headless with a new profile; one that fails to start (seen now and then on a
// loaded machine) is started again, three tries at most.
export async function launchFirefox(executablePath = FIREFOX, prefs = {}) {
  for (let attempt = 1; ; attempt += 1) {
    try {
      return await puppeteer.launch({
        browser: 'firefox',
        executablePath,
        headless: true,
        protocolTimeout: 120000,
        timeout: 120000,
        extraPrefsFirefox: {
          'network.dns.forceResolve': '127.0.0.1',
          'extensions.webextensions.uuids': JSON.stringify({ [EXTENSION_ID]: UUID }),
          'network.proxy.type': 0,
          'browser.shell.checkDefaultBrowser': false,
          // A permission the extension asks for is granted without the browser's prompt, which
          // a headless browser cannot show.
          'extensions.webextOptionalPermissionPrompts': false,
          ...prefs,
        },
      });
    } catch (error) {
      if (attempt === 3) throw error;
      console.error(`firefox did not start, again: ${String(error).split('\n')[0]}`);
    }
  }
}

export async function title(page) {
  return page.evaluate(() => document.title).catch(() => '');
}

// Where a page or frame is (puppeteer's own record misses navigations to extension pages).
export function href(frame) {
  return frame.evaluate(() => window.location.href).catch(() => '');
}

// Waits for the block page (for the address, when given) and returns its texts.
export async function waitBlockPage(page, address) {
  await waitFor('the block page', async () => (await href(page)).startsWith(`${EXT}block.html`) &&
    await page.evaluate(() => document.body.dataset.ready === '1') &&
    (address === undefined || (await blockPageTexts(page)).address === address));
  return blockPageTexts(page);
}

export function blockPageTexts(frame) {
  return frame.evaluate(() => Object.fromEntries(['heading', 'address', 'product', 'reasons',
    'kept'].map((id) => [id, document.getElementById(id).textContent.trim()])));
}

// Waits for the notice page (for the address, when given) and returns its texts.
export async function waitNoticePage(page, address) {
  const texts = () => page.evaluate(() => Object.fromEntries(['heading', 'text', 'address']
    .map((id) => [id, document.getElementById(id).textContent.trim()])));
  await waitFor('the notice page', async () =>
    (await href(page)).startsWith(`${EXT}notice.html`) &&
    await page.evaluate(() => document.body.dataset.ready === '1') &&
    (address === undefined || (await texts()).address === address));
  return texts();
}


// A tab with the extension's API. WebDriver BiDi opens no extension page itself, but a web page
// may open the block page (as any page may), and that page has the API.
export async function extensionPage(browser, origin) {
  const ext = await browser.newPage();
  await waitFor('the extension', async () => {
    await ext.goto(origin.url('ext-home.test', '/'));
    await ext.evaluate((to) => {
      window.location.href = to;
    }, `${EXT}block.html`);
    return waitFor('its page', () => ext.evaluate(() => typeof browser !== 'undefined' &&
      Boolean(browser.storage)), 100);
  }, 5);
  return ext;
}
