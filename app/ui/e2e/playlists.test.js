import { mkdtempSync, readdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, relative } from 'node:path';
import { test, expect, callsOf } from './fixtures.js';
import { musicDir, screenshotPath } from './paths.js';

async function openPlaylists(page) {
  await page.getByRole('button', { name: 'Playlists', exact: true }).click();
  await expect(page.getByRole('heading', { name: 'Playlists', exact: true })).toBeVisible();
}

async function regular(host, name, tracks) {
  await host.ipc('playlist_create', { name });
  const created = (await host.ipc('playlist_list')).filter((p) => p.name === name).at(-1);
  if (tracks) await host.ipc('playlist_add_tracks', { playlistId: created.id, trackIds: tracks.map((t) => t.id) });
  return created;
}

test.describe('playlists view', () => {
  test('create, open, play from a row, drag reorder, rename and delete', async ({ page, host }) => {
    const tracks = await host.scanMusic();
    await page.goto(host.url);
    await openPlaylists(page);
    await expect(page.getByText('No playlists yet')).toBeVisible();

    await page.getByRole('button', { name: /New Playlist/ }).click();
    await page.getByRole('menuitem', { name: 'Regular Playlist' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByPlaceholder('Playlist name').fill('   ');
    await expect(dialog.getByRole('button', { name: 'Create' })).toBeDisabled();
    await dialog.getByPlaceholder('Playlist name').fill('Road Trip');
    await page.screenshot({ path: screenshotPath('playlists-create-dialog') });
    await dialog.getByPlaceholder('Playlist name').press('Enter');
    await expect(page.getByTestId('playlist-row')).toHaveText(/Road Trip/);
    expect(await callsOf(page, 'playlist_create')).toEqual([{ name: 'Road Trip' }]);

    const [created] = await host.ipc('playlist_list');
    await host.ipc('playlist_add_tracks', { playlistId: created.id, trackIds: tracks.map((t) => t.id) });
    // Added behind the page's back: the header's refresh reloads the list.
    await page.getByRole('button', { name: 'Refresh all smart playlists' }).click();
    await expect(page.getByTestId('playlist-row')).toContainText('3 tracks');
    await page.getByTestId('playlist-row').click();
    const rows = page.getByRole('row').filter({ hasNot: page.getByRole('columnheader') });
    await expect(rows).toHaveCount(3);
    await expect(page.getByRole('columnheader', { name: 'Plays' })).toHaveCount(0);

    await rows.nth(2).dblclick();
    await expect.poll(() => callsOf(page, 'queue_play_index')).toEqual([{ index: 2 }]);
    expect(await callsOf(page, 'playlist_play')).toEqual([{ playlistId: created.id }]);
    await page.screenshot({ path: screenshotPath('playlists-detail') });

    const handle = rows.nth(0).getByTitle('Drag to reorder');
    await rows.nth(0).hover();
    const hb = await handle.boundingBox();
    const tb = await rows.nth(2).boundingBox();
    await page.mouse.move(hb.x + hb.width / 2, hb.y + hb.height / 2);
    await page.mouse.down();
    await page.mouse.move(tb.x + tb.width / 2, tb.y + tb.height / 2, { steps: 5 });
    await expect(rows.nth(2)).toHaveClass(/drop-target/);
    await page.mouse.up();
    await expect.poll(() => callsOf(page, 'playlist_reorder'))
      .toEqual([{ playlistId: created.id, trackId: tracks[0].id, newPosition: 2 }]);
    await expect(rows.nth(2).getByText(tracks[0].title, { exact: true })).toBeVisible();
    expect(await page.evaluate(() => document.body.style.cursor)).toBe('');

    await page.getByRole('button', { name: 'Back to playlists' }).click();
    // The playlist menu's labels stand in one column, also beside an item without an icon.
    await page.getByTestId('playlist-row').click({ button: 'right' });
    const labelLeft = (name) => page.getByRole('menuitem', { name }).locator('.label')
      .evaluate((e) => e.getBoundingClientRect().left);
    expect(await labelLeft('Export as M3U...')).toBe(await labelLeft('Rename'));
    await page.keyboard.press('Escape');
    await expect(page.getByRole('menu')).toHaveCount(0);
    await page.getByTestId('playlist-row').hover();
    await page.getByRole('button', { name: 'Edit', exact: true }).click();
    await page.getByRole('dialog').getByPlaceholder('Playlist name').fill('Long Drive');
    await page.getByRole('dialog').getByRole('button', { name: 'Rename' }).click();
    await expect(page.getByTestId('playlist-row')).toHaveText(/Long Drive/);

    await page.getByTestId('playlist-row').click();
    await page.getByRole('button', { name: 'Delete Playlist' }).click();
    await expect(page.getByRole('dialog')).toContainText('Are you sure you want to delete "Long Drive"?');
    await page.screenshot({ path: screenshotPath('playlists-delete-dialog') });
    await page.getByRole('dialog').getByRole('button', { name: 'Delete' }).click();
    await expect(page.getByText('No playlists yet')).toBeVisible();
  });

  test('a play-count rule shows the Plays column; the editor previews and saves', async ({ page, host }) => {
    await host.scanMusic();
    await host.ipc('smart_playlist_create', { name: 'Most Played', rulesJson:
      '{"id":0,"name":"Most Played","match_all":true,"limit":100,"order_by":{"field":"PlayCount","descending":true},"rules":[{"field":"PlayCount","operator":"GreaterOrEqual","value":{"Number":0}}]}' });
    await page.goto(host.url);
    await openPlaylists(page);
    await expect(page.getByRole('heading', { name: 'My Playlists' })).toHaveCount(0);
    await page.getByTestId('playlist-row').filter({ hasText: 'Most Played' }).click();
    await expect(page.getByRole('columnheader', { name: 'Plays' })).toBeVisible();
    await expect(page.getByRole('row').filter({ hasNot: page.getByRole('columnheader') })).toHaveCount(3);
    await page.screenshot({ path: screenshotPath('playlists-smart') });
    // Opened on the saved playlist, the editor counts its rules without waiting for an edit.
    await page.getByRole('button', { name: 'Edit Rules' }).click();
    await expect(page.getByTestId('preview')).toHaveText('3 tracks match');
    await page.getByRole('button', { name: 'Close dialog' }).click();
    await page.getByRole('button', { name: 'Back to playlists' }).click();

    await page.getByRole('button', { name: /New Playlist/ }).click();
    await page.getByRole('menuitem', { name: 'Smart Playlist' }).click();
    const preview = page.getByTestId('preview');
    await expect(preview).toHaveText('Add rules to preview');
    await expect(page.getByRole('button', { name: 'Create Playlist' })).toBeDisabled();
    // The editor stays where it opened as rules are added: it grows downwards only.
    const editor = page.getByRole('dialog', { name: 'Create Smart Playlist' });
    const top = async () => (await editor.boundingBox()).y;
    const opened = await top();
    await page.getByRole('button', { name: 'Add Rule' }).click();
    await expect(preview).toHaveText('Calculating...');
    await page.getByRole('button', { name: 'Add Rule' }).click();
    await expect(page.getByTestId('rule-row')).toHaveCount(2);
    expect(await top()).toBe(opened);
    await page.getByRole('button', { name: 'Remove rule' }).last().click();
    await expect(page.getByTestId('rule-row')).toHaveCount(1);
    await page.getByLabel('Value').fill('Test Artist');
    await expect(preview).toHaveText('3 tracks match');
    await page.getByPlaceholder('My Smart Playlist').fill('By Artist');
    await page.screenshot({ path: screenshotPath('smart-playlist-editor') });
    await page.getByRole('button', { name: 'Create Playlist' }).click();
    await expect(page.getByTestId('playlist-row').filter({ hasText: 'By Artist' })).toBeVisible();
    const [sent] = await callsOf(page, 'smart_playlist_create');
    expect(sent.rulesJson).toBe(
      '{"id":0,"name":"By Artist","match_all":true,"limit":100,"order_by":{"field":"DateAdded","descending":true},"rules":[{"field":"Artist","operator":"Contains","value":{"String":"Test Artist"}}]}');
  });

  test('imports an M3U file and exports every playlist under its own name', async ({ page, host }) => {
    const tracks = await host.scanMusic();
    const dir = mkdtempSync(join(tmpdir(), 'kestu-m3u-'));
    const m3u = join(dir, 'Imported.m3u');
    writeFileSync(m3u, ['#EXTM3U', tracks[0].path, relative(dir, tracks[1].path),
      join(musicDir(), 'missing.flac'), ''].join('\n'));
    await regular(host, 'Mix', tracks.slice(0, 1));
    await regular(host, 'Mix', tracks.slice(1, 2));
    await regular(host, 'AC/DC', tracks.slice(2));

    const out = mkdtempSync(join(tmpdir(), 'kestu-export-'));
    await host.dialogAnswers([m3u, out]);
    await page.goto(host.url);
    await openPlaylists(page);
    await page.getByRole('button', { name: 'Import playlists' }).click();
    await page.getByRole('menuitem', { name: 'Import File...' }).click();
    await expect(page.getByTestId('playlist-row')).toHaveCount(4);
    const imported = (await host.ipc('playlist_list')).find((p) => p.name === 'Imported');
    expect(imported.track_count).toBe(2);
    await page.screenshot({ path: screenshotPath('playlists') });

    await page.getByRole('button', { name: 'Export all playlists' }).click();
    await expect.poll(() => readdirSync(out).sort())
      .toEqual(['AC_DC.m3u', 'Imported.m3u', 'Mix (2).m3u', 'Mix.m3u']);
  });
});
