import { spawn } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { get } from 'node:https';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { musicDir, testCertificate } from './paths.js';

const freePort = () =>
  new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });

// Whether a GET over TLS (any certificate) answers 200.
const answers = (url) =>
  new Promise((resolve) => {
    const req = get(url, { rejectUnauthorized: false }, (res) => {
      res.resume();
      resolve(res.statusCode === 200);
    });
    req.on('error', () => resolve(false));
  });

// Starts the test host on a fresh data folder with the remote server enabled on loopback
// (behind `pin` when given), using the run's certificate. Answers the remote server's address
// (https://127.0.0.1:PORT) and the host's own controls.
export async function startHost({ pin } = {}) {
  const binary = process.env.KESTU_UI_HOST;
  if (!binary) throw new Error('KESTU_UI_HOST must be set');
  const dataDir = mkdtempSync(join(tmpdir(), 'kestu-remote-web-'));
  const config = join(dataDir, 'config', 'kestu');
  mkdirSync(config, { recursive: true });
  const cert = testCertificate();
  copyFileSync(join(cert.dir, 'cert.pem'), join(config, 'cert.pem'));
  copyFileSync(join(cert.dir, 'key.pem'), join(config, 'key.pem'));
  const remotePort = await freePort();
  const args = ['--data-dir', dataDir, '--remote-port', String(remotePort)];
  if (pin) args.push('--remote-pin', pin);
  const child = spawn(binary, args, {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: {
      ...process.env,
      KESTU_LOG: process.env.KESTU_LOG || 'warn',
      KESTU_REMOTE_BIND_ADDRESS: '127.0.0.1',
      XDG_CONFIG_HOME: join(dataDir, 'config'),
    },
  });
  let stderr = '';
  child.stderr.on('data', (chunk) => (stderr += chunk));
  const control = await new Promise((resolve, reject) => {
    let stdout = '';
    const timer = setTimeout(() => reject(new Error(`test host did not start:\n${stderr}`)), 60_000);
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
  const url = `https://127.0.0.1:${remotePort}`;
  // The remote server starts in the background: wait until it answers (bounded).
  const deadline = Date.now() + 60_000;
  while (!(await answers(`${url}/manifest.json`))) {
    if (Date.now() > deadline) throw new Error(`remote server did not start:\n${stderr}`);
    await new Promise((r) => setTimeout(r, 100));
  }

  const call = async (path, body) => {
    const response = await fetch(control + path, body === undefined ? {} : {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify(body),
    });
    return response.json();
  };
  return {
    url,
    async ipc(cmd, args = {}) {
      const envelope = await call(`/__ipc/${encodeURIComponent(cmd)}`, args);
      if (!envelope.ok) throw new Error(`${cmd}: ${JSON.stringify(envelope.error)}`);
      return envelope.value;
    },
    output: () => call('/__test/output'),
    stopRemote: () => call('/__test/remote-stop', {}),
    // Scans the generated music and answers its tracks.
    async scanMusic() {
      await this.ipc('library_scan_folder', { path: musicDir() });
      return this.ipc('library_get_tracks_paginated', { limit: 100, offset: 0 });
    },
    async queueTracks(tracks) {
      for (const track of tracks) {
        await this.ipc('queue_add', {
          args: { path: track.path, play_next: false, cue_start_ms: null, cue_end_ms: null },
        });
      }
    },
    async stop() {
      child.kill('SIGTERM');
      await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.on('exit', resolve)));
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
}
