// Pure rules of the frame, the now-playing panel, the queue and the equaliser view.

// ---- Panel width ----

export const PANEL_WIDTH_KEY = 'kestu-nowplaying-width';
export const PANEL_MIN = 240;

export const panelMax = (windowWidth) => Math.max(400, windowWidth * 0.4);
export const panelDefault = (windowWidth) => Math.max(PANEL_MIN, Math.floor(windowWidth * 0.32));
export const clampPanel = (width, windowWidth) =>
  Math.min(panelMax(windowWidth), Math.max(PANEL_MIN, width));

// The stored width read as a base-10 integer, when it lies within the bounds; else the default.
export function storedPanelWidth(text, windowWidth) {
  const width = Number.parseInt(text ?? '', 10);
  if (Number.isNaN(width) || width < PANEL_MIN || width > panelMax(windowWidth)) {
    return panelDefault(windowWidth);
  }
  return width;
}

// ---- Track labels ----

// The file name of a path without its last extension ("" for a path ending in a separator).
export function fileTitle(path) {
  const name = path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(0, dot) : name;
}

export function nowPlayingTitle(status) {
  if (status.current_title) return status.current_title;
  if (status.current_track) return fileTitle(status.current_track);
  return 'No track loaded';
}

const CODEC_NAMES = {
  flac: 'FLAC',
  mp3: 'MP3',
  aac: 'AAC',
  vorbis: 'OGG',
  opus: 'OPUS',
  alac: 'ALAC',
  wav: 'WAV',
  pcm: 'PCM',
};

export const codecName = (codec) => CODEC_NAMES[codec.toLowerCase()] ?? codec.toUpperCase();

// ---- Output path ----

// The back end as the player status names it ("Shared", "WASAPI", "ASIO"), in Linux words.
const BACKEND_BADGES = { wasapi: 'Exclusive (ALSA)', asio: 'JACK' };
export const backendBadge = (name) => BACKEND_BADGES[name.toLowerCase()] ?? name;

// "Bit-Perfect", "DSP" or null.
export function pathBadge(status, eqEnabled, crossfeedEnabled, volumeInExclusive) {
  if (
    status.is_exclusive &&
    !status.is_resampling &&
    !eqEnabled &&
    !crossfeedEnabled &&
    !volumeInExclusive
  ) {
    return 'Bit-Perfect';
  }
  return eqEnabled || crossfeedEnabled ? 'DSP' : null;
}

export const volumeLocked = (status, volumeInExclusive) =>
  Boolean(status.is_exclusive) && !volumeInExclusive;

// ---- Seeking ----

// The position a click at fraction `fraction` of the bar seeks to; null without a duration.
export function clickSeekTarget(fraction, durationMs) {
  if (!durationMs) return null;
  return Math.floor(fraction * durationMs);
}

// The position the Right (+1) or Left (-1) arrow seeks to: 5 % of the duration, within bounds.
export function keySeekTarget(direction, positionMs, durationMs) {
  if (!durationMs) return null;
  const step = durationMs * 0.05;
  const target =
    direction > 0 ? Math.min(durationMs, positionMs + step) : Math.max(0, positionMs - step);
  return Math.floor(target);
}

// ---- Equaliser ----

export const gainText = (gain) => (gain > 0 ? '+' : '') + gain.toFixed(1);
export const frequencyText = (hz) => (hz < 1000 ? String(hz) : `${hz / 1000}k`);
