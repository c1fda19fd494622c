import { test, expect, callsOf } from './fixtures.js';
import { screenshotPath } from './paths.js';

async function playFirst(page, host) {
  const tracks = await host.scanMusic();
  expect(tracks.map((t) => t.title)).toEqual(['Sunrise', 'Noon', 'Dusk']);
  await page.evaluate((path) => window.__KESTU__.invoke('player_play_file', {
    args: { path, cue_start_ms: null, cue_end_ms: null },
  }), tracks[0].path);
  await expect(page.getByTestId('np-title')).toHaveText('Sunrise');
  return tracks;
}

// The now-playing panel beside the main view.
const panel = (page) => page.getByRole('complementary');

const lastSeek = async (page) => (await callsOf(page, 'player_seek')).at(-1)?.positionMs;

test.describe('now playing', () => {
  test('shows the stopped default before anything plays', async ({ page, host }) => {
    await page.goto(host.url);
    await expect(page.getByTestId('np-title')).toHaveText('No track loaded');
    await expect(page.getByTestId('np-format')).toHaveCount(0);
    await expect(page.getByTestId('np-position')).toHaveText('0:00');
    await expect(page.getByTestId('np-duration')).toHaveText('0:00');
    await expect(page.getByRole('button', { name: 'Play', exact: true })).toHaveAttribute('title', 'Play');
  });

  test('playback that fails says why in the panel, until a track plays', async ({ page, host }) => {
    await page.goto(host.url);
    // The back end's answer while its output could not be opened (the engine's own test covers
    // how the text is set and cleared).
    const failing = (route) => route.fulfill({ json: { ok: true, value: {
      state: 'stopped', position_ms: 0, duration_ms: null, volume: 1, current_track: null,
      current_title: null, repeat_mode: 'off', shuffle: false, error: 'No audio output device found',
    } } });
    await page.route('**/__ipc/player_get_status', failing);
    await expect(page.getByTestId('np-error')).toHaveText('Cannot play: No audio output device found');
    await expect(page.getByRole('alert')).toBeVisible();
    await page.unroute('**/__ipc/player_get_status', failing);
    await playFirst(page, host);
    await expect(page.getByTestId('np-error')).toHaveCount(0);
  });

  test('a generated FLAC plays: title, format, badges, output at its rate', async ({ page, host }) => {
    await page.goto(host.url);
    await playFirst(page, host);
    await expect(page.getByTestId('np-artist')).toHaveText('Test Artist');
    await expect(page.getByTestId('np-album')).toHaveText('Test Album');
    await expect(page.getByTestId('np-codec')).toHaveText('FLAC');
    await expect(page.getByTestId('np-rate')).toHaveText('44.1 kHz / 16-bit');
    await expect(page.getByTestId('np-output')).toBeVisible();
    await expect(page.getByRole('button', { name: 'Pause' })).toBeVisible();
    await expect(page.getByTestId('np-duration')).toHaveText('0:40');

    await expect.poll(async () => {
      const { streams } = await host.output();
      return streams.filter((s) => !s.closed).map((s) => [s.sample_rate, s.frames > 44100]);
    }, { timeout: 15_000 }).toEqual([[44100, true]]);
    expect((await host.output()).peak).toBeGreaterThan(0.1);
    await page.screenshot({ path: screenshotPath('now-playing') });
  });

  test('seeking by click and by keyboard sends whole milliseconds', async ({ page, host }) => {
    await page.goto(host.url);
    await playFirst(page, host);
    const bar = page.getByRole('slider', { name: 'Seek' });
    const box = await bar.boundingBox();
    await bar.click({ position: { x: box.width * 0.5, y: 3 } });
    const duration = 40_000;
    await expect.poll(() => lastSeek(page)).toBeDefined();
    const clicked = await lastSeek(page);
    expect(Number.isInteger(clicked)).toBe(true);
    expect(Math.abs(clicked - duration / 2)).toBeLessThanOrEqual(duration / box.width);
    // The position follows the back end's answer.
    await expect(page.getByTestId('np-position')).toHaveText(/^0:2\d$/);

    const position = await bar.getAttribute('aria-valuenow');
    await bar.press('ArrowRight');
    await expect.poll(async () => (await callsOf(page, 'player_seek')).length).toBe(2);
    const right = await lastSeek(page);
    expect(Number.isInteger(right)).toBe(true);
    expect(right - Number(position)).toBeGreaterThanOrEqual(2000);
    expect(right - Number(position)).toBeLessThan(2000 + 1500);

    await bar.press('ArrowLeft');
    await expect.poll(async () => (await callsOf(page, 'player_seek')).length).toBe(3);
    await bar.press('Home');
    expect((await callsOf(page, 'player_seek')).length).toBe(3);
  });

  test('repeat cycles off, all, one, off; shuffle toggles', async ({ page, host }) => {
    await page.goto(host.url);
    for (const mode of ['all', 'one', 'off']) {
      const repeat = page.getByRole('button', { name: /^Repeat: / });
      await repeat.click();
      await expect(repeat).toHaveAttribute('title', `Repeat: ${mode}`);
    }
    expect((await callsOf(page, 'player_set_repeat_mode')).map((a) => a.mode)).toEqual(['all', 'one', 'off']);
    await page.getByRole('button', { name: 'Shuffle Off' }).click();
    await expect(page.getByRole('button', { name: 'Shuffle On' })).toHaveClass(/active/);
  });

  test('volume: the slider sends its value; exclusive output locks it', async ({ page, host }) => {
    await page.goto(host.url);
    const slider = page.getByRole('slider', { name: 'Volume' });
    await slider.fill('0.3');
    await expect(page.getByTestId('volume-percent')).toHaveText('30%');
    expect((await callsOf(page, 'player_set_volume')).at(-1)).toEqual({ volume: 0.3 });

    const config = await host.ipc('audio_get_config');
    await host.ipc('audio_set_config', { config: { ...config, backend: 'wasapi_exclusive' } });
    await page.reload();
    await playFirst(page, host);
    await expect(panel(page).getByText('BYPASSED', { exact: true })).toBeVisible();
    await expect(panel(page).getByText('Bit-Perfect', { exact: true })).toBeVisible();
    await expect(page.getByRole('slider', { name: 'Volume' })).toHaveCount(0);
    await page.screenshot({ path: screenshotPath('now-playing-exclusive') });

    await host.ipc('audio_set_config', {
      config: { ...config, backend: 'wasapi_exclusive', volume_in_exclusive: true },
    });
    await page.reload();
    await expect(page.getByRole('slider', { name: 'Volume' })).toBeVisible();
    await expect(panel(page).getByText('Bit-Perfect', { exact: true })).toHaveCount(0);
  });

  test('the equaliser switch turns on the DSP badge', async ({ page, host }) => {
    await page.goto(host.url);
    await playFirst(page, host);
    await expect(panel(page).getByText('DSP', { exact: true })).toHaveCount(0);
    await page.getByRole('button', { name: 'DSP / Equalizer' }).click();
    await page.getByRole('checkbox', { name: 'Equalizer' }).check();
    await expect(panel(page).getByText('DSP', { exact: true })).toBeVisible();
    expect(await callsOf(page, 'dsp_set_eq_enabled')).toEqual([{ enabled: true }]);
  });
});
