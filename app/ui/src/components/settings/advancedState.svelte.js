// The Advanced tab's state: start-up and close switches, and finding or installing FFmpeg.
import { DialogApi, FfmpegApi, ScanApi, SystemApi, listen } from '../../lib/api.js';
import { rejectionText } from '../../lib/settingsRules.js';
import { INDIVIDUAL_FILES, settingsStore } from '../../lib/stores/settings.svelte.js';
import { refreshLibrary } from './libraryScan.js';

function emptyFfmpegStatus() {
  return { available: false, version: null, path: null, error: null, auto_installed: false };
}

export class AdvancedState {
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
