// The player's commands, sent over the live socket (dropped while it is closed).
import { send } from './socket.js';

export const controls = {
  previous: () => send('Previous'),
  toggle: () => send('Toggle'),
  next: () => send('Next'),
  stop: () => send('Stop'),
  toggleShuffle: () => send('ToggleShuffle'),
  cycleRepeat: () => send('CycleRepeat'),
  seek: (positionMs) => send('Seek', { position_ms: positionMs }),
  // 0 to 1.
  setVolume: (volume) => send('SetVolume', { volume }),
};
