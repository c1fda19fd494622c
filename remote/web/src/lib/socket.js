// The WebSocket to /ws: live events in, player commands out, reconnecting 3 s after a close
// unless a PIN is needed or the server announced its shutdown.
import { signIn, storedToken, storeToken } from './api.js';
import { applyEvent, connection, fetchQueue, fetchStatus, view } from './state.svelte.js';

const RECONNECT_MS = 3000;

let socket = null;
let rememberedToken = null;
let reconnectTimer = null;
let onOpened = () => {};

// Called on every open, after the status and queue fetches (the library loads then).
export function onSocketOpen(callback) {
  onOpened = callback;
}

export function socketUrl(location, token) {
  const scheme = location.protocol === 'http:' ? 'ws:' : 'wss:';
  return `${scheme}//${location.host}/ws${token ? `?token=${token}` : ''}`;
}

// The PIN dialog's sign-in: keeps the token and connects with it. Answers the text the dialog
// shows: '' once signed in, else 'Invalid PIN' or 'Connection error'.
export async function connectWithPin(pin) {
  try {
    storeToken(await signIn(pin));
    connection.authRequired = false;
    connect();
    return '';
  } catch (failure) {
    return failure.message === 'Invalid PIN' ? 'Invalid PIN' : 'Connection error';
  }
}

export function connect() {
  connection.serverShutdown = false;
  rememberedToken = storedToken();
  open();
}

function open() {
  clearTimeout(reconnectTimer);
  reconnectTimer = null;
  const ws = new WebSocket(socketUrl(window.location, rememberedToken));
  socket = ws;
  ws.onopen = () => {
    if (socket !== ws) return;
    view.connected = true;
    connection.serverShutdown = false;
    fetchStatus();
    fetchQueue();
    onOpened();
  };
  ws.onmessage = (message) => {
    let frame;
    try {
      frame = JSON.parse(message.data);
    } catch {
      return;
    }
    if (frame?.type === 'Event' && frame.data && typeof frame.data === 'object') {
      applyEvent(frame.data);
    }
  };
  ws.onerror = () => {};
  ws.onclose = () => {
    if (socket !== ws) return; // closed by us in favour of a newer socket
    socket = null;
    view.connected = false;
    if (connection.authRequired || connection.serverShutdown) return;
    reconnectTimer = setTimeout(open, RECONNECT_MS);
  };
}

// Sends one command frame; dropped without notice while the socket is not open.
export function send(type, data) {
  if (!socket || socket.readyState !== WebSocket.OPEN) return;
  socket.send(JSON.stringify(data === undefined ? { type } : { type, data }));
}
