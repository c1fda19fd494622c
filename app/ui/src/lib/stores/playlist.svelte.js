import { PlaylistApi } from '../api.js';
import { queueStore } from './queue.svelte.js';

// Writes the failure under `text` and passes it on.
function rethrow(text) {
  return (error) => {
    console.error(text, error);
    throw error;
  };
}

export class PlaylistStore {
  list = $state([]);
  selectedId = $state(null);
  tracks = $state([]);
  isLoading = $state(false);
  selectedPlaylist = $derived(this.list.find((p) => p.id === this.selectedId) ?? null);

  constructor(queue = queueStore) {
    this.queue = queue;
  }

  async loadPlaylists() {
    this.isLoading = true;
    try {
      this.list = await PlaylistApi.list();
    } catch (error) {
      console.error('Failed to load playlists:', error);
    } finally {
      this.isLoading = false;
    }
  }

  async selectPlaylist(id) {
    this.selectedId = id;
    if (id === null || id === undefined) {
      this.tracks = [];
      return;
    }
    try {
      this.tracks = await PlaylistApi.getTracks(id);
    } catch (error) {
      console.error('Failed to load playlist tracks:', error);
      this.tracks = [];
    }
  }

  async #reloadTracks() {
    if (this.selectedId !== null) await this.selectPlaylist(this.selectedId);
  }

  async createPlaylist(name, description) {
    const id = await PlaylistApi.create(name, description).catch(
      rethrow('Failed to create playlist:'),
    );
    await this.loadPlaylists();
    return id;
  }

  async deletePlaylist(id) {
    await PlaylistApi.delete(id).catch(rethrow('Failed to delete playlist:'));
    if (this.selectedId === id) {
      this.selectedId = null;
      this.tracks = [];
    }
    await this.loadPlaylists();
  }

  async renamePlaylist(id, name) {
    await PlaylistApi.rename(id, name).catch(rethrow('Failed to rename playlist:'));
    await this.loadPlaylists();
  }

  async addTracksToPlaylist(id, trackIds) {
    await PlaylistApi.addTracks(id, trackIds).catch(rethrow('Failed to add tracks to playlist:'));
    if (this.selectedId === id) await this.#reloadTracks();
    await this.loadPlaylists();
  }

  async removeTrack(trackId) {
    if (this.selectedId === null) return;
    await PlaylistApi.removeTrack(this.selectedId, trackId).catch(
      rethrow('Failed to remove track from playlist:'),
    );
    await this.#reloadTracks();
    await this.loadPlaylists();
  }

  async reorderTrack(trackId, newPosition) {
    if (this.selectedId === null) return;
    await PlaylistApi.reorder(this.selectedId, trackId, newPosition).catch(
      rethrow('Failed to reorder track:'),
    );
    await this.#reloadTracks();
  }

  async playPlaylist(id) {
    await PlaylistApi.play(id).catch(rethrow('Failed to play playlist:'));
    await this.queue.refresh();
  }
}

export const playlistStore = new PlaylistStore();
