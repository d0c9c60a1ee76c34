// The service's verdict value (its "/verdict/" route: one JSON object that says what was found,
// where, what it concerns and what to do) read into a value the extension relies on, and put
// into words for the block page, the notice page and the popup. Nothing here reads the plain
// route's sentences: the words come from the value's fields alone.
import { hostOf } from './address.js';
import { ask } from './service.js';

const ACTIONS = ['allow', 'notice', 'block'];
const COVERS = ['host', 'address', 'none'];

function text(value) {
  return typeof value === 'string' ? value : '';
}

function listHit(hit) {
  return { list: text(hit?.list), product: text(hit?.product), entry: text(hit?.entry),
    file: text(hit?.file), line: Number.isInteger(hit?.line) ? hit.line : 0 };
}

function trickOf(trick) {
  if (!trick || typeof trick !== 'object') return null;
  return { kind: text(trick.kind), name: text(trick.name), brand: text(trick.brand),
    where: text(trick.where) };
}

function exceptionOf(exception) {
  if (!exception || typeof exception !== 'object') return null;
  return { entry: text(exception.entry), file: text(exception.file),
    line: Number.isInteger(exception.line) ? exception.line : 0 };
}

// The verdict value from the route's JSON text; null when it is not one. A field missing or of
// the wrong type is taken as empty; an action or reach this extension does not know is taken in
// its safe form: a finding is blocked, and for this address alone.
export function readVerdict(json) {
  let value;
  try {
    value = JSON.parse(json);
  } catch {
    return null;
  }
  if (!value || typeof value !== 'object' || !Number.isInteger(value.status)) return null;
  const found = value.status === 200;
  const action = ACTIONS.includes(value.action) ? value.action : found ? 'block' : 'allow';
  let covers = COVERS.includes(value.covers) ? value.covers : 'none';
  if (action !== 'allow' && covers === 'none') covers = 'address';
  return {
    query: text(value.query),
    status: value.status,
    text: text(value.text),
    product: found ? text(value.product) : '',
    lists: Array.isArray(value.lists) ? value.lists.map(listHit) : [],
    trick: trickOf(value.trick),
    exception: exceptionOf(value.exception),
    covers,
    host: text(value.host),
    action,
  };
}

// What an older service's plain route says with its status alone: found (blocked, this address
// alone, since nothing says more) or not.
function verdictFromStatus(query, status) {
  const found = status === 200;
  return { query, status, text: '', product: '', lists: [], trick: null, exception: null,
    covers: found ? 'address' : 'none', host: '', action: found ? 'block' : 'allow' };
}

// The verdict value of one query ("url=...", "cookie=...") on the verdict route of the service at
// base (it counts as the query would); null when the service answers it with anything but a
// verdict value (a service that does not know the route); throws when the service does not answer.
export async function askVerdictRoute(base, query, timeoutMs = undefined) {
  const answer = await ask(base, `verdict/${query}`, timeoutMs);
  return answer.status === 200 ? readVerdict(answer.body) : null;
}

// The verdict value of one query; throws when the service does not answer. A service that does
// not know the verdict route is asked on the plain route, whose status alone is read.
export async function askVerdict(base, query) {
  return (await askVerdictRoute(base, query)) ??
    verdictFromStatus(query, (await ask(base, query)).status);
}

// ---------------------------------------------------------------------------------------------
// Words

// Each list as a person calls it.
const LIST_WORDS = {
  'Domains': 'the bad-domain list',
  'URL-Blacklist': 'the URL blacklist',
  'Cookies': 'the tracking-cookie list',
};

function listWords(list) {
  return LIST_WORDS[list] ?? `the list ${list || 'of bad addresses'}`;
}

// Each trick, with the name of the site it imitates (for the two script tricks, the script's
// name or signature that matched: what they imitate is a sign-in page, not a site's name).
const TRICKS = {
  'cross-site': (brand) => `the address starts at ${brand} and carries another site's address ` +
    'inside it, so that the link seems to lead to that site',
  'login': (brand) => `${brand} is written before an "@" in the address, and the browser would ` +
    'go to the host after it',
  'unicode': (brand) => `the host name is written with look-alike or encoded letters, to read as ${brand}`,
  'subdomain': (brand) => `${brand} is put in front of an unrelated domain, to look like ${brand}`,
  'javascript': (script) => `the address carries a script (${script}) that imitates a bank's ` +
    'own login script',
  'script-name': (script) => `the address names a well-known site's login script (${script}) ` +
    'on a site that is not that site\'s',
  'domain-in-path': (brand) => `${brand} is put into the address after the host, to look like ${brand}`,
};

const WHERE = {
  host: 'in the host name',
  user: 'in the user name before "@"',
  path: 'in the path',
  query: 'in the query (after "?")',
  fragment: 'in the fragment (after "#")',
};

const SCRIPT_TRICKS = ['javascript', 'script-name'];

// The site the trick imitates, in a title; the script tricks name a script, not a site.
function pretendsWords(trick) {
  if (SCRIPT_TRICKS.includes(trick.kind)) return 'This address imitates a well-known site\'s sign-in page';
  return `This address pretends to be ${trick.brand || 'a well-known site'}`;
}

// The trick in one sentence: what it does and where in the address it sits.
function trickWords(trick) {
  const brand = trick.brand || (SCRIPT_TRICKS.includes(trick.kind) ? 'unnamed' : 'a well-known site');
  const words = TRICKS[trick.kind]?.(brand) ??
    `the address looks made to pass for ${brand}`;
  const where = WHERE[trick.where];
  return `${words}${where ? ` (${where})` : ''}`;
}

function entryWords(hit) {
  if (!hit.entry) return '';
  const place = hit.file ? ` in ${hit.file}${hit.line ? `, line ${hit.line}` : ''}` : '';
  return ` (the entry "${hit.entry}"${place})`;
}

// Why what was found matters.
const WHY = {
  phishing: 'Pages like this imitate a site you trust to make you type a password, card number ' +
    'or other details, which then go to someone else.',
  Domains: 'Sites on this list are known to spread harmful software, steal data or track the ' +
    'people who visit them.',
  'URL-Blacklist': 'This exact address is known to carry something harmful, although the rest ' +
    'of the site may be fine.',
  other: 'The service\'s lists name this address as harmful.',
};

// What is kept away, as the extension does it: a finding about the host keeps every page of it
// away for the session, any other finding this address alone.
function keptWords(verdict, address) {
  const host = verdict.host || hostOf(address) || 'this site';
  if (verdict.covers !== 'host') {
    return `Only this address is kept away; the other pages of ${host} open as usual.`;
  }
  // A listed host stays refused for as long as the lists hold it; one found by a trick, for
  // the session.
  const until = verdict.lists?.length ? 'as long as it is listed' : 'until it restarts';
  return `Every page of ${host}, in a tab or a frame, is kept away from this browser ${until}, ` +
    'and so is everything any page loads from it (scripts, images, styles, fonts, media and ' +
    'connections).';
}

// The block page's words: a title, why it matters, what is kept away, then one sentence per
// finding (each list that matched with its product and entry, the trick by kind and place).
export function explainVerdict(verdict, address) {
  const reasons = [];
  if (verdict.trick) reasons.push(`The trick: ${trickWords(verdict.trick)}.`);
  for (const hit of verdict.lists) {
    const listed = hit.product ? `, listed as ${hit.product}` : '';
    const what = hit.list === 'Domains' ? 'The site' : 'The address';
    reasons.push(`${what} is on ${listWords(hit.list)}${listed}${entryWords(hit)}.`);
  }
  const first = verdict.lists[0];
  let title;
  let why;
  if (verdict.trick) {
    title = pretendsWords(verdict.trick);
    why = WHY.phishing;
  } else if (first) {
    const what = first.list === 'Domains' ? 'site' : 'page';
    title = first.product ? `This ${what} is listed as ${first.product}`
      : `This ${what} is on ${listWords(first.list)}`;
    why = WHY[first.list] ?? WHY.other;
  } else {
    title = verdict.product ? `This address is listed as ${verdict.product}`
      : 'The service found this address';
    why = WHY.other;
  }
  return { title, why, kept: keptWords(verdict, address), reasons };
}

// An address carried inside another one (an archived copy, a redirect wrapper): the first
// "http://" or "https://" address after the host, written plainly or percent-encoded; '' when
// there is none.
export function carriedAddress(address) {
  let url;
  try {
    url = new URL(address);
  } catch {
    return '';
  }
  let rest = `${url.pathname}${url.search}${url.hash}`;
  for (let round = 0; round < 2; round += 1) {
    const at = rest.search(/https?:\/\//i);
    if (at >= 0) {
      const candidate = rest.slice(at).split(/[\s"'<>&]/)[0];
      try {
        const carried = new URL(candidate);
        if (carried.hostname && carried.hostname !== url.hostname) return carried.href;
      } catch {
        // not an address after all
      }
      return '';
    }
    try {
      rest = decodeURIComponent(rest);
    } catch {
      return '';
    }
  }
  return '';
}

// The notice page's words: where the link really leads, the site its address names, and the
// address it carries, if any, to go to directly.
export function noticeWords(verdict, address) {
  const host = verdict.host || hostOf(address) || 'another site';
  const brand = verdict.trick?.brand || '';
  const where = WHERE[verdict.trick?.where] ?? 'in the address';
  const carried = carriedAddress(address);
  if (verdict.trick?.kind === 'cross-site') {
    // A link of the brand's own site that sends the person on elsewhere.
    const onward = hostOf(carried) || 'another site';
    return {
      title: `This link leads on from ${host} to ${onward}`,
      text: `It starts at ${host}${brand ? `, a site of ${brand},` : ''} but carries the ` +
        `address of ${onward} ${where}, where it sends you. Links like this look as if they ` +
        `stayed on ${brand || host}.`,
      carried,
    };
  }
  return {
    title: brand ? `This link leads to ${host}, not to ${brand}` : `This link leads to ${host}`,
    text: brand
      ? `Its address names ${brand} ${where}, but the page is on ${host}, which is not ` +
        `${brand}'s site. A page about ${brand} can look like this, and so can a page made to ` +
        `pass for it: if you were going to sign in to ${brand}, go there directly instead.`
      : `The address is shaped to look like another site's, but the page is on ${host}.`,
    carried,
  };
}

// One line for the popup's list of what this session found.
export function summary(verdict, address) {
  return verdict.action === 'notice' ? noticeWords(verdict, address).title
    : explainVerdict(verdict, address).title;
}

function shellQuote(value) {
  return `'${value.replace(/'/g, '\'\\\'\'')}'`;
}

// What the list keeper needs to check a finding: the address, what matched (each list entry,
// the trick and its brand), the service's verdict value whole, and the command that shows how
// the service reached it.
export function mistakeReport(address, verdict) {
  const matched = verdict.lists.map((hit) =>
    `  ${hit.list}: ${hit.entry || hit.product || '(no entry named)'}` +
    `${hit.file ? ` (${hit.file}${hit.line ? `:${hit.line}` : ''})` : ''}`);
  if (verdict.trick) {
    matched.push(`  trick: ${verdict.trick.kind || 'unknown'}` +
      `${verdict.trick.brand ? `, imitating ${verdict.trick.brand}` : ''}` +
      `${verdict.trick.where ? `, in the ${verdict.trick.where}` : ''}` +
      `${verdict.trick.name ? ` (${verdict.trick.name})` : ''}`);
  }
  return [verdict.action === 'notice' ? 'QLFirewall warned about a link that may be fine.'
    : 'QLFirewall blocked a page that may be fine.',
  `Address: ${address}`,
  'What matched:',
  ...(matched.length ? matched : ['  (the service named no entry)']),
  'The verdict of the service:',
  `  ${JSON.stringify(verdict)}`,
  'How the service reached it:',
  `  qlcheck explain ${shellQuote(verdict.query || `url=${address}`)}`].join('\n');
}
