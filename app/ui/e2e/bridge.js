// The page's bridge over the test host's HTTP transport, installed before the page's own script
// runs so the served index.html stays as built. Every invoke is also recorded in
// window.__KESTU_CALLS__ for the tests to read.
export function installBridge() {
  const listeners = new Map();
  const calls = [];
  window.__KESTU_CALLS__ = calls;
  let source = null;
  let opened;
  window.__KESTU_EVENTS_OPEN__ = new Promise((resolve) => (opened = resolve));

  function events() {
    if (source) return;
    source = new EventSource('/__events');
    source.onopen = () => opened();
    source.onmessage = (message) => {
      const { event, payload } = JSON.parse(message.data);
      for (const [id, handler] of listeners.get(event) ?? []) handler({ event, id, payload });
    };
  }

  async function invoke(cmd, args = {}) {
    calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
    const response = await fetch(`/__ipc/${encodeURIComponent(cmd)}`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify(args),
    });
    const envelope = await response.json();
    if (envelope.ok) return envelope.value;
    throw envelope.error;
  }

  window.__KESTU__ = {
    invoke,
    async listen(event, handler) {
      events();
      const id = await invoke('plugin:event|listen', { event, handler: 0 });
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, handler);
      return id;
    },
    async unlisten(event, id) {
      listeners.get(event)?.delete(id);
      await invoke('plugin:event|unlisten', { event, eventId: id });
    },
    convertFileSrc: (path) => `/__asset/${encodeURIComponent(path)}`,
  };
}
