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

const runs = Number(process.env.KESTU_BENCH_RUNS || 15);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const p90 = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length * 0.9)];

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
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
});
try {
  const [track] = await host.scanMusic();
  await host.ipc('player_play_file', { args: { path: track.path, cue_start_ms: null, cue_end_ms: null } });
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
  await context.addInitScript(installBridge);
  const page = await context.newPage();

  const time = async (url, ready) => {
    const samples = [];
    for (let i = 0; i < runs + 2; i++) {
      await page.goto('about:blank');
      const start = performance.now();
      await page.goto(url, { waitUntil: 'commit' });
      await ready();
      if (i >= 2) samples.push(performance.now() - start); // two warm-up loads
    }
    return samples;
  };
  const anchor = await time(`${host.url}/__test/anchor`, () =>
    page.locator('#anchor').waitFor({ state: 'visible' }));
  const nowPlaying = await time(host.url, () =>
    page.locator('[data-testid="np-title"]', { hasText: track.title }).waitFor({ state: 'visible' }));

  const { js, css } = sizes(process.env.KESTU_UI_DIST);
  const ms = (xs) => `median ${median(xs).toFixed(1)} ms, p90 ${p90(xs).toFixed(1)} ms`;
  console.log(`ui_startup: now-playing shows the track: ${ms(nowPlaying)} (goal < 300 ms)`);
  console.log(`ui_startup: anchor, a bare page from the same host: ${ms(anchor)}`);
  console.log(`ui_startup: script ${(js / 1024).toFixed(1)} KiB gzip (goal < 150 KiB), style sheet without fonts ${(css / 1024).toFixed(1)} KiB gzip`);
} finally {
  await browser.close();
  await host.stop();
}
