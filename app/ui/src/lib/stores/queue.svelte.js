import { QueueApi } from '../api.js';
import { PolledRecord } from './requests.js';

export function emptyQueue() {
  return { tracks: [], current_index: null, length: 0 };
}

export class QueueStore extends PolledRecord {
  info = $state(emptyQueue());

  constructor() {
    super(() => QueueApi.get(), (info) => (this.info = info), 'Failed to get queue:', 1000);
  }

  async add(path, playNext = false, cueStartMs = null, cueEndMs = null) {
    await this.apply(QueueApi.add(path, playNext, cueStartMs, cueEndMs));
  }

  async clear() {
    await this.apply(QueueApi.clear());
  }

  async remove(index) {
    await this.apply(QueueApi.remove(index));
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
      await this.apply(QueueApi.move(from, to));
    } catch (error) {
      console.error('Failed to move track:', error);
    }
  }
}

export const queueStore = new QueueStore();
