import { copyFileSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { get } from 'node:https';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { hostBinary, launchHost } from '../../../tools/front-end/test-host.mjs';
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
  const binary = hostBinary();
  const dataDir = mkdtempSync(join(tmpdir(), 'kestu-remote-web-'));
  const config = join(dataDir, 'config', 'kestu');
  mkdirSync(config, { recursive: true });
  const cert = testCertificate();
  copyFileSync(join(cert.dir, 'cert.pem'), join(config, 'cert.pem'));
  copyFileSync(join(cert.dir, 'key.pem'), join(config, 'key.pem'));
  const remotePort = await freePort();
  const args = ['--data-dir', dataDir, '--remote-port', String(remotePort)];
  if (pin) args.push('--remote-pin', pin);
  const host = await launchHost(binary, {
    args,
    env: { XDG_CONFIG_HOME: join(dataDir, 'config') },
    startMs: 60_000,
  });
  const url = `https://127.0.0.1:${remotePort}`;
  // The remote server starts in the background: wait until it answers (bounded).
  const deadline = Date.now() + 60_000;
  while (!(await answers(`${url}/manifest.json`))) {
    if (Date.now() > deadline) throw new Error(`remote server did not start:\n${host.stderr()}`);
    await new Promise((r) => setTimeout(r, 100));
  }

  const { ipc, request } = host;
  return {
    url,
    ipc,
    output: () => request('/__test/output'),
    stopRemote: () => request('/__test/remote-stop', {}),
    // Scans the generated music and answers its tracks.
    scanMusic: () => host.scanFolder(musicDir()),
    async queueTracks(tracks) {
      for (const track of tracks) {
        await ipc('queue_add', {
          args: { path: track.path, play_next: false, cue_start_ms: null, cue_end_ms: null },
        });
      }
    },
    async stop() {
      await host.stop();
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
}
