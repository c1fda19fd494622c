// The Audio Output tab's own state: the buffer range of the configured device.
import { AudioApi } from '../../lib/api.js';

export class AudioTabState {
  range = $state(null);
  #asked = null;

  // Asks for the buffer range when the configured device or back end differs from the last ask.
  follow(config) {
    const key = `${config.backend}\u0000${config.device_id ?? ''}`;
    if (key === this.#asked) return;
    this.#asked = key;
    AudioApi.getBufferRange(config.device_id ?? null, config.backend)
      .then((range) => {
        if (this.#asked === key) this.range = range;
      })
      .catch((error) => {
        console.error('Failed to load buffer range:', error);
        if (this.#asked === key) this.range = null;
      });
  }
}
