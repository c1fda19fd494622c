import { test, expect, callsOf } from './fixtures.js';
import { screenshotPath } from './paths.js';

const panelWidth = (page) =>
  page.getByRole('complementary').evaluate((el) => el.getBoundingClientRect().width);

test.describe('frame', () => {
  test('panel width: default, stored values and divider clamps', async ({ page, host }) => {
    await page.goto(host.url);
    await expect(page.getByTestId('np-title')).toHaveText('No track loaded');
    expect(await panelWidth(page)).toBe(384);

    const divider = page.getByRole('separator', { name: 'Resize now playing panel' });
    const box = await divider.boundingBox();
    await page.mouse.move(box.x + 3, box.y + 100);
    await page.mouse.down();
    await page.mouse.move(10, 300);
    expect(await panelWidth(page)).toBe(480);
    await page.mouse.move(1199, 300);
    expect(await panelWidth(page)).toBe(240);
    await page.mouse.move(1200 - 333, 300);
    await page.mouse.up();
    expect(await page.evaluate(() => localStorage.getItem('kestu-nowplaying-width'))).toBe('333');
    await page.reload();
    await expect(page.getByTestId('np-title')).toBeVisible();
    expect(await panelWidth(page)).toBe(333);

    for (const [stored, width] of [['239', 384], ['300.7', 300], ['junk', 384], ['481', 384]]) {
      await page.evaluate((v) => localStorage.setItem('kestu-nowplaying-width', v), stored);
      await page.reload();
      await expect(page.getByTestId('np-title')).toBeVisible();
      expect(await panelWidth(page), `stored ${stored}`).toBe(width);
    }
  });

  test('a narrow window: default 288 and maximum 400', async ({ page, host }) => {
    await page.setViewportSize({ width: 900, height: 700 });
    await page.goto(host.url);
    await expect(page.getByTestId('np-title')).toBeVisible();
    expect(await panelWidth(page)).toBe(288);
    const box = await page.getByRole('separator').boundingBox();
    await page.mouse.move(box.x + 3, 200);
    await page.mouse.down();
    await page.mouse.move(0, 200);
    await page.mouse.up();
    expect(await panelWidth(page)).toBe(400);
  });

  test('the icon strip switches views; start-up loads and polls', async ({ page, host }) => {
    await page.goto(host.url);
    const strip = page.getByRole('navigation');
    await expect(strip.getByRole('button', { name: 'Library' })).toHaveClass(/active/);
    await strip.getByRole('button', { name: 'DSP / Equalizer' }).click();
    await expect(page.getByRole('heading', { name: 'Parametric Equalizer' })).toBeVisible();
    await expect(strip.getByRole('button', { name: 'DSP / Equalizer' })).toHaveClass(/active/);
    await expect(strip.getByRole('button', { name: 'Library' })).not.toHaveClass(/active/);

    // The status poll runs every 250 ms against the real dispatcher.
    await expect.poll(async () => {
      const calls = await page.evaluate(() => window.__KESTU_CALLS__.map((c) => c.cmd));
      return calls.filter((c) => c === 'player_get_status').length;
    }).toBeGreaterThanOrEqual(4);
    const cmds = await page.evaluate(() => window.__KESTU_CALLS__.map((c) => c.cmd));
    for (const cmd of ['library_get_stats', 'library_get_track_count', 'library_get_libraries', 'audio_get_config']) {
      expect(cmds).toContain(cmd);
    }
    // The web view's own context menu is suppressed everywhere.
    const prevented = await page.getByRole('main').evaluate((main) => {
      const event = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
      main.dispatchEvent(event);
      return event.defaultPrevented;
    });
    expect(prevented).toBe(true);
  });

  test('a completed scan event reloads the library lists', async ({ page, host }) => {
    await page.goto(host.url);
    await page.evaluate(() => window.__KESTU_EVENTS_OPEN__);
    await expect.poll(async () => (await callsOf(page, 'plugin:event|listen')).map((a) => a.event))
      .toContain('scan-progress');
    await expect(page.getByText('No folders in library')).toBeVisible();
    // Rows written behind the page's back show only once a scan reports that it has finished.
    await host.library({
      tracks: [{ path: '/late/Arrival/01 First.flac', title: 'First', artist: 'Late', album: 'Arrival' }],
    });
    await host.emit('scan-progress', {
      folder: '/late', files_found: 1, files_scanned: 1, files_added: 1, files_failed: 0, is_complete: true,
    });
    await expect(page.getByTestId('folder-tree')).toContainText('late');
    await page.getByRole('tab', { name: 'Tracks', exact: true }).click();
    await expect(page.getByTestId('tracks-count')).toHaveText('Showing 1 of 1 track');
    const calls = await page.evaluate(() => window.__KESTU_CALLS__.map((c) => c.cmd));
    expect(calls).toEqual(expect.arrayContaining(['library_get_libraries', 'library_get_stats']));
  });

  test('fonts are bundled and text is not selectable', async ({ page, host }) => {
    await page.goto(host.url);
    await expect(page.getByTestId('np-title')).toBeVisible();
    const loaded = await page.evaluate(async () => {
      await document.fonts.ready;
      return [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family);
    });
    expect(loaded).toEqual(expect.arrayContaining(['Orbitron', 'Inter']));
    expect(await page.evaluate(() => getComputedStyle(document.body).userSelect)).toBe('none');
    await page.screenshot({ path: screenshotPath('library-view') });
  });
});
