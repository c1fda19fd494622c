// The settings view's own state: what its tabs show and edit, their loads and their polls. One
// instance lives while the view is shown, so switching tabs keeps it and reopening the view
// loads everything again.
import { AboutState } from './aboutState.svelte.js';
import { AdvancedState } from './advancedState.svelte.js';
import { ArtworkState } from './artworkState.svelte.js';
import { AudioTabState } from './audioTabState.svelte.js';
import { LibraryTabState } from './libraryTabState.svelte.js';
import { RemoteState } from './remoteState.svelte.js';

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
