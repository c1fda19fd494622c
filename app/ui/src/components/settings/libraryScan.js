// Folder scans started from the settings view, and the library's reload after them.
import { ScanApi } from '../../lib/api.js';
import { rejectionText } from '../../lib/settingsRules.js';
import { settingsStore } from '../../lib/stores/settings.svelte.js';
import { libraryStore } from '../../lib/stores/library.svelte.js';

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
    // The text, not the object: the window's console shows an object as "[object Object]".
    const text = rejectionText(error);
    console.error('Scan failed:', text);
    settingsStore.finishScanning(path, 0, 0);
    if (entry()) entry().error = text;
  }
}
