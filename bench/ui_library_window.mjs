// The library view in the real window: the release kestu (its test build on virtual audio
// devices, open to WebDriver) in WebKitGTK under a virtual display, on libraries of 20,000 and
// 100,000 tracks written as rows by the test host (10 tracks an album, 5 albums an artist).
// Times what the user waits for, measured by the page's own clock (bench/ui/measure.mjs):
// - the page load until the folder tree's first row is drawn (the view it opens on);
// - a tab click until the tab's first rows are drawn (Albums, Artists, Tracks, back to Folders);
// - a search, from its call leaving the page (the end of the 300 ms debounce) until its first
//   result row is drawn;
// - frame times while the track list and the album grid scroll by 120 px a frame (p95 of the
//   animation-frame deltas; the display refreshes at 60 Hz, so 16.7 ms is the floor), and beside
//   the track list the same scrolling over a plain list of its size, the engine's own cost of
//   drawing that area each frame.
// The web view draws without compositing here (Xvfb has no GPU), as every window test does.
//
// KESTU_UI_HOST, KESTU_GUI_PLAYER (default: beside the test host), KESTU_BENCH_RUNS (default 9)
// samples per figure, KESTU_BENCH_SIZES (default "20000,100000").
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const ui = fileURLToPath(new URL('../app/ui/', import.meta.url));
const { startHost } = await import(join(ui, 'e2e/host.js'));
const { shownAfterClick, shownSinceNavigation, searchShown, scrollFrames, median, pct } = await import(
  './ui/measure.mjs'
);

const runs = Number(process.env.KESTU_BENCH_RUNS || 9);
const sizes = (process.env.KESTU_BENCH_SIZES || '20000,100000').split(',').map(Number);
const player = process.env.KESTU_GUI_PLAYER || join(dirname(process.env.KESTU_UI_HOST), 'kestu-gui-player');
const ms = (xs) => `median ${median(xs).toFixed(1)} ms, p90 ${pct(xs, 0.9).toFixed(1)} ms, p95 ${pct(xs, 0.95).toFixed(1)} ms`;

// A program whose file descriptor 3 is a pipe: answers its first line (Xvfb's display number,
// the bus address).
function startWithLine(command, args) {
  const child = spawn(command, args, { stdio: ['ignore', 'ignore', 'inherit', 'pipe'] });
  return new Promise((resolve, reject) => {
    let text = '';
    child.stdio[3].on('data', (chunk) => {
      text += chunk;
      const end = text.indexOf('\n');
      if (end >= 0) resolve({ child, line: text.slice(0, end).trim() });
    });
    child.on('exit', (code) => reject(new Error(`${command} exited with ${code}`)));
  });
}

const freePort = () =>
  new Promise((resolve) => {
    const server = createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });

const wait = (msec) => new Promise((resolve) => setTimeout(resolve, msec));

// WebKitWebDriver with one session whose browser is our program.
async function openWindow(env) {
  const port = await freePort();
  const driver = spawn('WebKitWebDriver', [`--port=${port}`, '--host=local'], {
    stdio: ['ignore', 'ignore', 'inherit'],
    env: { ...process.env, ...env },
  });
  const base = `http://127.0.0.1:${port}`;
  const request = async (method, path, body) => {
    const response = await fetch(base + path, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    return (await response.json()).value;
  };
  for (let i = 0; ; i++) {
    try {
      if ((await request('GET', '/status')).ready) break;
    } catch {
      // not listening yet
    }
    if (i > 300) throw new Error('WebKitWebDriver did not start');
    await wait(100);
  }
  const session = await request('POST', '/session', {
    capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: player, args: [] } } },
  });
  if (!session.sessionId) throw new Error(`no session: ${JSON.stringify(session)}`);
  const s = `/session/${session.sessionId}`;
  await request('POST', `${s}/timeouts`, { script: 180_000, pageLoad: 120_000 });
  const url = await request('GET', `${s}/url`);
  return {
    url,
    navigate: (to) => request('POST', `${s}/url`, { url: to }),
    // Runs one of the measure functions in the page with `arg`; answers its result.
    async run(fn, arg) {
      const script = `const done = arguments[arguments.length - 1];
        (${fn.toString()})(arguments[0]).then(done, (e) => done({ error: String(e) }));`;
      const value = await request('POST', `${s}/execute/async`, { script, args: [arg] });
      if (value && typeof value === 'object' && !Array.isArray(value) && ('error' in value || 'message' in value)) {
        throw new Error(`page script failed: ${JSON.stringify(value)}`);
      }
      return value;
    },
    script: (body) => request('POST', `${s}/execute/sync`, { script: body, args: [] }),
    async close() {
      await request('DELETE', s).catch(() => {});
      driver.kill('SIGTERM');
      await new Promise((resolve) => (driver.exitCode !== null ? resolve() : driver.on('exit', resolve)));
    },
  };
}

const clickByName = (name) => `
  const b = [...document.querySelectorAll('button')].find((e) =>
    (e.getAttribute('aria-label') || e.title || e.textContent).trim() === ${JSON.stringify(name)});
  if (b) b.click();
  return !!b;`;

const xvfb = await startWithLine('Xvfb', ['-displayfd', '3', '-screen', '0', '1920x1080x24', '-nolisten', 'tcp', '-noreset']);
const bus = await startWithLine('dbus-daemon', ['--session', '--nofork', '--print-address=3']);
const results = [];
try {
  for (const tracks of sizes) {
    const dataDir = mkdtempSync(join(tmpdir(), 'kestu-bench-window-ui-'));
    try {
      const started = performance.now();
      const host = await startHost({ dataDir });
      await host.library({ generate: { tracks, albums: tracks / 10, artists: tracks / 50 } });
      await host.ipc('library_get_folders'); // builds and stores the folder-tree cache, as a scan does
      await host.stop();
      console.log(`ui_library_window: wrote ${tracks} rows in ${((performance.now() - started) / 1000).toFixed(1)} s`);

      const window = await openWindow({
        DISPLAY: `:${xvfb.line}`,
        DBUS_SESSION_BUS_ADDRESS: bus.line,
        WAYLAND_DISPLAY: '',
        GDK_BACKEND: 'x11',
        NO_AT_BRIDGE: '1',
        WEBKIT_DISABLE_COMPOSITING_MODE: '1',
        WEBKIT_DISABLE_DMABUF_RENDERER: '1',
        KESTU_DATA_DIR: dataDir,
        XDG_CONFIG_HOME: dataDir,
        KESTU_LOG: 'warn',
        KESTU_REMOTE_BIND_ADDRESS: '127.0.0.1',
      });
      try {
        const figures = { tracks };
        await window.run(shownSinceNavigation, '.tree-row'); // the first start, not counted
        figures.load = [];
        for (let i = 0; i < runs; i++) {
          await window.navigate(window.url);
          figures.load.push(await window.run(shownSinceNavigation, '.tree-row'));
        }
        const tabs = {
          Albums: '.card-grid .card:not(.placeholder)',
          Artists: '.card-grid .card:not(.placeholder)',
          Tracks: '.track-row',
          Folders: '.tree-row',
        };
        figures.tabs = Object.fromEntries(Object.keys(tabs).map((name) => [name, []]));
        for (let i = 0; i < runs; i++) {
          await window.navigate(window.url);
          await window.run(shownSinceNavigation, '.tree-row');
          for (const [name, row] of Object.entries(tabs)) {
            figures.tabs[name].push(await window.run(shownAfterClick, [row, name]));
          }
        }

        await window.navigate(window.url);
        await window.run(shownSinceNavigation, '.tree-row');
        figures.search = [];
        for (let i = 0; i < runs; i++) {
          figures.search.push(await window.run(searchShown, `Track ${1000 + i * 7}`));
          await window.script(clickByName('Clear search'));
        }

        await window.run(shownAfterClick, ['.track-row', 'Tracks']);
        figures.trackFrames = await window.run(scrollFrames, ['[data-testid="virtual-list"]', 4]);
        figures.plainFrames = await window.run(scrollFrames, ['[data-testid="virtual-list"]', 4, true]);
        await window.run(shownAfterClick, ['.card-grid .card:not(.placeholder)', 'Albums']);
        figures.albumFrames = await window.run(scrollFrames, ['[data-testid="album-grid"]', 4]);
        results.push(figures);
      } finally {
        await window.close();
      }
    } finally {
      rmSync(dataDir, { recursive: true, force: true });
    }
  }
} finally {
  bus.child.kill('SIGTERM');
  xvfb.child.kill('SIGTERM');
}

for (const f of results) {
  const n = f.tracks.toLocaleString('en');
  const goal = (met, text) => `(goal ${text}${f.tracks >= 100_000 ? (met ? ': met' : ': BEHIND') : ''})`;
  console.log(`ui_library_window: ${n} tracks: page load to the folder tree's first row: ${ms(f.load)} ${goal(median(f.load) < 300, '< 300 ms')}`);
  for (const [name, xs] of Object.entries(f.tabs)) {
    console.log(`ui_library_window: ${n} tracks: ${name} tab to first rows: ${ms(xs)}`);
  }
  console.log(`ui_library_window: ${n} tracks: search results after the debounce: ${ms(f.search)} ${goal(pct(f.search, 0.95) < 100, 'p95 < 100 ms')}`);
  const p95 = (xs) => pct(xs, 0.95);
  console.log(`ui_library_window: ${n} tracks: track list scrolling frame p95 ${p95(f.trackFrames).toFixed(1)} ms, median ${median(f.trackFrames).toFixed(1)} ms, ${f.trackFrames.length} frames ${goal(p95(f.trackFrames) < 17, 'p95 < 17 ms')}`);
  console.log(`ui_library_window: ${n} tracks: anchor, a plain list of the track list's size scrolled the same way: frame p95 ${p95(f.plainFrames).toFixed(1)} ms, median ${median(f.plainFrames).toFixed(1)} ms, ${f.plainFrames.length} frames`);
  console.log(`ui_library_window: ${n} tracks: album grid scrolling frame p95 ${p95(f.albumFrames).toFixed(1)} ms, median ${median(f.albumFrames).toFixed(1)} ms, ${f.albumFrames.length} frames`);
}
