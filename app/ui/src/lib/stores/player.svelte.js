import { PlayerApi } from '../api.js';
import { queueStore } from './queue.svelte.js';
import { PolledRecord } from './requests.js';

export const REPEAT_CYCLE = { off: 'all', all: 'one', one: 'off' };

export function initialStatus() {
  return {
    state: 'stopped',
    current_track: null,
    current_title: null,
    current_artist: null,
    current_album: null,
    current_artwork_path: null,
    position_ms: 0,
    duration_ms: null,
    volume: 1,
    sample_rate: null,
    bit_depth: null,
    codec: null,
    output_sample_rate: null,
    is_resampling: false,
    backend_name: null,
    is_exclusive: false,
    level_left: 0,
    level_right: 0,
    shuffle: false,
    repeat_mode: 'off',
    error: null,
  };
}

export class PlayerStore extends PolledRecord {
  status = $state(initialStatus());
  isPlaying = $derived(this.status.state === 'playing');
  isPaused = $derived(this.status.state === 'paused');
  isStopped = $derived(this.status.state === 'stopped');
  isLoading = $derived(this.status.state === 'loading');
  positionSeconds = $derived(Math.floor((this.status.position_ms ?? 0) / 1000));
  durationSeconds = $derived(
    this.status.duration_ms ? Math.floor(this.status.duration_ms / 1000) : 0,
  );
  progress = $derived(
    this.status.duration_ms ? (this.status.position_ms ?? 0) / this.status.duration_ms : 0,
  );

  constructor(queue = queueStore) {
    super(
      () => PlayerApi.getStatus(),
      (status) => (this.status = status),
      'Failed to get player status:',
      250,
    );
    this.queue = queue;
  }

  play = () => this.apply(PlayerApi.play());
  pause = () => this.apply(PlayerApi.pause());
  toggle = () => this.apply(PlayerApi.toggle());
  stop = () => this.apply(PlayerApi.stop());
  next = () => this.apply(PlayerApi.next());
  previous = () => this.apply(PlayerApi.previous());
  seek = (positionMs) => this.apply(PlayerApi.seek(positionMs));
  setVolume = (volume) => this.apply(PlayerApi.setVolume(volume));
  cycleRepeatMode = () =>
    this.apply(PlayerApi.setRepeatMode(REPEAT_CYCLE[this.status.repeat_mode] ?? 'all'));
  toggleShuffle = () => this.apply(PlayerApi.setShuffle(!this.status.shuffle));

  async playFile(path, cueStartMs = null, cueEndMs = null) {
    try {
      console.log('Playing file:', path, 'cue:', cueStartMs, cueEndMs);
      await this.apply(PlayerApi.playFile(path, cueStartMs, cueEndMs));
      console.log('Player status after play:', $state.snapshot(this.status));
      await this.queue.refresh();
    } catch (error) {
      console.error('Failed to play file:', error);
    }
  }
}

export const playerStore = new PlayerStore();
