-- A library as the first releases stored it: no CUE columns in tracks, a unique index on the
-- track path alone (a file was one track), no artist images, no schema version.
CREATE TABLE libraries (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    paths TEXT NOT NULL,
    created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    updated_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now'))
);
CREATE TABLE artists (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    sort_name TEXT
);
CREATE INDEX idx_artists_name ON artists(name);
CREATE INDEX idx_artists_sort_name ON artists(sort_name);
CREATE TABLE albums (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    title TEXT NOT NULL,
    artist_id INTEGER REFERENCES artists(id),
    year INTEGER,
    genre TEXT,
    artwork_path TEXT,
    UNIQUE(title, artist_id)
);
CREATE INDEX idx_albums_title ON albums(title);
CREATE INDEX idx_albums_artist ON albums(artist_id);
CREATE INDEX idx_albums_year ON albums(year);
CREATE TABLE tracks (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    path TEXT NOT NULL,
    title TEXT NOT NULL,
    artist TEXT,
    album TEXT,
    album_artist TEXT,
    album_id INTEGER REFERENCES albums(id),
    artist_id INTEGER REFERENCES artists(id),
    track_number INTEGER,
    disc_number INTEGER,
    year INTEGER,
    genre TEXT,
    duration_ms INTEGER NOT NULL,
    sample_rate INTEGER NOT NULL,
    bit_depth INTEGER NOT NULL,
    channels INTEGER NOT NULL,
    bitrate INTEGER,
    codec TEXT NOT NULL,
    file_size INTEGER NOT NULL,
    library_id INTEGER NOT NULL REFERENCES libraries(id),
    added_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    modified_at INTEGER NOT NULL,
    play_count INTEGER NOT NULL DEFAULT 0,
    last_played INTEGER,
    rating INTEGER
);
CREATE UNIQUE INDEX idx_tracks_path ON tracks(path);
CREATE INDEX idx_tracks_title ON tracks(title);
CREATE INDEX idx_tracks_artist ON tracks(artist);
CREATE INDEX idx_tracks_album ON tracks(album);
CREATE INDEX idx_tracks_library ON tracks(library_id);
CREATE TABLE playlists (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    description TEXT,
    is_smart INTEGER NOT NULL DEFAULT 0,
    smart_rules TEXT,
    created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    updated_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now'))
);
CREATE TABLE playlist_tracks (
    playlist_id INTEGER NOT NULL REFERENCES playlists(id) ON DELETE CASCADE,
    track_id INTEGER NOT NULL REFERENCES tracks(id) ON DELETE CASCADE,
    position INTEGER NOT NULL,
    added_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    PRIMARY KEY (playlist_id, track_id)
);
CREATE TABLE settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);

INSERT INTO libraries (id, name, paths, created_at, updated_at)
    VALUES (1, 'Home', '["/music"]', 1500000000, 1500000100);
INSERT INTO artists (id, name, sort_name) VALUES (7, 'The Sparrows', 'Sparrows, The');
INSERT INTO albums (id, title, artist_id, year, genre, artwork_path)
    VALUES (3, 'First Light', 7, 1990, 'Folk', '/music/first/cover.jpg');
INSERT INTO tracks (id, path, title, artist, album, album_artist, album_id, artist_id,
    track_number, disc_number, year, genre, duration_ms, sample_rate, bit_depth, channels,
    bitrate, codec, file_size, library_id, added_at, modified_at, play_count, last_played, rating)
    VALUES (42, '/music/first/01.flac', 'Dawn', 'The Sparrows', 'First Light', 'The Sparrows', 3, 7,
    1, 1, 1990, 'Folk', 123456, 44100, 16, 2, 900, 'FLAC', 13000000, 1, 1500000200, 1500000201,
    9, 1500000300, 4);
INSERT INTO tracks (id, path, title, duration_ms, sample_rate, bit_depth, channels, codec,
    file_size, library_id, added_at, modified_at)
    VALUES (43, '/music/loose.mp3', 'Loose', 5000, 48000, 0, 1, 'MP3', 80000, 1, 1500000210,
    1500000211);
INSERT INTO playlists (id, name, description, created_at, updated_at)
    VALUES (5, 'Mornings', 'Early', 1500000400, 1500000401);
INSERT INTO playlist_tracks (playlist_id, track_id, position, added_at)
    VALUES (5, 42, 0, 1500000402), (5, 43, 1, 1500000403);
INSERT INTO settings (key, value) VALUES ('volume', '0.5');
