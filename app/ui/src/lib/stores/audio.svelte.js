import { AudioApi } from '../api.js';

export function defaultAudioConfig() {
  return {
    device_id: null,
    device_name: null,
    sample_rate: null,
    bit_depth: null,
    buffer_ms: 20,
    backend: 'shared',
    volume_in_exclusive: false,
  };
}

export class AudioStore {
  backends = $state(['shared']);
  devices = $state([]);
  loaded = $state(false);
  config = $state(defaultAudioConfig());

  async loadBackends() {
    try {
      this.backends = await AudioApi.getBackends();
    } catch (error) {
      console.error('Failed to load audio backends:', error);
    }
  }

  async loadDevices(backend = this.config.backend) {
    try {
      this.devices = await AudioApi.getDevices(backend);
    } catch (error) {
      console.error('Failed to load audio devices:', error);
    }
  }

  async loadConfig() {
    try {
      this.config = await AudioApi.getConfig();
      this.loaded = true;
    } catch (error) {
      console.error('Failed to load audio config:', error);
    }
  }

  async init() {
    await this.loadBackends();
    await this.loadConfig();
    await this.loadDevices();
  }

  async saveConfig() {
    try {
      this.config = await AudioApi.setConfig($state.snapshot(this.config));
    } catch (error) {
      console.error('Failed to save audio config:', error);
    }
  }

  #change(fields) {
    this.config = { ...this.config, ...fields };
    return this.saveConfig();
  }

  setDevice = (id, name) => this.#change({ device_id: id, device_name: name });
  setBufferMs = (ms) => this.#change({ buffer_ms: ms });
  setSampleRate = (rate) => this.#change({ sample_rate: rate });
  setBitDepth = (bits) => this.#change({ bit_depth: bits });
  setVolumeInExclusive = (on) => this.#change({ volume_in_exclusive: on });

  async setBackend(backend) {
    await this.#change({ backend, device_id: null, device_name: null });
    await this.loadDevices(backend);
  }
}

export const audioStore = new AudioStore();
