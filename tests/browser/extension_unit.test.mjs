// The extension's pure helpers, in Node without a browser: how a query value is written into the
// request target, how a verdict value is read and put into words (on the fixtures of
// verdicts.json), the identity proof, against the same vectors as the service's own tests, an
// address's host, the bounded caches, and the list filter.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { test } from 'node:test';

// The proof needs the Web Crypto API, global in browsers (and in newer Node).
if (!globalThis.crypto?.subtle) {
  globalThis.crypto = (await import('node:crypto')).webcrypto;
}
const { cookieQuery, encodeQueryValue, expectedProofs, identityProof, urlQuery } =
  await import('../../clients/browser/extension/lib/service.js');
const { askVerdict, carriedAddress, explainVerdict, mistakeReport, noticeWords, readVerdict,
  summary } = await import('../../clients/browser/extension/lib/verdict.js');
const FIXTURES = JSON.parse(fs.readFileSync(new URL('./verdicts.json', import.meta.url), 'utf8'));
const fixture = (name) => readVerdict(JSON.stringify(FIXTURES[name]));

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

test('a verdict value is read as the service gives it, and in its safe form where it is odd', () => {
  const full = fixture('listed host');
  assert.deepEqual(full, FIXTURES['listed host']);
  const cases = [
    // JSON text, the fields it must give (null: not a verdict value)
    ['not json', null],
    ['[1]', null],
    ['{"status": "200"}', null],
    // Fields missing or of the wrong type are empty.
    ['{"status": 204}', { action: 'allow', covers: 'none', lists: [], trick: null, product: '' }],
    ['{"status": 200, "lists": [{"list": 5, "line": "x"}], "trick": "subdomain"}',
      { lists: [{ list: '', product: '', entry: '', file: '', line: 0 }], trick: null }],
    // An action this extension does not know blocks a finding, for this address alone.
    ['{"status": 200, "action": "quarantine", "covers": "everything"}',
      { action: 'block', covers: 'address' }],
    ['{"status": 204, "action": "quarantine"}', { action: 'allow', covers: 'none' }],
    // A finding to act on always concerns at least this address.
    ['{"status": 200, "action": "notice", "covers": "none"}', { action: 'notice', covers: 'address' }],
    // Only a finding has a product.
    ['{"status": 204, "product": "Fake Bank"}', { product: '' }],
  ];
  for (const [json, want] of cases) {
    const verdict = readVerdict(json);
    if (want === null) assert.equal(verdict, null, json);
    else for (const [key, value] of Object.entries(want)) assert.deepEqual(verdict[key], value, json);
  }
});

test('the verdict route is asked; a service without it is asked on the plain route, its status alone', async (t) => {
  const asked = [];
  const answers = {};
  t.mock.method(globalThis, 'fetch', async (url) => {
    asked.push(url);
    const answer = answers[url];
    if (!answer) throw new TypeError('refused');
    return new Response(answer[0] === 204 ? null : answer[1], { status: answer[0] });
  });
  const base = 'http://127.0.0.1:1';
  const query = 'url=http://a.example/x%23y';
  answers[`${base}/verdict/${query}`] = [200, JSON.stringify(FIXTURES['listed host'])];
  assert.equal((await askVerdict(base, query)).action, 'block');
  assert.deepEqual(asked, [`${base}/verdict/${query}`]);
  // An older service: the verdict route is a bad query there.
  for (const [status, action, covers] of [[200, 'block', 'address'], [204, 'allow', 'none']]) {
    answers[`${base}/verdict/${query}`] = [400, ''];
    answers[`${base}/${query}`] = [status, 'product=Possible URL Spoofing (Subdomain)\r\nphishing=1'];
    const verdict = await askVerdict(base, query);
    assert.deepEqual([verdict.status, verdict.action, verdict.covers, verdict.product, verdict.trick],
      [status, action, covers, '', null]);
  }
  // Nothing answers: the caller learns it.
  delete answers[`${base}/verdict/${query}`];
  await assert.rejects(askVerdict(base, query));
});

test('the block page says what was found from the value: the brand, the lists, the reach', () => {
  const cases = [
    // fixture, title, words in why, what is kept away, words in the reasons
    ['listed host', 'This site is listed as Fake Bank', 'spread harmful software',
      'Every page of www.evil-bank.example', ['bad-domain list, listed as Fake Bank',
        '"Fake Bank=.EVIL-BANK.EXAMPLE" in Includes/Domains.wql, line 12']],
    ['listed address', 'This page is listed as Tracker', 'This exact address',
      'Only this address is kept away; the other pages of shop.example open as usual.',
      ['The address is on the URL blacklist, listed as Tracker']],
    ['host trick', 'This address pretends to be paypal.com', 'imitate a site you trust',
      'Every page of paypal.com.evil.test',
      ['The trick: paypal.com is put in front of an unrelated domain, to look like paypal.com ' +
        '(in the host name).']],
  ];
  for (const [name, title, why, kept, reasons] of cases) {
    const words = explainVerdict(fixture(name), FIXTURES[name].query.slice(4));
    assert.equal(words.title, title, name);
    assert.match(words.why, new RegExp(why), name);
    assert.ok(words.kept.startsWith(kept), `${name}: ${words.kept}`);
    for (const part of reasons) assert.ok(words.reasons.join(' ').includes(part), `${name}: ${part}`);
  }
  // No guessing from the address: without a brand in the value, none is named.
  const bare = readVerdict('{"status": 200, "trick": {"kind": "login"}, "covers": "host"}');
  assert.equal(explainVerdict(bare, 'http://sharer.example/sharer.php?u=x').title,
    'This address pretends to be a well-known site');
  assert.equal(summary(fixture('host trick'), 'http://paypal.com.evil.test/signin'),
    'This address pretends to be paypal.com');
  // The script tricks name a script, not a site.
  const script = readVerdict('{"status": 200, "trick": {"kind": "script-name", "brand": ' +
    '"ebayisapi", "where": "path"}, "covers": "address", "action": "block"}');
  const words = explainVerdict(script, 'http://evil.test/login/ebayisapi.dll');
  assert.equal(words.title, 'This address imitates a well-known site\'s sign-in page');
  assert.deepEqual(words.reasons, ['The trick: the address names a well-known site\'s login ' +
    'script (ebayisapi) on a site that is not that site\'s (in the path).']);
});

test('the notice says where the link leads, with the brand, and the address it carries', () => {
  const words = noticeWords(fixture('brand in path'), 'http://unknown.test/paypal.com/help');
  assert.equal(words.title, 'This link leads to unknown.test, not to paypal.com');
  assert.match(words.text, /names paypal\.com in the path, but the page is on unknown\.test/);
  assert.equal(words.carried, '');
  assert.equal(summary(fixture('brand in path'), 'http://unknown.test/paypal.com/help'), words.title);
  // A brand's own link that sends the person on to another site: where it leads on to.
  const onward = 'http://www.ebay.com/rover?ru=http://elsewhere.example/x';
  const cross = noticeWords(readVerdict('{"status": 200, "trick": {"kind": "cross-site", ' +
    '"brand": "ebay.com", "where": "query"}, "host": "www.ebay.com", "action": "notice"}'), onward);
  assert.equal(cross.title, 'This link leads on from www.ebay.com to elsewhere.example');
  assert.match(cross.text, /^It starts at www\.ebay\.com, a site of ebay\.com, but carries the address of elsewhere\.example in the query/);
  assert.equal(cross.carried, 'http://elsewhere.example/x');
  const cases = [
    ['http://archive.test/web/2020/https://www.paypal.com/signin', 'https://www.paypal.com/signin'],
    ['http://wrap.test/out?to=https%3A%2F%2Fwww.paypal.com%2Fhome&x=1', 'https://www.paypal.com/home'],
    ['http://wrap.test/go#http://bank.example/', 'http://bank.example/'],
    // Nothing carried, or only the link's own host, or something that is no address.
    ['http://unknown.test/paypal.com/help', ''],
    ['http://self.test/r?u=http://self.test/x', ''],
    ['http://wrap.test/r?u=https%3A%2F%2F', ''],
    ['http://wrap.test/r?u=%E0%A4%A', ''],
    ['javascript:alert(1)', ''],
  ];
  for (const [address, carried] of cases) assert.equal(carriedAddress(address), carried, address);
});

test('"This is a mistake" gives the address, what matched and the verdict value whole', () => {
  const address = 'http://www.evil-bank.example/login';
  const report = mistakeReport(address, fixture('listed host'));
  for (const part of [`Address: ${address}`,
    'Domains: Fake Bank=.EVIL-BANK.EXAMPLE (Includes/Domains.wql:12)',
    JSON.stringify(FIXTURES['listed host']),
    "qlcheck explain 'url=http://www.evil-bank.example/login'"]) {
    assert.ok(report.includes(part), part);
  }
  const trick = mistakeReport('http://paypal.com.evil.test/signin', fixture('host trick'));
  assert.match(trick, /trick: subdomain, imitating paypal\.com, in the host \(Possible URL Spoofing \(Subdomain\)\)/);
  // A quote in the address cannot end the command's quoting.
  const quoted = mistakeReport("http://a.test/it's", readVerdict('{"status": 200}'));
  assert.ok(quoted.includes("qlcheck explain 'url=http://a.test/it'\\''s'"), quoted);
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

const { hostOf } = await import('../../clients/browser/extension/lib/address.js');
const { BoundedMap, BoundedSet } = await import('../../clients/browser/extension/lib/bounded.js');

test('an address\'s host is the one the browser goes to, however the address is written', () => {
  const cases = [
    ['http://www.Example.COM/a', 'www.example.com'],
    ['HTTP://HOST.EXAMPLE:80/', 'host.example'],
    ['https://user:pw@host.example:8443/x', 'host.example'],
    ['http://a@b@host.example/', 'host.example'],
    // An "@" after the host is no user name.
    ['http://host.example?x=@evil.example', 'host.example'],
    ['http://host.example#@evil.example', 'host.example'],
    ['http://host.example/p@evil.example', 'host.example'],
    ['http://[::1]:8080/', '[::1]'],
    ['http://user@[2001:DB8:0:0::1]:81/', '[2001:db8::1]'],
    ['ws://Sock.example:81/chat', 'sock.example'],
    ['http://host.example./', 'host.example.'],
    ['http://bücher.example/', 'xn--bcher-kva.example'],
    ['http://%41.example/', 'a.example'],
    ['http://0x7f.1:8000/', '127.0.0.1'],
    ['not an address', ''],
    ['', ''],
  ];
  for (const [address, host] of cases) {
    assert.equal(hostOf(address), host, address);
    // The same host from the address as the browser hands it on (requests, navigations).
    if (host) assert.equal(hostOf(new URL(address).href), host, address);
  }
});

test('a bounded map or set keeps the newest entries, a key set again counting as new', () => {
  const map = new BoundedMap(3);
  for (const key of ['a', 'b', 'c']) map.set(key, key.toUpperCase());
  map.set('a', 'A2');
  map.set('d', 'D');
  assert.deepEqual([...map], [['c', 'C'], ['a', 'A2'], ['d', 'D']]);
  const set = new BoundedSet(2);
  for (const key of ['x', 'y', 'x', 'z']) set.add(key);
  assert.deepEqual([...set], ['x', 'z']);
  assert.equal(set.has('y'), false);
});

const { asciiUpper, filterKeyOf, fnv1a, matchTextFor, mayMatch, parseFilter, queryTextFor,
  sentAsItStands } =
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
  // Addresses the listener takes as they stand read so; those fetch rewrites are read as it does.
  const addresses = [
    ['http://A.example:80/%41b?q=http://x/y&z=1', true],
    ['ws://h//x', true],
    ['http://user:pw@h/x?a=./b', true],
    ['http://h/./x', false], ['http://h/a/../b', false], ['http://h/%2e%2E/b', false],
    ['http://h/.well-known/x', false], ['http://h/p?', false], ['http://h/p?q#f', false],
    ["http://h/'q", false], ['http://h/\u00e9', false], ['http://[::1]/x', false],
    ['http://h/a b', false], ['http://h/a^b', false], ['http://h/a|b', false],
    ['http://h/{x}', false], ['http://h/a\\b', false], ['http://h/a\tb', false],
  ];
  for (const [address, asItStands] of addresses) {
    assert.equal(sentAsItStands(address), asItStands, address);
    const read = queryTextFor(base, `url=${encodeQueryValue(address)}`);
    if (asItStands) assert.equal(asciiUpper(address), read, address);
    assert.equal(asciiUpper(matchTextFor(base, address)), read, address);
  }
});
