export const VIEWS = ['library', 'playlists', 'dsp', 'settings'];

export class ViewStore {
  currentView = $state('library');
}

export const viewStore = new ViewStore();
