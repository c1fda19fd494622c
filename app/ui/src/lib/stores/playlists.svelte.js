import { DialogApi, PlaylistApi, SmartPlaylistApi } from '../api.js';
import { exportFileNames, joinPath } from '../settingsRules.js';
import { queueStore } from './queue.svelte.js';
import { Latest } from './requests.js';

// The playlists and the open playlist's tracks, shared by the playlists view, the library's
// add-to-playlist dialog and the smart-playlist editor; every playlist request goes through here.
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

  // Smart playlists run their rules again; the list, and the open playlist's tracks, follow.
  refreshSmartPlaylist(id) {
    return this.#run('Failed to refresh smart playlist:', async () => {
      await SmartPlaylistApi.refresh(id);
      await this.loadPlaylists();
      if (this.selectedId === id) await this.selectPlaylist(id);
    });
  }

  refreshSmartPlaylists() {
    return this.#run('Failed to refresh smart playlists:', async () => {
      await SmartPlaylistApi.refreshAll();
      await this.loadPlaylists();
    });
  }

  // The M3U file (or every M3U file in the folder) the user picks becomes a playlist. A failed
  // import is logged and the list read again, since a folder import may have made some.
  importM3uFile() {
    return this.#import(DialogApi.openM3u, PlaylistApi.importM3u, 'Failed to import playlist:');
  }

  importM3uFolder() {
    return this.#import(DialogApi.openM3uFolder, PlaylistApi.importM3uFolder, 'Failed to import playlists:');
  }

  async #import(pick, request, text) {
    const path = await pick();
    if (!path) return;
    try {
      await request(path);
    } catch (error) {
      console.error(text, error);
    }
    await this.loadPlaylists();
  }

  // One playlist to the M3U file the user names.
  async exportM3u(playlist) {
    const path = await DialogApi.saveM3u(`${playlist.name}.m3u`);
    if (!path) return;
    try {
      await PlaylistApi.exportM3u(playlist.id, path, true);
    } catch (error) {
      console.error('Failed to export playlist:', error);
    }
  }

  // One file per playlist directly in the folder the user picks; the first failure ends the run.
  async exportAllM3u() {
    const folder = await DialogApi.selectExportFolder();
    if (!folder) return;
    const playlists = [...this.list];
    const names = exportFileNames(playlists.map((p) => p.name));
    for (const [index, playlist] of playlists.entries()) {
      try {
        await PlaylistApi.exportM3u(playlist.id, joinPath(folder, names[index]), true);
      } catch (error) {
        console.error('Failed to export playlists:', error);
        return;
      }
    }
  }

  // The smart-playlist editor's requests: the matching count for rules being edited, and saving.
  previewSmartPlaylist(rulesJson) {
    return SmartPlaylistApi.previewCount(rulesJson);
  }

  // A new smart playlist (id null) or new rules for one; the list is read again after.
  async saveSmartPlaylist(id, name, rulesJson) {
    if (id === null) await SmartPlaylistApi.create(name, rulesJson);
    else await SmartPlaylistApi.updateRules(id, rulesJson);
    await this.loadPlaylists();
  }

  playPlaylist(id) {
    return this.#run('Failed to play playlist:', async () => {
      await PlaylistApi.play(id);
      await this.queue.refresh();
    });
  }
}

export const playlistStore = new PlaylistStore();
