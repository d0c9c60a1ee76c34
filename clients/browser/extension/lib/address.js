// What the extension reads off a web address.

// The host as the browser resolves it: lower case, without a user name, a password or a port,
// an IPv6 address in its brackets, a name in its "xn--" form; '' for what is no address.
export function hostOf(address) {
  try {
    return new URL(address).hostname;
  } catch {
    return '';
  }
}

export function isWebAddress(address) {
  return /^https?:\/\//i.test(address);
}

export function withoutFragment(address) {
  return address.split('#')[0];
}
