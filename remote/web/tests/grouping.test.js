import { describe, expect, test } from 'vitest';
import { groupAlbumTracks } from '../src/lib/grouping.js';

const track = (path, disc = null) => ({ path, disc_number: disc, title: path });
const summary = (groups) => groups.map((g) => [g.label, g.disc, g.tracks.map((t) => t.path)]);

describe('album grouping', () => {
  test.each([
    {
      name: 'two folders with discs 1 and 2 are labelled by disc, in disc order',
      tracks: [track('/m/A/Second/01.flac', 2), track('/m/A/First/01.flac', 1), track('/m/A/Second/02.flac', 2)],
      want: [['Disc 1', 1, ['/m/A/First/01.flac']], ['Disc 2', 2, ['/m/A/Second/01.flac', '/m/A/Second/02.flac']]],
    },
    {
      name: 'CD1 and CD2 folders without disc numbers are labelled by the folder part that differs',
      tracks: [track('Artist/Album/CD2/a.mp3'), track('Artist/Album/CD1/a.mp3')],
      want: [['CD1', null, ['Artist/Album/CD1/a.mp3']], ['CD2', null, ['Artist/Album/CD2/a.mp3']]],
    },
    {
      name: 'a shared suffix of 3 or more characters is cut at a separator',
      tracks: [track('Album/CD1 - Bonus/a.mp3'), track('Album/CD2 - Bonus/a.mp3')],
      want: [['CD1', null, ['Album/CD1 - Bonus/a.mp3']], ['CD2', null, ['Album/CD2 - Bonus/a.mp3']]],
    },
    {
      name: 'one folder with two disc numbers gives one group per disc',
      tracks: [track('/m/A/02.flac', 2), track('/m/A/01.flac', 1), track('/m/A/03.flac', 2)],
      want: [['Disc 1', 1, ['/m/A/01.flac']], ['Disc 2', 2, ['/m/A/02.flac', '/m/A/03.flac']]],
    },
    {
      name: 'a folder mixing a disc number with none stays one group',
      tracks: [track('/m/A/1.flac', 1), track('/m/A/2.flac'), track('/m/B/1.flac')],
      want: [['A', null, ['/m/A/1.flac', '/m/A/2.flac']], ['B', null, ['/m/B/1.flac']]],
    },
    {
      name: 'backslash folders are split like slashes and sorted by folder',
      tracks: [track('C:\\Music\\X\\Disc B\\1.flac'), track('C:\\Music\\X\\Disc A\\1.flac')],
      want: [['Disc A', null, ['C:\\Music\\X\\Disc A\\1.flac']], ['Disc B', null, ['C:\\Music\\X\\Disc B\\1.flac']]],
    },
  ])('$name', ({ tracks, want }) => {
    expect(summary(groupAlbumTracks(tracks))).toEqual(want);
  });

  test('one folder without disc numbers is a single group (shown ungrouped)', () => {
    const groups = groupAlbumTracks([track('/m/A/1.flac'), track('/m/A/2.flac')]);
    expect(groups).toHaveLength(1);
    expect(groups[0].tracks).toHaveLength(2);
  });

  test('a label that the suffix cut would empty stays whole; an empty label becomes the folder', () => {
    // "Bonus" and "XBonus": the common suffix "Bonus" would leave "Bonus" empty.
    const cut = groupAlbumTracks([track('A/Bonus/1.mp3'), track('A/XBonus/1.mp3')]);
    expect(cut.map((g) => g.label)).toEqual(['Bonus', 'XBonus']);
    // A folder that is the whole shared prefix of another labels itself with its folder.
    const nested = groupAlbumTracks([track('A/B/1.mp3'), track('A/B/C/1.mp3')]);
    expect(nested.map((g) => g.label)).toEqual(['A/B', 'C']);
  });
});
