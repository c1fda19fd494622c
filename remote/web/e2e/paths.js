import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';

export const outDir = () => resolve(process.env.KESTU_REMOTE_WEB_OUT || 'test-results');
export const fixtureDir = () => join(outDir(), 'fixtures');
export const musicDir = () => join(fixtureDir(), 'music');

export function screenshotPath(name) {
  const dir = join(outDir(), 'screenshots');
  mkdirSync(dir, { recursive: true });
  return join(dir, `${name}.png`);
}

// One certificate for every server of the run, so that the browser can trust its public key
// (the service worker registers only on a trusted origin). Made once per build tree; answers
// its folder and the base64 SHA-256 of its public key.
export function testCertificate() {
  const dir = join(fixtureDir(), 'cert');
  const spkiFile = join(dir, 'spki.txt');
  if (!existsSync(spkiFile)) {
    const work = `${dir}.${process.pid}`;
    mkdirSync(work, { recursive: true });
    execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256',
      '-nodes', '-keyout', join(work, 'key.pem'), '-out', join(work, 'cert.pem'), '-days', '3650',
      '-subj', '/CN=localhost', '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1'], { stdio: 'ignore' });
    const der = execFileSync('openssl', ['pkey', '-in', join(work, 'key.pem'), '-pubout', '-outform', 'der']);
    const hash = execFileSync('openssl', ['dgst', '-sha256', '-binary'], { input: der });
    writeFileSync(join(work, 'spki.txt'), hash.toString('base64'));
    mkdirSync(fixtureDir(), { recursive: true });
    try {
      renameSync(work, dir);
    } catch {
      // another process made it first
    }
  }
  return { dir, spki: readFileSync(spkiFile, 'utf8').trim() };
}
