import { describe, expect, it } from 'vitest';
import {
  backendBadge,
  clampPanel,
  clickSeekTarget,
  codecName,
  fileTitle,
  frequencyText,
  gainText,
  keySeekTarget,
  nowPlayingTitle,
  panelDefault,
  panelMax,
  pathBadge,
  storedPanelWidth,
  volumeLocked,
} from '../../src/lib/display.js';

describe('panel width', () => {
  it('derives its bounds from the window width', () => {
    expect([panelDefault(1200), panelMax(1200)]).toEqual([384, 480]);
    expect([panelDefault(900), panelMax(900)]).toEqual([288, 400]);
    expect(panelDefault(500)).toBe(240);
  });

  it.each([
    [null, 384],
    ['239', 384],
    ['240', 240],
    ['480', 480],
    ['481', 384],
    ['wide', 384],
    ['300.7', 300],
  ])('stored %o at 1200 px gives %o', (stored, width) => {
    expect(storedPanelWidth(stored, 1200)).toBe(width);
  });

  it('clamps a drag to [240, maximum]', () => {
    expect(clampPanel(1200 - 0, 1200)).toBe(480);
    expect(clampPanel(0, 1200)).toBe(240);
    expect(clampPanel(350.5, 1200)).toBe(350.5);
  });
});

describe('track labels', () => {
  it.each([
    [fileTitle, 'D:\\Music\\01 - Intro.flac', '01 - Intro'],
    [fileTitle, 'C:\\x\\song.flac', 'song'],
    [fileTitle, '/music/no extension', 'no extension'],
    [fileTitle, '/music/a.b.flac', 'a.b'],
    [fileTitle, '/music/folder/', ''],
    [codecName, 'FLAC', 'FLAC'],
    [codecName, 'Vorbis', 'OGG'],
    [codecName, 'pcm_s24le', 'PCM_S24LE'],
    [codecName, 'opus', 'OPUS'],
  ])('%o(%s) shows %o', (label, input, shown) => {
    expect(label(input)).toBe(shown);
  });

  it('prefers the title, then the file name, then "No track loaded"', () => {
    expect(nowPlayingTitle({ current_title: 'Song', current_track: '/a.flac' })).toBe('Song');
    expect(nowPlayingTitle({ current_title: '', current_track: '/m/a.flac' })).toBe('a');
    expect(nowPlayingTitle({ current_title: null, current_track: null })).toBe('No track loaded');
  });
});

describe('output path', () => {
  const exclusive = { is_exclusive: true, is_resampling: false };
  const shared = { is_exclusive: false, is_resampling: false };
  it.each([
    ['exclusive, untouched', exclusive, false, false, false, 'Bit-Perfect'],
    ['exclusive with software volume', exclusive, false, false, true, null],
    ['exclusive but resampling', { ...exclusive, is_resampling: true }, false, false, false, null],
    ['exclusive with the equaliser', exclusive, true, false, false, 'DSP'],
    ['shared with crossfeed', shared, false, true, false, 'DSP'],
    ['shared, untouched', shared, false, false, false, null],
  ])('%s', (_name, status, eq, crossfeed, volumeInExclusive, badge) => {
    expect(pathBadge(status, eq, crossfeed, volumeInExclusive)).toBe(badge);
  });

  it('names the back ends in Linux words', () => {
    expect(['Shared', 'WASAPI', 'ASIO'].map(backendBadge)).toEqual(['Shared', 'Exclusive (ALSA)', 'JACK']);
  });

  it('locks the volume only in exclusive mode without software volume', () => {
    expect(volumeLocked(exclusive, false)).toBe(true);
    expect(volumeLocked(exclusive, true)).toBe(false);
    expect(volumeLocked(shared, false)).toBe(false);
  });
});

describe('seeking', () => {
  it('floors a click position and ignores a missing duration', () => {
    expect(clickSeekTarget(0.5, 123457)).toBe(61728);
    expect(clickSeekTarget(0.5, null)).toBeNull();
    expect(clickSeekTarget(0.5, 0)).toBeNull();
  });

  it.each([
    [1, 0, 123457, 6172],
    [1, 195000, 200000, 200000],
    [-1, 1000, 200000, 0],
    [-1, 100000, 200000, 90000],
    [1, 0, null, null],
  ])('arrow %i from %i of %o seeks to %o', (direction, position, duration, target) => {
    expect(keySeekTarget(direction, position, duration)).toBe(target);
  });
});

describe('equaliser texts', () => {
  it.each([
    [0.5, '+0.5'],
    [0, '0.0'],
    [-0.5, '-0.5'],
    [-12, '-12.0'],
    [3.5, '+3.5'],
  ])('gain %o shows %s', (gain, text) => {
    expect(gainText(gain)).toBe(text);
  });

  it('writes frequencies in Hz below 1 kHz, else in k', () => {
    expect([32, 500, 1000, 16000].map(frequencyText)).toEqual(['32', '500', '1k', '16k']);
  });
});
