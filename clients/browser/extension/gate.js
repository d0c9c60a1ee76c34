// The gate: a navigation to a host not yet found clean this session arrives here (the address
// after "#") and waits for the service's verdict, then goes on in place of this page in the
// history: to the address, or to the block page. Every such navigation pays for this page, so it
// is one small classic script (no module graph to load) that asks the service itself for the
// common case, a clean page, and leaves the rest to the background. Either way the background
// lets the address past the hold before this page goes on to it (the host found clean, or this
// address once); where a server's redirect leads from there is held as any navigation.
(() => {
  const api = globalThis.browser ?? globalThis.chrome;
  const address = window.location.hash.slice(1);
  // One query may take this long before the background is asked instead (as lib/service.js).
  const QUERY_TIMEOUT_MS = 2000;

  // The query value as lib/service.js encodes it (encodeQueryValue).
  function urlQuery(text) {
    let out = '';
    for (const ch of text) {
      const code = ch.codePointAt(0);
      out += code <= 0x20 || code >= 0x7f || ch === '#' || ch === '\\' ? encodeURIComponent(ch)
        : ch;
    }
    return `url=${out}`;
  }

  // The service's answer ({status, body}), or null when it cannot be asked from here.
  async function askService() {
    // Where the service answers, as the background last settled it (never another machine).
    const { gateService } = await api.storage.session.get('gateService');
    if (!gateService || !/^https?:\/\//i.test(address)) return null;
    const response = await fetch(`${gateService}/${urlQuery(address)}`, {
      signal: AbortSignal.timeout(QUERY_TIMEOUT_MS),
      cache: 'no-store',
      credentials: 'omit',
      redirect: 'error',
      referrerPolicy: 'no-referrer',
    });
    return { status: response.status, body: response.status === 200 ? await response.text() : '' };
  }

  function nothing() {
    document.title = 'Nothing to open';
    document.body.textContent = 'QLFirewall: there is nothing to open here.';
  }

  async function pass() {
    const found = await askService().catch(() => null);
    if (found?.status === 204 && await api.runtime.sendMessage({ type: 'clean', address })) {
      window.location.replace(address);
      return;
    }
    // The background records what was found (the service counted it once: it is not asked
    // again).
    const answer = await api.runtime.sendMessage({ type: 'gate', address, found });
    if (answer?.to) window.location.replace(answer.to);
    else nothing();
  }

  pass().catch(nothing);
})();
