// The settings view's own state: what its tabs show and edit, their loads and their polls. One
// instance lives while the view is shown, so switching tabs keeps it and reopening the view
// loads everything again.
import QRCode from 'qrcode';
import {
  ArtworkApi,
  AudioApi,
  DialogApi,
  DiagnosticApi,
  FfmpegApi,
  LibraryApi,
  RemoteApi,
  ScanApi,
  SystemApi,
  invoke,
  listen,
} from '../../lib/api.js';
import { ClickCounter, GESTURE_GOLD_FROM, parsePort, rejectionText } from '../../lib/settingsRules.js';
import { INDIVIDUAL_FILES, settingsStore } from '../../lib/stores/settings.svelte.js';
import { libraryStore } from '../../lib/stores/library.svelte.js';
import { updateStore } from '../../lib/stores/update.svelte.js';

export const QR_SIZE = 120;
export const QR_DARK = '#c9a227';
export const QR_LIGHT = '#1a1a1e';

// A 120 px PNG of the address: level M, smallest version, automatic mask, a one-module quiet
// zone; each pixel takes the colour of the module under it, found by rounding down.
export async function qrImage(text) {
  const code = QRCode.create(text, { errorCorrectionLevel: 'M' });
  const n = code.modules.size;
  const cells = n + 2;
  const canvas = document.createElement('canvas');
  canvas.width = QR_SIZE;
  canvas.height = QR_SIZE;
  const context = canvas.getContext('2d');
  const image = context.createImageData(QR_SIZE, QR_SIZE);
  const dark = [0xc9, 0xa2, 0x27];
  const light = [0x1a, 0x1a, 0x1e];
  for (let y = 0; y < QR_SIZE; y += 1) {
    const row = Math.floor((y * cells) / QR_SIZE) - 1;
    for (let x = 0; x < QR_SIZE; x += 1) {
      const column = Math.floor((x * cells) / QR_SIZE) - 1;
      const on = row >= 0 && row < n && column >= 0 && column < n && code.modules.get(row, column);
      const colour = on ? dark : light;
      const at = (y * QR_SIZE + x) * 4;
      image.data[at] = colour[0];
      image.data[at + 1] = colour[1];
      image.data[at + 2] = colour[2];
      image.data[at + 3] = 255;
    }
  }
  context.putImageData(image, 0, 0);
  return canvas.toDataURL('image/png');
}

// After a scan or a removal: each step handles its own failure, so all of them run.
export async function refreshLibrary() {
  await libraryStore.refreshStats();
  await libraryStore.loadTracks();
  await libraryStore.loadAlbums();
  await libraryStore.loadArtists();
  await libraryStore.loadFolders();
}

// One folder scan: the entry scans until the final event, or until the command fails.
// A failed scan marks its entry with the failure's text, so it never reads as a scan that found
// nothing.
export async function scanFolder(path) {
  const entry = () => settingsStore.libraryFolders.find((e) => e.path === path);
  if (entry()) entry().error = null;
  settingsStore.startScanning(path);
  try {
    await ScanApi.folder(path);
    await refreshLibrary();
  } catch (error) {
    console.error('Scan failed:', error);
    settingsStore.finishScanning(path, 0, 0);
    if (entry()) entry().error = rejectionText(error);
  }
}

class LibraryTabState {
  confirmOpen = $state(false);

  async addFolder() {
    const path = await DialogApi.openFolder();
    if (!path) return;
    settingsStore.addFolder(path);
    await scanFolder(path);
  }

  async addFiles() {
    const paths = await DialogApi.openFiles();
    if (!paths || paths.length === 0) return;
    try {
      await ScanApi.files(paths);
      await refreshLibrary();
      await settingsStore.loadFolders();
    } catch (error) {
      console.error('File scan failed:', error);
    }
  }

  rescan(entry) {
    if (entry.isScanning) return;
    return scanFolder(entry.path);
  }

  async cancel() {
    try {
      await ScanApi.cancel();
    } catch (error) {
      console.error('Failed to cancel scan:', error);
    }
  }

  async remove(entry) {
    await settingsStore.removeFolder(entry.path);
    await refreshLibrary();
  }

  async clearAll() {
    this.confirmOpen = false;
    try {
      await LibraryApi.clearAll();
    } catch (error) {
      console.error('Failed to clear library:', error);
      return;
    }
    await settingsStore.loadFolders();
    await refreshLibrary();
  }
}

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

class ArtworkState {
  settings = $state({ enabled: false, contact_email: '', fanart_api_key: null, lastfm_api_key: null });
  dirty = $state(false);
  status = $state(emptyArtworkStatus());
  #poll = null;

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
    this.#startPoll();
  }

  async stop() {
    try {
      await ArtworkApi.stopFetch();
    } catch (error) {
      console.error('Failed to stop artwork fetch:', error);
    }
  }

  #startPoll() {
    if (this.#poll !== null) return;
    this.#poll = setInterval(() => this.#tick(), 500);
  }

  async #tick() {
    try {
      this.status = await ArtworkApi.getStatus();
    } catch (error) {
      console.error('Failed to load artwork status:', error);
      return;
    }
    if (!this.status.running && this.status.phase !== 'idle' && this.#poll !== null) {
      this.stopPoll();
      if (this.status.phase === 'complete') {
        libraryStore.loadAlbums();
        libraryStore.loadArtists();
      }
    }
  }

  stopPoll() {
    if (this.#poll !== null) clearInterval(this.#poll);
    this.#poll = null;
  }
}

class AudioTabState {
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

class RemoteState {
  enabled = $state(true);
  port = $state(8080);
  portText = $state('8080');
  pin = $state('');
  // Without a typed PIN an Apply keeps the stored one, unless removing it was asked for.
  removePin = $state(false);
  hasPin = $state(false);
  dirty = $state(false);
  status = $state({ running: false, error: null });
  access = $state(null);
  qr = $state('');
  #poll = null;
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

  async #readStatus() {
    try {
      this.status = await RemoteApi.getStatus();
    } catch (error) {
      console.error('Failed to load remote status:', error);
      return;
    }
    if (this.enabled && !this.status.running && !this.status.error) this.#startPoll();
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
    if (this.#poll !== null || this.#closed) return;
    this.#poll = setInterval(() => this.#tick(), 2000);
  }

  async #tick() {
    try {
      this.status = await RemoteApi.getStatus();
    } catch (error) {
      console.error('Failed to poll remote status:', error);
      return;
    }
    if (this.status.running || this.status.error) {
      this.stopPoll();
      if (this.status.running) await this.readAccess();
    }
  }

  stopPoll() {
    if (this.#poll !== null) clearInterval(this.#poll);
    this.#poll = null;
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

function emptyFfmpegStatus() {
  return { available: false, version: null, path: null, error: null, auto_installed: false };
}

class AdvancedState {
  autostart = $state(false);
  closeBehavior = $state('quit');
  ffmpeg = $state(emptyFfmpegStatus());
  pathText = $state('');
  busy = $state(false);
  progress = $state(null);
  installError = $state(null);
  rescanOffer = $state(false);
  // Whether this build can install FFmpeg itself (it has a download address), as the status
  // says when the tab loads; the other FFmpeg answers leave it out.
  canInstall = $state(true);

  loadSwitches() {
    SystemApi.getAutostart()
      .then((on) => (this.autostart = on))
      .catch((error) => console.error('Failed to load autostart status:', error));
    SystemApi.getCloseBehavior()
      .then((behavior) => (this.closeBehavior = behavior))
      .catch((error) => console.error('Failed to load close behavior:', error));
  }

  async loadFfmpeg() {
    try {
      const status = await FfmpegApi.getStatus();
      this.canInstall = status.can_install !== false;
      this.#take(status);
    } catch (error) {
      console.error('Failed to load FFmpeg status:', error);
    }
  }

  #take(status) {
    this.ffmpeg = status;
    this.pathText = status.path ?? '';
  }

  async setAutostart(on) {
    this.autostart = on;
    try {
      this.autostart = await SystemApi.setAutostart(on);
    } catch (error) {
      console.error('Failed to set autostart:', error);
      this.autostart = !on;
    }
  }

  async setMinimizeToTray(on) {
    const behavior = on ? 'minimize_to_tray' : 'quit';
    this.closeBehavior = behavior;
    try {
      this.closeBehavior = await SystemApi.setCloseBehavior(behavior);
    } catch (error) {
      console.error('Failed to set close behavior:', error);
      this.closeBehavior = on ? 'quit' : 'minimize_to_tray';
    }
  }

  #offerRescan() {
    if (settingsStore.libraryFolders.length > 0) this.rescanOffer = true;
  }

  async install() {
    this.busy = true;
    this.installError = null;
    this.progress = { stage: 'fetching-manifest', percent: 0, bytes: 0, total: 0 };
    let stop = null;
    try {
      stop = await listen('ffmpeg-install-progress', (message) => {
        if (this.busy) this.progress = message.payload;
      });
      this.#take(await FfmpegApi.installAuto());
      this.#offerRescan();
    } catch (error) {
      console.error('FFmpeg auto-install failed:', error);
      this.installError = rejectionText(error);
    } finally {
      stop?.();
      this.progress = null;
      this.busy = false;
    }
  }

  async #load(text, request, keepPathText = false) {
    const before = this.ffmpeg.available;
    this.busy = true;
    // This attempt's outcome is what the tab shows now, not an older installation's error.
    this.installError = null;
    try {
      const status = await request();
      if (keepPathText) this.ffmpeg = status;
      else this.#take(status);
      if (status.available && !before) this.#offerRescan();
    } catch (error) {
      console.error(text, error);
    } finally {
      this.busy = false;
    }
  }

  verify() {
    const path = this.pathText.trim();
    if (path === '') return;
    return this.#load('Failed to set FFmpeg path:', () => FfmpegApi.setPath(path), true);
  }

  async browse() {
    const path = await DialogApi.openFolder();
    if (!path) return;
    this.pathText = path;
    await this.verify();
  }

  autoDetect() {
    return this.#load('Failed to auto-detect FFmpeg:', () => FfmpegApi.autoDetect());
  }

  async remove() {
    this.busy = true;
    try {
      this.ffmpeg = await FfmpegApi.clearPath();
      this.pathText = '';
    } catch (error) {
      console.error('Failed to clear FFmpeg path:', error);
    } finally {
      this.busy = false;
    }
  }

  rescanLibrary() {
    this.rescanOffer = false;
    for (const entry of settingsStore.libraryFolders) {
      if (entry.isScanning || entry.path === INDIVIDUAL_FILES) continue;
      const path = entry.path;
      settingsStore.startScanning(path);
      ScanApi.folder(path)
        .then(() => refreshLibrary())
        .catch((error) => {
          console.error('Rescan failed for', path, error);
          settingsStore.finishScanning(path, 0, 0);
        });
    }
  }
}

class AboutState {
  constructor(updates = updateStore) {
    this.updates = updates;
  }

  version = $state('0.0.0');
  diagnostic = $state({ active: false, has_data: false });
  clicks = $state(0);
  exporting = $state(false);
  checking = $state(false);
  // The maker's support address as the build names it; none: the support line is left out.
  supportAddress = $state('');
  // The question before diagnostic mode starts, asked in the page's own dialog.
  confirmingDiagnostic = $state(false);
  #counter = new ClickCounter((count) => (this.clicks = count));

  get gold() {
    return this.clicks >= GESTURE_GOLD_FROM && !this.diagnostic.active;
  }

  async load() {
    invoke('plugin:app|support_address')
      .then((address) => (this.supportAddress = typeof address === 'string' ? address.trim() : ''))
      .catch(() => {});
    try {
      this.version = await invoke('plugin:app|version');
    } catch {
      return;
    }
    await this.readStatus();
  }

  async readStatus() {
    this.diagnostic = await DiagnosticApi.getStatus();
  }

  async click(event) {
    if (!event.ctrlKey || !event.shiftKey || this.diagnostic.active) return;
    if (!this.#counter.click()) return;
    this.confirmingDiagnostic = true;
  }

  async confirmDiagnostic() {
    this.confirmingDiagnostic = false;
    await DiagnosticApi.activate();
    await invoke('plugin:process|restart');
  }

  async leave() {
    if (!this.diagnostic.active) return;
    await DiagnosticApi.deactivate();
    await this.readStatus();
  }

  async export() {
    const path = await DialogApi.saveDiagnostic();
    if (!path) return;
    this.exporting = true;
    try {
      await DiagnosticApi.export(path);
      await this.readStatus();
    } finally {
      this.exporting = false;
    }
  }

  // The update flow is the page-wide store's (also behind the banner); only "Checking..." is
  // this tab's own.
  async checkForUpdate() {
    this.checking = true;
    try {
      await this.updates.checkForUpdate();
    } finally {
      this.checking = false;
    }
  }

  close() {
    this.#counter.cancel();
  }
}

export class SettingsViewState {
  library = new LibraryTabState();
  artwork = new ArtworkState();
  audio = new AudioTabState();
  remote = new RemoteState();
  advanced = new AdvancedState();
  about = new AboutState();

  // Every tab's data, whatever the current tab, in the order the view opens them.
  open(audioStore) {
    audioStore.init();
    this.remote.load();
    this.advanced.loadFfmpeg();
    this.advanced.loadSwitches();
    this.artwork.load();
    this.about.load().catch(() => {});
  }

  close() {
    this.artwork.stopPoll();
    this.remote.close();
    this.about.close();
  }
}
