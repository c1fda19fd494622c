// How each value the page shows is written, one formatter a value, used wherever it is shown.
// Where two places write one value differently (a sample rate in the now-playing panel and in
// a track table), each way has its own formatter.

// ---- Counts ----

// A count with its noun, singular for exactly one: "1 track", "0 tracks", "3 albums".
export const counted = (n, one, many = `${one}s`) => `${n} ${Number(n) === 1 ? one : many}`;

// ---- Durations ----

// Whole seconds as m:ss with unbounded minutes (3725 gives 62:05).
export function formatTimeSeconds(seconds) {
  if (!Number.isFinite(seconds) || seconds <= 0) return '0:00';
  const total = Math.floor(seconds);
  const m = Math.floor(total / 60);
  const s = total % 60;
  return `${m}:${String(s).padStart(2, '0')}`;
}

// Milliseconds as h:mm:ss from one hour up, else m:ss.
export function formatDurationMs(ms) {
  if (!Number.isFinite(ms) || ms <= 0) return '0:00';
  const total = Math.floor(ms / 1000);
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = String(total % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${s}` : `${m}:${s}`;
}

// A playlist's or its track's duration in seconds; none counts as 0.
export const formatDurationSeconds = (seconds) => formatDurationMs((seconds ?? 0) * 1000);

// ---- File sizes ----

const SIZE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

export function formatFileSize(bytes) {
  if (!Number.isFinite(bytes) || bytes === 0) return '0 B';
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < SIZE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value.toFixed(1)} ${SIZE_UNITS[unit]}`;
}

// ---- Sample rates and bit depths ----

// The playing track's rate: "44.1 kHz", "999 Hz", "-" when unknown.
export function formatSampleRate(hz) {
  if (!hz) return '-';
  return hz >= 1000 ? `${(hz / 1000).toFixed(1)} kHz` : `${hz} Hz`;
}

// A track table's rate, short to fit its column: "44.1kHz" (and "0.0kHz" when unknown).
export const compactSampleRate = (hz) => `${((hz ?? 0) / 1000).toFixed(1)}kHz`;

// An output rate to choose, as few digits as it needs: "48 kHz", "44.1 kHz".
export const sampleRateChoice = (hz) => `${hz / 1000} kHz`;

export const formatBitDepth = (bits) => `${bits}-bit`;

// ---- Names ----

// An artist or album the tags do not name.
export const artistName = (name) => name || 'Unknown Artist';
export const albumTitle = (title) => title || 'Unknown Album';
