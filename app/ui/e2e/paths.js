import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';

const out = () => resolve(process.env.KESTU_UI_OUT || 'test-results');

export const fixtureDir = () => join(out(), 'fixtures');
export const musicDir = () => join(fixtureDir(), 'music', 'Test Artist - Test Album');

export function screenshotPath(name) {
  const dir = join(out(), 'screenshots');
  mkdirSync(dir, { recursive: true });
  return join(dir, `${name}.png`);
}
