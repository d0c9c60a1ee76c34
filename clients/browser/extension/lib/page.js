// What the extension's own pages share.
import { api } from './api.js';

export const $ = (id) => document.getElementById(id);

// Back to the page before; a frame goes back alone (to an empty frame); a tab that has no page
// before this one is closed.
export function goBack() {
  if (window.top !== window) window.location.replace('about:blank');
  else if (window.history.length > 1) window.history.back();
  else api.runtime.sendMessage({ type: 'closeTab' });
}
