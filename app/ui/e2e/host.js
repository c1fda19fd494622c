import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { musicDir } from './paths.js';

// Starts the test host on a fresh data folder: the real back end on virtual audio devices. With
// `dataDir`, on that folder, which then outlives the host (a benchmark hands it on to the window).
export async function startHost({ dataDir: given } = {}) {
  const binary = process.env.KESTU_UI_HOST;
  if (!binary) throw new Error('KESTU_UI_HOST must be set');
  const dataDir = given ?? mkdtempSync(join(tmpdir(), 'kestu-ui-'));
  const child = spawn(binary, ['--data-dir', dataDir], {
    stdio: ['ignore', 'pipe', 'pipe'],
    // The start-at-login file goes into the data folder, never into the user's own config.
    env: {
      ...process.env,
      XDG_CONFIG_HOME: dataDir,
      KESTU_LOG: process.env.KESTU_LOG || 'warn',
      // A remote server that a test switches on listens on loopback only.
      KESTU_REMOTE_BIND_ADDRESS: '127.0.0.1',
    },
  });
  let stderr = '';
  child.stderr.on('data', (chunk) => (stderr += chunk));
  const url = await new Promise((resolve, reject) => {
    let stdout = '';
    const timer = setTimeout(() => reject(new Error(`test host did not start:\n${stderr}`)), 30_000);
    child.stdout.on('data', (chunk) => {
      stdout += chunk;
      const match = /listening (http:\/\/\S+)/.exec(stdout);
      if (match) {
        clearTimeout(timer);
        resolve(match[1]);
      }
    });
    child.on('exit', (code) => reject(new Error(`test host exited with ${code}:\n${stderr}`)));
  });

  const request = async (path, body) => {
    const response = await fetch(url + path, body === undefined ? {} : {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify(body),
    });
    return response.json();
  };
  return {
    url,
    // An own command through the real dispatcher; rejects with the command's error.
    async ipc(cmd, args = {}) {
      const envelope = await request(`/__ipc/${encodeURIComponent(cmd)}`, args);
      if (!envelope.ok) throw new Error(`${cmd}: ${JSON.stringify(envelope.error)}`);
      return envelope.value;
    },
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
    async scanMusic() {
      await this.ipc('library_scan_folder', { path: musicDir() });
      return this.ipc('library_get_tracks_paginated', { limit: 100, offset: 0 });
    },
    async stop() {
      child.kill('SIGTERM');
      await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.on('exit', resolve)));
      if (!given) rmSync(dataDir, { recursive: true, force: true });
    },
  };
}
