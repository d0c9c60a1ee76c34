// The extension's list filter, run in Node, against the real service over generated lists and
// addresses: every address that the service's URL query finds on the Domains or URL-Blacklist
// list passes the filter (and is then asked about). Also measured and printed: how many others
// pass it, and where a browser's own rules (host names as label-aligned host suffixes, the other
// entries as texts an address contains) answer otherwise than the service.
//
// Needs the service: QL_BIN names the folder of DODUDir and wqltool (the ctest entry sets it);
// without it the test is skipped.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

const { matchTextFor, mayMatch, parseFilter, queryTextFor } =
  await import('../../clients/browser/extension/lib/filter.js');
const { urlQuery } = await import('../../clients/browser/extension/lib/service.js');

const BIN = process.env.QL_BIN;

// One request, HTTP/1.0, read up to the close: [status, body as a Buffer].
function ask(port, target) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    const socket = net.createConnection({ host: '127.0.0.1', port }, () => {
      socket.end(`GET /${target} HTTP/1.0\r\nHost: 127.0.0.1:${port}\r\n\r\n`);
    });
    socket.on('data', (c) => chunks.push(c));
    socket.on('error', reject);
    socket.on('close', () => {
      const all = Buffer.concat(chunks);
      const end = all.indexOf('\r\n\r\n');
      if (end < 0) return reject(new Error(`no answer to ${target}`));
      resolve([Number(all.subarray(9, 12).toString()), all.subarray(end + 4)]);
    });
  });
}

function freePort() {
  return new Promise((resolve) => {
    const server = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// A small deterministic generator, so that a failure can be run again as it was.
function random(seed) {
  let s = seed >>> 0;
  return () => {
    s = (Math.imul(s ^ (s >>> 15), 0x2c1b3c6d) + 0x6d2b79f5) >>> 0;
    return s / 2 ** 32;
  };
}

const TLDS = ['com', 'net', 'org', 'co.uk', 'example', 'de'];

function makeCase(seed) {
  const r = random(seed);
  const pick = (a) => a[Math.floor(r() * a.length)];
  const label = (lo, hi) => {
    let s = '';
    const n = lo + Math.floor(r() * (hi - lo + 1));
    for (let i = 0; i < n; i += 1) s += 'abcdefghijklmnopqrstuvwxyz0123456789'[Math.floor(r() * 36)];
    return s;
  };
  const host = () => (r() < 0.3 ? `${label(2, 5)}.` : '') + `${label(3, 9)}.${pick(TLDS)}`;
  const domains = [];
  const domainLines = [];
  for (let i = 0; i < 400; i += 1) {
    const d = host();
    domains.push(d);
    const shape = r();
    // Most are names; some are written with their dot, a few carry a path or name a single
    // label, and some products have "/" in their names.
    if (shape < 0.05) domainLines.push(`.${d}=Dotted ${i}`);
    else if (shape < 0.08) domainLines.push(`${label(4, 6)}=Label ${i}`);
    else if (shape < 0.12) domainLines.push(`${d}=Ads/Tracking`);
    else if (shape < 0.15) domainLines.push(`/${d}/ads=Path ${i}`);
    else domainLines.push(`${d}=Product ${i % 37}`);
  }
  const urls = [];
  const urlLines = [];
  for (let i = 0; i < 200; i += 1) {
    const u = `${host()}/${label(3, 8)}/${label(3, 8)}.php`;
    urls.push(u);
    urlLines.push(`Kit ${i % 13}=http://${u}`);
  }
  const addresses = [];
  for (let i = 0; i < 3000; i += 1) {
    const d = pick(domains);
    const u = pick(urls);
    const scheme = r() < 0.5 ? 'http' : 'https';
    const shapes = [
      ['listed host', () => `${scheme}://${d}/`],
      ['below a listed host', () => `${scheme}://www.${d}/img/${label(3, 8)}.png`],
      ['listed host and a port', () => `${scheme}://${d}:8443/x`],
      ['listed name, then more labels', () => `${scheme}://${d}.${pick(TLDS)}/`],
      ['listed name running on in its last label', () => `${scheme}://${d}${label(1, 3)}/`],
      ['listed name ending a longer label', () => `${scheme}://x${d}/`],
      ['listed name at a path segment', () => `${scheme}://${host()}/go/${d}/`],
      ['listed name in the query', () => `${scheme}://${host()}/r?u=http://${d}/`],
      ['user name before a listed host', () => `${scheme}://user@${d}/`],
      ['listed address', () => `http://${u}`],
      ['listed address and a query', () => `http://${u}?ref=${label(2, 6)}`],
      ['listed address below www', () => `https://www.${u}`],
      ['beside a listed address', () => `http://${u.replace('.php', '.html')}`],
      ['other', () => `${scheme}://${host()}/${label(3, 8)}/${label(3, 8)}.js?v=${label(1, 4)}`],
      ['other', () => `${scheme}://cdn${Math.floor(r() * 10)}.${host()}/a/b/c/${label(5, 9)}.jpg`],
      ['other', () => `${scheme}://${host()}/a/../${label(3, 5)}/./x%41%2f.gif`],
    ];
    const [kind, make] = pick(shapes);
    addresses.push({ kind, address: make() });
  }
  return { domainLines, urlLines, addresses };
}

// What a browser's own rules answer: a listed host name for the host and every host below it,
// every other entry as a text the address contains (letters in any case).
function rulesMatch(names, address) {
  const url = new URL(address);
  let h = url.hostname;
  for (;;) {
    if (names.hostSet.has(h)) return true;
    const dot = h.indexOf('.');
    if (dot < 0) break;
    h = h.slice(dot + 1);
  }
  const lower = url.href.toLowerCase();
  return names.addresses.some((a) => lower.includes(a));
}

test('the filter misses nothing the service finds on its lists', { skip: !BIN && 'QL_BIN not set' },
  async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ql_filter_'));
    const includes = path.join(dir, 'Includes');
    fs.mkdirSync(includes);
    const { domainLines, urlLines, addresses } = makeCase(20240611);
    for (const [name, lines] of [['Domains', domainLines], ['URL-Blacklist', urlLines]]) {
      const plain = path.join(dir, `${name}.txt`);
      fs.writeFileSync(plain, `${lines.join('\n')}\n`);
      const done = spawnSync(path.join(BIN, 'wqltool'),
        ['encrypt', plain, path.join(includes, `${name}.wql`)]);
      assert.equal(done.status, 0, String(done.stderr));
    }
    const port = await freePort();
    const service = spawn(path.join(BIN, 'DODUDir'), ['--port', String(port), '--base-dir',
      dir + path.sep, '--registry', path.join(dir, 'registry.db'), '--log-file',
      path.join(dir, 'QLUpdate.log')], { stdio: 'ignore' });
    try {
      let filterAnswer;
      for (let i = 0; i < 600 && !filterAnswer; i += 1) {
        filterAnswer = await ask(port, 'lists/filter').catch(() => null);
        if (!filterAnswer) await new Promise((resolve) => setTimeout(resolve, 50));
      }
      assert.ok(filterAnswer, 'the service never answered');
      const [status, body] = filterAnswer;
      assert.equal(status, 200);
      const filter = parseFilter(body.buffer.slice(body.byteOffset, body.byteOffset + body.length));
      const names = JSON.parse((await ask(port, 'lists/names'))[1].toString());
      names.hostSet = new Set(names.hosts);

      const base = `http://127.0.0.1:${port}`;
      let listed = 0;
      let passedOthers = 0;
      let rulesMissed = 0;
      let rulesOver = 0;
      const differ = new Map(); // kind -> [listed but not refused, refused but not listed]
      for (const { kind, address } of addresses) {
        const query = urlQuery(address);
        const [answerStatus, answer] = await ask(port, new URL(`${base}/${query}`).href
          .slice(base.length + 1));
        const found = answerStatus === 200 && /(^|\r\n)(domain|url)=1(\r\n|$)/.test(answer.toString());
        // As the listener asks (most addresses as they stand), and the same as for the text the
        // service reads.
        const maybe = mayMatch(filter, matchTextFor(base, address));
        assert.equal(maybe, mayMatch(filter, queryTextFor(base, query)), address);
        if (found) {
          listed += 1;
          assert.ok(maybe, `the filter let through ${address}, which the service finds listed`);
        } else if (maybe) {
          passedOthers += 1;
        }
        const byRules = rulesMatch(names, address);
        if (found !== byRules) {
          const d = differ.get(kind) ?? [0, 0];
          d[found ? 0 : 1] += 1;
          differ.set(kind, d);
          if (found) rulesMissed += 1;
          else rulesOver += 1;
        }
      }
      assert.ok(listed > 500, `only ${listed} listed addresses were generated`);
      console.log(`${addresses.length} addresses, ${listed} listed; the filter let ` +
        `${addresses.length - listed - passedOthers} others through at once and asked about ` +
        `${passedOthers}; ${filter.values} values in ${filter.bytes} bytes`);
      console.log(`a browser's own rules: ${rulesMissed} listed addresses not refused, ` +
        `${rulesOver} others refused`);
      for (const [kind, [missed, over]] of differ) {
        console.log(`  ${kind}: ${missed} listed not refused, ${over} refused not listed`);
      }
    } finally {
      service.kill('SIGTERM');
      await new Promise((resolve) => service.once('exit', resolve));
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
