import { test, expect, pauseClock } from './fixtures.js';
import { screenshotPath } from './paths.js';

const dot = (page) => page.getByTestId('status-dot');
const connected = (page) => expect(dot(page)).toHaveAttribute('title', 'Connected');

// Every WebSocket the page opens, with the frames it sends.
function watchSockets(page) {
  const sockets = [];
  page.on('websocket', (ws) => {
    const entry = { url: ws.url(), sent: [] };
    ws.on('framesent', (frame) => entry.sent.push(frame.payload));
    sockets.push(entry);
  });
  return sockets;
}

test.describe('sign-in', () => {
  test.use({ hostOptions: { pin: '4321' } });

  test('a stale token gets the PIN dialog; a wrong PIN is refused; the right one connects with its token', async ({ page, host }) => {
    await page.addInitScript(() => {
      if (!sessionStorage.getItem('seeded')) {
        localStorage.setItem('kestu_token', 'no-longer-known');
        sessionStorage.setItem('seeded', '1');
      }
    });
    const sockets = watchSockets(page);
    await page.goto(host.url);
    await expect(page.getByRole('heading', { name: 'Enter PIN' })).toBeVisible();
    await expect(page.getByText('This server requires a PIN to connect')).toBeVisible();
    expect(await page.evaluate(() => localStorage.getItem('kestu_token'))).toBeNull();
    expect(sockets).toHaveLength(0);

    const field = page.getByPlaceholder('••••');
    await expect(field).toHaveAttribute('maxlength', '20');
    await field.fill('1111');
    await field.press('Enter');
    await expect(page.getByTestId('pin-error')).toHaveText('Invalid PIN');

    await field.fill(' 4321 ');
    await page.getByRole('button', { name: 'Connect' }).click();
    await expect(page.getByRole('heading', { name: 'Enter PIN' })).toHaveCount(0);
    await connected(page);
    const token = await page.evaluate(() => localStorage.getItem('kestu_token'));
    expect(token).toMatch(/^[0-9a-f-]{36}$/);
    expect(sockets.at(-1).url).toBe(`${host.url.replace('https', 'wss')}/ws?token=${token}`);
  });
});

test('without a PIN: socket without token, service worker registered, commands only while open', async ({ page, host }) => {
  const sockets = watchSockets(page);
  await page.goto(host.url);
  await connected(page);
  expect(sockets[0].url).toBe(`${host.url.replace('https', 'wss')}/ws`);
  await expect(page.getByRole('heading', { name: 'Enter PIN' })).toHaveCount(0);

  const scope = await page.evaluate(async () => (await navigator.serviceWorker.ready).scope);
  expect(scope).toBe(`${host.url}/`);
  const cached = await page.evaluate(async () => {
    const cache = await caches.open('kestu-remote-v8');
    return (await cache.keys()).map((r) => new URL(r.url).pathname).sort();
  });
  expect(cached).toEqual(['/', '/icon-192.png', '/icon-512.png', '/manifest.json']);

  await page.getByRole('button', { name: 'Next' }).click();
  await expect.poll(() => sockets[0].sent).toContain('{"type":"Next"}');
});

test('a dropped socket reconnects after 3 s; after ServerShutdown nothing reconnects', async ({ page, host }) => {
  await page.clock.install();
  const opened = [];
  let drop = null;
  await page.routeWebSocket(/\/ws/, (ws) => {
    opened.push(Date.now());
    const server = ws.connectToServer();
    drop ??= () => server.close();
  });
  await page.goto(host.url);
  await connected(page);
  await pauseClock(page); // no reconnect before the 3 s are run
  expect(opened).toHaveLength(1);

  drop();
  await expect(dot(page)).toHaveAttribute('title', 'Disconnected');
  await page.clock.runFor(2500);
  expect(opened).toHaveLength(1);
  await page.clock.runFor(600);
  await connected(page);
  expect(opened).toHaveLength(2);

  await host.stopRemote();
  await expect(dot(page)).toHaveAttribute('title', 'Disconnected');
  await page.clock.runFor(10_000);
  expect(opened).toHaveLength(2);
});

test('controls reach the engine: play and pause on the virtual output, the player screen follows', async ({ page, host }) => {
  const tracks = await host.scanMusic();
  const sunrise = tracks.find((t) => t.title === 'Sunrise');
  await host.queueTracks([sunrise]);
  const sockets = watchSockets(page);
  await page.goto(host.url);
  await connected(page);
  await expect(page.getByText('Not Playing')).toBeVisible();

  await page.getByRole('button', { name: 'Play/Pause' }).click();
  await expect.poll(() => sockets[0].sent).toContain('{"type":"Toggle"}');
  await expect.poll(async () => (await host.output()).streams.some((s) => s.playing && s.frames > 0)).toBe(true);
  const screen = page.getByTestId('now-playing');
  await expect(screen.getByText('Sunrise')).toBeVisible();
  await expect(screen.getByText('Test Artist')).toBeVisible();
  await expect(page.getByTestId('format-line')).toContainText('FLAC');
  await expect(page.getByTestId('format-line')).toContainText('44.1kHz / 16-bit');
  await expect(screen.getByTestId('duration')).toHaveText('0:30');
  await page.screenshot({ path: screenshotPath('phone-playing') });

  await page.getByRole('button', { name: 'Play/Pause' }).click();
  await expect.poll(async () => (await host.output()).streams.some((s) => s.playing)).toBe(false);

  await page.getByRole('button', { name: 'Stop' }).click();
  await expect(page.getByTestId('format-line')).toHaveText('');
  await page.screenshot({ path: screenshotPath('phone-now-playing') });
});

test('a title made of markup is shown as text', async ({ page, host }) => {
  const tracks = await host.scanMusic();
  const markup = tracks.find((t) => t.title.startsWith('<img'));
  await host.queueTracks([markup]);
  let alerted = false;
  page.on('dialog', (dialog) => {
    alerted = true;
    dialog.dismiss();
  });
  await page.goto(host.url);
  await connected(page);
  await page.getByRole('button', { name: 'Play/Pause' }).click();
  await expect(page.getByTestId('now-playing').getByText('<img src=x onerror=alert(1)>', { exact: true })).toBeVisible();
  await expect(page.locator('#app img[src="x"]')).toHaveCount(0);
  expect(alerted).toBe(false);
});

test('back button: two presses within 2 s leave, a later press warns again', async ({ page, host }) => {
  await page.clock.install();
  await page.goto(host.url);
  await connected(page);
  await pauseClock(page); // the two quick presses stay within 2 s
  expect(await page.evaluate(() => history.state)).toEqual({ kestu: 'guard' });
  const alert = page.getByTestId('alert');

  await page.goBack();
  await expect(alert).toHaveText('Press back again to leave Kestu Remote');
  expect(await page.evaluate(() => history.state)).toEqual({ kestu: 0 });
  await page.clock.runFor(2500);
  await page.goBack(); // more than 2 s later: warns again
  await expect(alert).toHaveText('Press back again to leave Kestu Remote');
  await page.goBack(); // within 2 s: stays on the first entry, the next press leaves
  await expect.poll(() => page.evaluate(() => history.state)).toEqual({ kestu: 'base' });
});

test('phone and tablet layouts, switching while running, pane width bounds', async ({ page, host }) => {
  // A library and a queue, so that the screenshots show rows as well as the frames.
  const tracks = await host.scanMusic();
  await host.queueTracks(tracks);
  await page.addInitScript(() => localStorage.setItem('kestu-remote-panel-width-v2', '700'));
  await page.goto(host.url);
  await connected(page);
  await expect(page.getByRole('button', { name: 'Library', exact: true })).toBeVisible();
  await page.getByRole('button', { name: 'Queue', exact: true }).click();
  await expect(page.getByTestId('queue-screen').getByRole('listitem')).toHaveCount(4);
  await expect(page.getByTestId('mini-player')).toBeVisible();
  await page.screenshot({ path: screenshotPath('phone-queue') });
  await page.getByRole('button', { name: 'Library', exact: true }).click();
  await expect(page.getByTestId('folder-row').first()).toBeVisible();
  await page.screenshot({ path: screenshotPath('phone-library') });
  await page.getByRole('button', { name: 'Playing', exact: true }).click();
  await expect(page.getByTestId('mini-player')).toHaveCount(0);
  await page.screenshot({ path: screenshotPath('phone-390x844') });

  await page.setViewportSize({ width: 1280, height: 800 });
  await expect(page.getByRole('button', { name: 'Folders', exact: true })).toBeVisible();
  // 700 is outside 25-50 % of 1280: the default 40 % (512 px).
  await expect.poll(async () => (await page.getByTestId('right-pane').boundingBox()).width).toBe(512);
  const handle = await page.getByTestId('pane-handle').boundingBox();
  await page.mouse.move(handle.x + 3, handle.y + 100);
  await page.mouse.down();
  await page.mouse.move(handle.x - 300, handle.y + 100);
  await page.mouse.up();
  expect((await page.getByTestId('right-pane').boundingBox()).width).toBe(640); // clamped at 50 %
  expect(await page.evaluate(() => localStorage.getItem('kestu-remote-panel-width-v2'))).toBe('640');
  await page.getByRole('button', { name: 'Queue', exact: true }).click();
  await expect(page.getByRole('button', { name: 'Back to Now Playing' })).toBeVisible();
  await page.screenshot({ path: screenshotPath('tablet-1280x800-queue') });
  await page.getByRole('button', { name: 'Back to Now Playing' }).click();
  await page.getByRole('button', { name: 'Albums', exact: true }).click();
  await expect(page.getByTestId('album-card')).toHaveCount(2);
  await page.screenshot({ path: screenshotPath('tablet-1280x800') });

  await page.setViewportSize({ width: 1280, height: 480 }); // under 500 px high: the phone layout
  await expect(page.getByRole('button', { name: 'Library', exact: true })).toBeVisible();
});

test('search waits 300 ms after the last edit', async ({ page, host }) => {
  await page.clock.install();
  const searches = [];
  page.on('request', (r) => r.url().includes('/api/library/search_all') && searches.push(r.url()));
  await page.goto(host.url);
  await connected(page);
  await pauseClock(page); // no search before the 300 ms are run
  await page.getByRole('button', { name: 'Search', exact: true }).click();
  const field = page.getByPlaceholder('Search tracks, albums, artists...');
  await field.pressSequentially('Sun');
  await field.fill('');
  await page.clock.runFor(1000);
  expect(searches).toHaveLength(0);
  await expect(page.getByText('Type to search your library')).toBeVisible();

  await field.pressSequentially('Sun');
  await page.clock.runFor(200);
  expect(searches).toHaveLength(0);
  await page.clock.runFor(150);
  await expect.poll(() => searches).toEqual([`${host.url}/api/library/search_all?q=Sun`]);
});
