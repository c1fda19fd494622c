import { describe, expect, it } from 'vitest';
import { showInLibrary, takeLibraryTargets } from '../src/lib/library.svelte.js';

describe('search results shown in the library screen', () => {
  it('waits for the screen, reaches it at once while it is shown, and waits again after', () => {
    const seen = [];
    showInLibrary({ kind: 'artist', id: 1 });
    showInLibrary({ kind: 'album', id: 2 });
    const stop = takeLibraryTargets((target) => seen.push(target));
    // Only the latest wait: a screen shown later opens what was asked last.
    expect(seen).toEqual([{ kind: 'album', id: 2 }]);
    showInLibrary({ kind: 'folder', path: '/m' });
    expect(seen).toHaveLength(2);
    stop();
    showInLibrary({ kind: 'artist', id: 3 });
    expect(seen).toHaveLength(2);
    const later = [];
    takeLibraryTargets((target) => later.push(target))();
    expect(later).toEqual([{ kind: 'artist', id: 3 }]);
  });
});
