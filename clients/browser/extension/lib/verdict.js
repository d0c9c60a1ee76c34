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

// The checks that matched, each as one sentence.
export function describeVerdict(verdict) {
  const reasons = [];
  if (verdict.phishing) {
    const kind = phishingKind(verdict.product);
    const words = TRICKS[kind];
    reasons.push(words ? `Phishing trick (${kind}): ${words}.`
      : 'Phishing trick: the address looks made to pass for another site.');
  }
  if (verdict.domain) reasons.push('The site\'s domain is on the bad-domain list.');
  if (verdict.url) reasons.push('The address is on the URL blacklist.');
  return reasons;
}
