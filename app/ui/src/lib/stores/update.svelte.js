import { invoke, listen } from '../api.js';

export const UPDATER_PROGRESS_EVENT = 'kestu://updater-progress';

// One update cycle: check, download and install with progress, restart.
export class UpdateStore {
  available = $state(false);
  version = $state('');
  downloading = $state(false);
  progress = $state(0);
  ready = $state(false);
  error = $state(null);
  // What the last check said when it offered nothing: up to date, or why it failed.
  upToDate = $state(false);
  checkError = $state(null);
  // False in a build without an update address: it checks nothing, and says so rather than
  // that it is up to date.
  checks = $state(true);
  #pending = null;
  #checks = null;

  async checkForUpdate() {
    this.#checks ??= invoke('plugin:updater|enabled').then(
      (enabled) => enabled !== false,
      () => true,
    );
    this.checks = await this.#checks;
    if (!this.checks) return;
    try {
      const update = await invoke('plugin:updater|check');
      this.checkError = null;
      this.upToDate = !update;
      if (update) {
        this.available = true;
        this.version = update.version;
        this.#pending = update;
      }
    } catch (error) {
      console.warn('Update check failed:', error);
      this.upToDate = false;
      this.checkError = errorText(error);
    }
  }

  async downloadAndInstall() {
    if (!this.#pending) return;
    this.downloading = true;
    this.error = null;
    this.progress = 0;
    let total = 0;
    let received = 0;
    const onMessage = ({ payload }) => {
      if (payload?.event === 'Started') {
        if (payload.data?.contentLength) total = payload.data.contentLength;
      } else if (payload?.event === 'Progress') {
        received += payload.data?.chunkLength ?? 0;
        if (total > 0) this.progress = Math.round((received / total) * 100);
      } else if (payload?.event === 'Finished') {
        this.ready = true;
        this.downloading = false;
      }
    };
    let stop = null;
    try {
      stop = await listen(UPDATER_PROGRESS_EVENT, onMessage);
      await invoke('plugin:updater|download_and_install');
      this.ready = true;
      this.downloading = false;
    } catch (error) {
      this.error = errorText(error);
      this.downloading = false;
    } finally {
      stop?.();
    }
  }

  restart() {
    return invoke('plugin:process|restart');
  }
}

function errorText(error) {
  if (typeof error === 'string') return error;
  return error?.message ?? String(error);
}

export const updateStore = new UpdateStore();
