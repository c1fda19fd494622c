import { test, expect, callsOf, pauseClock } from './fixtures.js';
import { musicDir, screenshotPath } from './paths.js';

const tab = (page, name) => page.getByRole('tab', { name, exact: true });

// Scrolls a scrolling element of the page to its end.
const scrollToEnd = (scroller) => scroller.evaluate((el) => (el.scrollTop = el.scrollHeight));

// Opens the page and types `text` into the search box, key by key, then lets the debounce
// pass; answers the box. The page's clock moves only when told, so a slow machine's pause between
// two key presses never ends the debounce early.
async function openAndSearch(page, host, text) {
  await page.clock.install();
  await page.goto(host.url);
  await pauseClock(page);
  const box = page.getByPlaceholder('Search artists, albums, tracks...');
  await box.pressSequentially(text, { delay: 30 });
  await page.clock.runFor(300);
  return box;
}

test.describe('library search', () => {
  test('one search after the debounce; blanks answer the empty text without a command', async ({ page, host }) => {
    await host.scanMusic();
    // The index matches whole words (no prefix search): the whole title is typed.
    const box = await openAndSearch(page, host, 'Sunrise');
    await expect(page.getByTestId('search-results')).toContainText('Tracks (1)');
    await expect(page.getByTestId('search-results')).toContainText('Sunrise');
    expect(await callsOf(page, 'library_search_all')).toEqual([
      { query: 'Sunrise', artistLimit: 5, albumLimit: 10, trackLimit: 50, folderLimit: 10 },
    ]);
    await page.screenshot({ path: screenshotPath('library-search') });

    await page.getByRole('button', { name: 'Clear search' }).click();
    await expect(page.getByTestId('search-results')).toHaveCount(0);
    await box.fill('   ');
    await page.clock.runFor(300);
    await expect(page.getByText('No results found for "   "')).toBeVisible();
    expect(await callsOf(page, 'library_search_all')).toHaveLength(1);
  });

  test('equal matches in album order; folders shown from the root "/"', async ({ page, host }) => {
    // Stored last track first, as a scan of several threads may store them.
    await host.library({ tracks: [3, 1, 2].map((n) => ({
      path: `/srv/music/Steam & Brass/0${n} - Tone ${n}.flac`, title: `Tone ${n}`, artist: 'Brass Band',
      album: 'Steam & Brass', track_number: n,
    })) });
    const box = await openAndSearch(page, host, 'Tone');
    const results = page.getByTestId('search-results');
    await expect(results).toContainText('Tracks (3)');
    await expect(results.locator('[role=row] .cell.title')).toHaveText(['Tone 1', 'Tone 2', 'Tone 3']);

    await box.fill('Steam');
    await page.clock.runFor(300);
    const folder = results.locator('.folder-row.result');
    await expect(folder).toHaveText('/srv/music/Steam & Brass');
    await expect(folder).toHaveAttribute('title', '/srv/music/Steam & Brass');
    await page.screenshot({ path: screenshotPath('library-search-folders') });
  });
});

test.describe('tracks tab', () => {
  test('pages 100 at a time near the end, stops at 5000, draws only the rows in view', async ({ page, host }) => {
    // Fifty pages, each waited for: a loaded two-core machine needs more than one test's minute.
    test.slow();
    await host.library({ generate: { tracks: 5200, albums: 520, artists: 52 } });
    await page.goto(host.url);
    await tab(page, 'Tracks').click();
    const count = page.getByTestId('tracks-count');
    await expect(count).toHaveText('Showing 100 of 5200 tracks');
    await page.screenshot({ path: screenshotPath('library-tracks') });
    for (let loaded = 200; loaded <= 5000; loaded += 100) {
      await scrollToEnd(page.getByTestId('virtual-list'));
      await expect(count).toHaveText(`Showing ${loaded} of 5200 tracks`);
    }
    await scrollToEnd(page.getByTestId('virtual-list'));
    await page.waitForTimeout(300); // nothing to wait for: no page may follow
    const pages = await callsOf(page, 'library_get_tracks_paginated');
    expect(pages.length).toBe(50);
    expect(pages.at(-1)).toEqual({ limit: 100, offset: 4900 });
    expect(await page.getByRole('row').count()).toBeLessThan(40);
    await expect(page.getByRole('row').last()).toContainText('5000');
  });

  test('a column dragged below its minimum is stored clamped and kept after a reload', async ({ page, host }) => {
    await host.library({ generate: { tracks: 20, albums: 2, artists: 1 } });
    await page.goto(host.url);
    await tab(page, 'Tracks').click();
    // Until a drag, the default widths shrink to fit the table: the whole row is in view.
    const header = page.getByTestId('track-header');
    const row = await header.evaluate((e) => ({ right: e.lastElementChild.getBoundingClientRect().right,
      edge: e.parentElement.getBoundingClientRect().right }));
    expect(row.right).toBeLessThanOrEqual(row.edge);
    const artistWidth = (await header.getByTestId('column-artist').boundingBox()).width;
    const handle = page.getByTestId('resize-title');
    const box = await handle.boundingBox();
    await page.mouse.move(box.x + 3, box.y + 10);
    await page.mouse.down();
    await page.mouse.move(box.x - 400, box.y + 10, { steps: 4 });
    await page.mouse.up();
    // The drag starts from the widths on screen and stores them.
    const stored = await page.evaluate(() => localStorage.getItem('kestu-tracks-column-widths-v2'));
    expect(JSON.parse(stored)).toMatchObject({ title: 100, artist: artistWidth });
    await page.reload();
    await tab(page, 'Tracks').click();
    const title = page.getByTestId('track-header').getByTestId('column-title');
    expect((await title.boundingBox()).width).toBe(100);
  });

  test('the track menu stays inside the window', async ({ page, host }) => {
    await host.library({ generate: { tracks: 20, albums: 2, artists: 1 } });
    await page.goto(host.url);
    await tab(page, 'Tracks').click();
    // A right-click at the bottom right corner (Playwright's own dispatch gives no pointer position).
    await page.getByRole('row').first().evaluate((row) => row.dispatchEvent(new MouseEvent('contextmenu', {
      bubbles: true, cancelable: true, clientX: 1190, clientY: 790,
    })));
    const menu = page.getByRole('menu');
    await expect(menu).toBeVisible();
    await expect.poll(async () => {
      const b = await menu.boundingBox();
      return [b.x + b.width, b.y + b.height];
    }).toEqual([1192, 792]);
    await page.keyboard.press('Escape');
    await expect(menu).toHaveCount(0);
  });

  test("a row's number gives way to Play and Add to Queue under the pointer, and comes back", async ({ page, host }) => {
    await host.library({ generate: { tracks: 20, albums: 2, artists: 1 } });
    await page.goto(host.url);
    await tab(page, 'Tracks').click();
    const [first, second] = [page.getByRole('row').nth(0), page.getByRole('row').nth(1)];
    await expect(first.getByRole('button')).toHaveCount(0);
    await first.hover();
    await expect(first.getByText('1', { exact: true })).toBeHidden();
    await first.getByRole('button', { name: 'Add to Queue' }).click();
    await expect.poll(() => callsOf(page, 'queue_add').then((calls) => calls.length)).toBe(1);
    await second.hover();
    await expect(first.getByRole('button')).toHaveCount(0);
    await expect(first.getByText('1', { exact: true })).toBeVisible();
    await expect(second.getByRole('button', { name: 'Play' })).toBeVisible();
    await expect(second.getByText('2', { exact: true })).toBeHidden();
  });
});

test.describe('drops', () => {
  test('a dropped folder is scanned and a dropped FLAC plays', async ({ page, host }) => {
    await page.goto(host.url);
    await page.evaluate(() => window.__KESTU_EVENTS_OPEN__);
    await expect.poll(async () => (await callsOf(page, 'plugin:event|listen')).map((a) => a.event))
      .toContain('kestu://drag-drop');
    await host.emit('kestu://drag-enter', { paths: [musicDir()], position: { x: 300, y: 300 } });
    await expect(page.getByTestId('drop-zone')).toHaveText('Drop folder or audio files here');
    await host.emit('kestu://drag-drop', { paths: [musicDir()], position: { x: 300, y: 300 } });
    await expect(page.getByTestId('drop-zone')).toHaveCount(0);
    await expect.poll(() => callsOf(page, 'library_scan_folder')).toEqual([{ path: musicDir() }]);
    await expect(page.getByTestId('folder-tree')).toContainText('Test Artist - Test Album');

    const file = `${musicDir()}/02 - Noon.flac`;
    await host.emit('kestu://drag-drop', { paths: [file], position: { x: 300, y: 300 } });
    await expect(page.getByTestId('np-title')).toHaveText('Noon');
    await expect.poll(async () => {
      const { streams } = await host.output();
      return streams.some((s) => !s.closed && s.frames > 44100);
    }, { timeout: 15_000 }).toBe(true);
    expect((await host.output()).peak).toBeGreaterThan(0.1);
  });
});

const twoDiscRows = ['CD1', 'CD2'].flatMap((cd, disc) =>
  [1, 2].map((n) => ({
    path: `/rips/Double/${cd}/0${n}.flac`,
    title: `Disc ${disc + 1} Song ${n}`,
    artist: 'Pair',
    album: 'Double',
    disc_number: disc + 1,
    track_number: n,
  })),
);

test.describe('albums and artists', () => {
  test('the grid pages as it scrolls, also after a detail; a two-disc album groups by disc', async ({ page, host }) => {
    await host.library({ tracks: twoDiscRows, generate: { tracks: 238, albums: 119, artists: 12 } });
    await page.goto(host.url);
    await tab(page, 'Albums').click();
    const count = page.getByTestId('albums-count');
    await expect(count).toHaveText('Showing 50 of 120 albums');
    await scrollToEnd(page.getByTestId('album-grid'));
    await expect(count).toHaveText('Showing 100 of 120 albums');
    await page.screenshot({ path: screenshotPath('library-albums') });

    await page.getByRole('button', { name: /Album 00003/ }).click();
    await expect(page.getByTestId('album-detail')).toContainText('2 tracks');
    await page.getByRole('button', { name: 'Back to Albums' }).click();
    await scrollToEnd(page.getByTestId('album-grid'));
    await expect(count).toHaveText('Showing 120 of 120 albums');

    const double = page.getByRole('button', { name: /Double/ });
    await expect(double.getByText('2 CDs', { exact: true })).toBeVisible();
    await double.click();
    const detail = page.getByTestId('album-detail');
    await expect(detail.getByTestId('group-label')).toHaveText(['Disc 1', 'Disc 2']);
    await expect(detail.getByRole('row')).toHaveCount(4);
    await page.screenshot({ path: screenshotPath('album-detail') });

    await tab(page, 'Artists').click();
    await expect(page.getByTestId('artists-count')).toHaveText('Showing 13 of 13 artists');
    await page.screenshot({ path: screenshotPath('library-artists') });
  });

  test('the folder detail shows only its own tracks; Back to Folders restores the scroll', async ({ page, host }) => {
    const rows = [];
    for (let a = 0; a < 40; a++) rows.push({ path: `/lib/Folder ${String(a).padStart(2, '0')}/song.flac`, title: `Top ${a}` });
    rows.push({ path: '/lib/Folder 39/Inner/deep.flac', title: 'Deep' });
    await host.library({ tracks: rows });
    await page.goto(host.url);
    const tree = page.getByTestId('folder-tree');
    await expect(tree).toBeVisible();
    // Open every node down to the 40 folders.
    while ((await tree.getByRole('button', { name: /Folder 39/ }).count()) === 0) {
      await tree.getByRole('button', { name: 'Expand/collapse', expanded: false }).first().click();
    }
    await page.screenshot({ path: screenshotPath('library-folders') });
    await scrollToEnd(tree);
    const offset = await tree.evaluate((el) => el.scrollTop);
    expect(offset).toBeGreaterThan(100);
    await tree.getByRole('button', { name: /Folder 39/ }).click();
    const detail = page.getByTestId('folder-detail');
    await expect(detail).toContainText('1 track');
    await expect(detail.getByRole('row')).toHaveText([/Top 39/]);
    await expect(detail.getByRole('button', { name: /track/ })).toHaveText([/Inner\s*1 track$/]);
    await page.screenshot({ path: screenshotPath('folder-detail') });
    await page.getByRole('button', { name: 'Back to Folders' }).click();
    await expect.poll(() => tree.evaluate((el) => el.scrollTop)).toBe(offset);
  });
});

test.describe('add to playlist', () => {
  test('to an existing and to a new playlist; Escape closes', async ({ page, host }) => {
    await host.library({ generate: { tracks: 3, albums: 1, artists: 1 } });
    const mine = await host.ipc('playlist_create', { name: 'Mine' });
    await host.ipc('smart_playlist_create', { name: 'Clever', rulesJson: '{"id":"x","name":"Clever","match_all":true,"limit":null,"order_by":null,"rules":[]}' }).catch(() => {});
    await page.goto(host.url);
    await tab(page, 'Tracks').click();
    const open = async (row) => {
      await page.getByRole('row').nth(row).click({ button: 'right' });
      await page.getByRole('menuitem', { name: 'Add to Playlist...' }).click();
      return page.getByRole('dialog', { name: 'Add to Playlist' });
    };
    let dialog = await open(0);
    await expect(dialog.getByRole('button', { name: /Create New Playlist|tracks/ })).toHaveText([/Create New Playlist/, /Mine\s*0 tracks/]);
    await page.screenshot({ path: screenshotPath('add-to-playlist') });
    await dialog.getByRole('button', { name: /Mine/ }).click();
    await expect(dialog).toHaveCount(0);
    const tracks = await host.ipc('library_get_tracks_paginated', { limit: 10, offset: 0 });
    expect((await host.ipc('playlist_get_tracks', { playlistId: mine })).map((t) => t.id)).toEqual([tracks[0].id]);

    dialog = await open(1);
    await dialog.getByText('Create New Playlist').click();
    const name = dialog.getByPlaceholder('Playlist name');
    await name.fill('   ');
    await expect(dialog.getByRole('button', { name: 'Create & Add' })).toBeDisabled();
    await name.fill('  Fresh  ');
    await name.press('Enter');
    await expect(dialog).toHaveCount(0);
    const fresh = (await host.ipc('playlist_list')).find((p) => p.name === 'Fresh');
    expect((await host.ipc('playlist_get_tracks', { playlistId: fresh.id })).map((t) => t.id)).toEqual([tracks[1].id]);

    dialog = await open(2);
    await dialog.getByText('Create New Playlist').click();
    await dialog.getByPlaceholder('Playlist name').press('Escape');
    await expect(dialog).toHaveCount(0);
  });
});
