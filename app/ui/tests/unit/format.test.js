import { describe, expect, it } from 'vitest';
import {
  albumTitle,
  artistName,
  compactSampleRate,
  counted,
  formatBitDepth,
  formatDurationMs,
  formatDurationSeconds,
  formatFileSize,
  formatSampleRate,
  formatTimeSeconds,
  sampleRateChoice,
} from '../../src/lib/format.js';

describe('counts', () => {
  it.each([
    [0, 'track', undefined, '0 tracks'],
    [1, 'track', undefined, '1 track'],
    [2, 'album', undefined, '2 albums'],
    ['1', 'file', undefined, '1 file'],
    [3, 'CD', 'CDs', '3 CDs'],
  ])('%s %s', (n, one, many, text) => expect(counted(n, one, many)).toBe(text));
});

describe('formatters', () => {
  it.each([
    [formatTimeSeconds, 75, '1:15'],
    [formatTimeSeconds, 3725, '62:05'],
    [formatTimeSeconds, 59.9, '0:59'],
    [formatTimeSeconds, 0, '0:00'],
    [formatTimeSeconds, undefined, '0:00'],
    [formatTimeSeconds, Number.NaN, '0:00'],
    [formatTimeSeconds, Number.POSITIVE_INFINITY, '0:00'],
    [formatDurationMs, 3725000, '1:02:05'],
    [formatDurationMs, 65000, '1:05'],
    [formatDurationMs, 999, '0:00'],
    [formatDurationMs, null, '0:00'],
    [formatFileSize, 1572864, '1.5 MB'],
    [formatFileSize, 512, '512.0 B'],
    [formatFileSize, 1024, '1.0 KB'],
    [formatFileSize, 0, '0 B'],
    [formatFileSize, 1024 ** 5 * 3, '3072.0 TB'],
    [formatFileSize, undefined, '0 B'],
    [formatSampleRate, 44100, '44.1 kHz'],
    [formatSampleRate, 96000, '96.0 kHz'],
    [formatSampleRate, 999, '999 Hz'],
    [formatSampleRate, 0, '-'],
    [formatSampleRate, null, '-'],
    [formatDurationSeconds, 245.6, '4:05'],
    [formatDurationSeconds, null, '0:00'],
    [compactSampleRate, 44100, '44.1kHz'],
    [compactSampleRate, null, '0.0kHz'],
    [sampleRateChoice, 48000, '48 kHz'],
    [sampleRateChoice, 88200, '88.2 kHz'],
    [sampleRateChoice, 176400, '176.4 kHz'],
    [formatBitDepth, 24, '24-bit'],
    [artistName, '', 'Unknown Artist'],
    [albumTitle, null, 'Unknown Album'],
  ])('%o(%o) gives %o', (format, input, expected) => {
    expect(format(input)).toBe(expected);
  });
});
