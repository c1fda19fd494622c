// The front ends' test host: the real back end on virtual audio devices, with the controls the
// browser tests and the benchmarks drive it by over HTTP on loopback.
import { spawn } from 'node:child_process';

// The host program the build made; asked for before anything is set up for it.
export function hostBinary() {
  const binary = process.env.KESTU_UI_HOST;
  if (!binary) throw new Error('KESTU_UI_HOST must be set');
  return binary;
}

// Starts `binary` with `args`, and `env` over this process's environment; waits up to `startMs`
// for the line that names the controls' address. Answers that address (`control`), a control
// request (a POST of `body` as JSON when one is given; the JSON answer), an own command through
// the real dispatcher, the host's error output so far, and stop().
export async function launchHost(binary, { args, env, startMs }) {
  const child = spawn(binary, args, {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: {
      ...process.env,
      KESTU_LOG: process.env.KESTU_LOG || 'warn',
      // A remote server that the host starts listens on loopback only.
      KESTU_REMOTE_BIND_ADDRESS: '127.0.0.1',
      ...env,
    },
  });
  let stderr = '';
  child.stderr.on('data', (chunk) => (stderr += chunk));
  const control = await new Promise((resolve, reject) => {
    let stdout = '';
    const timer = setTimeout(() => reject(new Error(`test host did not start:\n${stderr}`)), startMs);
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
    const response = await fetch(control + path, body === undefined ? {} : {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify(body),
    });
    return response.json();
  };
  // Rejects with the command's error.
  const ipc = async (cmd, commandArgs = {}) => {
    const envelope = await request(`/__ipc/${encodeURIComponent(cmd)}`, commandArgs);
    if (!envelope.ok) throw new Error(`${cmd}: ${JSON.stringify(envelope.error)}`);
    return envelope.value;
  };
  return {
    control,
    request,
    ipc,
    stderr: () => stderr,
    // Scans `folder` into the library and answers the first 100 tracks.
    async scanFolder(folder) {
      await ipc('library_scan_folder', { path: folder });
      return ipc('library_get_tracks_paginated', { limit: 100, offset: 0 });
    },
    async stop() {
      child.kill('SIGTERM');
      await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.on('exit', resolve)));
    },
  };
}
