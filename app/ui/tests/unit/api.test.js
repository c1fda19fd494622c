import { describe, expect, it, vi } from 'vitest';
import {
  DialogApi,
  DragDropApi,
  ImageApi,
  LibraryApi,
  PlayerApi,
  PlaylistApi,
  QueueApi,
  ScanApi,
} from '../../src/lib/api.js';
import { installBridge } from './bridge.js';

describe('argument objects', () => {
  const cases = [
    ['playFile with a path alone sends both CUE bounds as null', () => PlayerApi.playFile('/m/a.flac'),
      'player_play_file', { args: { path: '/m/a.flac', cue_start_ms: null, cue_end_ms: null } }],
    ['queue add with a path alone', () => QueueApi.add('/m/a.flac'),
      'queue_add', { args: { path: '/m/a.flac', play_next: false, cue_start_ms: null, cue_end_ms: null } }],
    ['getTracks with an id alone sends libraryId alone', () => LibraryApi.getTracks(3),
      'library_get_tracks', { libraryId: 3 }],
    ['exportM3u defaults to relative paths', () => PlaylistApi.exportM3u(4, '/tmp/x.m3u'),
      'playlist_export_m3u', { playlistId: 4, outputPath: '/tmp/x.m3u', relativePaths: true }],
    ['getTracksFiltered without options', () => LibraryApi.getTracksFiltered(),
      'library_get_tracks_filtered', { hiresOnly: false, limit: null, offset: null }],
    ['a null argument is sent as null', () => PlaylistApi.importM3u('/a.m3u', null),
      'playlist_import_m3u', { m3uPath: '/a.m3u', playlistName: null }],
    ['seek', () => PlayerApi.seek(6172), 'player_seek', { positionMs: 6172 }],
    ['queue move', () => QueueApi.move(0, 2), 'queue_move', { from: 0, to: 2 }],
    ['scan files', () => ScanApi.files(['/a', '/b']), 'library_scan_files', { paths: ['/a', '/b'] }],
  ];

  it.each(cases)('%s', async (_name, call, command, args) => {
    const bridge = installBridge();
    vi.spyOn(console, 'log').mockImplementation(() => {});
    await call();
    expect(bridge.calls).toEqual([{ cmd: command, args }]);
    expect(Object.keys(bridge.calls[0].args)).toEqual(Object.keys(args));
  });

  it('commands without arguments send no argument object', async () => {
    const bridge = installBridge();
    await PlayerApi.getStatus();
    expect(bridge.invoke).toHaveBeenCalledWith('player_get_status');
  });

  it('passes a rejection through unchanged', async () => {
    installBridge({
      queue_remove: () => {
        throw { message: 'Track not found at index' };
      },
    });
    await expect(QueueApi.remove(9)).rejects.toEqual({ message: 'Track not found at index' });
  });
});

describe('images', () => {
  it('builds the asset URL through the bridge', () => {
    installBridge();
    expect(ImageApi.getAssetUrl('/music/a b/cover.jpg')).toBe(
      'asset://localhost/%2Fmusic%2Fa%20b%2Fcover.jpg',
    );
    // With the size it is shown at, the shell is asked for a copy no larger than that.
    expect(ImageApi.getAssetUrl('/music/c.jpg', 239.5)).toBe('asset://localhost/%2Fmusic%2Fc.jpg?size=240');
  });

  it('getDataUrl answers a data URL, or null on any failure', async () => {
    installBridge({ image_get_data: () => ({ data: 'AAAA', mime_type: 'image/png' }) });
    expect(await ImageApi.getDataUrl('/x.png')).toBe('data:image/png;base64,AAAA');
    installBridge({
      image_get_data: () => {
        throw { message: 'No such file' };
      },
    });
    expect(await ImageApi.getDataUrl('/x.png')).toBeNull();
  });
});

describe('dialogs', () => {
  it('sends the options of each dialog and hands back a cancel as null', async () => {
    const bridge = installBridge({ 'plugin:dialog|open': () => null });
    expect(await DialogApi.openFiles()).toBeNull();
    expect(bridge.calls[0]).toEqual({
      cmd: 'plugin:dialog|open',
      args: {
        options: {
          title: 'Select Audio Files',
          directory: false,
          multiple: true,
          filters: [
            { name: 'Audio', extensions: ['flac', 'mp3', 'm4a', 'wav', 'ogg', 'opus', 'aac', 'aiff', 'wv'] },
          ],
        },
      },
    });
  });

  it('names the diagnostic report after the time, to the second', async () => {
    const bridge = installBridge();
    await DialogApi.saveDiagnostic(new Date('2024-05-01T09:30:12.345Z'));
    expect(bridge.calls[0].args.options.defaultPath).toBe(
      'kestu-diagnostic-2024-05-01T09-30-12.zip',
    );
  });
});

describe('events', () => {
  it('maps the window drag events and ends every subscription', async () => {
    const bridge = installBridge();
    const seen = [];
    const stop = await DragDropApi.onEvent((event) => seen.push(event));
    bridge.emit('kestu://drag-enter', { paths: ['/a.flac'], position: { x: 1, y: 2 } });
    bridge.emit('kestu://drag-over', { position: { x: 3, y: 4 } });
    bridge.emit('kestu://drag-drop', { paths: ['/a.flac'], position: { x: 5, y: 6 } });
    bridge.emit('kestu://drag-leave', {});
    expect(seen).toEqual([
      { type: 'enter', paths: ['/a.flac'], position: { x: 1, y: 2 } },
      { type: 'over', position: { x: 3, y: 4 } },
      { type: 'drop', paths: ['/a.flac'], position: { x: 5, y: 6 } },
      { type: 'leave' },
    ]);
    await stop();
    expect(bridge.listenerCount()).toBe(0);
  });

  it('hands scan listeners the payload alone', async () => {
    const bridge = installBridge();
    const seen = [];
    await ScanApi.onProgress((payload) => seen.push(payload));
    bridge.emit('scan-progress', { folder: '/m', is_complete: true });
    expect(seen).toEqual([{ folder: '/m', is_complete: true }]);
  });
});
