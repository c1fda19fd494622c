// The page's command client: every back-end command the page uses, grouped by area, plus the
// shell's dialogs, drag-and-drop, pushed events, asset URLs and the shared text formatters.
// A method only builds the argument object and hands the bridge's promise back unchanged.

function bridge() {
  const b = globalThis.window?.__KESTU__;
  if (!b) throw new Error('The desktop bridge is not available');
  return b;
}

// Leaves out every key whose value is undefined (an argument the caller did not give); a null
// value stays and is sent as null.
export function argsOf(object) {
  const out = {};
  for (const [key, value] of Object.entries(object)) {
    if (value !== undefined) out[key] = value;
  }
  return out;
}

export async function invoke(command, args) {
  return args === undefined ? bridge().invoke(command) : bridge().invoke(command, argsOf(args));
}

// Subscribes to a pushed event; resolves to the function that ends the subscription.
export async function listen(event, handler) {
  const b = bridge();
  const id = await b.listen(event, handler);
  return () => b.unlisten(event, id);
}

export const PlayerApi = {
  getStatus: () => invoke('player_get_status'),
  play: () => invoke('player_play'),
  pause: () => invoke('player_pause'),
  stop: () => invoke('player_stop'),
  next: () => invoke('player_next'),
  previous: () => invoke('player_previous'),
  toggle: () => invoke('player_toggle'),
  seek: (positionMs) => invoke('player_seek', { positionMs }),
  setVolume: (volume) => invoke('player_set_volume', { volume }),
  playFile(path, cueStartMs = null, cueEndMs = null) {
    const args = { path, cue_start_ms: cueStartMs, cue_end_ms: cueEndMs };
    console.log('playFile args:', args);
    return invoke('player_play_file', { args });
  },
  setRepeatMode: (mode) => invoke('player_set_repeat_mode', { mode }),
  setShuffle: (enabled) => invoke('player_set_shuffle', { enabled }),
};

export const QueueApi = {
  get: () => invoke('queue_get'),
  add: (path, playNext = false, cueStartMs = null, cueEndMs = null) =>
    invoke('queue_add', {
      args: { path, play_next: playNext, cue_start_ms: cueStartMs, cue_end_ms: cueEndMs },
    }),
  clear: () => invoke('queue_clear'),
  remove: (index) => invoke('queue_remove', { index }),
  playIndex: (index) => invoke('queue_play_index', { index }),
  move: (from, to) => invoke('queue_move', { from, to }),
  saveAsPlaylist: (name) => invoke('queue_save_as_playlist', { name }),
};

export const DspApi = {
  setEqBandGain: (bandIndex, gainDb) => invoke('dsp_set_eq_band_gain', { bandIndex, gainDb }),
  setEqEnabled: (enabled) => invoke('dsp_set_eq_enabled', { enabled }),
  setCrossfeedEnabled: (enabled) => invoke('dsp_set_crossfeed_enabled', { enabled }),
  setCrossfeedPreset: (preset) => invoke('dsp_set_crossfeed_preset', { preset }),
  setCrossfeedCustom: (cutoffHz, feedDb) =>
    invoke('dsp_set_crossfeed_custom', { cutoffHz, feedDb }),
};

export const LibraryApi = {
  getStats: () => invoke('library_get_stats'),
  getLibraries: () => invoke('library_get_libraries'),
  deleteLibrary: (libraryId) => invoke('library_delete', { libraryId }),
  deleteLibraryByPath: (path) => invoke('library_delete_by_path', { path }),
  getTracks: (libraryId, limit, offset) =>
    invoke('library_get_tracks', { libraryId, limit, offset }),
  getAlbumsByArtist: (artistId) => invoke('library_get_albums_by_artist', { artistId }),
  getTracksByAlbum: (albumId) => invoke('library_get_tracks_by_album', { albumId }),
  getTracksByArtist: (artistId) => invoke('library_get_tracks_by_artist', { artistId }),
  getTracksPaginated: (limit, offset) =>
    invoke('library_get_tracks_paginated', { limit, offset }),
  getTrackCount: () => invoke('library_get_track_count'),
  getAlbumsPaginated: (limit, offset) =>
    invoke('library_get_albums_paginated', { limit, offset }),
  getAlbumCount: () => invoke('library_get_album_count'),
  getAlbumById: (id) => invoke('library_get_album_by_id', { id }),
  getArtistsPaginated: (limit, offset) =>
    invoke('library_get_artists_paginated', { limit, offset }),
  getArtistCount: () => invoke('library_get_artist_count'),
  getArtistById: (id) => invoke('library_get_artist_by_id', { id }),
  searchAll: (query, artistLimit, albumLimit, trackLimit, folderLimit) =>
    invoke('library_search_all', { query, artistLimit, albumLimit, trackLimit, folderLimit }),
  getFolders: () => invoke('library_get_folders'),
  getTracksInFolder: (folderPath) => invoke('library_get_tracks_in_folder', { folderPath }),
  clearAll: () => invoke('library_clear_all'),
  getAlbums: () => invoke('library_get_albums'),
  getArtists: () => invoke('library_get_artists'),
  search: (query, limit) => invoke('library_search', { query, limit }),
  isFolderCacheBuilding: () => invoke('library_is_folder_cache_building'),
  getGenres: () => invoke('library_get_genres'),
  getYears: () => invoke('library_get_years'),
  consolidateAlbums: () => invoke('library_consolidate_albums'),
  getTracksFiltered: (genre, yearStart, yearEnd, hiresOnly = false, limit = null, offset = null) =>
    invoke('library_get_tracks_filtered', { genre, yearStart, yearEnd, hiresOnly, limit, offset }),
};

export const PlaylistApi = {
  list: () => invoke('playlist_list'),
  create: (name, description) => invoke('playlist_create', { name, description }),
  getTracks: (playlistId) => invoke('playlist_get_tracks', { playlistId }),
  delete: (playlistId) => invoke('playlist_delete', { playlistId }),
  rename: (playlistId, name) => invoke('playlist_rename', { playlistId, name }),
  addTracks: (playlistId, trackIds) => invoke('playlist_add_tracks', { playlistId, trackIds }),
  removeTrack: (playlistId, trackId) => invoke('playlist_remove_track', { playlistId, trackId }),
  reorder: (playlistId, trackId, newPosition) =>
    invoke('playlist_reorder', { playlistId, trackId, newPosition }),
  play: (playlistId) => invoke('playlist_play', { playlistId }),
  importM3u: (m3uPath, playlistName) => invoke('playlist_import_m3u', { m3uPath, playlistName }),
  importM3uFolder: (folderPath) => invoke('playlist_import_m3u_folder', { folderPath }),
  exportM3u: (playlistId, outputPath, relativePaths = true) =>
    invoke('playlist_export_m3u', { playlistId, outputPath, relativePaths }),
};

export const SmartPlaylistApi = {
  create: (name, rulesJson) => invoke('smart_playlist_create', { name, rulesJson }),
  updateRules: (playlistId, rulesJson) =>
    invoke('smart_playlist_update_rules', { playlistId, rulesJson }),
  refresh: (playlistId) => invoke('smart_playlist_refresh', { playlistId }),
  refreshAll: () => invoke('smart_playlist_refresh_all'),
  previewCount: (rulesJson) => invoke('smart_playlist_preview_count', { rulesJson }),
};

export const ScanApi = {
  folder: (path) => invoke('library_scan_folder', { path }),
  files: (paths) => invoke('library_scan_files', { paths }),
  cancel: () => invoke('library_cancel_scan'),
  // [{ folder, notice }]: the folders whose last automatic rescan kept tracks it did not find.
  notices: () => invoke('library_scan_notices'),
  onProgress: (callback) => listen('scan-progress', (message) => callback(message.payload)),
  openFailures: (failures) => invoke('open_scan_failures', { failures }),
};

export const AudioApi = {
  getBackends: () => invoke('audio_get_backends'),
  getDevices: (backend) => invoke('audio_get_devices', { backend }),
  getBufferRange: (deviceId, backend) => invoke('audio_get_buffer_range', { deviceId, backend }),
  getConfig: () => invoke('audio_get_config'),
  setConfig: (config) => invoke('audio_set_config', { config }),
};

export const RemoteApi = {
  getStatus: () => invoke('remote_get_status'),
  getConfig: () => invoke('remote_get_config'),
  setConfig: (config) =>
    invoke('remote_set_config', {
      config: { enabled: config.enabled, port: config.port, pin: config.pin },
    }),
  getAccessInfo: () => invoke('remote_get_access_info'),
};

export const FfmpegApi = {
  getStatus: () => invoke('ffmpeg_get_status'),
  setPath: (path) => invoke('ffmpeg_set_path', { path }),
  autoDetect: () => invoke('ffmpeg_auto_detect'),
  clearPath: () => invoke('ffmpeg_clear_path'),
  installAuto: () => invoke('ffmpeg_install_auto'),
};

export const ArtworkApi = {
  getSettings: () => invoke('artwork_get_settings'),
  setSettings: (settings) => invoke('artwork_set_settings', { settings }),
  getStatus: () => invoke('artwork_get_status'),
  startFetch: () => invoke('artwork_start_fetch'),
  stopFetch: () => invoke('artwork_stop_fetch'),
};

export const DiagnosticApi = {
  getStatus: () => invoke('diagnostic_get_status'),
  activate: () => invoke('diagnostic_activate'),
  deactivate: () => invoke('diagnostic_deactivate'),
  export: (exportPath) => invoke('diagnostic_export', { exportPath }),
};

export const SystemApi = {
  getAutostart: () => invoke('autostart_get_enabled'),
  setAutostart: (enabled) => invoke('autostart_set_enabled', { enabled }),
  getCloseBehavior: () => invoke('close_behavior_get'),
  setCloseBehavior: (behavior) => invoke('close_behavior_set', { behavior }),
};

// Covers in grids and details are at most this many CSS pixels on a side; their images are asked
// for at twice that, enough for a screen of two device pixels per CSS pixel.
export const CARD_IMAGE_SIZE = 480;

export const ImageApi = {
  // `size`: the longest edge in pixels the image is shown at; the shell then hands over a copy no
  // larger than that, so a large cover is not held decoded at full size for a small card.
  getAssetUrl: (path, size) =>
    size ? `${bridge().convertFileSrc(path)}?size=${Math.ceil(size)}` : bridge().convertFileSrc(path),
  getData: (path) => invoke('image_get_data', { path }),
  async getDataUrl(path) {
    try {
      const image = await invoke('image_get_data', { path });
      return `data:${image.mime_type};base64,${image.data}`;
    } catch {
      return null;
    }
  },
};

const AUDIO_EXTENSIONS = ['flac', 'mp3', 'm4a', 'wav', 'ogg', 'opus', 'aac', 'aiff', 'wv'];
const M3U_FILTER = { name: 'M3U Playlist', extensions: ['m3u'] };

function openDialog(options) {
  return invoke('plugin:dialog|open', { options });
}

function saveDialog(options) {
  return invoke('plugin:dialog|save', { options });
}

// The time part of the diagnostic report's file name: ISO 8601 UTC with ":" and "." made "-",
// cut to the seconds (2024-05-01T09:30:12.345Z gives 2024-05-01T09-30-12).
export function diagnosticTimestamp(date = new Date()) {
  return date.toISOString().replace(/[:.]/g, '-').slice(0, 19);
}

export const DialogApi = {
  openFolder: () =>
    openDialog({ title: 'Select Music Folder', directory: true, multiple: false }),
  openFiles: () =>
    openDialog({
      title: 'Select Audio Files',
      directory: false,
      multiple: true,
      filters: [{ name: 'Audio', extensions: AUDIO_EXTENSIONS }],
    }),
  saveM3u: (defaultPath) =>
    saveDialog({ title: 'Export Playlist', defaultPath, filters: [M3U_FILTER] }),
  selectExportFolder: () =>
    openDialog({ title: 'Select Export Folder', directory: true, multiple: false }),
  openM3u: () =>
    openDialog({
      title: 'Import M3U Playlist',
      directory: false,
      multiple: false,
      filters: [{ name: 'M3U Playlist', extensions: ['m3u', 'm3u8'] }],
    }),
  openM3uFolder: () =>
    openDialog({ title: 'Import Playlists from Folder', directory: true, multiple: false }),
  saveDiagnostic: (now = new Date()) =>
    saveDialog({
      title: 'Export Diagnostic Report',
      defaultPath: `kestu-diagnostic-${diagnosticTimestamp(now)}.zip`,
      filters: [{ name: 'ZIP Archive', extensions: ['zip'] }],
    }),
};

const DRAG_EVENTS = {
  'kestu://drag-enter': (p) => ({ type: 'enter', paths: p.paths, position: p.position }),
  'kestu://drag-over': (p) => ({ type: 'over', position: p.position }),
  'kestu://drag-drop': (p) => ({ type: 'drop', paths: p.paths, position: p.position }),
  'kestu://drag-leave': () => ({ type: 'leave' }),
};

export const DragDropApi = {
  async onEvent(callback) {
    const stops = await Promise.all(
      Object.entries(DRAG_EVENTS).map(([event, map]) =>
        listen(event, (message) => callback(map(message.payload ?? {}))),
      ),
    );
    return () => Promise.all(stops.map((stop) => stop()));
  },
};

export const EventApi = { listen };
