import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, renameSync } from 'node:fs';
import { join } from 'node:path';
import { fixtureDir } from './paths.js';

// Generated audio: three tagged FLAC tracks of one album, made once per build tree.
export const TRACKS = [
  { file: '01 - Sunrise.flac', title: 'Sunrise', seconds: 40, tone: 440 },
  { file: '02 - Noon.flac', title: 'Noon', seconds: 40, tone: 550 },
  { file: '03 - Dusk.flac', title: 'Dusk', seconds: 40, tone: 660 },
];

export default function globalSetup() {
  const dir = join(fixtureDir(), 'music', 'Test Artist - Test Album');
  mkdirSync(dir, { recursive: true });
  TRACKS.forEach((track, index) => {
    const path = join(dir, track.file);
    if (existsSync(path)) return;
    const partial = `${path}.${process.pid}.flac`;
    execFileSync('sox', ['-n', '-r', '44100', '-b', '16', '-c', '2', partial,
      'synth', String(track.seconds), 'sine', String(track.tone), 'vol', '0.5']);
    execFileSync('metaflac', [`--set-tag=TITLE=${track.title}`, '--set-tag=ARTIST=Test Artist',
      '--set-tag=ALBUM=Test Album', `--set-tag=TRACKNUMBER=${index + 1}`, '--set-tag=DISCNUMBER=1',
      partial]);
    renameSync(partial, path);
  });
}
