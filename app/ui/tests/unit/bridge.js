import { vi } from 'vitest';

// A stand-in for the shell's bridge: `answers` maps a command to a function of its arguments
// (its value resolves the call; a thrown value rejects it). Every call is recorded.
export function installBridge(answers = {}) {
  const calls = [];
  const listeners = new Map();
  let nextId = 1;
  const bridge = {
    calls,
    invoke: vi.fn(async (cmd, args) => {
      calls.push({ cmd, args });
      const answer = answers[cmd];
      return answer ? answer(args) : null;
    }),
    listen: vi.fn(async (event, handler) => {
      const id = nextId++;
      listeners.set(id, { event, handler });
      return id;
    }),
    unlisten: vi.fn(async (event, id) => {
      listeners.delete(id);
    }),
    convertFileSrc: (path) => 'asset://localhost/' + encodeURIComponent(path),
    emit(event, payload) {
      for (const [id, l] of listeners) if (l.event === event) l.handler({ event, id, payload });
    },
    listenerCount: () => listeners.size,
    commands: (name) => calls.filter((c) => c.cmd === name),
  };
  window.__KESTU__ = bridge;
  return bridge;
}
