import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installBridge } from './bridge.js';
import { PRESETS, leadingInteger, readRules, writeRules } from '../../src/lib/smartRules.js';
import {
  ClickCounter,
  bufferOptions,
  exportFileNames,
  fromOption,
  installLabel,
  optionValue,
  parsePort,
  scanProgressText,
  scanResultText,
  statCards,
} from '../../src/lib/settingsRules.js';
import { PlaylistStore } from '../../src/lib/stores/playlists.svelte.js';
import { QueueStore } from '../../src/lib/stores/queue.svelte.js';

beforeEach(() => vi.spyOn(console, 'error').mockImplementation(() => {}));
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const preset = (name) => {
  const p = PRESETS.find((x) => x.name === name);
  return { ...p, rules: p.rules.map((r) => ({ ...r })) };
};

describe('rule-set JSON', () => {
  it.each([
    ['Recently Added',
      '{"id":0,"name":"Recently Added","match_all":true,"limit":100,"order_by":{"field":"DateAdded","descending":true},"rules":[{"field":"DateAdded","operator":"InLastDays","value":{"Number":30}}]}'],
    ['Recently Played',
      '{"id":0,"name":"Recently Played","match_all":true,"limit":100,"order_by":{"field":"LastPlayed","descending":true},"rules":[{"field":"LastPlayed","operator":"InLastDays","value":{"Number":14}}]}'],
    ['Hi-Res Audio',
      '{"id":0,"name":"Hi-Res Audio","match_all":false,"limit":null,"order_by":{"field":"DateAdded","descending":true},"rules":[{"field":"BitDepth","operator":"GreaterThan","value":{"Number":16}},{"field":"SampleRate","operator":"GreaterThan","value":{"Number":48000}}]}'],
    ['Long Tracks',
      '{"id":0,"name":"Long Tracks","match_all":true,"limit":null,"order_by":{"field":"Duration","descending":true},"rules":[{"field":"Duration","operator":"GreaterThan","value":{"Number":600}}]}'],
  ])('writes the preset %s byte for byte', (name, text) => {
    expect(writeRules(preset(name))).toBe(text);
  });

  const one = (field, operator, value) =>
    JSON.parse(writeRules({ name: ' x ', matchAll: true, limit: null, sortBy: 'Title', sortDesc: false,
      rules: [{ field, operator, value }] }));

  it.each([
    ['Year', 'Equals', '1.5', { Number: 1 }],
    ['Year', 'Equals', '', { Number: 0 }],
    ['Year', 'GreaterThan', '  -12abc', { Number: -12 }],
    ['Rating', 'Equals', 'abc', { Number: 0 }],
    ['Artist', 'IsNotSet', 'still typed', 'None'],
    ['LastPlayed', 'IsSet', '', 'None'],
    ['Title', 'Contains', '  Live  ', { String: '  Live  ' }],
    ['Album', 'Equals', '', { String: '' }],
    ['Genre', 'Contains', 'Jazz', { String: 'Jazz' }],
  ])('%s %s "%s" is written as %j', (field, operator, value, written) => {
    const parsed = one(field, operator, value);
    expect(parsed.rules[0].value).toEqual(written);
    expect(parsed.name).toBe(' x ');
  });

  it('reads every value form back into row texts', () => {
    const state = readRules(JSON.stringify({
      id: 3, name: 'n', match_all: false, limit: 25, order_by: { field: 'Year', descending: false },
      rules: [
        { field: 'Artist', operator: 'IsSet', value: 'None' },
        { field: 'Title', operator: 'Contains', value: { String: 'a b' } },
        { field: 'Year', operator: 'GreaterThan', value: { Number: 1999 } },
        { field: 'Year', operator: 'InRange', value: { Range: [1990, 1999] } },
        { field: 'Duration', operator: 'GreaterThan', value: { Duration: { secs: 600, nanos: 0 } } },
        { field: 'Codec', operator: 'Equals', value: { Other: 1 } },
      ],
    }));
    expect(state).toEqual({
      matchAll: false, limit: 25, sortBy: 'Year', sortDesc: false,
      rules: [
        { field: 'Artist', operator: 'IsSet', value: '' },
        { field: 'Title', operator: 'Contains', value: 'a b' },
        { field: 'Year', operator: 'GreaterThan', value: '1999' },
        { field: 'Year', operator: 'InRange', value: '1990-1999' },
        { field: 'Duration', operator: 'GreaterThan', value: '600' },
        { field: 'Codec', operator: 'Equals', value: '' },
      ],
    });
  });

  it('round-trips a written rule set and refuses text without rules', () => {
    const written = writeRules(preset('Most Played'));
    const back = readRules(written);
    expect(writeRules({ ...back, name: 'Most Played' })).toBe(written);
    expect(() => readRules('{}')).toThrow();
    expect(() => readRules('not json')).toThrow();
    expect(leadingInteger('+7')).toBe(7);
  });
});

describe('settings rules', () => {
  it.each([
    ['9000', 9000], ['1024', 1024], ['65535', 65535], ['8443abc', 8443],
    ['80', null], ['70000', null], ['1023', null], ['', null], ['port', null], ['-9000', null],
  ])('port text "%s" gives %s', (text, port) => {
    expect(parsePort(text)).toBe(port);
  });

  it('maps the auto options to null and every other option to its integer', () => {
    expect([null, 44100, 24].map(optionValue)).toEqual(['auto', '44100', '24']);
    expect(['auto', '96000', '16'].map(fromOption)).toEqual([null, 96000, 16]);
  });

  it('labels the buffer choices and disables those below the device minimum', () => {
    expect(bufferOptions(null).map((o) => o.label)).toEqual([
      '3 ms (~132 samples @ 44.1 kHz)', '5 ms (~221 samples @ 44.1 kHz)',
      '10 ms (~441 samples @ 44.1 kHz)', '20 ms (~882 samples @ 44.1 kHz)',
      '50 ms (~2205 samples @ 44.1 kHz)', '100 ms (~4410 samples @ 44.1 kHz)',
      '200 ms (~8820 samples @ 44.1 kHz)',
    ]);
    const limited = bufferOptions({ min_ms: 10, default_ms: 10 });
    expect(limited.filter((o) => o.disabled).map((o) => o.ms)).toEqual([3, 5]);
    expect(limited[0].label).toBe('3 ms (~132 samples @ 44.1 kHz) — below device min');
    expect(limited[2].label).toBe('10 ms (~441 samples @ 44.1 kHz)');
  });

  it('labels the install stages, with a percentage only for a download of known size', () => {
    expect(installLabel({ stage: 'downloading', percent: 42, total: 100 })).toBe('Downloading FFmpeg… — 42%');
    expect(installLabel({ stage: 'downloading', percent: 42, total: 0 })).toBe('Downloading FFmpeg…');
    expect(installLabel({ stage: 'verifying', percent: 100, total: 100 })).toBe('Verifying checksum…');
    expect(installLabel({ stage: 'unknown', percent: 0, total: 0 })).toBe('');
  });

  it.each([
    [{ filesFound: 12, filesScanned: 12, filesAdded: 12, filesFailed: 0 }, '12 tracks added'],
    // The start-up rescan of an unchanged folder.
    [{ filesFound: 12, filesScanned: 12, filesAdded: 0, filesFailed: 0 }, 'Up to date'],
    [{ filesFound: 12, filesScanned: 12, filesAdded: 0, filesFailed: 2 }, 'Up to date'],
    [{ filesFound: 0, filesScanned: 0, filesAdded: 0, filesFailed: 0 }, 'No audio files found'],
  ])('a finished scan of %j reads %s', (progress, text) => {
    expect(scanResultText(progress)).toBe(text);
  });

  it('shows scan progress and the statistics cards', () => {
    expect(scanProgressText(null)).toEqual({ text: '', percent: 0 });
    expect(scanProgressText({ filesFound: 0, filesScanned: 0 }).text).toBe('Discovering files...');
    expect(scanProgressText({ filesFound: 40, filesScanned: 10 })).toEqual({ text: '10 / 40 files', percent: 25 });
    const values = (stats) => statCards(stats).map((c) => c.value);
    expect(values({ track_count: 0, album_count: 0, artist_count: 0, hires_track_count: 0,
      total_duration: 0, total_size: 0 })).toEqual(['0', '0', '0', '0', '0:00', '0 B']);
    expect(values({ track_count: 12345, album_count: 1, artist_count: 2, hires_track_count: 3,
      total_duration: { secs: 3725, nanos: 0 }, total_size: 1536 }))
      .toEqual(['12,345', '1', '2', '3', '1:02:05', '1.5 KB']);
    // What the desktop command answers: seconds with a fraction.
    expect(values({ total_duration: 3725.4 })[4]).toBe('1:02:05');
  });

  it('counts ten Ctrl+Shift clicks within 3 s of each other', () => {
    vi.useFakeTimers();
    const counter = new ClickCounter();
    for (let i = 0; i < 9; i += 1) expect(counter.click()).toBe(false);
    vi.advanceTimersByTime(3001);
    expect(counter.count).toBe(0);
    expect(counter.click()).toBe(false);
    expect(counter.count).toBe(1);
    for (let i = 0; i < 8; i += 1) {
      vi.advanceTimersByTime(2900);
      counter.click();
    }
    expect(counter.click()).toBe(true);
    expect(counter.count).toBe(0);
  });
});

describe('export file names', () => {
  it('keeps plain names, replaces unsafe characters and never repeats a name', () => {
    expect(exportFileNames(['Road Trip', 'AC/DC', 'a\\b:c*?"<>|', 'Mix', 'mix', 'Mix', 'Mix (2)', '  ', '..']))
      .toEqual(['Road Trip.m3u', 'AC_DC.m3u', 'a_b_c______.m3u', 'Mix.m3u', 'mix (2).m3u',
        'Mix (3).m3u', 'Mix (2) (2).m3u', 'Playlist.m3u', '...m3u']);
  });
});

describe('PlaylistStore', () => {
  const playlists = [{ id: 1, name: 'A', is_smart: false }, { id: 2, name: 'B', is_smart: true }];

  it('deleting the open playlist closes it; a failure is logged and passed on', async () => {
    const bridge = installBridge({
      playlist_list: () => playlists,
      playlist_get_tracks: () => [{ id: 9 }],
      playlist_delete: ({ playlistId }) => {
        if (playlistId === 2) throw { message: 'locked' };
      },
    });
    const store = new PlaylistStore(new QueueStore());
    await store.loadPlaylists();
    await store.selectPlaylist(1);
    expect(store.selectedPlaylist.name).toBe('A');
    expect(store.tracks).toHaveLength(1);
    await store.deletePlaylist(1);
    expect(store.selectedId).toBe(null);
    expect(store.tracks).toEqual([]);
    await expect(store.deletePlaylist(2)).rejects.toEqual({ message: 'locked' });
    expect(console.error).toHaveBeenCalledWith('Failed to delete playlist:', { message: 'locked' });
    expect(bridge.commands('playlist_list')).toHaveLength(2);
  });

  it('reorders and removes only while a playlist is open, then reloads its tracks', async () => {
    const bridge = installBridge({ playlist_list: () => playlists, playlist_get_tracks: () => [] });
    const store = new PlaylistStore(new QueueStore());
    await store.reorderTrack(5, 1);
    await store.removeTrack(5);
    expect(bridge.calls).toEqual([]);
    await store.selectPlaylist(1);
    await store.reorderTrack(5, 3);
    expect(bridge.commands('playlist_reorder')[0].args).toEqual({ playlistId: 1, trackId: 5, newPosition: 3 });
    expect(bridge.commands('playlist_get_tracks')).toHaveLength(2);
    expect(bridge.commands('playlist_list')).toHaveLength(0);
  });

  it('a failed track load shows the playlist as empty', async () => {
    installBridge({ playlist_get_tracks: () => { throw 'gone'; } });
    const store = new PlaylistStore(new QueueStore());
    store.tracks = [{ id: 1 }];
    await store.selectPlaylist(4);
    expect(store.tracks).toEqual([]);
    expect(console.error).toHaveBeenCalledWith('Failed to load playlist tracks:', 'gone');
  });
});
