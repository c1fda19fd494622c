import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, renameSync } from 'node:fs';
import { join } from 'node:path';
import { musicDir, testCertificate } from './paths.js';

// Generated audio, made once per build tree: an album of three tracks on two discs in two
// folders, and a track whose title is markup.
export const TRACKS = [
  { dir: 'Test Artist/Two Discs/CD1', file: '01 - Sunrise.flac', title: 'Sunrise', disc: 1, tone: 440 },
  { dir: 'Test Artist/Two Discs/CD2', file: '01 - Noon.flac', title: 'Noon', disc: 2, tone: 550 },
  { dir: 'Test Artist/Two Discs/CD2', file: '02 - Dusk.flac', title: 'Dusk', disc: 2, tone: 660 },
  { dir: 'Markup', file: 'x.flac', title: '<img src=x onerror=alert(1)>', disc: 1, tone: 330, album: 'Markup' },
];

export default function globalSetup() {
  testCertificate();
  TRACKS.forEach((track, index) => {
    const dir = join(musicDir(), track.dir);
    mkdirSync(dir, { recursive: true });
    const path = join(dir, track.file);
    if (existsSync(path)) return;
    const partial = `${path}.${process.pid}.flac`;
    execFileSync('sox', ['-n', '-r', '44100', '-b', '16', '-c', '2', partial,
      'synth', '30', 'sine', String(track.tone), 'vol', '0.5']);
    execFileSync('metaflac', [`--set-tag=TITLE=${track.title}`, '--set-tag=ARTIST=Test Artist',
      `--set-tag=ALBUM=${track.album ?? 'Two Discs'}`, `--set-tag=TRACKNUMBER=${index + 1}`,
      `--set-tag=DISCNUMBER=${track.disc}`, partial]);
    renameSync(partial, path);
  });
}
