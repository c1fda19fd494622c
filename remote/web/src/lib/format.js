// Display helpers shared by the screens. Pure: no state, no requests.

// A count with its noun, singular for exactly one: "1 track", "0 tracks", "3 albums".
export const counted = (n, one, many = `${one}s`) => `${n} ${Number(n) === 1 ? one : many}`;

// Minutes and two-digit seconds from milliseconds; minutes are not wrapped into hours.
export function formatMs(ms) {
  const total = Math.max(0, Math.floor((Number(ms) || 0) / 1000));
  const minutes = Math.floor(total / 60);
  const seconds = total % 60;
  return `${minutes}:${String(seconds).padStart(2, '0')}`;
}

// A track's duration in (possibly fractional) seconds; "-:--" when missing or 0.
export function formatDurationSeconds(seconds) {
  if (!seconds) return '-:--';
  return formatMs(seconds * 1000);
}

// The last path segment (split at "/" or "\") without its final extension.
export function fileStem(path) {
  if (!path) return '';
  const name = String(path).split(/[\\/]/).pop();
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(0, dot) : name;
}

// A queue entry's or a track's name: its title, else the file stem, else `fallback`.
export function trackName(track, fallback = '') {
  return track?.title || fileStem(track?.path) || fallback;
}

// 44100 -> "44.1kHz"; a rate below 1000 is shown unchanged.
export function formatRate(rate) {
  if (rate < 1000) return String(rate);
  return `${(rate / 1000).toFixed(1)}kHz`;
}

// The now-playing format line, or null when it is not shown (not playing, or codec or rate
// unknown). `rate` holds the source rate (and bit depth), `output` the resampled rate.
export function formatLine(status) {
  if (status.state !== 'Playing' || !status.codec || !status.sample_rate) return null;
  let rate = formatRate(status.sample_rate);
  if (status.bit_depth) rate += ` / ${status.bit_depth}-bit`;
  const output =
    status.is_resampling && status.output_sample_rate
      ? `→ ${formatRate(status.output_sample_rate)}`
      : null;
  const badges = [];
  if (status.backend_name) badges.push({ kind: 'backend', text: status.backend_name });
  if (
    status.is_exclusive &&
    !status.is_resampling &&
    !status.eq_enabled &&
    !status.crossfeed_enabled &&
    !status.volume_in_exclusive
  ) {
    badges.push({ kind: 'perfect', text: 'Bit-Perfect' });
  }
  if (status.eq_enabled || status.crossfeed_enabled) badges.push({ kind: 'dsp', text: 'DSP' });
  return { codec: String(status.codec).toUpperCase(), rate, output, badges };
}

// The artwork route's address for a stored artwork or image path.
export function artworkUrl(path) {
  return `/api/artwork?path=${encodeURIComponent(path)}`;
}

// Locale-aware text order.
export const compareText = (a, b) => String(a ?? '').localeCompare(String(b ?? ''));

// The tablet's right pane: bounds 25 % and 50 % of the window width, default 40 %, whole pixels.
export function paneBounds(windowWidth) {
  return {
    min: Math.floor(windowWidth * 0.25),
    max: Math.floor(windowWidth * 0.5),
    initial: Math.floor(windowWidth * 0.4),
  };
}

// The stored width when it is an integer within the bounds, else the default.
export function initialPaneWidth(stored, windowWidth) {
  const { min, max, initial } = paneBounds(windowWidth);
  if (stored == null || !/^[+-]?\d+$/.test(String(stored).trim())) return initial;
  const width = Number.parseInt(stored, 10);
  return width >= min && width <= max ? width : initial;
}

export const clamp = (value, min, max) => Math.min(max, Math.max(min, value));
