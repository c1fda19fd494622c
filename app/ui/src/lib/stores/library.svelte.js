import { LibraryApi } from '../api.js';

export const LIST_CAP = 5000;
export const SEARCH_LIMITS = { artists: 5, albums: 10, tracks: 50, folders: 10 };

function emptyStats() {
  return {
    track_count: 0,
    album_count: 0,
    artist_count: 0,
    total_duration: 0,
    total_size: 0,
    hires_track_count: 0,
  };
}

// The answer of `request`, or null when it fails (logged after `failure`).
async function answerOrNull(request, failure) {
  try {
    return await request();
  } catch (error) {
    console.error(failure, error);
    return null;
  }
}

// The lists and records here are answers that are replaced whole and never changed in place, so
// they are raw state: the page keeps each answer once, as it came, without a reactive proxy and a
// signal for every field of every row.

// One paged list (tracks, albums or artists): a total, the loaded items, at most LIST_CAP kept.
class PagedList {
  items = $state.raw([]);
  total = $state(0);
  loaded = $state(0);
  loading = $state(false);
  hasMore = $derived(this.loaded < this.total);

  constructor(name, pageSize, count, page) {
    this.name = name;
    this.pageSize = pageSize;
    this.count = count;
    this.page = page;
  }

  // Whether a view has asked for the items: until then only the total is kept up to date.
  asked = false;

  async loadTotal() {
    try {
      this.total = await this.count();
    } catch (error) {
      console.error(`Failed to count ${this.name}:`, error);
    }
  }

  // The first page again once a view has asked for the items, else the total.
  reload() {
    return this.asked ? this.load() : this.loadTotal();
  }

  async load() {
    this.asked = true;
    this.loading = true;
    try {
      this.total = await this.count();
      const first = await this.page(this.pageSize, 0);
      this.items = first;
      this.loaded = first.length;
    } catch (error) {
      console.error(`Failed to load ${this.name}:`, error);
    } finally {
      this.loading = false;
    }
  }

  async loadMore() {
    if (this.loading || !this.hasMore || this.loaded >= LIST_CAP) return;
    this.loading = true;
    try {
      const next = await this.page(this.pageSize, this.loaded);
      let items = [...this.items, ...next];
      if (items.length > LIST_CAP) items = items.slice(items.length - LIST_CAP);
      this.items = items;
      this.loaded = items.length;
    } catch (error) {
      console.error(`Failed to load more ${this.name}:`, error);
    } finally {
      this.loading = false;
    }
  }
}

export class LibraryStore {
  stats = $state.raw(emptyStats());
  #tracks = new PagedList('tracks', 100, LibraryApi.getTrackCount, LibraryApi.getTracksPaginated);
  #albums = new PagedList('albums', 50, LibraryApi.getAlbumCount, LibraryApi.getAlbumsPaginated);
  #artists = new PagedList(
    'artists',
    50,
    LibraryApi.getArtistCount,
    LibraryApi.getArtistsPaginated,
  );

  folders = $state.raw([]);
  isFoldersLoading = $state(false);
  isFolderCacheBuilding = $state(false);
  viewMode = $state('folders');

  selectedAlbumId = $state(null);
  selectedAlbum = $state.raw(null);
  albumTracks = $state.raw([]);
  selectedArtistId = $state(null);
  selectedArtist = $state.raw(null);
  artistAlbums = $state.raw([]);
  artistTracks = $state.raw([]);
  selectedArtistAlbumId = $state(null);
  artistAlbumTracks = $state.raw([]);
  selectedArtistAlbum = $derived(
    this.artistAlbums.find((album) => album.id === this.selectedArtistAlbumId) ?? null,
  );
  selectedFolderPath = $state(null);
  folderTracks = $state.raw([]);

  searchQuery = $state('');
  searchArtists = $state.raw([]);
  searchAlbums = $state.raw([]);
  searchResults = $state.raw([]);
  searchFolders = $state.raw([]);
  searchNavigationContext = $state.raw(null);

  get tracks() { return this.#tracks.items; }
  get totalTrackCount() { return this.#tracks.total; }
  get loadedTrackCount() { return this.#tracks.loaded; }
  get isLoadingTracks() { return this.#tracks.loading; }
  get hasMoreTracks() { return this.#tracks.hasMore; }
  get albums() { return this.#albums.items; }
  get totalAlbumCount() { return this.#albums.total; }
  get loadedAlbumCount() { return this.#albums.loaded; }
  get isLoadingAlbums() { return this.#albums.loading; }
  get hasMoreAlbums() { return this.#albums.hasMore; }
  get artists() { return this.#artists.items; }
  get totalArtistCount() { return this.#artists.total; }
  get loadedArtistCount() { return this.#artists.loaded; }
  get isLoadingArtists() { return this.#artists.loading; }
  get hasMoreArtists() { return this.#artists.hasMore; }

  loadTracks = () => this.#tracks.load();
  // At start and after a change in the library: the count, and the rows only once the Tracks
  // tab has asked for them (the first page is a sort of the whole table).
  reloadTracks = () => this.#tracks.reload();
  loadMoreTracks = () => this.#tracks.loadMore();
  loadAlbums = () => this.#albums.load();
  loadMoreAlbums = () => this.#albums.loadMore();
  loadArtists = () => this.#artists.load();
  loadMoreArtists = () => this.#artists.loadMore();

  async refreshStats() {
    try {
      this.stats = await LibraryApi.getStats();
    } catch (error) {
      console.error('Failed to get library stats:', error);
    }
  }

  async loadFolders() {
    this.isFoldersLoading = true;
    try {
      this.folders = await LibraryApi.getFolders();
    } catch (error) {
      console.error('Failed to load folders:', error);
    } finally {
      this.isFoldersLoading = false;
    }
  }

  async checkFolderCacheBuilding() {
    try {
      this.isFolderCacheBuilding = await LibraryApi.isFolderCacheBuilding();
    } catch (error) {
      console.error('Failed to check folder cache status:', error);
      this.isFolderCacheBuilding = false;
    }
  }

  async selectAlbum(id) {
    this.selectedAlbumId = id;
    if (id === null || id === undefined) {
      this.selectedAlbum = null;
      this.albumTracks = [];
      return;
    }
    this.selectedAlbum =
      this.albums.find((album) => album.id === id) ??
      (await answerOrNull(() => LibraryApi.getAlbumById(id), 'Failed to fetch album:'));
    try {
      const tracks = await LibraryApi.getTracksByAlbum(id);
      this.albumTracks = tracks;
      const cue = tracks.filter((track) => track.cue_start_ms !== null && track.cue_start_ms !== undefined);
      console.log(
        `Album tracks: ${tracks.length}, CUE tracks: ${cue.length}`,
        cue.slice(0, 3).map((t) => ({
          title: t.title,
          cue_track_number: t.cue_track_number,
          cue_start_ms: t.cue_start_ms,
          cue_end_ms: t.cue_end_ms,
        })),
      );
    } catch (error) {
      console.error('Failed to load album tracks:', error);
      this.albumTracks = [];
    }
  }

  async selectArtist(id) {
    this.selectedArtistId = id;
    this.selectedArtistAlbumId = null;
    this.artistAlbumTracks = [];
    if (id === null || id === undefined) {
      this.selectedArtist = null;
      this.artistAlbums = [];
      this.artistTracks = [];
      return;
    }
    this.selectedArtist =
      this.artists.find((artist) => artist.id === id) ??
      (await answerOrNull(() => LibraryApi.getArtistById(id), 'Failed to fetch artist:'));
    try {
      this.artistAlbums = await LibraryApi.getAlbumsByArtist(id);
      this.artistTracks = await LibraryApi.getTracksByArtist(id);
    } catch (error) {
      console.error('Failed to load artist albums:', error);
      this.artistAlbums = [];
      this.artistTracks = [];
    }
  }

  selectArtistAlbum(albumId) {
    this.selectedArtistAlbumId = albumId;
    return this.#showTracks(
      'artistAlbumTracks', albumId, LibraryApi.getTracksByAlbum, 'Failed to load album tracks:');
  }

  selectFolder(path) {
    this.selectedFolderPath = path;
    return this.#showTracks(
      'folderTracks', path, LibraryApi.getTracksInFolder, 'Failed to load folder tracks:');
  }

  // Sets the list `field` to what `request` answers for `selection`: empty at once when nothing
  // is selected, and empty when the request fails (logged after `failure`).
  async #showTracks(field, selection, request, failure) {
    if (selection === null || selection === undefined) {
      this[field] = [];
      return;
    }
    try {
      this[field] = await request(selection);
    } catch (error) {
      console.error(failure, error);
      this[field] = [];
    }
  }

  #setResults(artists, albums, tracks, folders) {
    this.searchArtists = artists;
    this.searchAlbums = albums;
    this.searchResults = tracks;
    this.searchFolders = folders;
  }

  async search(query) {
    this.searchQuery = query;
    if (query.trim() === '') {
      this.#setResults([], [], [], []);
      return;
    }
    try {
      const { artists, albums, tracks, folders } = await LibraryApi.searchAll(
        query,
        SEARCH_LIMITS.artists,
        SEARCH_LIMITS.albums,
        SEARCH_LIMITS.tracks,
        SEARCH_LIMITS.folders,
      );
      this.#setResults(artists, albums, tracks, folders);
    } catch (error) {
      console.error('Failed to search:', error);
    }
  }

  saveSearchContext() {
    if (this.searchQuery.trim() === '') return;
    this.searchNavigationContext = {
      query: this.searchQuery,
      artists: this.searchArtists,
      albums: this.searchAlbums,
      tracks: this.searchResults,
      folders: this.searchFolders,
    };
  }

  restoreSearchContext() {
    const saved = this.searchNavigationContext;
    if (!saved) return;
    this.searchQuery = saved.query;
    this.#setResults(saved.artists, saved.albums, saved.tracks, saved.folders);
    this.searchNavigationContext = null;
  }

  clearSearchContext() {
    this.searchNavigationContext = null;
  }

  clearSearch() {
    this.searchQuery = '';
    this.#setResults([], [], [], []);
  }
}

export const libraryStore = new LibraryStore();
