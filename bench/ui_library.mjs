// The library view with a large library, in Debian's Chromium against the test host and the real
// back end: 100,000 tracks, 10,000 albums and 2,000 artists written as rows. Times what the user
// waits for: a tab click until its first rows show, a search (from the debounce's end) until its
// results show, and the frame times while the track list and the album grid scroll (p95 of
// requestAnimationFrame deltas). Beside them, the anchor: a bare page from the same host.
//
// KESTU_UI_HOST as for the browser tests; KESTU_BENCH_RUNS (default 9) samples per figure.
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const ui = fileURLToPath(new URL('../app/ui/', import.meta.url));
const { chromium } = createRequire(join(ui, 'package.json'))('@playwright/test');
const { startHost } = await import(join(ui, 'e2e/host.js'));
const { installBridge } = await import(join(ui, 'e2e/bridge.js'));

const { shownAfterClick, searchShown, scrollFrames, median, pct } = await import('./ui/measure.mjs');
const { medianAndP90: ms } = await import('./ui/navigation.mjs');
const { chromiumLaunch } = await import('../tools/front-end/chromium.mjs');

const runs = Number(process.env.KESTU_BENCH_RUNS || 9);

// Clicks the tab named `tab` in the page and answers the milliseconds until `selector` is drawn.
const shownIn = (page, selector, tab) => page.evaluate(shownAfterClick, [selector, tab]);

const host = await startHost();
const browser = await chromium.launch(chromiumLaunch());
try {
  const started = performance.now();
  await host.library({ generate: { tracks: 100_000, albums: 10_000, artists: 2_000 } });
  console.log(`ui_library: wrote 100,000 rows in ${((performance.now() - started) / 1000).toFixed(1)} s`);
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
  await context.addInitScript(installBridge);
  // Marks when each search leaves the page, that is when the debounce has ended.
  await context.addInitScript(() => {
    const bridge = window.__KESTU__;
    const invoke = bridge.invoke;
    window.__KESTU_BENCH_SEARCH__ = {};
    bridge.invoke = (cmd, args) => {
      if (cmd === 'library_search_all') window.__KESTU_BENCH_SEARCH__[args.query] = performance.now();
      return invoke(cmd, args);
    };
  });
  const page = await context.newPage();

  const anchor = [];
  for (let i = 0; i < runs; i++) {
    await page.goto('about:blank');
    const start = performance.now();
    await page.goto(`${host.url}/__test/anchor`, { waitUntil: 'commit' });
    await page.locator('#anchor').waitFor();
    anchor.push(performance.now() - start);
  }

  // Clicks a tab on a freshly loaded page and waits for its first row. The page never goes
  // network-idle (the player status is polled every 250 ms): the start-up loads count as done
  // once the Folders tab, the one it opens on, shows its tree. So the Folders figure is the
  // whole page load up to the tree's first row.
  const tabs = { Albums: '.card-grid .card:not(.placeholder)', Artists: '.card-grid .card:not(.placeholder)', Tracks: '.track-row' };
  const tabTimes = { 'Folders (page load)': [] };
  for (let i = 0; i < runs; i++) {
    await page.goto('about:blank');
    const start = performance.now();
    await page.goto(host.url, { waitUntil: 'commit' });
    await page.locator('.tree-row').first().waitFor();
    tabTimes['Folders (page load)'].push(performance.now() - start);
  }
  for (const [name, row] of Object.entries(tabs)) {
    tabTimes[name] = [];
    for (let i = 0; i < runs; i++) {
      await page.goto(host.url);
      await page.locator('.tree-row').first().waitFor();
      tabTimes[name].push(await shownIn(page, row, name));
    }
  }

  // From the debounce's end: the page timestamps the search call, and we wait for the results.
  const search = [];
  await page.goto(host.url);
  for (let i = 0; i < runs; i++) {
    const query = `Track ${1000 + i * 7}`;
    // From the search call (the debounce's end) to the first result row painted.
    const elapsed = await page.evaluate(searchShown, query);
    search.push(elapsed);
    await page.getByRole('button', { name: 'Clear search' }).click();
  }

  // Frame deltas while a scroll container moves by a fixed step every frame.
  const frames = (selector, seconds) => page.evaluate(scrollFrames, [selector, seconds]);
  await page.goto(host.url);
  await page.getByRole('tab', { name: 'Tracks', exact: true }).click();
  await page.locator('.track-row').first().waitFor();
  const trackFrames = await frames('[data-testid="virtual-list"]', 4);
  await page.getByRole('tab', { name: 'Albums', exact: true }).click();
  await page.locator('.card-grid .card:not(.placeholder)').first().waitFor();
  const albumFrames = await frames('[data-testid="album-grid"]', 4);

  for (const [name, xs] of Object.entries(tabTimes)) {
    console.log(`ui_library: ${name} tab to first rows: ${ms(xs)} (goal < 300 ms)`);
  }
  console.log(`ui_library: search results after the debounce: ${search.length ? ms(search) : 'not measured'} (goal < 100 ms)`);
  console.log(`ui_library: track list scrolling frame p95 ${pct(trackFrames, 0.95).toFixed(1)} ms, median ${median(trackFrames).toFixed(1)} ms (goal p95 < 17 ms)`);
  console.log(`ui_library: album grid scrolling frame p95 ${pct(albumFrames, 0.95).toFixed(1)} ms, median ${median(albumFrames).toFixed(1)} ms (goal p95 < 17 ms)`);
  console.log(`ui_library: anchor, a bare page from the same host: ${ms(anchor)}`);
} finally {
  await browser.close();
  await host.stop();
}
