import { describe, expect, test } from 'vitest';
import { counted, fileStem, formatDurationSeconds, formatLine, formatMs, initialPaneWidth, trackName } from '../src/lib/format.js';

describe('display texts', () => {
  test.each([
    [0, '0:00'], [59_999, '0:59'], [61_000, '1:01'], [3_725_000, '62:05'], [null, '0:00'],
  ])('%s ms is %s', (ms, text) => expect(formatMs(ms)).toBe(text));

  test('durations: missing or 0 is -:--, fractions are cut', () => {
    expect([formatDurationSeconds(0), formatDurationSeconds(undefined), formatDurationSeconds(185.9)]).toEqual(['-:--', '-:--', '3:05']);
  });

  test('names fall back to the file stem, split at either slash', () => {
    expect(fileStem('C:\\Music\\01 Intro.flac')).toBe('01 Intro');
    expect(trackName({ path: '/m/a.b.mp3' })).toBe('a.b');
    expect(trackName({ title: '', path: '' }, 'Unknown')).toBe('Unknown');
  });
});

describe('counts', () => {
  test.each([[0, '0 tracks'], [1, '1 track'], [2, '2 tracks']])('%s tracks', (n, text) => expect(counted(n, 'track')).toBe(text));
});

describe('format line', () => {
  const playing = { state: 'Playing', codec: 'flac', sample_rate: 44100, bit_depth: 16 };

  test('hidden unless playing with codec and rate', () => {
    expect(formatLine({ ...playing, state: 'Paused' })).toBeNull();
    expect(formatLine({ ...playing, codec: null })).toBeNull();
  });

  test('rates, resampling and the badges', () => {
    const line = formatLine({ ...playing, is_resampling: true, output_sample_rate: 48000, backend_name: 'ALSA', eq_enabled: true });
    expect(line).toEqual({
      codec: 'FLAC', rate: '44.1kHz / 16-bit', output: '→ 48.0kHz',
      badges: [{ kind: 'backend', text: 'ALSA' }, { kind: 'dsp', text: 'DSP' }],
    });
    expect(formatLine({ ...playing, sample_rate: 800, bit_depth: null }).rate).toBe('800');
    const exclusive = (extra) => formatLine({ ...playing, is_exclusive: true, ...extra }).badges.map((b) => b.text);
    expect(exclusive({})).toEqual(['Bit-Perfect']);
    expect(exclusive({ volume_in_exclusive: true })).toEqual([]);
    expect(exclusive({ crossfeed_enabled: true })).toEqual(['DSP']);
  });
});

describe('tablet pane width', () => {
  test.each([
    ['400', 1280, 400], ['320', 1280, 320], ['640', 1280, 640],
    ['319', 1280, 512], ['641', 1280, 512], ['junk', 1280, 512], ['400.5', 1280, 512], [null, 1001, 400],
  ])('stored %s at %i px wide gives %i', (stored, width, want) => {
    expect(initialPaneWidth(stored, width)).toBe(want);
  });
});
