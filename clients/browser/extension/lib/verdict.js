// The service's verdict body ("product=..." and a line per check that matched) read and put
// into words for the block page and the popup.

export function parseVerdict(body) {
  const verdict = { product: '', phishing: false, domain: false, url: false };
  for (const line of String(body ?? '').split(/\r?\n/)) {
    const at = line.indexOf('=');
    if (at < 0) continue;
    const name = line.slice(0, at);
    const value = line.slice(at + 1);
    if (name === 'product' && !verdict.product) verdict.product = value;
    else if (value === '1' && (name === 'phishing' || name === 'domain' || name === 'url')) {
      verdict[name] = true;
    }
  }
  return verdict;
}

// The phishing analysis names its finding "Possible URL Spoofing (<kind>)".
const TRICKS = {
  'Cross Site': 'the address carries another site\'s address inside it, to pass for that site',
  'Login': 'a trusted name stands before an "@" in the address, and the browser would go to ' +
    'the host after it',
  'IDN': 'the host name is written with look-alike international letters',
  'Unicode': 'the host name is disguised with look-alike or encoded characters',
  'Subdomain': 'a well-known site\'s name is put in front of an unrelated domain',
  'Javascript': 'the address carries a script that imitates a bank\'s own login script',
  'Script Name': 'the address names a bank\'s login script on a site that is not the bank\'s',
  'Domain in Path': 'a well-known site\'s name is put into the path, to look like that site',
};

export function phishingKind(product) {
  const match = /^Possible URL Spoofing \((.+)\)$/.exec(product);
  return match ? match[1] : '';
}

// The well-known site an address pretends to be, as far as the address itself shows it: the
// first domain-like name in it other than the host's own registered name ('' when none).
export function impersonatedSite(address) {
  let url;
  try {
    url = new URL(address);
  } catch {
    return '';
  }
  const labels = url.hostname.split('.');
  const own = labels.slice(-2).join('.');
  const rest = `${labels.slice(0, -2).join('.')} ${decodeURIComponent(url.username)} ` +
    `${safeDecode(url.pathname + url.search)}`;
  for (const [name] of rest.toLowerCase().matchAll(/(?:[a-z0-9-]+\.)+[a-z]{2,}/g)) {
    if (name !== own && !own.endsWith(`.${name}`)) return name.replace(/^www\./, '');
  }
  return '';
}

function safeDecode(text) {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

// Why what was found matters, by kind.
const WHY = {
  phishing: 'Pages like this imitate a site you trust to make you type a password, card number ' +
    'or other details, which then go to someone else.',
  domain: 'Sites on this list are known to spread harmful software, steal data or track the ' +
    'people who visit them. Its pages, and everything any page loads from it (scripts, images, ' +
    'styles, fonts, media, frames and connections), are kept away from this browser.',
  url: 'This exact address is known to carry something harmful, although the rest of the site ' +
    'may be fine. It is kept away from this browser, also where a page loads it.',
};

// What was found, in plain sentences for a person: a title, why it matters, then one sentence
// per check that matched.
export function explainVerdict(verdict, address) {
  const reasons = describeVerdict(verdict);
  if (verdict.phishing) {
    const site = impersonatedSite(address);
    return { title: `This address pretends to be ${site || 'another site'}`, why: WHY.phishing,
      reasons };
  }
  const what = verdict.domain ? 'site' : 'page';
  return {
    title: verdict.product ? `This ${what} is listed as ${verdict.product}`
      : `This ${what} is on the list of bad ${what}s`,
    why: verdict.domain ? WHY.domain : WHY.url,
    reasons,
  };
}

// The checks that matched, each as one sentence.
export function describeVerdict(verdict) {
  const reasons = [];
  if (verdict.phishing) {
    const kind = phishingKind(verdict.product);
    const words = TRICKS[kind];
    reasons.push(words ? `The trick: ${words}.`
      : 'The trick: the address looks made to pass for another site.');
  }
  if (verdict.domain) {
    reasons.push(`The site's domain is on the bad-domain list${verdict.phishing || !verdict.product
      ? '' : `, listed for ${verdict.product}`}.`);
  }
  if (verdict.url) reasons.push('The address is on the URL blacklist.');
  return reasons;
}
