// What every table of library tracks does with a row: play it, queue it, its menu, and the
// list actions Play All / Queue All.
import { QueueApi } from './api.js';
import { playerStore } from './stores/player.svelte.js';
import { playlistStore } from './stores/playlists.svelte.js';

const bounds = (track) => [track.cue_start_ms ?? null, track.cue_end_ms ?? null];

export const playTrack = (track) => playerStore.playFile(track.path, ...bounds(track));

// Sent without waiting; a failure is written to the console and nothing else happens.
export function queueTrack(track, playNext = false) {
  QueueApi.add(track.path, playNext, ...bounds(track)).catch((error) =>
    console.error('Failed to add to queue:', error),
  );
}

// Each add waits for the one before, so the queue gets the tracks in list order; a failed add
// stops the rest.
async function queueEach(tracks) {
  try {
    for (const track of tracks) await QueueApi.add(track.path, false, ...bounds(track));
  } catch (error) {
    console.error('Failed to add to queue:', error);
  }
}

export async function playList(tracks) {
  if (tracks.length === 0) return;
  await playTrack(tracks[0]);
  await queueEach(tracks.slice(1));
}

export const queueList = (tracks) => queueEach(tracks);

// The track menu; `openDialog` shows the host's add-to-playlist dialog for the track.
export function trackMenuItems(track, openDialog) {
  return [
    { label: 'Play Now', icon: '▶', action: () => playTrack(track) },
    { label: 'Play Next', icon: '↳', action: () => queueTrack(track, true) },
    { label: 'Add to Queue', icon: '☰', action: () => queueTrack(track, false) },
    { divider: true },
    {
      label: 'Add to Playlist...',
      icon: '♫',
      action: () => {
        openDialog(track);
        playlistStore.loadPlaylists();
      },
    },
  ];
}
