// The back-button guard: the device's back button closes opened sub-views first, and leaving
// the client takes two presses within 2 s.
import { showAlert } from './alert.svelte.js';

const WARN_MS = 2000;
const handlers = [];
let ignoreNextPop = false;
let lastWarning = -Infinity;
let message = '';
let installed = false;
let now = () => performance.now();

export function installBackGuard(text, clock) {
  if (installed) return;
  installed = true;
  message = text;
  if (clock) now = clock;
  history.replaceState({ kestu: 'base' }, '');
  history.pushState({ kestu: 'guard' }, '');
  window.addEventListener('popstate', onPop);
}

function onPop() {
  if (ignoreNextPop) {
    ignoreNextPop = false;
    return;
  }
  if (handlers.length > 0) {
    handlers.pop()();
    return;
  }
  const at = now();
  if (at - lastWarning < WARN_MS) return; // stays on "base": the next press leaves
  lastWarning = at;
  showAlert(message);
  history.pushState({ kestu: 0 }, '');
}

// A sub-view opened: its close action runs on the device's back button.
export function registerClose(action) {
  handlers.push(action);
  history.pushState({ kestu: handlers.length }, '');
}

// A sub-view closed by its own back button: pop its action and the history step it pushed.
export function closeOnScreen() {
  const action = handlers.pop();
  if (!action) return;
  ignoreNextPop = true;
  history.back();
  action();
}

// Switching a library tab forgets the opened sub-views (the history stays).
export function clearBackHandlers() {
  handlers.length = 0;
}
