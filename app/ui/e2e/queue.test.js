import { test, expect, callsOf } from './fixtures.js';
import { screenshotPath } from './paths.js';

async function openQueue(page) {
  await page.getByRole('button', { name: 'Queue', exact: true }).click();
  await expect(page.getByRole('heading', { name: 'Queue' })).toBeVisible();
}

const rows = (page) => page.getByTestId('queue-row');
const titles = (page) => page.getByTestId('queue-title').allTextContents();

async function queueAll(host) {
  const tracks = await host.scanMusic();
  for (const track of tracks) {
    await host.ipc('queue_add', {
      args: { path: track.path, play_next: false, cue_start_ms: null, cue_end_ms: null },
    });
  }
  return tracks;
}

test.describe('queue panel', () => {
  test('an empty queue shows the empty state and no save or clear', async ({ page, host }) => {
    await page.goto(host.url);
    await openQueue(page);
    await expect(page.getByTestId('queue-count')).toHaveText('0 tracks');
    await expect(page.getByText('Nothing playing')).toBeVisible();
    await expect(page.getByText('Double-click a track in Library to start playing')).toBeVisible();
    await expect(page.getByRole('button', { name: 'Save as Playlist' })).toHaveCount(0);
    await expect(page.getByRole('button', { name: 'Clear All' })).toHaveCount(0);
    await page.getByRole('button', { name: 'Back to Now Playing' }).click();
    await expect(page.getByTestId('np-title')).toHaveText('No track loaded');
  });

  test('lists, plays, removes and reorders entries; polls only while shown', async ({ page, host }) => {
    await queueAll(host);
    await page.goto(host.url);
    await openQueue(page);
    await expect(page.getByTestId('queue-count')).toHaveText('3 tracks');
    expect(await titles(page)).toEqual(['Sunrise', 'Noon', 'Dusk']);
    await expect(rows(page).first().getByText('Test Artist', { exact: true })).toBeVisible();

    await rows(page).nth(1).dblclick();
    await expect(rows(page).nth(1).getByText('▶', { exact: true })).toBeVisible();
    await expect(rows(page).nth(1)).toHaveClass(/current/);
    expect(await callsOf(page, 'queue_play_index')).toEqual([{ index: 1 }]);
    await expect(rows(page).filter({ hasText: '▶' }).getByTestId('queue-title')).toHaveText('Noon');
    await page.screenshot({ path: screenshotPath('queue') });

    // Drag the first row onto the third.
    const handle = rows(page).nth(0).getByTitle('Drag to reorder');
    const hb = await handle.boundingBox();
    const tb = await rows(page).nth(2).boundingBox();
    await page.mouse.move(hb.x + hb.width / 2, hb.y + hb.height / 2);
    await page.mouse.down();
    await page.mouse.move(tb.x + tb.width / 2, tb.y + tb.height / 2, { steps: 5 });
    await expect(rows(page).nth(2)).toHaveClass(/drop-target/);
    await expect(rows(page).nth(0)).toHaveClass(/drag-source/);
    await page.mouse.up();
    expect(await callsOf(page, 'queue_move')).toEqual([{ from: 0, to: 2 }]);
    // The move runs as a task: the new order shows once its answer has arrived.
    await expect.poll(() => titles(page)).not.toEqual(['Sunrise', 'Noon', 'Dusk']);
    const moved = (await host.ipc('queue_get')).tracks.map((t) => t.title);
    await expect.poll(() => titles(page)).toEqual(moved);

    // Dropping a row on itself or outside every row sends nothing.
    for (const [x, y] of [[hb.x + hb.width / 2, hb.y + hb.height / 2], [600, 400]]) {
      await page.mouse.move(hb.x + hb.width / 2, hb.y + hb.height / 2);
      await page.mouse.down();
      await page.mouse.move(x, y, { steps: 3 });
      await page.mouse.up();
    }
    expect(await callsOf(page, 'queue_move')).toHaveLength(1);

    await rows(page).nth(0).hover();
    await rows(page).nth(0).getByRole('button', { name: 'Remove' }).click();
    await expect(page.getByTestId('queue-count')).toHaveText('2 tracks');
    expect(await callsOf(page, 'queue_remove')).toEqual([{ index: 0 }]);

    await page.getByRole('button', { name: 'Back to Now Playing' }).click();
    const polls = (await callsOf(page, 'queue_get')).length;
    await expect.poll(async () => (await callsOf(page, 'player_get_status')).length).toBeGreaterThan(
      (await callsOf(page, 'player_get_status')).length + 3,
    );
    expect((await callsOf(page, 'queue_get')).length).toBe(polls);
  });

  test('one entry shows 1 track; Clear All empties it at once', async ({ page, host }) => {
    const tracks = await host.scanMusic();
    await host.ipc('queue_add', {
      args: { path: tracks[0].path, play_next: false, cue_start_ms: null, cue_end_ms: null },
    });
    await page.goto(host.url);
    await openQueue(page);
    await expect(page.getByTestId('queue-count')).toHaveText('1 track');
    await page.getByRole('button', { name: 'Clear All' }).click();
    await expect(page.getByText('Nothing playing')).toBeVisible();
    expect(await callsOf(page, 'queue_clear')).toEqual([{}]);
  });

  test('save as playlist: blank names refused, text kept, saved by name', async ({ page, host }) => {
    await queueAll(host);
    await page.goto(host.url);
    await openQueue(page);
    await page.getByRole('button', { name: 'Save as Playlist' }).click();
    const dialog = page.getByRole('dialog', { name: 'Save Queue as Playlist' });
    const name = dialog.getByPlaceholder('Playlist name');
    const save = dialog.getByRole('button', { name: 'Save' });
    await expect(save).toBeDisabled();
    // The name field has the focus: what is typed at once lands in it.
    await expect(name).toBeFocused();
    await page.keyboard.type('Typed');
    await expect(name).toHaveValue('Typed');
    await name.fill('   ');
    await expect(save).toBeDisabled();
    await name.press('Enter');
    await expect(dialog).toBeVisible();
    await name.fill('Road Trip');
    await page.screenshot({ path: screenshotPath('queue-save-dialog') });
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await expect(dialog).toHaveCount(0);
    await page.getByRole('button', { name: 'Save as Playlist' }).click();
    await expect(name).toHaveValue('Road Trip');
    await dialog.click({ position: { x: 10, y: 10 } });
    await expect(dialog).toBeVisible();
    await name.fill('  Road Trip  ');
    await name.press('Enter');
    await expect(dialog).toHaveCount(0);
    expect(await callsOf(page, 'queue_save_as_playlist')).toEqual([{ name: 'Road Trip' }]);
    const playlists = await host.ipc('playlist_list');
    expect(playlists.map((p) => [p.name, p.track_count])).toEqual([['Road Trip', 3]]);
    await page.getByRole('button', { name: 'Save as Playlist' }).click();
    await expect(name).toHaveValue('');
    await page.mouse.click(20, 20);
    await expect(dialog).toHaveCount(0);
  });
});
