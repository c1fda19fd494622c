// Pure rules of the settings view and the playlists view: option tables, labels and the
// playlist export's file names.
import { counted, formatBitDepth, formatDurationMs, formatFileSize, sampleRateChoice } from './format.js';

// ---- Library tab ----

// {text, percent} of a scanning folder entry.
export function scanProgressText(progress) {
  if (!progress) return { text: '', percent: 0 };
  if (progress.filesFound === 0) return { text: 'Discovering files...', percent: 0 };
  return {
    text: `${progress.filesScanned} / ${counted(progress.filesFound, 'file')}`,
    percent: (progress.filesScanned / progress.filesFound) * 100,
  };
}

// The result line of a finished scan. A rescan that found nothing new (as the one at every
// start does) says the folder is up to date rather than "0 tracks added".
export function scanResultText(progress) {
  if (progress.filesAdded > 0) return `${counted(progress.filesAdded, 'track')} added`;
  if (progress.filesFound === 0 && progress.filesFailed === 0) return 'No audio files found';
  return 'Up to date';
}

const grouped = (n) => Number(n ?? 0).toLocaleString();

// The desktop command answers seconds with a fraction (the library's JSON form of a duration);
// a {secs, nanos} record is read too.
function totalMs(duration) {
  if (Number.isFinite(duration)) return duration * 1000;
  if (!duration || typeof duration !== 'object' || !Number.isFinite(duration.secs)) return null;
  return (duration.secs + (duration.nanos ?? 0) / 1e9) * 1000;
}

export function statCards(stats) {
  const ms = totalMs(stats.total_duration);
  return [
    { label: 'Tracks', value: grouped(stats.track_count) },
    { label: 'Albums', value: grouped(stats.album_count) },
    { label: 'Artists', value: grouped(stats.artist_count) },
    { label: 'Hi-Res Tracks', value: grouped(stats.hires_track_count) },
    { label: 'Total Duration', value: ms === null ? '0:00' : formatDurationMs(ms) },
    { label: 'Total Size', value: formatFileSize(stats.total_size) },
  ];
}

// ---- Artwork ----

const plural = (count, noun) => `${count} ${noun}${count === 1 ? '' : 's'}`;

export function artworkSummary(status) {
  const local = status.local_found > 0 ? `Found ${status.local_found} local • ` : '';
  return `${local}Fetched ${plural(status.albums_current, 'album')} and ${plural(status.artists_current, 'artist')}`;
}

export const fraction = (current, total) => (total > 0 ? (current / total) * 100 : 0);

// ---- Audio Output tab ----

// The stored values keep their names; the labels name what they are on Linux.
export const BACKENDS = {
  shared: { label: 'Shared Mode', description: 'Uses system audio mixer. Compatible with all apps.' },
  wasapi_exclusive: {
    label: 'Exclusive (ALSA)',
    description: 'Bit-perfect playback, bypasses the system mixer.',
  },
  asio: { label: 'JACK', description: 'Low latency, bit-perfect. Requires a running JACK server.' },
};

export const backendLabel = (value) => BACKENDS[value]?.label ?? value;
export const backendDescription = (value) => BACKENDS[value]?.description ?? '';

export const SAMPLE_RATES = [
  { value: null, label: 'Auto (Match Source)' },
  ...[44100, 48000, 88200, 96000, 176400, 192000].map((hz) => ({ value: hz, label: sampleRateChoice(hz) })),
];

export const BIT_DEPTHS = [
  { value: null, label: 'Auto (Maximum)' },
  ...[16, 24, 32].map((bits) => ({ value: bits, label: formatBitDepth(bits) })),
];

// Select elements hold texts: null is the "auto" option, every other value its decimal text.
export const optionValue = (value) => (value === null || value === undefined ? 'auto' : String(value));
export const fromOption = (text) => (text === 'auto' ? null : Number.parseInt(text, 10));

export const BUFFER_CHOICES = [3, 5, 10, 20, 50, 100, 200];

// The rate a buffer's length in samples is given at.
const BUFFER_RATE = 44100;

// The buffer choices with their labels; those below a known device minimum are disabled.
export function bufferOptions(range) {
  return BUFFER_CHOICES.map((ms) => {
    const below = range !== null && range !== undefined && ms < range.min_ms;
    const samples = Math.round((ms * BUFFER_RATE) / 1000);
    return {
      ms,
      disabled: below,
      label: `${ms} ms (~${samples} samples @ ${sampleRateChoice(BUFFER_RATE)})${below ? ' — below device min' : ''}`,
    };
  });
}

// ---- Remote tab ----

export const PORT_MIN = 1024;
export const PORT_MAX = 65535;

// The port typed into the field, when its leading integer lies within the bounds; else null.
export function parsePort(text) {
  const port = Number.parseInt(String(text ?? ''), 10);
  return Number.isInteger(port) && port >= PORT_MIN && port <= PORT_MAX ? port : null;
}

// ---- Advanced tab ----

const STAGES = {
  'fetching-manifest': 'Fetching manifest…',
  downloading: 'Downloading FFmpeg…',
  verifying: 'Verifying checksum…',
  extracting: 'Extracting files…',
  loading: 'Loading libraries…',
};

export const showsPercent = (progress) => progress.stage === 'downloading' && progress.total > 0;

export function installLabel(progress) {
  const stage = STAGES[progress.stage] ?? '';
  return showsPercent(progress) ? `${stage} — ${progress.percent}%` : stage;
}

// The text of a rejection: the rejection when it is a text, else its message, else its text form.
export function rejectionText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}

// ---- About tab ----

export const GESTURE_CLICKS = 10;
export const GESTURE_GOLD_FROM = 7;
export const GESTURE_RESET_MS = 3000;

// Counts the Ctrl+Shift clicks on the version line: each within 3 s of the last, ten in a row.
export class ClickCounter {
  count = 0;
  #timer = null;

  constructor(onChange = () => {}, timers = globalThis) {
    this.onChange = onChange;
    this.timers = timers;
  }

  // Answers true on the tenth click in a row.
  click() {
    this.cancel();
    this.count += 1;
    if (this.count >= GESTURE_CLICKS) {
      this.count = 0;
      this.onChange(0);
      return true;
    }
    this.#timer = this.timers.setTimeout(() => {
      this.#timer = null;
      this.count = 0;
      this.onChange(0);
    }, GESTURE_RESET_MS);
    this.onChange(this.count);
    return false;
  }

  cancel() {
    if (this.#timer !== null) {
      this.timers.clearTimeout(this.#timer);
      this.#timer = null;
    }
  }
}

// ---- Playlists ----

// Characters no file name may hold on the common file systems (a removable player's FAT among
// them), the path separators included, and the control characters.
// eslint-disable-next-line no-control-regex
const NAME_UNSAFE = /[<>:"/\\|?*\u0000-\u001f]/g;

// The file name of each playlist of an export into one folder: unsafe characters replaced, a
// blank name given a fallback, and names made unique within the run ("Mix (2).m3u"), compared
// without case so that no export overwrites another on any file system.
export function exportFileNames(names) {
  const used = new Set();
  return names.map((name) => {
    let base = String(name ?? '').replace(NAME_UNSAFE, '_');
    if (base.trim() === '') base = 'Playlist';
    let candidate = `${base}.m3u`;
    for (let n = 2; used.has(candidate.toLowerCase()); n += 1) candidate = `${base} (${n}).m3u`;
    used.add(candidate.toLowerCase());
    return candidate;
  });
}

export function joinPath(folder, file) {
  return folder.endsWith('/') ? folder + file : `${folder}/${file}`;
}
