// The About tab's state: the version, diagnostic mode and its gesture, and the update check.
import { DiagnosticApi, DialogApi, invoke } from '../../lib/api.js';
import { ClickCounter, GESTURE_GOLD_FROM } from '../../lib/settingsRules.js';
import { updateStore } from '../../lib/stores/update.svelte.js';

export class AboutState {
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
