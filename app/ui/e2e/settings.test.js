import jsQR from 'jsqr';
import { test, expect, callsOf } from './fixtures.js';
import { musicDir, screenshotPath } from './paths.js';

async function openTab(page, name) {
  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  const tabs = page.getByRole('navigation', { name: 'Settings tabs' });
  await tabs.getByRole('button', { name, exact: true }).click();
  await expect(tabs.getByRole('button', { pressed: true })).toHaveText(name);
}

test.describe('settings: library and audio', () => {
  test('adds a folder, shows its scan and its result, a failed path and the clearing', async ({ page, host }) => {
    await host.dialogAnswers([musicDir(), '/no/such/folder']);
    await page.goto(host.url);
    await openTab(page, 'Library');
    await expect(page.getByText('No folders added')).toBeVisible();
    await expect(page.getByRole('button', { name: 'Clear Library' })).toHaveCount(0);

    await page.getByRole('button', { name: 'Add Folder' }).click();
    const rows = page.getByTestId('folder-row');
    await expect(rows.first()).toContainText('3 tracks added');
    await expect(page.getByTestId('stat').first()).toContainText('3');
    await expect(page.getByTestId('stat').nth(4)).toContainText('2:00');
    // Scanned again with nothing new, as at every start: up to date, not "0 tracks added".
    await rows.first().getByRole('button', { name: 'Rescan folder' }).click();
    await expect(rows.first()).toContainText('Up to date');
    await expect(rows.first()).not.toContainText('tracks added');

    await page.getByRole('button', { name: 'Add Folder' }).click();
    await expect(rows.nth(1)).toContainText('Folder does not exist');
    await expect(rows.nth(1)).not.toContainText('tracks added');
    await expect(rows.first()).toContainText('Up to date');
    await page.screenshot({ path: screenshotPath('settings-library') });

    await page.getByRole('button', { name: 'Clear Library' }).click();
    await page.screenshot({ path: screenshotPath('settings-clear-dialog') });
    await page.getByRole('dialog').getByRole('button', { name: 'Cancel' }).click();
    await expect(rows).toHaveCount(2);
    await page.getByRole('button', { name: 'Clear Library' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Clear Library' }).click();
    await expect(page.getByText('No folders added')).toBeVisible();
    expect(await callsOf(page, 'library_clear_all')).toHaveLength(1);
    expect((await host.ipc('library_get_stats')).track_count).toBe(0);
  });

  test('statistics cards format duration and size', async ({ page, host }) => {
    await host.script('library_get_stats', [{ value: {
      track_count: 12345, album_count: 12, artist_count: 7, total_duration: { secs: 3725, nanos: 0 },
      total_size: 1536, hires_track_count: 2 } }]);
    await page.goto(host.url);
    await openTab(page, 'Library');
    const values = page.getByTestId('stat-value');
    await expect(values).toHaveText(['12,345', '12', '7', '2', '1:02:05', '1.5 KB']);
    await page.getByTestId('settings-content').evaluate((el) => (el.scrollTop = el.scrollHeight));
    await page.screenshot({ path: screenshotPath('settings-artwork') });
  });

  test('audio tab: default device, exclusive volume switch, device minimum', async ({ page, host }) => {
    await host.script('audio_get_buffer_range', [{ value: { min_ms: 10, default_ms: 10 } }]);
    await page.goto(host.url);
    await openTab(page, 'Audio Output');
    const device = page.getByLabel('Output Device');
    await expect(device).toBeEnabled();
    await expect(page.getByRole('switch', { name: 'Volume Control' })).toHaveCount(0);

    const options = await device.getByRole('option').allTextContents();
    expect(options[0]).toBe('System Default');
    await device.selectOption({ index: 1 });
    await device.selectOption('default');
    const configs = (await callsOf(page, 'audio_set_config')).map((c) => c.config);
    expect(configs.at(-1).device_id).toBe(null);
    expect(configs.at(-1).device_name).toBe(null);

    // Linux names for the modes; the stored values keep theirs.
    await expect(page.getByLabel('Audio Backend').getByRole('option')).toHaveText(
      ['Shared Mode', 'Exclusive (ALSA)', 'JACK']);
    await page.getByLabel('Audio Backend').selectOption('asio');
    await expect(page.getByTestId('buffer-note')).toHaveText(/JACK server/);
    await expect(page.getByTestId('buffer-note')).not.toHaveText(/Start menu|system tray|ASIO/);
    await page.getByLabel('Audio Backend').selectOption('wasapi_exclusive');
    await expect(page.getByTestId('backend-description')).toHaveText(
      'Bit-perfect playback, bypasses the system mixer.');
    await expect(page.getByRole('switch', { name: 'Volume Control' })).toBeAttached();
    const last = (await callsOf(page, 'audio_set_config')).at(-1).config;
    expect(last).toMatchObject({ backend: 'wasapi_exclusive', device_id: null, device_name: null });
    await expect.poll(async () => (await callsOf(page, 'audio_get_buffer_range')).at(-1))
      .toEqual({ deviceId: null, backend: 'wasapi_exclusive' });

    const buffer = page.getByLabel('Buffer Size');
    await expect(buffer.getByRole('option', { disabled: true })).toHaveText([
      '3 ms (~132 samples @ 44.1 kHz) — below device min',
      '5 ms (~221 samples @ 44.1 kHz) — below device min',
    ]);
    await expect(buffer.getByRole('option', { name: /^10 ms / })).toBeEnabled();
    await page.screenshot({ path: screenshotPath('settings-audio') });
  });
});

test.describe('settings: remote, advanced, about', () => {
  const URL_TEXT = 'https://kestu-test.local:9000';

  test('remote tab: port bounds, Apply and a QR code of the address', async ({ page, host }) => {
    // A PIN is set: without one, phones are refused and no code to scan is shown.
    await host.script('remote_get_config', [{ value: { enabled: true, port: 8080, pin: '$2b$10$stored' } }]);
    await host.script('remote_get_status', [{ value: { running: true, error: null, starting: false } }]);
    await host.script('remote_get_access_info', [{ value: { https_url: URL_TEXT } }]);
    await host.script('remote_set_config', [{ value: null }]);
    await page.goto(host.url);
    await openTab(page, 'Remote');
    await expect(page.getByTestId('remote-url')).toHaveText(URL_TEXT);

    const port = page.getByLabel('Port');
    const apply = page.getByRole('button', { name: 'Apply Changes' });
    for (const ignored of ['80', '70000']) {
      await port.fill(ignored);
      await port.press('Enter');
      await expect(apply).toHaveCount(0);
    }
    await port.fill('9000');
    await port.press('Enter');
    await expect(apply).toBeVisible();
    await apply.click();
    await expect(apply).toHaveCount(0);
    // No PIN typed: the stored PIN is kept (no pin member is sent).
    expect(await callsOf(page, 'remote_set_config')).toEqual([{ config: { enabled: true, port: 9000 } }]);

    const image = page.getByAltText('Scan to open remote control');
    await expect(image).toBeVisible();
    const pixels = await image.evaluate((img) => {
      const canvas = document.createElement('canvas');
      canvas.width = img.naturalWidth;
      canvas.height = img.naturalHeight;
      const context = canvas.getContext('2d');
      context.drawImage(img, 0, 0);
      const data = context.getImageData(0, 0, canvas.width, canvas.height).data;
      return { width: canvas.width, height: canvas.height, data: Array.from(data), corner: Array.from(data.slice(0, 3)) };
    });
    expect([pixels.width, pixels.height]).toEqual([120, 120]);
    expect(pixels.corner).toEqual([0x1a, 0x1a, 0x1e]);
    const code = jsQR(Uint8ClampedArray.from(pixels.data), 120, 120, { inversionAttempts: 'attemptBoth' });
    expect(code?.data).toBe(URL_TEXT);
    await page.screenshot({ path: screenshotPath('settings-remote') });

    await page.getByRole('switch', { name: 'Enable Remote Control' }).uncheck({ force: true });
    await expect(page.getByTestId('remote-status')).toHaveText('Remote control is disabled');
  });

  test('remote tab on the real commands: an untouched PIN is kept, Remove PIN removes it', async ({ page, host }) => {
    // Switched off throughout, so no server starts.
    await host.ipc('remote_set_config', { config: { enabled: false, port: 9000, pin: '2468' } });
    await page.goto(host.url);
    await openTab(page, 'Remote');
    await expect(page.getByTestId('pin-note')).toContainText('A PIN is set');
    await expect(page.getByLabel('PIN', { exact: true })).toHaveValue('');
    const toggle = page.getByRole('switch', { name: 'Enable Remote Control' });
    const apply = page.getByRole('button', { name: 'Apply Changes' });
    const storedPin = async () => (await host.ipc('remote_get_config')).pin;

    await toggle.check({ force: true });
    await toggle.uncheck({ force: true });
    await apply.click();
    await expect(apply).toHaveCount(0);
    expect((await callsOf(page, 'remote_set_config')).at(-1)).toEqual({ config: { enabled: false, port: 9000 } });
    expect(await storedPin()).toMatch(/^\$2[aby]\$/);

    await toggle.check({ force: true });
    await page.getByLabel('Remove PIN').check();
    await toggle.uncheck({ force: true });
    await apply.click();
    await expect(apply).toHaveCount(0);
    expect((await callsOf(page, 'remote_set_config')).at(-1))
      .toEqual({ config: { enabled: false, port: 9000, pin: null } });
    expect(await storedPin()).toBe(null);
  });

  test('advanced tab: autostart springs back, install progress labels and error', async ({ page, host }) => {
    await host.script('autostart_set_enabled', [{ error: { message: 'refused' } }]);
    await host.script('ffmpeg_install_auto', [{ hold: true, error: { message: 'Download failed: offline' } }]);
    // An Auto-Detect that finds nothing (this machine's own FFmpeg would be found).
    await host.script('ffmpeg_auto_detect', [{ value: {
      available: false, version: null, path: null, auto_installed: false,
      error: 'FFmpeg not found. Please install FFmpeg and configure the path in Settings.' } }]);
    // A build with a download address (the test host's real one has none).
    await host.script('ffmpeg_get_status', [{ value: {
      available: false, version: null, path: null, error: null, auto_installed: false, can_install: true } }]);
    await page.goto(host.url);
    await openTab(page, 'Advanced');
    await expect(page.getByText('Launch at Login', { exact: true })).toBeVisible();
    const autostart = page.getByRole('switch', { name: 'Launch at Login' });
    await autostart.click({ force: true });
    await expect.poll(() => callsOf(page, 'autostart_set_enabled')).toEqual([{ enabled: true }]);
    await expect(autostart).not.toBeChecked();

    await page.evaluate(() => window.__KESTU_EVENTS_OPEN__);
    await page.getByRole('button', { name: 'Set up FFmpeg automatically' }).click();
    const label = page.getByTestId('install-label');
    await expect(label).toHaveText('Fetching manifest…');
    // The page subscribes to the progress before it starts the install; an event sent before
    // that would be lost (as the back end never sends one then).
    await expect.poll(async () => (await callsOf(page, 'ffmpeg_install_auto')).length).toBe(1);
    await host.emit('ffmpeg-install-progress', { stage: 'downloading', percent: 42, bytes: 42, total: 100 });
    await expect(label).toHaveText('Downloading FFmpeg… — 42%');
    await expect(page.getByTestId('install-fill')).toHaveAttribute('style', /width: 42%/);
    await host.emit('ffmpeg-install-progress', { stage: 'verifying', percent: 100, bytes: 100, total: 100 });
    await expect(label).toHaveText('Verifying checksum…');
    await page.screenshot({ path: screenshotPath('settings-advanced') });
    await host.release('ffmpeg_install_auto');
    await expect(page.getByTestId('install-error')).toHaveText('Download failed: offline');
    await expect(page.getByRole('button', { name: 'Set up FFmpeg automatically' })).toBeEnabled();

    // A failed Auto-Detect shows its own failure in place of the older install error.
    await page.getByRole('button', { name: 'Auto-Detect existing install' }).click();
    await expect(page.getByTestId('ffmpeg-error')).toHaveText(/^FFmpeg not found/);
    await expect(page.getByTestId('install-error')).toHaveCount(0);
  });

  test('advanced tab: a build without an FFmpeg download address leads with the system packages', async ({ page, host }) => {
    await host.script('ffmpeg_auto_detect', [{ value: {
      available: false, version: null, path: null, auto_installed: false,
      error: 'FFmpeg not found. Please install FFmpeg and configure the path in Settings.' } }]);
    await page.goto(host.url);
    await openTab(page, 'Advanced');
    const system = page.getByTestId('ffmpeg-system');
    await expect(system).toContainText("Recommended: install your distribution's FFmpeg libraries.");
    await expect(page.getByRole('button', { name: 'Set up FFmpeg automatically' })).toHaveCount(0);
    await expect(page.getByText(/about 85 MB/)).toHaveCount(0);
    // Auto-Detect leads, once; the folder can still be chosen by hand.
    await expect(page.getByRole('button', { name: 'Auto-Detect existing install' })).toHaveCount(1);
    await expect(page.getByRole('textbox', { name: 'FFmpeg path' })).toBeVisible();
    await system.getByRole('button', { name: 'Auto-Detect existing install' }).click();
    await expect.poll(async () => (await callsOf(page, 'ffmpeg_auto_detect')).length).toBe(1);
    await expect(page.getByTestId('ffmpeg-error')).toHaveText(/^FFmpeg not found/);
    await expect(page.getByText(/fetching manifest/)).toHaveCount(0);
    await page.screenshot({ path: screenshotPath('settings-advanced-system-ffmpeg') });
  });

  test('about tab: the diagnostic gesture and the export name', async ({ page, host }) => {
    await page.clock.setFixedTime(new Date('2024-05-01T09:30:12Z'));
    await host.script('diagnostic_get_status', [{ value: { active: false, has_data: true } }]);
    await page.goto(host.url);
    await openTab(page, 'About');
    const version = page.getByTestId('version-line');
    await expect(version).toHaveText('Version 0.12.0');
    await page.screenshot({ path: screenshotPath('settings-about') });

    await page.getByRole('button', { name: 'Export Diagnostic Report' }).click();
    await expect.poll(async () => (await host.features()).filter((c) => c.command === 'plugin:dialog|save').length).toBe(1);
    const save = (await host.features()).find((c) => c.command === 'plugin:dialog|save');
    expect(save.args.options.defaultPath).toBe('kestu-diagnostic-2024-05-01T09-30-12.zip');
    expect(await callsOf(page, 'diagnostic_export')).toEqual([]);

    // The question is the page's own dialog, never the engine's script dialog.
    const engineDialogs = [];
    page.on('dialog', (dialog) => {
      engineDialogs.push(dialog.message());
      dialog.dismiss();
    });
    const gesture = async () => {
      for (let i = 0; i < 6; i += 1) await version.click({ modifiers: ['Control', 'Shift'], delay: 0 });
      await version.click({ modifiers: ['Control'] }); // neither counts nor resets
      await version.click({ modifiers: ['Control', 'Shift'] });
      await expect(version).toHaveClass(/gold/);
      for (let i = 0; i < 3; i += 1) await version.click({ modifiers: ['Control', 'Shift'] });
    };
    await gesture();
    const question = page.getByRole('dialog', { name: 'Kestu' });
    await expect(question).toContainText('Enable diagnostic mode? The app will restart to capture startup logs.');
    await question.getByRole('button', { name: 'Cancel' }).click();
    await expect(question).toHaveCount(0);
    expect(await callsOf(page, 'diagnostic_activate')).toEqual([]);
    await gesture();
    await question.getByRole('button', { name: 'OK' }).click();
    expect(engineDialogs).toEqual([]);
    await expect.poll(async () => (await host.features()).some((c) => c.command === 'plugin:process|restart')).toBe(true);
    expect(await callsOf(page, 'diagnostic_activate')).toHaveLength(1);
  });

  test('about tab: a check that finds nothing says so, and a failed one says why', async ({ page, host }) => {
    await page.goto(host.url);
    await openTab(page, 'About');
    const line = page.getByTestId('update-line');
    await line.getByRole('button', { name: 'Check for Updates' }).click();
    await expect(page.getByTestId('update-result')).toHaveText('Kestu is up to date');
    await host.updater({ checkError: 'no network' });
    await line.getByRole('button', { name: 'Check for Updates' }).click();
    await expect(page.getByTestId('update-result')).toHaveText('Could not check for updates: no network');
  });

  test('about tab: a build without an update address says it does not check, and names no support address', async ({ page, host }) => {
    await host.build({ updates: false });
    await page.goto(host.url);
    await openTab(page, 'About');
    await expect(page.getByTestId('update-result')).toHaveText('This build does not check for updates');
    await expect(page.getByTestId('update-line').getByRole('button')).toHaveCount(0);
    await expect(page.getByText('Kestu is up to date')).toHaveCount(0);
    // Neither the start nor the tab asked the updater to check.
    expect((await host.features()).filter((c) => c.command === 'plugin:updater|check')).toHaveLength(0);
    await expect(page.getByText('Version 0.12.0')).toBeVisible();
    await expect(page.getByTestId('support-line')).toHaveCount(0);
    await expect(page.locator('section.about').getByRole('link')).toHaveCount(0);
  });

  test('about tab: the update line follows the update store; the support address', async ({ page, host }) => {
    await host.updater({ check: { version: '0.13.0', body: '', date: '2026-12-01T10:00:00Z' } });
    await host.build({ supportAddress: 'help@example.org' });
    await page.goto(host.url);
    await openTab(page, 'About');
    const line = page.getByTestId('update-line');
    await expect(line).toContainText('v0.13.0 available');
    await line.getByRole('button', { name: 'Update Now' }).click();
    // Subscribed to the progress once the (held) download has been asked for.
    await expect.poll(async () => (await host.features())
      .some((c) => c.command === 'plugin:updater|download_and_install')).toBe(true);
    await host.emit('kestu://updater-progress', { event: 'Started', data: { contentLength: 1000 } });
    await host.emit('kestu://updater-progress', { event: 'Progress', data: { chunkLength: 500 } });
    await expect(line).toHaveText('Downloading v0.13.0... 50%');
    await host.updater({ finish: true });
    await expect(line).toContainText('v0.13.0 ready');
    await expect(page.getByTestId('update-banner')).toContainText('Restart to use v0.13.0');
    await expect(page.getByTestId('support-line')).toHaveText('For questions or support, write to help@example.org');
    await expect(page.getByRole('link', { name: 'help@example.org' }))
      .toHaveAttribute('href', 'mailto:help@example.org');
  });
});
