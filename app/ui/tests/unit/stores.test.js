import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installBridge } from './bridge.js';
import { PlayerStore } from '../../src/lib/stores/player.svelte.js';
import { QueueStore } from '../../src/lib/stores/queue.svelte.js';
import { LibraryStore } from '../../src/lib/stores/library.svelte.js';
import { SettingsStore, SETTINGS_KEY } from '../../src/lib/stores/settings.svelte.js';
import { AudioStore } from '../../src/lib/stores/audio.svelte.js';
import { DspStore } from '../../src/lib/stores/dsp.svelte.js';
import { Latest } from '../../src/lib/stores/requests.js';
import { PlaylistStore } from '../../src/lib/stores/playlists.svelte.js';

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'log').mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const status = (fields = {}) => ({ state: 'playing', position_ms: 0, duration_ms: 1000, repeat_mode: 'off', shuffle: false, ...fields });

describe('polling', () => {
  it('refreshes at once, then every interval, until stopped', async () => {
    vi.useFakeTimers();
    const bridge = installBridge({ player_get_status: () => status() });
    const player = new PlayerStore(new QueueStore());
    player.startPolling(250);
    expect(bridge.commands('player_get_status')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1000);
    expect(bridge.commands('player_get_status')).toHaveLength(5);
    player.startPolling(250); // a second start replaces the timer
    await vi.advanceTimersByTimeAsync(250);
    expect(bridge.commands('player_get_status')).toHaveLength(7);
    player.stopPolling();
    await vi.advanceTimersByTimeAsync(1000);
    expect(bridge.commands('player_get_status')).toHaveLength(7);
  });

  it('keeps the last status when a poll fails', async () => {
    let fail = false;
    installBridge({
      player_get_status: () => {
        if (fail) throw { message: 'Engine thread closed' };
        return status({ position_ms: 500 });
      },
    });
    const player = new PlayerStore(new QueueStore());
    await player.refresh();
    fail = true;
    await player.refresh();
    expect(player.status.position_ms).toBe(500);
    expect(console.error).toHaveBeenCalledWith('Failed to get player status:', {
      message: 'Engine thread closed',
    });
  });

  it('never lets an older answer replace a newer one', async () => {
    const latest = new Latest();
    const applied = [];
    let releaseOld;
    const old = new Promise((resolve) => (releaseOld = resolve));
    const first = latest.take(old, (v) => applied.push(v));
    await latest.take(Promise.resolve('new'), (v) => applied.push(v));
    releaseOld('old');
    await first;
    expect(applied).toEqual(['new']);
  });

  it('derives the player figures from the status', async () => {
    installBridge({ player_get_status: () => status({ position_ms: 61500, duration_ms: 123457 }) });
    const player = new PlayerStore(new QueueStore());
    expect([player.durationSeconds, player.progress, player.isStopped]).toEqual([0, 0, true]);
    await player.refresh();
    expect(player.positionSeconds).toBe(61);
    expect(player.durationSeconds).toBe(123);
    expect(player.progress).toBeCloseTo(61500 / 123457);
    expect(player.isPlaying).toBe(true);
  });
});

describe('player operations', () => {
  it('cycles the repeat mode off, all, one, off', async () => {
    let mode = 'off';
    const bridge = installBridge({
      player_set_repeat_mode: (args) => status({ repeat_mode: (mode = args.mode) }),
    });
    const player = new PlayerStore(new QueueStore());
    for (let i = 0; i < 3; i++) await player.cycleRepeatMode();
    expect(bridge.commands('player_set_repeat_mode').map((c) => c.args.mode)).toEqual([
      'all',
      'one',
      'off',
    ]);
  });

  it('toggles shuffle to the opposite of the status', async () => {
    const bridge = installBridge({ player_set_shuffle: (a) => status({ shuffle: a.enabled }) });
    const player = new PlayerStore(new QueueStore());
    await player.toggleShuffle();
    await player.toggleShuffle();
    expect(bridge.commands('player_set_shuffle').map((c) => c.args.enabled)).toEqual([true, false]);
  });

  it('lets a transport failure reject and keeps the status', async () => {
    installBridge({
      player_next: () => {
        throw { message: 'Queue is empty' };
      },
    });
    const player = new PlayerStore(new QueueStore());
    await expect(player.next()).rejects.toEqual({ message: 'Queue is empty' });
    expect(player.status.state).toBe('stopped');
  });

  it('playFile refreshes the queue the command replaced', async () => {
    const bridge = installBridge({
      player_play_file: () => status(),
      queue_get: () => ({ tracks: [{ path: '/a.flac' }], current_index: 0, length: 1 }),
    });
    const queue = new QueueStore();
    const player = new PlayerStore(queue);
    await player.playFile('/a.flac');
    expect(bridge.calls.map((c) => c.cmd)).toEqual(['player_play_file', 'queue_get']);
    expect(queue.info.length).toBe(1);
  });
});

describe('queue', () => {
  it('plays an index, ignores its answer and refreshes', async () => {
    const bridge = installBridge({
      queue_play_index: () => status(),
      queue_get: () => ({ tracks: [], current_index: 2, length: 3 }),
    });
    const queue = new QueueStore();
    await queue.playIndex(2);
    expect(bridge.calls.map((c) => c.cmd)).toEqual(['queue_play_index', 'queue_get']);
    expect(queue.info.current_index).toBe(2);
  });

  it('logs a refused move and keeps the list', async () => {
    installBridge({
      queue_move: () => {
        throw { message: 'Failed to move track' };
      },
    });
    const queue = new QueueStore();
    await queue.moveTrack(0, 5);
    expect(queue.info.length).toBe(0);
    expect(console.error).toHaveBeenCalledWith('Failed to move track:', {
      message: 'Failed to move track',
    });
  });
});

describe('playlists', () => {
  it.each([
    ['a cancelled dialog asks nothing more', null, null, []],
    ['an import reads the list again', '/m/a.m3u', null, ['playlist_import_m3u', 'playlist_list']],
    ['a failed import is logged and the list read again', '/m/a.m3u', 'Failed to parse M3U file',
      ['playlist_import_m3u', 'playlist_list']],
  ])('%s', async (_, picked, refusal, after) => {
    const bridge = installBridge({
      'plugin:dialog|open': () => picked,
      playlist_import_m3u: () => {
        if (refusal) throw { message: refusal };
        return 7;
      },
      playlist_list: () => [{ id: 7, name: 'a' }],
    });
    const store = new PlaylistStore();
    await store.importM3uFile();
    expect(bridge.calls.map((c) => c.cmd)).toEqual(['plugin:dialog|open', ...after]);
    if (refusal) expect(console.error).toHaveBeenCalledWith('Failed to import playlist:', { message: refusal });
    if (after.length > 0) expect(store.list).toEqual([{ id: 7, name: 'a' }]);
  });

  it('exports every playlist under its own name and stops at the first failure', async () => {
    const bridge = installBridge({
      'plugin:dialog|open': () => '/out',
      playlist_export_m3u: ({ playlistId }) => {
        if (playlistId === 2) throw { message: 'Failed to create export file' };
      },
    });
    const store = new PlaylistStore();
    store.list = [{ id: 1, name: 'Mix' }, { id: 2, name: 'Mix' }, { id: 3, name: 'Other' }];
    await store.exportAllM3u();
    expect(bridge.commands('playlist_export_m3u').map((c) => [c.args.playlistId, c.args.outputPath])).toEqual([
      [1, '/out/Mix.m3u'],
      [2, '/out/Mix (2).m3u'],
    ]);
  });
});

describe('paged lists', () => {
  const page = (limit, offset) =>
    Array.from({ length: limit }, (_, i) => ({ id: offset + i }));

  it('stops at 5000 tracks although more exist', async () => {
    const bridge = installBridge({
      library_get_track_count: () => 6000,
      library_get_tracks_paginated: ({ limit, offset }) => page(limit, offset),
    });
    const library = new LibraryStore();
    await library.loadTracks();
    expect(library.loadedTrackCount).toBe(100);
    for (let i = 0; i < 60; i++) await library.loadMoreTracks();
    expect(library.loadedTrackCount).toBe(5000);
    expect(library.tracks.at(-1).id).toBe(4999);
    expect(library.hasMoreTracks).toBe(true);
    expect(bridge.commands('library_get_tracks_paginated')).toHaveLength(50);
  });

  it('reloads only the track count until the rows are asked for, then the first page', async () => {
    let total = 20;
    const bridge = installBridge({
      library_get_track_count: () => total,
      library_get_tracks_paginated: ({ limit, offset }) => page(Math.min(limit, total - offset), offset),
    });
    const library = new LibraryStore();
    await library.reloadTracks();
    expect(library.totalTrackCount).toBe(20);
    expect(library.tracks).toEqual([]);
    expect(bridge.commands('library_get_tracks_paginated')).toHaveLength(0);
    await library.loadTracks();
    total = 30;
    await library.reloadTracks();
    expect(library.loadedTrackCount).toBe(30);
    expect(bridge.commands('library_get_tracks_paginated')).toHaveLength(2);
  });

  it('stops at the total and ignores a second request while one runs', async () => {
    const bridge = installBridge({
      library_get_album_count: () => 120,
      library_get_albums_paginated: ({ limit, offset }) =>
        page(Math.min(limit, 120 - offset), offset),
    });
    const library = new LibraryStore();
    await library.loadAlbums();
    await Promise.all([library.loadMoreAlbums(), library.loadMoreAlbums()]);
    await library.loadMoreAlbums();
    await library.loadMoreAlbums();
    expect(library.loadedAlbumCount).toBe(120);
    expect(library.hasMoreAlbums).toBe(false);
    expect(bridge.commands('library_get_albums_paginated').map((c) => c.args.offset)).toEqual([
      0, 50, 100,
    ]);
  });

  it('clears the loading flag after a failure', async () => {
    installBridge({
      library_get_artist_count: () => {
        throw { message: 'database is locked' };
      },
    });
    const library = new LibraryStore();
    await library.loadArtists();
    expect(library.isLoadingArtists).toBe(false);
    expect(console.error).toHaveBeenCalledWith('Failed to load artists:', {
      message: 'database is locked',
    });
  });
});

describe('search', () => {
  it('sends nothing for blanks and empties the results', async () => {
    const bridge = installBridge({
      library_search_all: () => ({ artists: [1], albums: [2], tracks: [3], folders: ['/f'] }),
    });
    const library = new LibraryStore();
    await library.search('abc');
    expect(bridge.commands('library_search_all')[0].args).toEqual({
      query: 'abc',
      artistLimit: 5,
      albumLimit: 10,
      trackLimit: 50,
      folderLimit: 10,
    });
    await library.search('   ');
    expect(bridge.commands('library_search_all')).toHaveLength(1);
    expect([library.searchArtists, library.searchAlbums, library.searchResults, library.searchFolders]).toEqual([[], [], [], []]);
  });

  it('saves and restores a search context', async () => {
    installBridge({ library_search_all: () => ({ artists: [], albums: [], tracks: [{ id: 1 }], folders: [] }) });
    const library = new LibraryStore();
    await library.search('x');
    library.saveSearchContext();
    library.clearSearch();
    library.restoreSearchContext();
    expect(library.searchQuery).toBe('x');
    expect(library.searchResults).toEqual([{ id: 1 }]);
    expect(library.searchNavigationContext).toBeNull();
  });
});

describe('settings', () => {
  const memory = (initial = {}) => {
    const data = { ...initial };
    return { getItem: (k) => data[k] ?? null, setItem: (k, v) => (data[k] = v), data };
  };

  // A store whose back end holds the one library "/m", with "/m" added and its scan started.
  const scanningFolderM = () => {
    installBridge({
      library_get_libraries: () => [{ id: 2, name: 'M', paths: ['/m'], updated_at: 0 }],
    });
    const settings = new SettingsStore(memory());
    settings.addFolder('/m');
    settings.startScanning('/m');
    return settings;
  };

  it('reads defaults for a missing or broken key and writes all six members', () => {
    expect(new SettingsStore(memory()).currentTab).toBe('library');
    const broken = new SettingsStore(memory({ [SETTINGS_KEY]: '{oops' }));
    expect(broken.bufferSize).toBe(1024);
    const storage = memory({ [SETTINGS_KEY]: '{"currentTab":"audio"}' });
    const settings = new SettingsStore(storage);
    expect(settings.currentTab).toBe('audio');
    settings.bitDepth = 24;
    expect(JSON.parse(storage.data[SETTINGS_KEY])).toEqual({
      currentTab: 'audio',
      audioDevice: 'default',
      exclusiveMode: true,
      sampleRate: 'auto',
      bitDepth: 24,
      bufferSize: 1024,
    });
  });

  it('lists each library folder once and individual files only with tracks', async () => {
    const libraries = [
      { id: 1, name: 'Individual Files', paths: [], updated_at: 0 },
      { id: 2, name: 'Music', paths: ['D:\\Music'], updated_at: 1700000000 },
      { id: 3, name: 'Music again', paths: ['D:\\Music\\'], updated_at: 0 },
      { id: 4, name: 'Jazz', paths: ['/srv/jazz/'], updated_at: 0 },
    ];
    let individual = [];
    installBridge({
      library_get_libraries: () => libraries,
      library_get_tracks: () => individual,
    });
    const settings = new SettingsStore(memory());
    await settings.loadLibraries();
    expect(settings.libraryFolders.map((f) => f.path)).toEqual(['D:\\Music', '/srv/jazz/']);
    expect(settings.libraryFolders[0].lastScanned).toEqual(new Date(1700000000 * 1000));
    individual = [{ id: 7 }, { id: 8 }];
    await settings.loadLibraries();
    expect(settings.libraryFolders[0]).toMatchObject({ path: 'Individual Files', trackCount: 2, id: 1 });
  });

  it('keeps a folder whose deletion failed, marked with the failure', async () => {
    installBridge({
      library_get_libraries: () => [{ id: 2, name: 'M', paths: ['/m'], updated_at: 0 }],
      library_delete_by_path: () => {
        throw { message: 'database is locked' };
      },
    });
    const settings = new SettingsStore(memory());
    await settings.loadLibraries();
    await settings.removeFolder('/m');
    expect(settings.libraryFolders).toHaveLength(1);
    expect(settings.libraryFolders[0].error).toBe('database is locked');
  });

  it('tracks a folder scan from start to finish', () => {
    const settings = new SettingsStore(memory());
    settings.addFolder('/m');
    settings.addFolder('/m');
    settings.startScanning('/m');
    settings.updateScanProgress('/m', 10, 5, 4, 1);
    settings.finishScanning('/m', 9, 1);
    expect(settings.libraryFolders).toHaveLength(1);
    expect(settings.libraryFolders[0]).toMatchObject({
      isScanning: false,
      scanProgress: { filesFound: 10, filesScanned: 5, filesAdded: 9, filesFailed: 1 },
    });
    expect(settings.libraryFolders[0].lastScanned).toBeInstanceOf(Date);
  });

  it("counts the watcher's sub-folder rescans on the row of the folder that holds them", () => {
    const settings = new SettingsStore(memory());
    settings.addFolder('/m/');
    settings.addFolder('/music');
    settings.startScanning('/m/');
    settings.finishScanning('/m/', 0, 0);
    // Its own scan found nothing; albums moved in later are rescanned folder by folder.
    for (const [album, added] of [['/m/A', 4], ['/m/B/CD1', 2]]) {
      settings.updateScanProgress(album, added, 1, 1, 0);
      expect(settings.libraryFolders[0].isScanning).toBe(true);
      settings.updateScanProgress(album, added, added, added, 0);
      settings.finishScanning(album, added, 0);
    }
    expect(settings.libraryFolders[0]).toMatchObject({
      isScanning: false,
      scanProgress: { filesFound: 6, filesScanned: 6, filesAdded: 6, filesFailed: 0 },
    });
    // A path that only starts like the folder's is not inside it; the row's own scan covers its
    // sub-folders.
    settings.updateScanProgress('/musicals/x', 9, 9, 9, 0);
    expect(settings.libraryFolders[1].scanProgress).toBeNull();
    settings.startScanning('/m/');
    settings.updateScanProgress('/m/A', 4, 4, 4, 0);
    expect(settings.libraryFolders[0].scanProgress.filesFound).toBe(0);
  });

  it('a scan whose library could not be saved says so, through the reload that follows it', async () => {
    const settings = scanningFolderM();
    settings.finishScanning('/m', 3000, 0, 'Failed to save album_cache: database or disk is full');
    await settings.loadLibraries();
    expect(settings.libraryFolders[0].error).toBe(
      '3000 tracks added, but the library could not be saved: Failed to save album_cache: database or disk is full',
    );
    settings.startScanning('/m');
    settings.finishScanning('/m', 0, 0, null);
    expect(settings.libraryFolders[0].error).toBeUndefined();
  });

  it('a kept folder is a notice beside the counts, not a failure, also from a scan that ended unseen', async () => {
    const kept = 'The folder /m is empty or not mounted: its 300 tracks were kept';
    const settings = scanningFolderM();
    settings.finishScanning('/m', 0, 0, null, kept);
    expect(settings.libraryFolders[0]).toMatchObject({ error: undefined, notice: kept });
    settings.startScanning('/m');
    settings.finishScanning('/m', 5, 0);
    expect(settings.libraryFolders[0].notice).toBeUndefined();

    // The start-up scan ended before the window listened: its notice comes with the libraries.
    installBridge({
      library_get_libraries: () => [{ id: 2, name: 'M', paths: ['/m/'], updated_at: 0 }],
      library_scan_notices: () => [{ folder: '/m', notice: kept }],
    });
    const opened = new SettingsStore(memory());
    await opened.loadLibraries();
    expect(opened.libraryFolders[0]).toMatchObject({ path: '/m/', notice: kept });
    expect(opened.libraryFolders[0].error).toBeUndefined();
  });

  it.each([
    ['runs on, for its events to finish', () => null, { isScanning: true, error: undefined }],
    ['could not start and says why', () => {
      throw { message: 'Folder does not exist' };
    }, { isScanning: false, error: 'Folder does not exist' }],
  ])('a dropped folder is listed and scanned: a scan that %s', async (_, scan, entry) => {
    const bridge = installBridge({ library_scan_folder: scan });
    const settings = new SettingsStore(memory());
    await settings.scanDroppedFolder('/dropped');
    expect(bridge.commands('library_scan_folder').map((c) => c.args)).toEqual([{ path: '/dropped' }]);
    expect(settings.libraryFolders.map((e) => ({ path: e.path, isScanning: e.isScanning, error: e.error })))
      .toEqual([{ path: '/dropped', ...entry }]);
  });

  it('a reload keeps result lines and running scans', async () => {
    const settings = scanningFolderM();
    settings.updateScanProgress('/m', 3, 3, 3, 0);
    settings.finishScanning('/m', 3, 0);
    settings.addFolder('/new');
    settings.startScanning('/new');
    await settings.loadLibraries();
    expect(settings.libraryFolders.map((e) => [e.path, e.isScanning, e.scanProgress?.filesAdded]))
      .toEqual([['/m', false, 3], ['/new', true, 0]]);
    expect(settings.libraryFolders[0].id).toBe(2);
  });
});

describe('audio', () => {
  it('keeps the edited config when saving fails', async () => {
    installBridge({
      audio_set_config: () => {
        throw 'invalid args `config` for command `audio_set_config`: bad';
      },
    });
    const audio = new AudioStore();
    await audio.setBufferMs(50);
    expect(audio.config.buffer_ms).toBe(50);
  });

  it('changing the back end clears the device, saves, then lists the new devices', async () => {
    const bridge = installBridge({
      audio_set_config: ({ config }) => config,
      audio_get_devices: () => [{ id: 'hw', name: 'hw' }],
    });
    const audio = new AudioStore();
    audio.config.device_id = 'old';
    await audio.setBackend('wasapi_exclusive');
    expect(bridge.calls.map((c) => c.cmd)).toEqual(['audio_set_config', 'audio_get_devices']);
    expect(bridge.calls[0].args.config).toMatchObject({ backend: 'wasapi_exclusive', device_id: null });
    expect(bridge.calls[1].args).toEqual({ backend: 'wasapi_exclusive' });
  });
});

describe('equaliser and crossfeed', () => {
  const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

  it.each([
    [0, 'light', 30],
    [40, 'light', 30],
    [41, 'medium', 50],
    [60, 'medium', 50],
    [61, 'strong', 80],
    [85, 'strong', 80],
  ])('level %i selects %s and shows %i', (level, preset, shown) => {
    const bridge = installBridge();
    const dsp = new DspStore();
    dsp.crossfeedLevel = level;
    expect(dsp.crossfeedPreset).toBe(preset);
    expect(dsp.crossfeedLevel).toBe(shown);
    expect(bridge.calls).toEqual([{ cmd: 'dsp_set_crossfeed_preset', args: { preset } }]);
  });

  it.each([
    [86, 12.9],
    [100, 15],
  ])('level %i sends a custom crossfeed with feed %f', (level, feed) => {
    const bridge = installBridge();
    const dsp = new DspStore();
    dsp.crossfeedLevel = level;
    expect(dsp.crossfeedLevel).toBe(level);
    expect(bridge.calls[0].cmd).toBe('dsp_set_crossfeed_custom');
    expect(bridge.calls[0].args.cutoffHz).toBe(700);
    expect(bridge.calls[0].args.feedDb).toBeCloseTo(feed, 10);
  });

  it('starts with both stages off and sends nothing until asked', () => {
    const bridge = installBridge();
    const dsp = new DspStore();
    expect([dsp.eqEnabled, dsp.crossfeedEnabled, dsp.crossfeedLevel]).toEqual([false, false, 30]);
    expect(dsp.eqBands.map((b) => b.gain)).toEqual(Array(10).fill(0));
    expect(bridge.calls).toEqual([]);
  });

  it('reset sends ten zero gains in band order', () => {
    const bridge = installBridge();
    const dsp = new DspStore();
    dsp.setBandGain(3, 4.5);
    dsp.resetEQ();
    expect(bridge.calls.slice(1)).toEqual(
      Array.from({ length: 10 }, (_, i) => ({
        cmd: 'dsp_set_eq_band_gain',
        args: { bandIndex: i, gainDb: 0 },
      })),
    );
    expect(dsp.eqBands[3].gain).toBe(0);
  });

  it('keeps the new value when a command fails', async () => {
    installBridge({
      dsp_set_eq_enabled: () => {
        throw { message: 'Engine thread closed' };
      },
    });
    const dsp = new DspStore();
    dsp.eqEnabled = true;
    await flush();
    expect(dsp.eqEnabled).toBe(true);
    expect(console.error).toHaveBeenCalledWith('Failed to set EQ enabled:', {
      message: 'Engine thread closed',
    });
  });
});
