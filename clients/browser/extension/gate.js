// The gate page: the worker answers a held navigation's gate address itself, with a redirect,
// and this page loads only where it could not (it did not see where the navigation began). The
// held address follows the "?". The page asks the background where to go on to, with its tab
// known from the message, and goes there in place of itself in the history: to the address
// (let past the hold), or to the block page. One small classic script: no module graph to load.
(() => {
  const api = globalThis.browser ?? globalThis.chrome;
  const address = window.location.search.slice(1);

  function nothing() {
    document.title = 'Nothing to open';
    document.body.textContent = 'QLFirewall: there is nothing to open here.';
  }

  api.runtime.sendMessage({ type: 'gate', address }).then((answer) => {
    if (answer?.to) window.location.replace(answer.to);
    else nothing();
  }).catch(nothing);
})();
