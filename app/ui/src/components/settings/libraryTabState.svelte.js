// The Library tab's state: adding, rescanning and removing folders, and clearing the library.
import { DialogApi, LibraryApi, ScanApi } from '../../lib/api.js';
import { settingsStore } from '../../lib/stores/settings.svelte.js';
import { refreshLibrary, scanFolder } from './libraryScan.js';

export class LibraryTabState {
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
