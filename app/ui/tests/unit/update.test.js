import { describe, it, expect, vi, beforeEach } from 'vitest';
import { installBridge } from './bridge.js';
import { UpdateStore, UPDATER_PROGRESS_EVENT } from '../../src/lib/stores/update.svelte.js';

// A download_and_install answer that sends `messages` first; the percentages seen after each
// message are collected.
function scriptedInstall(bridge, store, messages, seen, outcome = () => null) {
  return async () => {
    for (const payload of messages) {
      bridge.emit(UPDATER_PROGRESS_EVENT, payload);
      seen.push(store.progress);
    }
    return outcome();
  };
}

const started = (contentLength) => ({ event: 'Started', data: { contentLength } });
const chunk = (chunkLength) => ({ event: 'Progress', data: { chunkLength } });
const finished = { event: 'Finished' };

describe('UpdateStore', () => {
  let answers;
  let bridge;
  let store;
  beforeEach(() => {
    answers = { 'plugin:updater|check': () => ({ version: '0.13.0', body: 'n', date: 'd' }) };
    bridge = installBridge(answers);
    store = new UpdateStore();
  });

  it('check: an update is kept, nothing changes nothing, a failure is only logged', async () => {
    answers['plugin:updater|check'] = () => null;
    await store.checkForUpdate();
    expect(store.available).toBe(false);

    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    answers['plugin:updater|check'] = () => {
      throw { message: 'offline' };
    };
    await store.checkForUpdate();
    expect(store.available).toBe(false);
    expect(warn).toHaveBeenCalledWith('Update check failed:', { message: 'offline' });

    answers['plugin:updater|check'] = () => ({ version: '0.13.0' });
    await store.checkForUpdate();
    expect([store.available, store.version]).toEqual([true, '0.13.0']);
    expect(bridge.commands('plugin:updater|check')[0].args).toBeUndefined();
  });

  it('a build that does not check for updates asks nothing and says so', async () => {
    answers['plugin:updater|enabled'] = () => false;
    await store.checkForUpdate();
    await store.checkForUpdate();
    expect(store.checks).toBe(false);
    expect([store.available, store.upToDate]).toEqual([false, false]);
    expect(bridge.commands('plugin:updater|check')).toHaveLength(0);
    expect(bridge.commands('plugin:updater|enabled')).toHaveLength(1);
  });

  it('without a pending update, download does nothing', async () => {
    await store.downloadAndInstall();
    expect(bridge.commands('plugin:updater|download_and_install')).toHaveLength(0);
    expect(store.downloading).toBe(false);
  });

  it('percentages of 1000 bytes in 250-byte chunks, and none without a length', async () => {
    for (const [messages, expected] of [
      [[started(1000), chunk(250), chunk(250), chunk(250), chunk(250), finished],
        [0, 25, 50, 75, 100, 100]],
      [[{ event: 'Started', data: {} }, chunk(250), chunk(750), finished], [0, 0, 0, 0]],
      [[started(0), chunk(500), finished], [0, 0, 0]],
    ]) {
      store = new UpdateStore();
      await store.checkForUpdate();
      const seen = [];
      answers['plugin:updater|download_and_install'] = scriptedInstall(bridge, store, messages, seen);
      await store.downloadAndInstall();
      expect(seen).toEqual(expected);
      expect([store.ready, store.downloading, store.error]).toEqual([true, false, null]);
      expect(bridge.listenerCount()).toBe(0);
    }
  });

  it('a failure keeps the error text; a retry clears it and starts at 0 again', async () => {
    await store.checkForUpdate();
    answers['plugin:updater|download_and_install'] = () => {
      throw { message: 'the update is refused: signature' };
    };
    await store.downloadAndInstall();
    expect(store.error).toBe('the update is refused: signature');
    expect([store.downloading, store.ready]).toEqual([false, false]);

    let during;
    answers['plugin:updater|download_and_install'] = async () => {
      during = [store.error, store.downloading, store.progress];
      throw 'argument error text';
    };
    await store.downloadAndInstall();
    expect(during).toEqual([null, true, 0]);
    expect(store.error).toBe('argument error text');
  });

  it('restart asks the shell once', async () => {
    await store.restart();
    expect(bridge.commands('plugin:process|restart')).toHaveLength(1);
  });
});
