// The library screens' state: the four lists, loaded once each, and the actions on tracks.
import { request } from './api.js';
import { showAlert, showError } from './alert.svelte.js';
import { fetchQueue, showPlaying } from './state.svelte.js';
import { compareText, counted } from './format.js';

const SOURCES = {
  folders: '/api/library/folders',
  albums: '/api/library/albums',
  artists: '/api/library/artists',
  playlists: '/api/playlists',
};

export const library = $state({
  activeTab: 'folders',
  folders: [],
  albums: [],
  artists: [],
  playlists: [],
  loaded: [],
  ready: false,
});

const loading = new Map();

export function sortPlaylists(list) {
  return [...list].sort(
    (a, b) => Number(Boolean(b.is_smart)) - Number(Boolean(a.is_smart)) || compareText(a.name, b.name),
  );
}

export async function loadTab(tab) {
  if (library.loaded.includes(tab)) return;
  if (loading.has(tab)) return loading.get(tab);
  const run = (async () => {
    try {
      const list = (await request(SOURCES[tab])) ?? [];
      library[tab] = tab === 'playlists' ? sortPlaylists(list) : list;
      library.loaded = [...library.loaded, tab];
    } catch (error) {
      console.error(`Failed to load ${tab}:`, error);
    } finally {
      loading.delete(tab);
    }
  })();
  loading.set(tab, run);
  return run;
}

// Loads the folders tab, then marks the library ready (its active tab loads from then on).
export async function loadLibrary() {
  await loadTab('folders');
  library.ready = true;
}

// Forgets a loaded list so that it is fetched again.
export function dropTab(tab) {
  library.loaded = library.loaded.filter((t) => t !== tab);
}

const cue = (track) => ({ cue_start_ms: track.cue_start_ms ?? null, cue_end_ms: track.cue_end_ms ?? null });

export async function playTrack(track) {
  try {
    await request('/api/queue/play', 'POST', { path: track.path, ...cue(track) });
    showAlert('Playing');
    showPlaying();
  } catch {
    showError('Failed to play');
  }
}

export async function queueTrack(track) {
  try {
    await request('/api/queue', 'POST', { path: track.path, play_next: false, ...cue(track) });
    showAlert('Added to queue');
    fetchQueue();
  } catch {
    showError('Failed to add');
  }
}

const appendAll = async (tracks) => {
  for (const track of tracks) {
    await request('/api/queue', 'POST', { path: track.path, play_next: false, ...cue(track) });
  }
};

// Stop, clear, one append per track in order, play; then the now-playing view.
export async function playAll(tracks, success, failure) {
  try {
    await request('/api/player/stop', 'POST');
    await request('/api/queue', 'DELETE');
    await appendAll(tracks);
    await request('/api/player/play', 'POST');
    showPlaying();
    showAlert(success);
  } catch {
    showError(failure);
  }
}

export async function queueAll(tracks, failure) {
  try {
    await appendAll(tracks);
    showAlert(`Added ${counted(tracks.length, 'track')} to queue`);
    fetchQueue();
  } catch {
    showError(failure);
  }
}

export async function playPlaylist(playlist) {
  try {
    await request(`/api/playlists/${playlist.id}/play`, 'POST');
    showPlaying();
    showAlert('Playing playlist');
    fetchQueue();
  } catch {
    showError('Failed to play playlist');
  }
}

// The add-to-playlist dialog: its track ({id, title}, null when closed), and the name being
// typed for a new playlist.
export const addDialog = $state({ track: null, creating: false, name: '' });

export function openAddToPlaylist(track) {
  addDialog.track = { id: track.id, title: track.title };
  addDialog.creating = false;
  addDialog.name = '';
}

export function closeAddToPlaylist() {
  addDialog.track = null;
  addDialog.creating = false;
}

// The lists behind the library's pages; a missing answer is an empty list, a refusal rejects.
const listAt = async (path) => (await request(path)) ?? [];
export const folderTracks = (path) => listAt(`/api/library/folders/tracks?path=${encodeURIComponent(path)}`);
export const albumTracks = (id) => listAt(`/api/library/albums/${id}/tracks`);
export const artistAlbums = (id) => listAt(`/api/library/artists/${id}/albums`);
export const artistTracks = (id) => listAt(`/api/library/artists/${id}/tracks`);
export const playlistTracks = (id) => listAt(`/api/playlists/${id}/tracks`);
export const searchLibrary = (query) => request(`/api/library/search_all?q=${encodeURIComponent(query)}`);

export const deletePlaylist = (id) => request(`/api/playlists/${id}`, 'DELETE');
export const addToPlaylist = (playlistId, trackId) =>
  request(`/api/playlists/${playlistId}/tracks`, 'POST', { track_id: trackId });

// A new playlist holding one track.
export async function createPlaylistWith(name, trackId) {
  const created = await request('/api/playlists', 'POST', { name });
  if (created?.id != null) await addToPlaylist(created.id, trackId);
}

export const saveQueueAsPlaylist = (name) => request('/api/playlists/from-queue', 'POST', { name });

// A search result shown in the library screen ({kind: 'artist'|'album'|'folder', ...}). The
// screen takes it when it is shown, or at once when it already is.
let shownTarget = null;
let showTarget = null;

export function showInLibrary(target) {
  if (showTarget) showTarget(target);
  else shownTarget = target;
}

// Called by the library screen while it is shown; answers the function that ends it.
export function takeLibraryTargets(handler) {
  showTarget = handler;
  const waiting = shownTarget;
  shownTarget = null;
  if (waiting) handler(waiting);
  return () => {
    if (showTarget === handler) showTarget = null;
  };
}
