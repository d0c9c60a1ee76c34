// The gate: a navigation to a host not yet found clean this session arrives here (the address
// after "#") and waits for the service's verdict; then the page goes on to the address, or to
// the block page, in place of this one in the history. Kept to one small script: every such
// navigation pays for loading it.
(() => {
  const api = globalThis.browser ?? globalThis.chrome;
  const address = window.location.hash.slice(1);
  api.runtime.sendMessage({ type: 'gate', address }).then((answer) => {
    if (answer?.to) window.location.replace(answer.to);
    else nothing();
  }, nothing);

  function nothing() {
    document.title = 'Nothing to open';
    document.body.textContent = 'QLFirewall: there is nothing to open here.';
  }
})();
