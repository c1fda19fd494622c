import { mount } from 'svelte';
import './fonts.css';
import './app.css';
import App from './App.svelte';
import { probeNeedsPin, forgetToken } from './lib/api.js';
import { installBackGuard } from './lib/guard.js';
import { connection, player, view } from './lib/state.svelte.js';
import { connect, onSocketOpen } from './lib/socket.js';
import { loadLibrary } from './lib/library.svelte.js';

// 1. layout and render
mount(App, { target: document.getElementById('app') });

// 2. the service worker (a failure is of no consequence)
if ('serviceWorker' in navigator) navigator.serviceWorker.register('/sw.js').catch(() => {});

// 3. the back-button guard
installBackGuard('Press back again to leave Kestu Remote');

// 4. the position moves on every display frame while playing and connected
let previous = null;
const frame = (now) => {
  if (player.state === 'Playing' && view.connected) {
    if (previous !== null) player.position_ms += now - previous;
    previous = now;
  } else {
    previous = null;
  }
  requestAnimationFrame(frame);
};
requestAnimationFrame(frame);

// 5. probe: 401 asks for the PIN, anything else connects
onSocketOpen(loadLibrary);
probeNeedsPin().then((needsPin) => {
  if (needsPin) {
    forgetToken();
    connection.authRequired = true;
  } else {
    connect();
  }
});
