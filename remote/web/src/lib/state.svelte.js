// The client's shared state and the actions that fill it from the server.
import { request } from './api.js';

export const PLAYER_DEFAULTS = Object.freeze({
  state: 'Stopped',
  track_id: null,
  track_path: null,
  position_ms: 0,
  duration_ms: null,
  volume: 1,
  codec: null,
  sample_rate: null,
  bit_depth: null,
  channels: null,
  output_sample_rate: null,
  backend_name: null,
  is_resampling: false,
  is_exclusive: false,
  volume_in_exclusive: false,
  eq_enabled: false,
  crossfeed_enabled: false,
  title: null,
  artist: null,
  album: null,
  artwork_path: null,
  repeat_mode: 'Off',
  shuffle: false,
  // Why the last track stopped or could not start, until the next one plays.
  error: null,
});

export const connection = $state({ authRequired: false, serverShutdown: false });

export const view = $state({
  currentView: 'playing',
  connected: false,
  tabletQueueVisible: false,
  tabletLibraryTab: 'folders',
  tablet: false,
});

export const player = $state({ ...PLAYER_DEFAULTS });

export const queue = $state({ tracks: [], currentIndex: null, length: 0 });

// Timers are injectable so the pure rules can be tested with fake ones.
export const timers = { setTimeout: (fn, ms) => setTimeout(fn, ms) };

let statusRetries = 0;

// GET /api/player; while it says Playing without a back end, again 300 ms later (3 times).
export async function fetchStatus({ retry = false } = {}) {
  if (!retry) statusRetries = 0;
  let status;
  try {
    status = await request('/api/player');
  } catch {
    return;
  }
  if (!status || typeof status !== 'object') return;
  for (const key of Object.keys(PLAYER_DEFAULTS)) {
    if (key in status) player[key] = status[key];
  }
  if (status.state === 'Playing' && !status.backend_name && statusRetries < 3) {
    statusRetries++;
    timers.setTimeout(() => fetchStatus({ retry: true }), 300);
  } else {
    statusRetries = 0;
  }
}

export async function fetchQueue() {
  try {
    const answer = await request('/api/queue');
    queue.tracks = answer?.tracks ?? [];
    queue.currentIndex = answer?.current_index ?? null;
    queue.length = answer?.length ?? 0;
  } catch {
    // the queue stays as it was
  }
}

// The queue screen's actions: each asks the server and then shows what changed; a refusal
// rejects, for the caller's own alert.
export async function playQueueEntry(index) {
  await request(`/api/queue/${index}/play`, 'POST');
  showPlaying();
}

export async function removeQueueEntry(index) {
  await request(`/api/queue/${index}`, 'DELETE');
  fetchQueue();
}

export async function clearQueue() {
  await request('/api/queue', 'DELETE');
  fetchQueue();
}

export async function moveQueueEntry(from, to) {
  await request('/api/queue/move', 'PUT', { from, to });
  fetchQueue();
}

// Applies one server event to the state.
export function applyEvent(event) {
  const data = event.data ?? {};
  switch (event.type) {
    case 'PlaybackStateChanged':
      player.state = data.state;
      if (data.state === 'Stopped') {
        player.codec = null;
        player.sample_rate = null;
        player.bit_depth = null;
        player.backend_name = null;
        player.eq_enabled = false;
        player.crossfeed_enabled = false;
        // A track that failed or could not start says why in the status.
        timers.setTimeout(() => fetchStatus(), 150);
      } else if (data.state === 'Playing') {
        timers.setTimeout(() => fetchStatus(), 150);
      }
      break;
    case 'PositionUpdate':
      player.position_ms = data.position_ms;
      player.duration_ms = data.duration_ms;
      break;
    case 'VolumeChanged':
      player.volume = data.volume;
      break;
    case 'TrackChanged':
      timers.setTimeout(() => {
        fetchStatus();
        fetchQueue();
      }, 150);
      break;
    case 'QueueUpdated':
      fetchQueue();
      fetchStatus();
      break;
    case 'DspChanged':
      fetchStatus();
      break;
    case 'ServerShutdown':
      view.connected = false;
      connection.serverShutdown = true;
      break;
    default:
      break;
  }
}

// Asks for the now-playing view after playback was started from a list.
export function showPlaying() {
  if (view.tablet) view.tabletQueueVisible = false;
  else view.currentView = 'playing';
}
