import { LibraryApi, ScanApi } from '../api.js';
import { counted } from '../format.js';

export const SETTINGS_KEY = 'kestu-settings';
export const INDIVIDUAL_FILES = 'Individual Files';

export function defaultSettings() {
  return {
    currentTab: 'library',
    audioDevice: 'default',
    exclusiveMode: true,
    sampleRate: 'auto',
    bitDepth: 'auto',
    bufferSize: 1024,
  };
}

function readSettings(storage) {
  const settings = defaultSettings();
  try {
    const text = storage.getItem(SETTINGS_KEY);
    if (text !== null) {
      const stored = JSON.parse(text);
      for (const key of Object.keys(settings)) {
        if (stored && stored[key] !== undefined) settings[key] = stored[key];
      }
    }
  } catch (error) {
    console.error('Failed to load settings from localStorage:', error);
  }
  return settings;
}

const trimSeparators = (path) => path.replace(/[\\/]+$/, '');

export class SettingsStore {
  #settings = $state(defaultSettings());
  libraryFolders = $state([]);

  constructor(storage = globalThis.localStorage) {
    this.storage = storage;
    this.#settings = readSettings(storage);
  }

  #set(key, value) {
    this.#settings[key] = value;
    try {
      this.storage.setItem(SETTINGS_KEY, JSON.stringify(this.#settings));
    } catch (error) {
      console.error('Failed to save settings to localStorage:', error);
    }
  }

  // One accessor for each stored setting: reading gives the value, writing stores it.
  static {
    for (const key of Object.keys(defaultSettings())) {
      Object.defineProperty(SettingsStore.prototype, key, {
        configurable: true,
        get() { return this.#settings[key]; },
        set(value) { this.#set(key, value); },
      });
    }
  }

  async loadLibraries() {
    try {
      const libraries = await LibraryApi.getLibraries();
      const entries = [];
      const seen = new Set();
      for (const library of libraries) {
        const first = library.paths?.[0];
        const lastScanned = library.updated_at ? new Date(library.updated_at * 1000) : null;
        if (library.name === INDIVIDUAL_FILES && !first) {
          const tracks = await LibraryApi.getTracks(library.id);
          if (tracks.length > 0) {
            entries.push({
              id: library.id,
              path: INDIVIDUAL_FILES,
              isScanning: false,
              scanProgress: null,
              lastScanned,
              trackCount: tracks.length,
            });
          }
          continue;
        }
        if (!first) continue;
        const key = trimSeparators(first);
        if (seen.has(key)) continue;
        seen.add(key);
        entries.push({ id: library.id, path: first, isScanning: false, scanProgress: null, lastScanned });
      }
      this.libraryFolders = this.#keepScanState(entries);
      await this.#takeNotices();
    } catch (error) {
      console.error('Failed to load libraries:', error);
    }
  }

  loadFolders() {
    return this.loadLibraries();
  }

  // The notices of the rescans that ended before this window listened (the start-up scan's).
  async #takeNotices() {
    let notices = null;
    try {
      notices = await ScanApi.notices();
    } catch (error) {
      console.error('Failed to load scan notices:', error);
    }
    for (const { folder, notice } of notices ?? []) {
      const entry = this.libraryFolders.find((e) => trimSeparators(e.path) === trimSeparators(folder));
      if (entry && !entry.isScanning) entry.notice = notice;
    }
  }

  // A reload follows every completed scan: an entry keeps its running scan and its last result
  // line, so "{} tracks added" stays on screen, and a folder whose first scan is still running
  // stays listed until its library exists.
  #keepScanState(entries) {
    const before = new Map(this.libraryFolders.map((entry) => [entry.path, entry]));
    for (const entry of entries) {
      const old = before.get(entry.path);
      if (!old) continue;
      entry.isScanning = old.isScanning;
      entry.scanProgress = old.scanProgress;
      entry.scanBase = old.scanBase;
      if (old.error) entry.error = old.error;
      if (old.notice) entry.notice = old.notice;
    }
    const listed = new Set(entries.map((entry) => entry.path));
    for (const old of this.libraryFolders) {
      if (old.isScanning && !listed.has(old.path)) entries.push(old);
    }
    return entries;
  }

  #entry(path) {
    return this.libraryFolders.find((entry) => entry.path === path);
  }

  // The row of the library folder that holds `path` (the deepest one). The folder watcher
  // rescans the sub-folder that changed, which has no row of its own.
  #holder(path) {
    let found = null;
    for (const entry of this.libraryFolders) {
      const root = trimSeparators(entry.path);
      if (entry.path === INDIVIDUAL_FILES || !path.startsWith(`${root}/`)) continue;
      if (!found || root.length > trimSeparators(found.path).length) found = entry;
    }
    return found;
  }

  // The row a sub-folder's scan counts towards, with what the row showed before it (its
  // `base`); none while the row's own scan runs, which covers the sub-folder.
  #subFolderRow(path) {
    const entry = this.#holder(path);
    if (!entry || (entry.isScanning && !entry.scanBase)) return null;
    if (!entry.scanBase) {
      const shown = entry.scanProgress;
      entry.scanBase = {
        filesFound: shown?.filesFound ?? 0,
        filesScanned: shown?.filesScanned ?? 0,
        filesAdded: shown?.filesAdded ?? 0,
        filesFailed: shown?.filesFailed ?? 0,
      };
      entry.isScanning = true;
      entry.error = undefined;
    }
    return entry;
  }

  addFolder(path) {
    if (this.#entry(path)) return;
    this.libraryFolders.push({ path, isScanning: false, scanProgress: null, lastScanned: null });
  }

  // A library that could not be deleted stays listed, marked with the failure, so the list
  // never shows a folder as gone that the library still holds.
  async removeFolder(path) {
    const entry = this.#entry(path);
    try {
      if (path === INDIVIDUAL_FILES && entry?.id !== undefined) {
        await LibraryApi.deleteLibrary(entry.id);
      } else {
        await LibraryApi.deleteLibraryByPath(path);
      }
    } catch (error) {
      console.error('Failed to delete library:', error);
      if (entry) entry.error = error?.message ?? String(error);
      return;
    }
    this.libraryFolders = this.libraryFolders.filter((e) => e.path !== path);
  }

  startScanning(path) {
    const entry = this.#entry(path);
    if (!entry) return;
    entry.isScanning = true;
    entry.scanProgress = { filesFound: 0, filesScanned: 0, filesAdded: 0, filesFailed: 0 };
  }

  updateScanProgress(path, found, scanned, added, failed) {
    const entry = this.#entry(path) ?? this.#subFolderRow(path);
    if (!entry) return;
    const base = entry.scanBase;
    entry.scanProgress = {
      filesFound: found + (base?.filesFound ?? 0),
      filesScanned: scanned + (base?.filesScanned ?? 0),
      filesAdded: added + (base?.filesAdded ?? 0),
      filesFailed: failed + (base?.filesFailed ?? 0),
    };
  }

  // `error`: what the scan stored but could not make findable (the search index, the folder tree,
  // the album and artist lists could not be saved); shown in place of the counts. `notice`: the
  // folders whose tracks were kept though their files were not found (empty, unreadable or not
  // mounted), shown beside the counts.
  finishScanning(path, added, failed, error = null, notice = null) {
    const entry = this.#entry(path) ?? this.#subFolderRow(path);
    if (!entry) return;
    const base = entry.scanBase;
    entry.scanBase = undefined;
    entry.isScanning = false;
    entry.lastScanned = new Date();
    if (entry.scanProgress) {
      entry.scanProgress.filesAdded = added + (base?.filesAdded ?? 0);
      entry.scanProgress.filesFailed = failed + (base?.filesFailed ?? 0);
    }
    entry.error = error ? `${counted(added, 'track')} added, but the library could not be saved: ${error}` : undefined;
    entry.notice = notice ?? undefined;
  }

  // A scan that could not run: finished with nothing added, and marked with the failure so it
  // does not read as a scan that found nothing.
  failScanning(path, error) {
    this.finishScanning(path, 0, 0);
    const entry = this.#entry(path);
    if (entry) entry.error = error;
  }

  // A folder dropped on the library: listed and scanned; its scan events report the progress.
  async scanDroppedFolder(path) {
    this.addFolder(path);
    this.startScanning(path);
    try {
      await ScanApi.folder(path);
    } catch (error) {
      const text = error?.message ?? String(error);
      console.error('Scan failed:', text);
      this.failScanning(path, text);
    }
  }
}

export const settingsStore = new SettingsStore();
