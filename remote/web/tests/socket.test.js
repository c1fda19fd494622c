import { afterEach, describe, expect, it, vi } from 'vitest';
import { connectWithPin } from '../src/lib/socket.js';
import { connection } from '../src/lib/state.svelte.js';

// A page's storage, kept in a map the test can read.
function stubStorage() {
  const stored = new Map();
  vi.stubGlobal('localStorage', {
    getItem: (key) => stored.get(key) ?? null,
    setItem: (key, value) => stored.set(key, value),
    removeItem: (key) => stored.delete(key),
  });
  return stored;
}

describe('signing in with a PIN', () => {
  afterEach(() => vi.unstubAllGlobals());

  it.each([
    ['a refused PIN', async () => new Response('', { status: 401 }), 'Invalid PIN'],
    ['no answer from the server', async () => { throw new TypeError('fetch failed'); }, 'Connection error'],
    ['an answer without a token', async () => Response.json({ data: {} }), 'Connection error'],
  ])('%s keeps the dialog and stores nothing', async (_, answer, text) => {
    const stored = stubStorage();
    vi.stubGlobal('fetch', answer);
    connection.authRequired = true;
    expect(await connectWithPin('1111')).toBe(text);
    expect(connection.authRequired).toBe(true);
    expect(stored.size).toBe(0);
  });

  it('a granted PIN keeps the token, closes the dialog and connects with the token', async () => {
    const stored = stubStorage();
    const opened = [];
    vi.stubGlobal('fetch', async () => Response.json({ data: { token: 'abc' } }));
    vi.stubGlobal('window', { location: { protocol: 'https:', host: 'phone.test' } });
    vi.stubGlobal('WebSocket', class {
      constructor(url) {
        opened.push(url);
      }
    });
    connection.authRequired = true;
    expect(await connectWithPin('4321')).toBe('');
    expect(connection.authRequired).toBe(false);
    expect(stored.get('kestu_token')).toBe('abc');
    expect(opened).toEqual(['wss://phone.test/ws?token=abc']);
  });
});
