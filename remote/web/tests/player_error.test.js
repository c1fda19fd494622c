import { afterEach, describe, expect, it, vi } from 'vitest';
import { applyEvent, player, timers } from '../src/lib/state.svelte.js';

describe('a track that stops with an error', () => {
  const setTimeout = timers.setTimeout;
  afterEach(() => {
    vi.unstubAllGlobals();
    timers.setTimeout = setTimeout;
  });

  it('shows the error of the status after the stop, until a track plays', async () => {
    vi.stubGlobal('localStorage', { getItem: () => null, setItem() {}, removeItem() {} });
    let answer = { state: 'Stopped', error: 'Unsupported audio format: WMA format requires FFmpeg.' };
    vi.stubGlobal('fetch', async () => Response.json({ data: answer }));
    const due = [];
    timers.setTimeout = (fn) => due.push(fn);
    const runDue = () => Promise.all(due.splice(0).map((fn) => fn()));

    applyEvent({ type: 'PlaybackStateChanged', data: { state: 'Stopped' } });
    await runDue();
    expect(player.error).toBe(answer.error);

    answer = { state: 'Playing', backend_name: 'Shared', error: null };
    applyEvent({ type: 'PlaybackStateChanged', data: { state: 'Playing' } });
    await runDue();
    expect(player.error).toBe(null);
  });
});
