import { test, expect, callsOf } from './fixtures.js';
import { screenshotPath } from './paths.js';

test.describe('equaliser view', () => {
  test.beforeEach(async ({ page, host }) => {
    await page.goto(host.url);
    await page.getByRole('button', { name: 'DSP / Equalizer' }).click();
  });

  test('starts off and flat, and reset sends ten zero gains even when off', async ({ page }) => {
    await expect(page.getByRole('checkbox', { name: 'Equalizer' })).not.toBeChecked();
    await expect(page.getByRole('checkbox', { name: 'Crossfeed' })).not.toBeChecked();
    await expect(page.getByTestId('eq-gain')).toHaveText(Array(10).fill('0.0'));
    await expect(page.getByTestId('crossfeed-level')).toHaveText('30%');
    await expect(page.getByRole('slider', { name: '32 Hz gain' })).toBeDisabled();
    await expect(page.getByTestId('eq-bands')).toHaveCSS('opacity', '0.4');
    await expect(page.getByTestId('eq-freq')).toHaveText(['32', '64', '125', '250', '500', '1k', '2k', '4k', '8k', '16k']);
    await page.screenshot({ path: screenshotPath('dsp-view') });
    expect(
      (await page.evaluate(() => window.__KESTU_CALLS__.map((c) => c.cmd))).filter((c) => c.startsWith('dsp_')),
    ).toEqual([]);

    await page.getByRole('button', { name: 'Reset' }).click();
    expect(await callsOf(page, 'dsp_set_eq_band_gain')).toEqual(
      Array.from({ length: 10 }, (_, i) => ({ bandIndex: i, gainDb: 0 })),
    );
  });

  test('band sliders and crossfeed level reach the engine', async ({ page }) => {
    await page.getByRole('checkbox', { name: 'Equalizer' }).check();
    await page.getByRole('slider', { name: '1k Hz gain' }).fill('3.5');
    await expect(page.getByTestId('eq-gain').nth(5)).toHaveText('+3.5');
    expect((await callsOf(page, 'dsp_set_eq_band_gain')).at(-1)).toEqual({ bandIndex: 5, gainDb: 3.5 });

    await expect(page.getByRole('button', { name: 'Medium' })).toBeDisabled();
    await page.getByRole('checkbox', { name: 'Crossfeed' }).check();
    await page.getByRole('button', { name: 'Medium' }).click();
    await expect(page.getByTestId('crossfeed-level')).toHaveText('50%');
    await expect(page.getByRole('button', { name: 'Medium' })).toHaveClass(/active/);
    await page.getByRole('slider', { name: 'Crossfeed level' }).fill('90');
    await expect(page.getByTestId('crossfeed-level')).toHaveText('90%');
    expect(await callsOf(page, 'dsp_set_crossfeed_preset')).toEqual([{ preset: 'medium' }]);
    const custom = await callsOf(page, 'dsp_set_crossfeed_custom');
    expect(custom).toHaveLength(1);
    expect(custom[0].cutoffHz).toBe(700);
    expect(custom[0].feedDb).toBeCloseTo(13.5, 10);

    // Leaving and coming back keeps every setting.
    await page.getByRole('button', { name: 'Library' }).click();
    await page.getByRole('button', { name: 'DSP / Equalizer' }).click();
    await expect(page.getByTestId('eq-gain').nth(5)).toHaveText('+3.5');
    await expect(page.getByTestId('crossfeed-level')).toHaveText('90%');
  });
});
