import { DspApi } from '../api.js';

export const EQ_FREQUENCIES = [32, 64, 125, 250, 500, 1000, 2000, 4000, 8000, 16000];
export const PRESET_LEVELS = { light: 30, medium: 50, strong: 80 };
const FULL_FEED_DB = 15;

// The preset a crossfeed level selects: up to 40 light, 41-60 medium, 61-85 strong, above custom.
export function presetForLevel(level) {
  if (level <= 40) return 'light';
  if (level <= 60) return 'medium';
  if (level <= 85) return 'strong';
  return 'custom';
}

// Sends without waiting; a failure is only written to the console.
function send(request, failure) {
  request.catch((error) => console.error(failure, error));
}

export class DspStore {
  #eqEnabled = $state(false);
  #crossfeedEnabled = $state(false);
  #crossfeedPreset = $state('light');
  crossfeedCutoffHz = $state(700);
  crossfeedFeedDb = $state(4.5);
  eqBands = $state(EQ_FREQUENCIES.map((freq) => ({ freq, gain: 0 })));

  get eqEnabled() { return this.#eqEnabled; }
  set eqEnabled(on) {
    this.#eqEnabled = on;
    send(DspApi.setEqEnabled(on), 'Failed to set EQ enabled:');
  }

  get crossfeedEnabled() { return this.#crossfeedEnabled; }
  set crossfeedEnabled(on) {
    this.#crossfeedEnabled = on;
    send(DspApi.setCrossfeedEnabled(on), 'Failed to set crossfeed enabled:');
  }

  get crossfeedPreset() { return this.#crossfeedPreset; }
  set crossfeedPreset(preset) {
    this.#crossfeedPreset = preset;
    if (preset !== 'custom') {
      send(DspApi.setCrossfeedPreset(preset), 'Failed to set crossfeed preset:');
    }
  }

  get crossfeedLevel() {
    const level = PRESET_LEVELS[this.#crossfeedPreset];
    return level ?? Math.round((this.crossfeedFeedDb / FULL_FEED_DB) * 100);
  }
  set crossfeedLevel(level) {
    const preset = presetForLevel(level);
    if (preset !== 'custom') {
      this.crossfeedPreset = preset;
      return;
    }
    this.#crossfeedPreset = 'custom';
    this.crossfeedFeedDb = (level / 100) * FULL_FEED_DB;
    send(
      DspApi.setCrossfeedCustom(this.crossfeedCutoffHz, this.crossfeedFeedDb),
      'Failed to set crossfeed custom:',
    );
  }

  setBandGain(bandIndex, gainDb) {
    this.eqBands[bandIndex].gain = gainDb;
    send(DspApi.setEqBandGain(bandIndex, gainDb), 'Failed to set EQ band gain:');
  }

  resetEQ() {
    this.eqBands.forEach((band, index) => {
      band.gain = 0;
      send(DspApi.setEqBandGain(index, 0), 'Failed to reset EQ band:');
    });
  }
}

export const dspStore = new DspStore();
