// Remote web client start-up on a phone-sized page, in Debian's Chromium against the remote
// server of the test host (TLS on loopback, the real back end playing a track): the time from
// navigation to the player screen showing the current track, beside the time to load a file
// of the same server (the anchor, its manifest), and the client's total transfer size after
// gzip, with and without the inlined font.
//
// KESTU_UI_HOST as for the browser tests; KESTU_REMOTE_WEB_DIST the built client (default: the
// release tree's); KESTU_BENCH_RUNS (default 15) navigations per figure.
import { createRequire } from 'node:module';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';
import { fileURLToPath } from 'node:url';

const web = fileURLToPath(new URL('../remote/web/', import.meta.url));
const { chromium } = createRequire(join(web, 'package.json'))('@playwright/test');
const { startHost } = await import(join(web, 'e2e/host.js'));
const { default: makeFixtures } = await import(join(web, 'e2e/global-setup.js'));
const { testCertificate } = await import(join(web, 'e2e/paths.js'));
const { chromiumLaunch } = await import('../tools/front-end/chromium.mjs');
const { medianAndP90: ms, navigationTimes } = await import('./ui/navigation.mjs');

const runs = Number(process.env.KESTU_BENCH_RUNS || 15);
const dist = process.env.KESTU_REMOTE_WEB_DIST ||
  fileURLToPath(new URL('../build/release/remote/web/dist', import.meta.url));

// Every file the client consists of, gzip-compressed, summed; and the same without fonts.
function transfer(dir) {
  let all = 0;
  let withoutFonts = 0;
  const walk = (d) => {
    for (const name of readdirSync(d)) {
      const path = join(d, name);
      if (statSync(path).isDirectory()) {
        walk(path);
        continue;
      }
      const bytes = readFileSync(path);
      all += gzipSync(bytes, { level: 9 }).length;
      const text = name.endsWith('.css') ? bytes.toString('utf8').replace(/@font-face\s*{[^}]*}/g, '') : bytes;
      withoutFonts += gzipSync(text, { level: 9 }).length;
    }
  };
  walk(dir);
  return { all, withoutFonts };
}

makeFixtures();
const host = await startHost();
const browser = await chromium.launch(
  chromiumLaunch([`--ignore-certificate-errors-spki-list=${testCertificate().spki}`]),
);
try {
  const tracks = await host.scanMusic();
  const track = tracks.find((t) => t.title === 'Sunrise');
  await host.ipc('player_play_file', { args: { path: track.path, cue_start_ms: null, cue_end_ms: null } });
  // No service worker: every navigation goes to the server, as a first visit does.
  const context = await browser.newContext({ viewport: { width: 390, height: 844 }, serviceWorkers: 'block' });
  const page = await context.newPage();

  const time = (url, ready) => navigationTimes(page, url, ready, runs);
  const anchor = await time(`${host.url}/manifest.json`, () => page.waitForLoadState('load'));
  const playing = await time(host.url, () =>
    page.getByTestId('now-playing').getByText(track.title).waitFor({ state: 'visible' }));

  const { all, withoutFonts } = transfer(dist);
  console.log(`remote_web_startup: player screen shows the track: ${ms(playing)} (goal < 500 ms)`);
  console.log(`remote_web_startup: anchor, the manifest from the same server: ${ms(anchor)}`);
  console.log(`remote_web_startup: all seven files ${(all / 1024).toFixed(1)} KiB gzip, ` +
    `without the font ${(withoutFonts / 1024).toFixed(1)} KiB (goal < 150 KB)`);
} finally {
  await browser.close();
  await host.stop();
}
