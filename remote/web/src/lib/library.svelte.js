// The library screens' state: the four lists, loaded once each, and the actions on tracks.
import { request } from './api.js';
import { showAlert, showError } from './alert.svelte.js';
import { fetchQueue, showPlaying } from './state.svelte.js';
import { compareText } from './format.js';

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
  // A request from the shell (search results) for the screen to open: {kind, ...}.
  pending: null,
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
    showAlert(`Added ${tracks.length} tracks to queue`);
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

// The add-to-playlist dialog's target: {id, title} of one track, or null when closed.
export const addDialog = $state({ track: null });

export function openAddToPlaylist(track) {
  addDialog.track = { id: track.id, title: track.title };
}
