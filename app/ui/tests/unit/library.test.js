import { describe, expect, it } from 'vitest';
import {
  buildFolderResultTree,
  clampMenu,
  durationCell,
  flattenFolderTree,
  folderName,
  formatCell,
  groupAlbumTracks,
  isAudioFile,
  qualityCell,
  resizedWidth,
  rowNumber,
  subfoldersOf,
  titleCell,
  visibleRange,
  widthsFrom,
  fittedWidths,
  textNeeds,
  joinParts,
  TABLES,
} from '../../src/lib/library.js';

const rowsOf = (paths) => flattenFolderTree(buildFolderResultTree(paths));

describe('folder result tree', () => {
  it('joins a shared stem into one plain row above the results', () => {
    expect(rowsOf(['/music/Rock/B', '/music/Rock/A'])).toEqual([
      { label: '/music/Rock', depth: 0, isResult: false, fullPath: '/music/Rock' },
      { label: 'A', depth: 1, isResult: true, fullPath: '/music/Rock/A' },
      { label: 'B', depth: 1, isResult: true, fullPath: '/music/Rock/B' },
    ]);
  });

  it.each([
    [['/Audio'], [{ label: '/Audio', depth: 0, isResult: true, fullPath: '/Audio' }]],
    // Two roots under "/": each top row begins at the root.
    [
      ['/tmp/x/Steam & Brass', '/srv/music/Jazz'],
      [
        { label: '/srv/music/Jazz', depth: 0, isResult: true, fullPath: '/srv/music/Jazz' },
        { label: '/tmp/x/Steam & Brass', depth: 0, isResult: true, fullPath: '/tmp/x/Steam & Brass' },
      ],
    ],
    // Backslash paths: the answered text is what a result opens, leading backslashes kept.
    [['\\\\nas\\music\\Jazz'], [{ label: 'nas/music/Jazz', depth: 0, isResult: true, fullPath: '\\\\nas\\music\\Jazz' }]],
    [
      ['C:\\Music\\Rock\\A', 'C:\\Music\\Rock\\B'],
      [
        { label: 'C:/Music/Rock', depth: 0, isResult: false, fullPath: 'C:\\Music\\Rock' },
        { label: 'A', depth: 1, isResult: true, fullPath: 'C:\\Music\\Rock\\A' },
        { label: 'B', depth: 1, isResult: true, fullPath: 'C:\\Music\\Rock\\B' },
      ],
    ],
  ])('%j', (paths, rows) => {
    expect(rowsOf(paths)).toEqual(rows);
  });

  it('keeps a result that has results below it, and stops joining at it', () => {
    expect(rowsOf(['/m/a', '/m/a/b', '/z'])).toEqual([
      { label: '/m/a', depth: 0, isResult: true, fullPath: '/m/a' },
      { label: 'b', depth: 1, isResult: true, fullPath: '/m/a/b' },
      { label: '/z', depth: 0, isResult: true, fullPath: '/z' },
    ]);
  });
});

const track = (path, disc, number = null) => ({ path, disc_number: disc, track_number: number });
const view = (groups) => groups.map((g) => [g.label, g.disc, g.tracks.map((t) => t.path)]);

describe('album groups', () => {
  it.each([
    ['one folder, one disc: a single group without header', [track('/a/1.flac', 1), track('/a/2.flac', 1)],
      [['', 1, ['/a/1.flac', '/a/2.flac']]]],
    ['discs 1 and 2 in one folder', [track('/a/2-1.flac', 2), track('/a/1-1.flac', 1), track('/a/2-2.flac', 2)],
      [['Disc 1', 1, ['/a/1-1.flac']], ['Disc 2', 2, ['/a/2-1.flac', '/a/2-2.flac']]]],
    ['CD2 before CD1 without discs, sorted by folder', [track('/m/X/CD2/a.flac', null), track('/m/X/CD1/b.flac', null)],
      [['CD1', null, ['/m/X/CD1/b.flac']], ['CD2', null, ['/m/X/CD2/a.flac']]]],
    ['a shared ending cut at a word boundary',
      [track('/r/Album (Disc 1) [FLAC]/a.flac', null), track('/r/Album (Disc 2) [FLAC]/b.flac', null)],
      [['Album (Disc 1)', null, ['/r/Album (Disc 1) [FLAC]/a.flac']], ['Album (Disc 2)', null, ['/r/Album (Disc 2) [FLAC]/b.flac']]]],
    ['the shared last segment dropped', [track('/A/Album/CD1/FLAC/a.flac', null), track('/A/Album/CD2/FLAC/b.flac', null)],
      [['CD1', null, ['/A/Album/CD1/FLAC/a.flac']], ['CD2', null, ['/A/Album/CD2/FLAC/b.flac']]]],
    ['one disc number in two folders gives folder labels', [track('/m/Bonus/a.flac', 1), track('/m/Album/b.flac', 1)],
      [['Album', 1, ['/m/Album/b.flac']], ['Bonus', 1, ['/m/Bonus/a.flac']]]],
    ['discs 1 and none in one folder: one group with disc null', [track('/a/1.flac', 1), track('/a/2.flac', null)],
      [['', null, ['/a/1.flac', '/a/2.flac']]]],
    ['backslash folders', [track('D:\\Music\\X\\CD2\\a.flac', null), track('D:\\Music\\X\\CD1\\b.flac', null)],
      [['CD1', null, ['D:\\Music\\X\\CD1\\b.flac']], ['CD2', null, ['D:\\Music\\X\\CD2\\a.flac']]]],
  ])('%s', (_, tracks, expected) => {
    expect(view(groupAlbumTracks(tracks))).toEqual(expected);
  });

  it('keys groups, keeps the answer order inside a group, and has no groups for no tracks', () => {
    expect(groupAlbumTracks([])).toEqual([]);
    const single = groupAlbumTracks([track('/a/1.flac', 1)]);
    expect(single.map((g) => g.key)).toEqual(['single']);
    const two = groupAlbumTracks([track('/m/B/2.flac', null), track('/m/A/1.flac', null), track('/m/B/1.flac', null)]);
    expect(two.map((g) => g.key)).toEqual(['/m/A\tnull', '/m/B\tnull']);
    expect(two[1].tracks.map((t) => t.path)).toEqual(['/m/B/2.flac', '/m/B/1.flac']);
  });

  it('a folder group with an empty label shows its folder', () => {
    const groups = groupAlbumTracks([track('/m/x/a.flac', null), track('/m/x/sub/b.flac', null)]);
    expect(groups.map((g) => g.label)).toEqual(['/m/x', 'sub']);
  });
});

describe('track cells', () => {
  it.each([
    [{ duration: 245.6 }, '4:05'],
    [{ duration: 3725 }, '1:02:05'],
    [{ duration: 0 }, '--:--'],
    [{}, '--:--'],
  ])('duration of %j', (t, text) => expect(durationCell(t)).toBe(text));

  it.each([
    [{ bit_depth: null, sample_rate: 44100 }, '16-bit 44.1kHz'],
    [{ bit_depth: 24, sample_rate: 96000 }, '24-bit 96.0kHz'],
    [{ bit_depth: 0, sample_rate: null }, '16-bit 0.0kHz'],
  ])('quality of %j', (t, text) => expect(qualityCell(t)).toBe(text));

  it('falls back to the file name, "?" and the position', () => {
    expect(titleCell({ title: '', path: '/m/a/01 Song.flac' })).toBe('01 Song.flac');
    expect(titleCell({ title: 'Song', path: '/x' })).toBe('Song');
    expect([formatCell({ codec: 'flac' }), formatCell({ codec: '' })]).toEqual(['FLAC', '?']);
    expect(rowNumber({ track_number: null }, 1, true)).toBe(2);
    expect(rowNumber({ track_number: 7 }, 1, true)).toBe(7);
    expect(rowNumber({ track_number: 7 }, 1, false)).toBe(2);
  });
});

describe('column widths', () => {
  it('lays the stored record over the defaults, unclamped', () => {
    expect(widthsFrom('album', '{"title":250}')).toEqual({ num: 56, title: 250, duration: 84, format: 76, quality: 124 });
    expect(widthsFrom('tracks', '{"title":20,"bogus":5}').title).toBe(20);
    expect(widthsFrom('artist', null).title).toBe(300);
  });

  it('rejects stored text that is not a JSON object', () => {
    for (const text of ['not json', '[1]', 'null']) expect(() => widthsFrom('tracks', text)).toThrow();
  });

  it('shares the room there is: text columns widen and give way first, none below its floor', () => {
    const defaults = widthsFrom('tracks', null);
    const fixed = ({ num, duration, format, quality }) => ({ num, duration, format, quality });
    const sum = (widths) => Object.values(widths).reduce((a, b) => a + b, 0);
    // A wide window: the spare room goes to title, artist and album, as 2 : 1 : 1.
    const wide = fittedWidths('tracks', defaults, 1800);
    expect(sum(wide)).toBeLessThanOrEqual(1800);
    expect(sum(wide)).toBeGreaterThan(1796);
    expect(fixed(wide)).toEqual(fixed(defaults));
    expect(wide.title - defaults.title).toBeCloseTo(2 * (wide.artist - defaults.artist), -1);
    // A narrower one: the text columns give way, the short ones keep their widths.
    const narrow = fittedWidths('tracks', defaults, 700);
    expect(sum(narrow)).toBeLessThanOrEqual(700);
    expect(sum(narrow)).toBeGreaterThan(695);
    expect(fixed(narrow)).toEqual(fixed(defaults));
    // The table of an 800 x 600 window: every column at its floor would not fit, so the codec
    // badge goes, and what is left fits without a sideways scroll.
    const small = fittedWidths('tracks', defaults, 469);
    expect(Object.keys(small)).toEqual(['num', 'title', 'artist', 'album', 'duration', 'quality']);
    expect(sum(small)).toBeLessThanOrEqual(469);
    expect(small.title).toBeGreaterThanOrEqual(80);
    // Narrower still: the album, then the artist leave; no column falls below its floor.
    expect(Object.keys(fittedWidths('tracks', defaults, 400))).toEqual(['num', 'title', 'artist', 'duration', 'quality']);
    expect(Object.keys(fittedWidths('tracks', defaults, 330))).toEqual(['num', 'title', 'duration', 'quality']);
    // Nothing to fit: the given widths; exactly the room: unchanged.
    expect(fittedWidths('tracks', defaults, 0)).toEqual(defaults);
    expect(fittedWidths('tracks', defaults, sum(defaults))).toEqual(defaults);
    // The album table's only text column, the title, takes all the spare room.
    const album = fittedWidths('album', widthsFrom('album', null), 1000);
    expect(album).toMatchObject({ num: 56, duration: 84, format: 76, quality: 124, title: 660 });
  });

  it("follows what the text columns hold: room moves from a column of short texts to one of long ones", () => {
    const defaults = widthsFrom('tracks', null);
    const tracks = [
      { title: 'Tide', artist: 'Cinder Choir', album: 'Low Tide Letters at the Window' },
      { title: 'Salt', artist: 'Cinder', album: 'Harbour' },
    ];
    // Eight px a character, for the test.
    const needs = textNeeds(tracks, (text) => 8 * text.length);
    expect(needs).toEqual({ title: 53, artist: 117, album: 261 });
    // Squeezed: the title and artist give up what their texts leave unused before the album
    // loses any of what it needs.
    const squeezed = fittedWidths('tracks', defaults, 760, needs);
    expect(squeezed.album).toBe(200);
    expect(squeezed.title).toBeLessThan(300);
    // Roomy, with an album that needs more than its default: it gets that first.
    const long = fittedWidths('tracks', defaults, 1200, { title: 120, artist: 120, album: 320 });
    expect(long.album).toBeGreaterThanOrEqual(320);
    expect(Object.values(long).reduce((a, b) => a + b, 0)).toBeLessThanOrEqual(1200);
  });

  it('joins only the parts that exist', () => {
    expect(joinParts('Aurora Lane', null, '4 tracks')).toBe('Aurora Lane · 4 tracks');
    expect(joinParts(undefined, '', '4 tracks')).toBe('4 tracks');
    expect(joinParts(2019, '4 tracks')).toBe('2019 · 4 tracks');
  });

  it('stops a drag at the column minimum', () => {
    expect(resizedWidth('album', 'title', 400, 500, 120)).toBe(100);
    expect(resizedWidth('album', 'title', 400, 500, 530)).toBe(430);
  });
});

describe('list window and menu placement', () => {
  it('draws the rows in view plus the overscan', () => {
    expect(visibleRange(0, 410, 41, 5000, 5)).toEqual({ first: 0, last: 15 });
    expect(visibleRange(4100, 410, 41, 5000, 5)).toEqual({ first: 95, last: 115 });
    expect(visibleRange(0, 410, 41, 3, 5)).toEqual({ first: 0, last: 3 });
  });

  it('moves a menu that would stick out 8 px inside the window', () => {
    expect(clampMenu(1150, 780, 180, 150, 1200, 800)).toEqual({ x: 1012, y: 642 });
    expect(clampMenu(100, 100, 180, 150, 1200, 800)).toEqual({ x: 100, y: 100 });
  });
});

describe('folders and drops', () => {
  const tree = [
    { path: '/m', children: [{ path: '/m/a', children: [{ path: '/m/a/x', children: [] }] }] },
    { path: '/n', children: [] },
  ];

  it('finds the subfolders of the selection anywhere in the tree', () => {
    expect(subfoldersOf(tree, '/m/a').map((n) => n.path)).toEqual(['/m/a/x']);
    expect(subfoldersOf(tree, '/n')).toEqual([]);
    expect(subfoldersOf(tree, '/missing')).toEqual([]);
    expect(subfoldersOf(tree, null)).toEqual([]);
  });

  it('names a folder by its last part, or the whole path when that is empty', () => {
    expect(folderName('/m/Album')).toBe('Album');
    expect(folderName('D:\\Music\\')).toBe('D:\\Music\\');
  });

  it.each([
    ['/x/Track.FLAC', true],
    ['/x/a.opus', true],
    ['/x/a.wv', true],
    ['/x/Album.Vol.1', false],
    ['/x/cover.jpg', false],
  ])('%s plays at once: %s', (path, audio) => expect(isAudioFile(path)).toBe(audio));
});
