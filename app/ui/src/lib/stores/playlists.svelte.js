import { PlaylistApi } from '../api.js';
import { queueStore } from './queue.svelte.js';
import { Latest } from './requests.js';

// The playlists and the open playlist's tracks, shared by the playlists view, the library's
// add-to-playlist dialog and the smart-playlist editor.
export class PlaylistStore {
  list = $state([]);
  selectedId = $state(null);
  tracks = $state([]);
  isLoading = $state(false);
  selectedPlaylist = $derived(this.list.find((p) => p.id === this.selectedId) ?? null);
  #lists = new Latest();
  #trackLists = new Latest();

  constructor(queue = queueStore) {
    this.queue = queue;
  }

  async loadPlaylists() {
    this.isLoading = true;
    try {
      await this.#lists.take(PlaylistApi.list(), (list) => (this.list = list));
    } catch (error) {
      console.error('Failed to load playlists:', error);
    } finally {
      this.isLoading = false;
    }
  }

  async #loadTracks(id) {
    try {
      await this.#trackLists.take(PlaylistApi.getTracks(id), (tracks) => {
        if (this.selectedId === id) this.tracks = tracks;
      });
    } catch (error) {
      console.error('Failed to load playlist tracks:', error);
      if (this.selectedId === id) this.tracks = [];
    }
  }

  async selectPlaylist(id) {
    this.selectedId = id;
    if (id === null) {
      this.tracks = [];
      return;
    }
    await this.#loadTracks(id);
  }

  async #run(text, body) {
    try {
      return await body();
    } catch (error) {
      console.error(text, error);
      throw error;
    }
  }

  createPlaylist(name, description) {
    return this.#run('Failed to create playlist:', async () => {
      const id = await PlaylistApi.create(name, description);
      await this.loadPlaylists();
      return id;
    });
  }

  deletePlaylist(id) {
    return this.#run('Failed to delete playlist:', async () => {
      await PlaylistApi.delete(id);
      if (this.selectedId === id) {
        this.selectedId = null;
        this.tracks = [];
      }
      await this.loadPlaylists();
    });
  }

  renamePlaylist(id, name) {
    return this.#run('Failed to rename playlist:', async () => {
      await PlaylistApi.rename(id, name);
      await this.loadPlaylists();
    });
  }

  addTracksToPlaylist(id, trackIds) {
    return this.#run('Failed to add tracks to playlist:', async () => {
      await PlaylistApi.addTracks(id, trackIds);
      if (this.selectedId === id) await this.#loadTracks(id);
      await this.loadPlaylists();
    });
  }

  removeTrack(trackId) {
    const id = this.selectedId;
    if (id === null) return Promise.resolve();
    return this.#run('Failed to remove track from playlist:', async () => {
      await PlaylistApi.removeTrack(id, trackId);
      await this.#loadTracks(id);
      await this.loadPlaylists();
    });
  }

  reorderTrack(trackId, newPosition) {
    const id = this.selectedId;
    if (id === null) return Promise.resolve();
    return this.#run('Failed to reorder track:', async () => {
      await PlaylistApi.reorder(id, trackId, newPosition);
      await this.#loadTracks(id);
    });
  }

  playPlaylist(id) {
    return this.#run('Failed to play playlist:', async () => {
      await PlaylistApi.play(id);
      await this.queue.refresh();
    });
  }
}

export const playlistStore = new PlaylistStore();
