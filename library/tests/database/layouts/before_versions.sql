-- A library as the last releases before schema versions stored it: every column of today, but
-- user_version 0 and without the index of irregular track paths.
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
    sort_name TEXT,
    image_path TEXT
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
    rating INTEGER,
    cue_sheet_path TEXT,
    cue_track_number INTEGER,
    cue_start_ms INTEGER,
    cue_end_ms INTEGER
);
CREATE UNIQUE INDEX idx_tracks_path_cue ON tracks(path, COALESCE(cue_track_number, 0));
CREATE INDEX idx_tracks_path ON tracks(path);
CREATE INDEX idx_tracks_title ON tracks(title);
CREATE INDEX idx_tracks_artist ON tracks(artist);
CREATE INDEX idx_tracks_album ON tracks(album);
CREATE INDEX idx_tracks_album_id ON tracks(album_id);
CREATE INDEX idx_tracks_artist_id ON tracks(artist_id);
CREATE INDEX idx_tracks_library ON tracks(library_id);
CREATE INDEX idx_tracks_genre ON tracks(genre);
CREATE INDEX idx_tracks_year ON tracks(year);
CREATE INDEX idx_tracks_rating ON tracks(rating);
CREATE INDEX idx_tracks_added_at ON tracks(added_at);
CREATE INDEX idx_tracks_play_count ON tracks(play_count);
CREATE INDEX idx_tracks_last_played ON tracks(last_played);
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
CREATE INDEX idx_playlist_tracks_playlist ON playlist_tracks(playlist_id);
CREATE TABLE settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);

INSERT INTO libraries (id, name, paths, created_at, updated_at)
    VALUES (1, 'Home', '["/music"]', 1500000000, 1500000100);
INSERT INTO artists (id, name, sort_name, image_path)
    VALUES (7, 'The Sparrows', 'Sparrows, The', '/art/sparrows.jpg');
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
INSERT INTO tracks (id, path, title, duration_ms, sample_rate, bit_depth, channels, codec,
    file_size, library_id, added_at, modified_at, cue_sheet_path, cue_track_number, cue_start_ms,
    cue_end_ms)
    VALUES (44, '/music/live.flac', 'Live 1', 60000, 96000, 24, 2, 'FLAC', 99000000, 1, 1500000220,
    1500000221, '/music/live.cue', 1, 0, 60000),
    (45, '/music/live.flac', 'Live 2', 30000, 96000, 24, 2, 'FLAC', 99000000, 1, 1500000220,
    1500000221, '/music/live.cue', 2, 60000, NULL);
