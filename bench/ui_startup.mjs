// Desktop front end start-up, in Debian's Chromium against the test host and the real back end:
// the time from navigation to the now-playing panel showing the track that plays, beside the
// time to show a bare page from the same host (the anchor), and the page's script and style
// sheet sizes after gzip (the style sheet without its inlined fonts).
//
// KESTU_UI_HOST, KESTU_UI_DIST and KESTU_UI_OUT as for the browser tests; KESTU_BENCH_RUNS
// (default 15) navigations per figure.
import { createRequire } from 'node:module';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';
import { fileURLToPath } from 'node:url';

const ui = fileURLToPath(new URL('../app/ui/', import.meta.url));
const { chromium } = createRequire(join(ui, 'package.json'))('@playwright/test');
const { startHost } = await import(join(ui, 'e2e/host.js'));
const { default: makeFixtures } = await import(join(ui, 'e2e/global-setup.js'));
const { installBridge } = await import(join(ui, 'e2e/bridge.js'));
const { chromiumLaunch } = await import('../tools/front-end/chromium.mjs');
const { medianAndP90: ms, navigationTimes } = await import('./ui/navigation.mjs');

const runs = Number(process.env.KESTU_BENCH_RUNS || 15);

function sizes(dist) {
  const assets = join(dist, 'assets');
  const out = {};
  for (const name of readdirSync(assets)) {
    let text = readFileSync(join(assets, name), 'utf8');
    if (name.endsWith('.css')) text = text.replace(/@font-face\s*{[^}]*}/g, '');
    out[name.endsWith('.js') ? 'js' : 'css'] = gzipSync(text, { level: 9 }).length;
  }
  return out;
}

makeFixtures();
const host = await startHost();
const browser = await chromium.launch(chromiumLaunch());
try {
  const [track] = await host.scanMusic();
  await host.ipc('player_play_file', { args: { path: track.path, cue_start_ms: null, cue_end_ms: null } });
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
  await context.addInitScript(installBridge);
  const page = await context.newPage();

  const time = (url, ready) => navigationTimes(page, url, ready, runs);
  const anchor = await time(`${host.url}/__test/anchor`, () =>
    page.locator('#anchor').waitFor({ state: 'visible' }));
  const nowPlaying = await time(host.url, () =>
    page.locator('[data-testid="np-title"]', { hasText: track.title }).waitFor({ state: 'visible' }));

  const { js, css } = sizes(process.env.KESTU_UI_DIST);
  console.log(`ui_startup: now-playing shows the track: ${ms(nowPlaying)} (goal < 300 ms)`);
  console.log(`ui_startup: anchor, a bare page from the same host: ${ms(anchor)}`);
  console.log(`ui_startup: script ${(js / 1024).toFixed(1)} KiB gzip (goal < 150 KiB), style sheet without fonts ${(css / 1024).toFixed(1)} KiB gzip`);
} finally {
  await browser.close();
  await host.stop();
}
