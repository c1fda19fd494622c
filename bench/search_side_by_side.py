#!/usr/bin/env python3
"""The search box and the track search on a library of 20,000 tagged FLAC files, beside MPD and
beside SQLite, in one run.

The library: 500 artists with 4 albums of 10 tracks; titles, album titles and artist names are
made of words of which some are common ("love" in about one title of 25, "golden" and "river"
about one in 70), some rare ("xylophone" a handful) and many start with "mo". Kestu scans it
through kestu-invoke, a throw-away MPD (loopback, null output) with `mpc update --wait`.

Then, alternating run by run (each figure the median of --runs):
  search box   library_search_all, written to one kestu-invoke process reading commands on its
               standard input, timed from the line written to the answer read; beside MPD's
               `search any` on one open connection, from the request sent to its "OK" read
               (MPD matches substrings: "mo*" is sent to it as "mo"). Goal: mpd / kestu >= 8.
  track search library_search (a LIKE over the tracks' titles, artists and albums), its own time
               as kestu-invoke --time reports it; beside the same statement through SQLite's own
               library on a connection of this program with a 64 MB page cache, warmed, every
               row of the answer read. Goal: sqlite / kestu >= 1 on every query.
  start-up     kestu-invoke library_get_track_count on this library, from process start to its
               end, beside kestu-probe on a file of it (a tool that opens no library).

usage: bench/search_side_by_side.py --build build/release [--tracks 20000] [--runs 15]
Needs ffmpeg, mpd and mpc. Run it under taskset -c 0-5, as the other benchmarks.
"""

import argparse
import json
import os
import random
import shutil
import signal
import socket
import sqlite3
import statistics
import struct
import subprocess
import sys
import tempfile
import time

COMMON = ['love', 'night', 'heart', 'light', 'blue', 'rain', 'fire', 'home', 'dream', 'time']
RARE = ['xylophone']
MO = ['moon', 'morning', 'mother', 'motion', 'mountain', 'more', 'monday', 'mojo', 'mosaic']
SEARCH_BOX = ['love', 'golden river', 'mo*', 'xylophone', 'golden', 'night rain']
LIKE_QUERIES = ['love', 'golden', 'river', 'xylophone', 'mo', 'the']


def vocabulary(rng, count=6000):
    letters = 'abcdefghijklmnoprstuvwy'
    words = set()
    while len(words) < count:
        words.add(''.join(rng.choice(letters) for _ in range(rng.randint(4, 9))))
    return sorted(words)


def title_words(rng, words, count):
    out = []
    for _ in range(count):
        roll = rng.random()
        if roll < 0.04:
            out.append('love')
        elif roll < 0.055:
            out.append('golden')
        elif roll < 0.07:
            out.append('river')
        elif roll < 0.16:
            out.append(rng.choice(COMMON[1:]))
        elif roll < 0.21:
            out.append(rng.choice(MO))
        elif roll < 0.2103:
            out.append('xylophone')
        else:
            # Zipf-like: low ranks far more often.
            out.append(words[min(len(words) - 1, int(rng.paretovariate(1.1)) - 1)])
    return ' '.join(w.capitalize() for w in out)


def flac_with_tags(template, tags):
    """The template FLAC with its comments replaced by `tags` (a list of (key, value))."""
    assert template[:4] == b'fLaC'
    at, blocks = 4, []
    while True:
        header = template[at]
        length = int.from_bytes(template[at + 1:at + 4], 'big')
        kind = header & 0x7F
        if kind not in (1, 4):  # padding and comments go
            blocks.append((kind, template[at + 4:at + 4 + length]))
        at += 4 + length
        if header & 0x80:
            break
    vendor = b'kestu bench'
    comment = struct.pack('<I', len(vendor)) + vendor + struct.pack('<I', len(tags))
    for key, value in tags:
        entry = f'{key}={value}'.encode()
        comment += struct.pack('<I', len(entry)) + entry
    blocks.append((4, comment))
    out = bytearray(b'fLaC')
    for i, (kind, body) in enumerate(blocks):
        last = 0x80 if i == len(blocks) - 1 else 0
        out += bytes([kind | last]) + len(body).to_bytes(3, 'big') + body
    return bytes(out) + template[at:]


def make_library(root, tracks, seed=7):
    rng = random.Random(seed)
    words = vocabulary(rng)
    template_path = os.path.join(root, 'template.flac')
    subprocess.run(['ffmpeg', '-v', 'error', '-f', 'lavfi', '-i', 'anullsrc=r=44100:cl=mono',
                    '-t', '0.05', '-c:a', 'flac', '-y', template_path], check=True)
    template = open(template_path, 'rb').read()
    tree = os.path.join(root, 'music')
    artists = max(1, tracks // 40)
    files = []
    for a in range(artists):
        artist = title_words(rng, words, rng.randint(1, 3))
        for b in range(4):
            album = title_words(rng, words, rng.randint(1, 4))
            folder = os.path.join(tree, f'{artist} {a:03}'[:60], f'{album} {b}'[:60])
            os.makedirs(folder, exist_ok=True)
            for n in range(1, 11):
                if len(files) >= tracks:
                    break
                title = title_words(rng, words, rng.randint(1, 5))
                path = os.path.join(folder, f'{n:02} {title[:40]}.flac')
                tags = [('TITLE', title), ('ARTIST', artist), ('ALBUMARTIST', artist),
                        ('ALBUM', album), ('TRACKNUMBER', str(n)),
                        ('GENRE', rng.choice(['Rock', 'Jazz', 'Folk', 'Soul'])),
                        ('DATE', str(1960 + a % 60))]
                with open(path, 'wb') as out:
                    out.write(flac_with_tags(template, tags))
                files.append(path)
    return tree, files


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


class Mpd:
    def __init__(self, folder, tree):
        self.port = free_port()
        conf = os.path.join(folder, 'mpd.conf')
        with open(conf, 'w') as out:
            out.write(f'music_directory "{tree}"\ndb_file "{folder}/mpd.db"\n'
                      f'log_file "{folder}/mpd.log"\npid_file "{folder}/mpd.pid"\n'
                      f'bind_to_address "127.0.0.1"\nport "{self.port}"\nauto_update "no"\n'
                      'audio_output {\n  type "null"\n  name "null"\n}\n')
        self.proc = subprocess.Popen(['mpd', '--no-daemon', conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        for _ in range(400):
            try:
                self.sock = socket.create_connection(('127.0.0.1', self.port), timeout=60)
                break
            except OSError:
                time.sleep(0.01)
        else:
            raise RuntimeError('mpd did not start')
        self.reader = self.sock.makefile('rb')
        self.reader.readline()  # "OK MPD ..."
        subprocess.run(['mpc', '--host', '127.0.0.1', '--port', str(self.port), 'update',
                        '--wait'], check=True, stdout=subprocess.DEVNULL)

    def search_any(self, text):
        quoted = text.replace('\\', '\\\\').replace('"', '\\"')
        start = time.perf_counter()
        self.sock.sendall(f'search any "{quoted}"\n'.encode())
        songs = 0
        while True:
            line = self.reader.readline()
            if line.startswith(b'OK') or line.startswith(b'ACK') or not line:
                break
            songs += line.startswith(b'file: ')
        return time.perf_counter() - start, songs

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=30)


class Invoke:
    """One kestu-invoke reading commands on its standard input."""

    def __init__(self, tool, data):
        self.proc = subprocess.Popen([tool, '--data-dir', data, '--time', '-'],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=dict(os.environ, KESTU_LOG='warn'))

    def call(self, command, args):
        start = time.perf_counter()
        self.proc.stdin.write(f'{command} {json.dumps(args)}\n'.encode())
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline()
        whole = time.perf_counter() - start
        while True:
            line = self.proc.stderr.readline().decode()
            if line.startswith('time ') or not line:
                break
        own = float(line.split()[-1]) if line else float('nan')
        return whole, own, json.loads(answer)

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


def like_anchor(db_path, text):
    """The track search's statement through SQLite's own library, 64 MB page cache."""
    pattern = f'%{text}%'
    start = time.perf_counter()
    rows = like_anchor.connection.execute(
        'SELECT * FROM tracks WHERE title LIKE ? OR artist LIKE ? OR album LIKE ? '
        'ORDER BY title LIMIT ?', (pattern, pattern, pattern, 50)).fetchall()
    return time.perf_counter() - start, len(rows)


def ms(seconds):
    return seconds * 1000.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--build', default='build/release')
    parser.add_argument('--tracks', type=int, default=20000)
    parser.add_argument('--runs', type=int, default=15)
    parser.add_argument('--keep', help='a folder to make (or reuse) the library in')
    options = parser.parse_args()
    tool = os.path.abspath(os.path.join(options.build, 'bin', 'kestu-invoke'))
    probe = os.path.abspath(os.path.join(options.build, 'bin', 'kestu-probe'))
    root = options.keep or tempfile.mkdtemp(prefix='kestu-search-bench-')
    os.makedirs(root, exist_ok=True)
    data = os.path.join(root, 'kestu-data')
    mpd_folder = os.path.join(root, 'mpd')
    try:
        tree = os.path.join(root, 'music')
        if not os.path.isdir(tree):
            print(f'making {options.tracks} files in {tree}', flush=True)
            make_library(root, options.tracks)
        if not os.path.isdir(data):
            subprocess.run([tool, '--data-dir', data, 'library_scan_folder',
                            json.dumps({'path': tree})], check=True, stdout=subprocess.DEVNULL,
                           env=dict(os.environ, KESTU_LOG='warn'))
        os.makedirs(mpd_folder, exist_ok=True)
        mpd = Mpd(mpd_folder, tree)
        kestu = Invoke(tool, data)
        count = kestu.call('library_get_track_count', {})[2]
        print(f'\n{count} tracks in Kestu\'s library; medians of {options.runs} alternating runs')

        print('\nsearch box: library_search_all beside MPD search any (ms, end to end)')
        print(f'{"query":16} {"kestu":>8} {"own":>8} {"mpd":>8} {"mpd/kestu":>10} '
              f'{"tracks":>7} {"mpd songs":>9}')
        for text in SEARCH_BOX:
            ours, own, theirs = [], [], []
            tracks = songs = 0
            mpd_text = text.replace('*', '')
            kestu.call('library_search_all', {'query': text})  # each side warmed once
            mpd.search_any(mpd_text)
            for _ in range(options.runs):
                whole, own_time, answer = kestu.call('library_search_all', {'query': text})
                ours.append(whole)
                own.append(own_time)
                tracks = len(answer.get('tracks', []))
                took, songs = mpd.search_any(mpd_text)
                theirs.append(took)
            k, m = statistics.median(ours), statistics.median(theirs)
            print(f'{text:16} {ms(k):8.2f} {ms(statistics.median(own)):8.2f} {ms(m):8.2f} '
                  f'{m / k:10.2f} {tracks:7} {songs:9}')
        mpd.stop()

        print('\ntrack search: library_search (own time) beside SQLite LIKE, 64 MB cache (ms)')
        print(f'{"query":16} {"kestu":>8} {"sqlite":>8} {"sqlite/kestu":>13} {"rows":>5}')
        like_anchor.connection = sqlite3.connect(f'file:{data}/library.db?mode=ro', uri=True)
        like_anchor.connection.execute('PRAGMA cache_size = -64000')
        for text in LIKE_QUERIES:
            ours, theirs = [], []
            kestu.call('library_search', {'query': text})
            like_anchor(data, text)
            rows = 0
            for _ in range(options.runs):
                ours.append(kestu.call('library_search', {'query': text})[1])
                took, rows = like_anchor(data, text)
                theirs.append(took)
            k, s = statistics.median(ours), statistics.median(theirs)
            print(f'{text:16} {ms(k):8.2f} {ms(s):8.2f} {s / k:13.2f} {rows:5}')
        kestu.stop()

        print('\nstart-up: kestu-invoke library_get_track_count beside kestu-probe (ms, whole '
              'process)')
        some_file = next(os.path.join(d, f) for d, _, fs in os.walk(tree) for f in fs)
        env = dict(os.environ, KESTU_LOG='warn')
        ours, theirs = [], []
        for _ in range(options.runs):
            start = time.perf_counter()
            subprocess.run([tool, '--data-dir', data, 'library_get_track_count'], check=True,
                           stdout=subprocess.DEVNULL, env=env)
            ours.append(time.perf_counter() - start)
            start = time.perf_counter()
            subprocess.run([probe, some_file], check=True, stdout=subprocess.DEVNULL, env=env)
            theirs.append(time.perf_counter() - start)
        k, p = statistics.median(ours), statistics.median(theirs)
        print(f'{"kestu-invoke":16} {ms(k):8.1f}   (goal <= 40)\n{"kestu-probe":16} {ms(p):8.1f}')
    finally:
        if not options.keep:
            shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == '__main__':
    sys.exit(main())
