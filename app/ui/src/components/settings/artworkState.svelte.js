// The artwork section's state: its settings, and a fetch's status polled while it runs.
import { ArtworkApi } from '../../lib/api.js';
import { libraryStore } from '../../lib/stores/library.svelte.js';
import { Ticker } from '../../lib/stores/requests.js';

function emptyArtworkStatus() {
  return {
    running: false,
    phase: 'idle',
    local_current: 0,
    local_total: 0,
    local_found: 0,
    albums_current: 0,
    albums_total: 0,
    artists_current: 0,
    artists_total: 0,
    current_item: null,
  };
}

export class ArtworkState {
  settings = $state({ enabled: false, contact_email: '', fanart_api_key: null, lastfm_api_key: null });
  dirty = $state(false);
  status = $state(emptyArtworkStatus());
  #poll = new Ticker();

  async load() {
    ArtworkApi.getSettings()
      .then((settings) => {
        this.settings = settings;
        this.dirty = false;
      })
      .catch((error) => console.error('Failed to load artwork settings:', error));
    try {
      this.status = await ArtworkApi.getStatus();
    } catch (error) {
      console.error('Failed to load artwork status:', error);
    }
  }

  edit(fields) {
    this.settings = { ...this.settings, ...fields };
    this.dirty = true;
  }

  editKey(key, text) {
    this.edit({ [key]: text === '' ? null : text });
  }

  async save() {
    try {
      await ArtworkApi.setSettings($state.snapshot(this.settings));
      this.dirty = false;
    } catch (error) {
      console.error('Failed to save artwork settings:', error);
    }
  }

  get canFetch() {
    return this.settings.enabled && this.settings.contact_email.trim() !== '';
  }

  async fetch() {
    if (this.dirty) await this.save();
    try {
      await ArtworkApi.startFetch();
    } catch (error) {
      console.error('Failed to start artwork fetch:', error);
      return;
    }
    this.#poll.start(() => this.#tick(), 500);
  }

  async stop() {
    try {
      await ArtworkApi.stopFetch();
    } catch (error) {
      console.error('Failed to stop artwork fetch:', error);
    }
  }

  async #tick() {
    try {
      this.status = await ArtworkApi.getStatus();
    } catch (error) {
      console.error('Failed to load artwork status:', error);
      return;
    }
    if (!this.status.running && this.status.phase !== 'idle' && this.#poll.running) {
      this.stopPoll();
      if (this.status.phase === 'complete') {
        libraryStore.loadAlbums();
        libraryStore.loadArtists();
      }
    }
  }

  stopPoll() {
    this.#poll.stop();
  }
}
