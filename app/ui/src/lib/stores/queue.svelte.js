import { QueueApi } from '../api.js';
import { Latest, Poller } from './requests.js';

export function emptyQueue() {
  return { tracks: [], current_index: null, length: 0 };
}

export class QueueStore {
  info = $state(emptyQueue());
  #poller = new Poller();
  #latest = new Latest();

  #apply(request) {
    return this.#latest.take(request, (info) => (this.info = info));
  }

  async refresh() {
    try {
      await this.#apply(QueueApi.get());
    } catch (error) {
      console.error('Failed to get queue:', error);
    }
  }

  async add(path, playNext = false, cueStartMs = null, cueEndMs = null) {
    await this.#apply(QueueApi.add(path, playNext, cueStartMs, cueEndMs));
  }

  async clear() {
    await this.#apply(QueueApi.clear());
  }

  async remove(index) {
    await this.#apply(QueueApi.remove(index));
  }

  async playIndex(index) {
    try {
      await QueueApi.playIndex(index);
      await this.refresh();
    } catch (error) {
      console.error('Failed to play queue index:', error);
    }
  }

  // Rejects when the playlist could not be saved, for the caller's dialog to stay open.
  saveAsPlaylist(name) {
    return QueueApi.saveAsPlaylist(name);
  }

  async moveTrack(from, to) {
    try {
      await this.#apply(QueueApi.move(from, to));
    } catch (error) {
      console.error('Failed to move track:', error);
    }
  }

  startPolling(intervalMs = 1000) {
    this.#poller.start(() => this.refresh(), intervalMs);
  }

  stopPolling() {
    this.#poller.stop();
  }
}

export const queueStore = new QueueStore();
