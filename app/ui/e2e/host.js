import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { hostBinary, launchHost } from '../../../tools/front-end/test-host.mjs';
import { musicDir } from './paths.js';

// Starts the test host on a fresh data folder: the real back end on virtual audio devices. With
// `dataDir`, on that folder, which then outlives the host (a benchmark hands it on to the window).
export async function startHost({ dataDir: given } = {}) {
  const binary = hostBinary();
  const dataDir = given ?? mkdtempSync(join(tmpdir(), 'kestu-ui-'));
  const host = await launchHost(binary, {
    args: ['--data-dir', dataDir],
    // The start-at-login file goes into the data folder, never into the user's own config.
    env: { XDG_CONFIG_HOME: dataDir },
    startMs: 30_000,
  });
  const { request } = host;
  return {
    url: host.control,
    ipc: host.ipc,
    emit: (event, payload) => request('/__test/emit', { event, payload }),
    dialogAnswers: (answers) => request('/__test/dialog', { answers }),
    features: () => request('/__test/features'),
    updater: (script) => request('/__test/updater', script),
    build: (facts) => request('/__test/build', facts),
    // Scripted answers of an own command ({value} or {error}, "hold" to wait for release).
    script: (command, answers) => request('/__test/script', { command, answers }),
    release: (command) => request('/__test/release', { command }),
    output: () => request('/__test/output'),
    // Writes library rows without audio files: {tracks: [...]} and/or {generate: {tracks, albums, artists}}.
    library: (rows) => request('/__test/library', rows),
    // Scans the generated album into the library and answers its tracks in album order.
    scanMusic: () => host.scanFolder(musicDir()),
    async stop() {
      await host.stop();
      if (!given) rmSync(dataDir, { recursive: true, force: true });
    },
  };
}
