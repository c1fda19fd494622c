// The Remote tab's state: the server's settings as edited, its status and its access address.
import { RemoteApi } from '../../lib/api.js';
import { parsePort } from '../../lib/settingsRules.js';
import { Ticker } from '../../lib/stores/requests.js';
import { qrImage } from './qrImage.js';

export class RemoteState {
  enabled = $state(true);
  port = $state(8080);
  portText = $state('8080');
  pin = $state('');
  // Without a typed PIN an Apply keeps the stored one, unless removing it was asked for.
  removePin = $state(false);
  hasPin = $state(false);
  dirty = $state(false);
  status = $state({ running: false, error: null, starting: false });
  access = $state(null);
  qr = $state('');
  #poll = new Ticker();
  #closed = false;

  async load() {
    let config;
    try {
      config = await RemoteApi.getConfig();
    } catch (error) {
      console.error('Failed to load remote settings:', error);
      return;
    }
    this.enabled = config.enabled;
    this.port = config.port;
    this.portText = String(config.port);
    // The stored PIN is never put in the field (an answer may carry its hash): the field is for a
    // new PIN only.
    this.hasPin = typeof config.pin === 'string' && config.pin !== '';
    this.pin = '';
    this.removePin = false;
    this.dirty = false;
    await this.#readStatus();
  }

  // Takes the server's status into `status`; false, logged after `failure`, when it cannot.
  async #takeStatus(failure) {
    try {
      this.status = await RemoteApi.getStatus();
      return true;
    } catch (error) {
      console.error(failure, error);
      return false;
    }
  }

  // The error to show: none while a new start is tried (the one held is an earlier start's).
  get error() {
    return this.status.starting ? null : this.status.error;
  }

  async #readStatus() {
    if (!(await this.#takeStatus('Failed to load remote status:'))) return;
    if (this.enabled && !this.status.running && !this.error) this.#startPoll();
    await this.readAccess();
  }

  async readAccess() {
    try {
      this.access = await RemoteApi.getAccessInfo();
      this.qr = this.access?.https_url ? await qrImage(this.access.https_url) : '';
    } catch (error) {
      console.error('Failed to load access info:', error);
    }
  }

  #startPoll() {
    if (!this.#closed) this.#poll.start(() => this.#tick(), 2000);
  }

  async #tick() {
    if (!(await this.#takeStatus('Failed to poll remote status:'))) return;
    if (this.status.running || this.error) {
      this.stopPoll();
      if (this.status.running) await this.readAccess();
    }
  }

  stopPoll() {
    this.#poll.stop();
  }

  close() {
    this.#closed = true;
    this.stopPoll();
  }

  setEnabled(on) {
    this.enabled = on;
    this.dirty = true;
  }

  commitPort(text) {
    this.portText = text;
    const port = parsePort(text);
    if (port === null) return;
    this.port = port;
    this.dirty = true;
  }

  setPin(text) {
    this.pin = text;
    if (text !== '') this.removePin = false;
    this.dirty = true;
  }

  setRemovePin(on) {
    this.removePin = on;
    if (on) this.pin = '';
    this.dirty = true;
  }

  // The PIN member: the typed PIN; null (no PIN) only when removing it was chosen; else left out,
  // which keeps the stored PIN.
  config() {
    const config = { enabled: this.enabled, port: this.port };
    if (this.pin !== '') config.pin = this.pin;
    else if (this.removePin) config.pin = null;
    return config;
  }

  async apply(wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms))) {
    const config = this.config();
    try {
      await RemoteApi.setConfig(config);
    } catch (error) {
      console.error('Failed to save remote settings:', error);
      return;
    }
    if ('pin' in config) this.hasPin = config.pin !== null;
    this.dirty = false;
    this.pin = '';
    this.removePin = false;
    await wait(500);
    if (!this.#closed) await this.#readStatus();
  }
}
