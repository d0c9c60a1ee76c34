// The extension's pure helpers, in Node without a browser: how a query value is written into the
// request target, how a verdict is read, and the identity proof, against the same vectors as the
// service's own tests.
import assert from 'node:assert/strict';
import { test } from 'node:test';

// The proof needs the Web Crypto API, global in browsers (and in newer Node).
if (!globalThis.crypto?.subtle) {
  globalThis.crypto = (await import('node:crypto')).webcrypto;
}
const { cookieQuery, encodeQueryValue, expectedProofs, identityProof, urlQuery } =
  await import('../../clients/browser/extension/lib/service.js');
const { parseVerdict, phishingKind } =
  await import('../../clients/browser/extension/lib/verdict.js');

test('a query value goes into the request target as the service reads it', () => {
  const cases = [
    ['http://www.evil-bank.example/login', 'http://www.evil-bank.example/login'],
    // What fetch would cut off or rewrite, and what a request line cannot hold.
    ['http://a.example/x#frag', 'http://a.example/x%23frag'],
    ['http://a.example/a\\b', 'http://a.example/a%5Cb'],
    ['http://a.example/a b', 'http://a.example/a%20b'],
    ['http://a.example/\t\r\n', 'http://a.example/%09%0D%0A'],
    ['http://a.example/\u007f', 'http://a.example/%7F'],
    ['http://xn--80ak6aa92e.example/é', 'http://xn--80ak6aa92e.example/%C3%A9'],
    ['http://a.example/\u{1F600}', 'http://a.example/%F0%9F%98%80'],
    // Escapes already there, and the characters a URL may hold, stay as they are.
    ['http://a.example/%41?q=1&r=%2F', 'http://a.example/%41?q=1&r=%2F'],
    ['', ''],
  ];
  for (const [value, encoded] of cases) assert.equal(encodeQueryValue(value), encoded, value);
  assert.equal(urlQuery('http://a.example/#x'), 'url=http://a.example/%23x');
  // A domain cookie's leading dot is not part of the domain asked about.
  assert.equal(cookieQuery('.tracker.example.com'), 'cookie=tracker.example.com');
  assert.equal(cookieQuery('host.example'), 'cookie=host.example');
});

test('a verdict is read from the service\'s body', () => {
  const cases = [
    ['product=Fake Bank\r\ndomain=1', { product: 'Fake Bank', phishing: false, domain: true,
      url: false }],
    ['product=Possible URL Spoofing (Subdomain)\r\nphishing=1\r\nurl=1',
      { product: 'Possible URL Spoofing (Subdomain)', phishing: true, domain: false, url: true }],
    // The first product counts; a product name may hold "=".
    ['product=a=b\nproduct=c\ndomain=0', { product: 'a=b', phishing: false, domain: false,
      url: false }],
    // Lines that are not verdict lines, and no body at all, find nothing.
    ['0', { product: '', phishing: false, domain: false, url: false }],
    ['', { product: '', phishing: false, domain: false, url: false }],
    [undefined, { product: '', phishing: false, domain: false, url: false }],
    ['domain=yes\nurl=1 ', { product: '', phishing: false, domain: false, url: false }],
  ];
  for (const [body, verdict] of cases) assert.deepEqual(parseVerdict(body), verdict, body);
  assert.equal(phishingKind('Possible URL Spoofing (Domain in Path)'), 'Domain in Path');
  assert.equal(phishingKind('Fake Bank'), '');
});

test('the identity proof is the service\'s', async () => {
  // The same vectors as the service's tests: no product ID, a product ID, the fallback text.
  const cases = [
    ['', 'da39a3ee5e6b4b0d3255bfef95601890afd80709'],
    ['55274-640-1234567-23502', '35010f8870d66836deb8e976e9a787ebea2658c4'],
    ['QLIdentityUnknown', 'e712faf0c44b3a91fa335e1667f9a484f6c33a08'],
  ];
  for (const [identity, proof] of cases) assert.equal(await identityProof(identity), proof);
  // Without a product ID a genuine service proves itself with the fallback or with nothing.
  assert.deepEqual(await expectedProofs(''), [cases[2][1], cases[0][1]]);
  assert.deepEqual(await expectedProofs(cases[1][0]), [cases[1][1]]);
});

const { asciiUpper, filterKeyOf, fnv1a, mayMatch, parseFilter, queryTextFor } =
  await import('../../clients/browser/extension/lib/filter.js');

// A filter answer as the service writes it, for values [value, compared with the host alone].
function filterAnswer(values, version = '7-1') {
  const sets = [[], [], [], [], []];
  for (const [value, hostOnly] of values) {
    const key = filterKeyOf(value);
    if (key === null) {
      sets[hostOnly ? 2 : 3].push(fnv1a(value));
      sets[4].push(value.length);
    } else {
      sets[hostOnly ? 0 : 1].push(fnv1a(key));
    }
  }
  const arrays = sets.map((s) => [...new Set(s)].sort((a, b) => a - b));
  let header = JSON.stringify({ version, hash: 'fnv1a-32', values: values.length });
  while (header.length % 4) header += ' ';
  const words = arrays.reduce((n, a) => n + a.length, 0);
  const buffer = new ArrayBuffer(8 + header.length + 20 + 4 * words);
  const view = new DataView(buffer);
  [...'QLF1'].forEach((c, i) => view.setUint8(i, c.charCodeAt(0)));
  view.setUint32(4, header.length, true);
  [...header].forEach((c, i) => view.setUint8(8 + i, c.charCodeAt(0)));
  let at = 8 + header.length;
  for (const a of arrays) { view.setUint32(at, a.length, true); at += 4; }
  for (const a of arrays) for (const v of a) { view.setUint32(at, v, true); at += 4; }
  return buffer;
}

test('the list filter lets through at once only what no entry can match', () => {
  assert.equal(fnv1a('a'), 0xe40c292c); // the published FNV-1a value, as the service has it
  assert.equal(filterKeyOf('.EVIL.EXAMPLE/X'), '.EVIL.EXAMPLE');
  assert.equal(filterKeyOf('/EVIL.EXAMPLE'), '/EVIL');
  assert.equal(filterKeyOf('.COM'), null);
  const filter = parseFilter(filterAnswer([
    ['.EVIL.EXAMPLE', true], ['/EVIL.EXAMPLE', false], // a listed domain
    ['.BAD.EXAMPLE/PHISH', false], ['/BAD.EXAMPLE/PHISH', false], // a listed address
    ['.LOCAL', true], // one label: stands whole
  ]));
  assert.equal(filter.version, '7-1');
  const cases = [
    ['http://evil.example/', true],
    ['https://cdn.evil.example:8443/x.js', true],
    ['http://evil.example.org/', true], // the service finds "/EVIL.EXAMPLE" there too
    ['http://good.example/go/evil.example/', true],
    ['http://bad.example/phish?x=1', true],
    ['http://www.bad.example/phishing', true],
    ['http://printer.local/', true],
    ['http://printer.localhost/', true], // ".LOCAL" stands in ".LOCALHOST"
    ['http://good.example/a/b.js', false],
    ['http://notevil.example/', false],
    ['http://bad.example/other', true], // asked about: the key ".BAD.EXAMPLE" stands there
    ['not an address', false],
  ];
  for (const [address, maybe] of cases) {
    assert.equal(mayMatch(filter, queryTextFor('http://127.0.0.1:21322', `url=${address}`)),
      maybe, address);
  }
  assert.throws(() => parseFilter(new ArrayBuffer(4)), /not a list filter/);
  assert.throws(() => parseFilter(filterAnswer([]).slice(0, 30)), /cut short|wrong size/);
});

test('the text the service reads for an address is the target fetch sends', () => {
  const base = 'http://127.0.0.1:21322';
  const cases = [
    ['url=http://a.example/x', 'HTTP://A.EXAMPLE/X'],
    ['url=http://a.example/b/../c/./d', 'HTTP://A.EXAMPLE/C/D'],
    ['url=http://a.example/%41?q=Ünï', 'HTTP://A.EXAMPLE/%41?Q=%C3%9CN%C3%AF'],
    ['url=http://a.example/"<>`', 'HTTP://A.EXAMPLE/%22%3C%3E%60'],
  ];
  for (const [query, text] of cases) assert.equal(queryTextFor(base, query), text, query);
  assert.equal(asciiUpper('aZ\u00e9'), 'AZ\u00e9');
});
