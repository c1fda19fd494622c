import { test, expect } from './fixtures.js';
import { musicDir, screenshotPath } from './paths.js';

const connected = (page) => expect(page.getByTestId('status-dot')).toHaveAttribute('title', 'Connected');

// The API requests the page makes (method and path), in order.
function watchApi(page) {
  const calls = [];
  page.on('request', (r) => {
    const url = new URL(r.url());
    if (url.pathname.startsWith('/api/') && !['/api/player', '/api/artwork'].includes(url.pathname))
      calls.push(`${r.method()} ${url.pathname}${r.method() === 'POST' && r.postData() ? ` ${r.postData()}` : ''}`);
  });
  return calls;
}

test('queue: play, remove, drag reorder (not onto itself), clear, save as playlist', async ({ page, host }) => {
  const tracks = await host.scanMusic();
  const album = tracks.filter((t) => !t.title.startsWith('<'));
  await host.queueTracks(album);
  await page.goto(host.url);
  await connected(page);
  await page.getByRole('button', { name: 'Queue', exact: true }).click();
  const entries = page.getByTestId('queue-screen').getByRole('listitem');
  const rows = entries.getByTestId('queue-name');
  await expect(rows).toHaveCount(3);

  const grip = (i) => entries.nth(i).getByRole('button', { name: 'Drag to reorder' });
  const drag = async (from, to) => {
    const a = await grip(from).boundingBox();
    const b = await entries.nth(to).boundingBox();
    await page.mouse.move(a.x + 4, a.y + 4);
    await page.mouse.down();
    await page.mouse.move(b.x + 40, b.y + b.height / 2, { steps: 5 });
    await page.mouse.up();
  };
  const moves = [];
  page.on('request', (r) => r.url().endsWith('/api/queue/move') && moves.push(r.postDataJSON()));
  const before = await rows.allTextContents();
  await drag(0, 0);
  await drag(0, 2);
  await expect.poll(() => moves).toEqual([{ from: 0, to: 2 }]);
  // The rows follow the engine's answer, which may come after the request: waited for, then the
  // engine's queue must be the order they show.
  const order = [...before.slice(1), before[0]];
  await expect(rows).toHaveText(order);
  expect((await host.ipc('queue_get')).tracks.map((t) => t.title)).toEqual(order);

  await entries.nth(1).getByRole('button', { name: 'Remove' }).click();
  await expect(rows).toHaveCount(2);

  await page.getByRole('button', { name: 'Save as Playlist' }).click();
  const name = page.getByPlaceholder('My Playlist');
  await name.fill('Evening');
  await name.press('Enter');
  await expect(page.getByTestId('alert')).toHaveText('Saved playlist: Evening');
  expect((await host.ipc('playlist_list')).map((p) => p.name)).toContain('Evening');

  await entries.nth(0).getByRole('button', { name: 'Play' }).click();
  await expect(page.getByTestId('now-playing')).toBeVisible();
  await page.getByRole('button', { name: 'Queue', exact: true }).click();
  await page.getByRole('button', { name: 'Clear All' }).click();
  await expect(page.getByText('Queue is empty')).toBeVisible();
  await page.getByRole('button', { name: 'Save as Playlist' }).click();
  await expect(page.getByTestId('alert')).toHaveText('Queue is empty');
});

test('folders: play all sends stop, clear, the appends in order and play; the back button closes the folder', async ({ page, host }) => {
  await host.scanMusic();
  await page.goto(host.url);
  await connected(page);
  await page.getByRole('button', { name: 'Library', exact: true }).click();
  // Walk down to CD2 (two tracks).
  for (const name of musicDir().split('/').filter(Boolean).slice(-1).concat(['Test Artist', 'Two Discs', 'CD2'])) {
    const row = page.getByTestId('folder-row').filter({ hasText: name });
    if (await row.count()) await row.first().click();
  }
  await expect(page.getByRole('button', { name: 'Play All' })).toBeVisible();
  const calls = watchApi(page);
  await page.getByRole('button', { name: 'Play All' }).click();
  await expect(page.getByTestId('alert')).toHaveText('Playing folder');
  const sequence = calls.filter((c) => !c.startsWith('GET'));
  expect(sequence.map((c) => c.split(' ').slice(0, 2).join(' '))).toEqual([
    'POST /api/player/stop', 'DELETE /api/queue', 'POST /api/queue', 'POST /api/queue', 'POST /api/player/play',
  ]);
  expect(sequence[2]).toContain('01 - Noon.flac');
  expect(sequence[3]).toContain('02 - Dusk.flac');

  // The device's back button closes CD2: Two Discs shows again, with its own back label.
  await page.getByRole('button', { name: 'Library', exact: true }).click();
  await expect(page.getByRole('button', { name: '← Two Discs' })).toBeVisible();
  await page.goBack();
  await expect(page.getByRole('button', { name: '← Test Artist' })).toBeVisible();
  await expect(page.getByTestId('folder-row').filter({ hasText: 'CD2' })).toBeVisible();
  await expect(page.getByRole('button', { name: 'Play All' })).toHaveCount(0);
});

test('albums: disc groups; Play All on an album whose tracks come back empty says No tracks and sends nothing', async ({ page, host }) => {
  await host.scanMusic();
  await page.goto(host.url);
  await connected(page);
  await page.getByRole('button', { name: 'Library', exact: true }).click();
  await page.getByRole('button', { name: 'Albums', exact: true }).click();
  await page.getByTestId('album-card').filter({ hasText: 'Two Discs' }).click();
  await expect(page.getByTestId('album-group')).toHaveText(['Disc 1', 'Disc 2']);
  await page.screenshot({ path: screenshotPath('phone-album-discs') });

  await page.route(/\/api\/library\/albums\/\d+\/tracks/, (route) =>
    route.fulfill({ contentType: 'application/json', body: '{"data":[]}' }));
  const calls = watchApi(page);
  await page.getByRole('button', { name: 'Play All' }).click();
  await expect(page.getByTestId('alert')).toHaveText('No tracks');
  expect(calls.filter((c) => !c.startsWith('GET'))).toEqual([]);
});

test('playlists: smart ones first without delete; add-to-playlist lists ordinary playlists only', async ({ page, host }) => {
  await host.scanMusic();
  // A smart playlist whose name sorts last, and two ordinary ones.
  await host.ipc('playlist_create', { name: 'Mine' });
  await host.ipc('playlist_create', { name: 'Alpha' });
  await host.ipc('smart_playlist_create', {
    name: 'Zz Played',
    rulesJson: JSON.stringify({ id: 0, name: 'Zz Played', match_all: true,
      rules: [{ field: 'PlayCount', operator: 'GreaterThan', value: { Number: 0 } }] }),
  });
  await page.goto(host.url);
  await connected(page);
  await page.getByRole('button', { name: 'Library', exact: true }).click();
  // Before the playlists tab was opened the dialog lists no playlist.
  await page.getByRole('button', { name: 'Albums', exact: true }).click();
  await page.getByTestId('album-card').filter({ hasText: 'Two Discs' }).click();
  await page.getByRole('button', { name: 'Add to Playlist' }).first().click();
  await expect(page.getByTestId('add-dialog').getByText('📋')).toHaveCount(0);
  await page.getByRole('button', { name: 'Cancel' }).click();

  await page.getByRole('button', { name: 'Playlists', exact: true }).click();
  const rows = page.getByTestId('playlist-row');
  await expect(rows).toHaveCount(3);
  const texts = await rows.allTextContents();
  expect(texts.map((t) => [t.includes('🎵'), t.includes('📋')])).toEqual([[true, false], [false, true], [false, true]]);
  expect(texts.map((t) => ['Zz Played', 'Alpha', 'Mine'].findIndex((n) => t.includes(n)))).toEqual([0, 1, 2]);

  // Now the list is loaded, the dialog offers the two ordinary playlists only (the album page
  // is still open on its tab).
  await page.getByRole('button', { name: 'Albums', exact: true }).click();
  await expect(page.getByRole('heading', { name: 'Two Discs' })).toBeVisible();
  await page.getByRole('button', { name: 'Add to Playlist' }).first().click();
  const offered = page.getByTestId('add-dialog').getByText('📋');
  await expect(offered).toHaveCount(2);
  await expect(page.getByTestId('add-dialog').getByText('Zz Played')).toHaveCount(0);
  await page.getByRole('button', { name: 'Cancel' }).click();

  await page.getByRole('button', { name: 'Playlists', exact: true }).click();
  await rows.first().getByRole('button', { name: /Zz Played/ }).click();
  await expect(page.getByRole('button', { name: 'Delete Playlist' })).toHaveCount(0);
  await page.getByRole('button', { name: '← Back to Playlists' }).click();
  await rows.filter({ hasText: 'Mine' }).getByRole('button', { name: /Mine/ }).click();
  await expect(page.getByRole('button', { name: 'Delete Playlist' })).toBeVisible();
});
