// Asks for the host access a browser may have withheld at install; the browser asks the person
// in its own words after the click.
import { api, WEB_ORIGINS } from './lib/api.js';
import { $ } from './lib/page.js';

async function show() {
  const granted = await api.permissions.contains({ origins: WEB_ORIGINS });
  $('grant').hidden = granted;
  $('message').textContent = granted ? 'Done: QLFirewall checks web pages now. You can close ' +
    'this tab.' : '';
}

$('grant').addEventListener('click', () => {
  // Called straight from the click: the browser asks only from a person's action.
  api.permissions.request({ origins: WEB_ORIGINS }).then(async (granted) => {
    if (!granted) $('message').textContent = 'Not allowed: protection stays off.';
    await api.runtime.sendMessage({ type: 'hostAccess' });
    await show();
  });
});

show().catch((error) => {
  $('message').textContent = String(error);
});
