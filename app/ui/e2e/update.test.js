import { test, expect } from './fixtures.js';
import { screenshotPath } from './paths.js';

const EVENT = 'kestu://updater-progress';
const UPDATE = { version: '0.13.0', body: 'Faster scans', date: '2026-12-01T10:00:00Z' };

const callCount = async (host, command) =>
  (await host.features()).filter((call) => call.command === command).length;

// Opens the page with an update on offer; answers the banner's text.
async function openWithUpdate(page, host) {
  await host.updater({ check: UPDATE });
  await page.goto(host.url);
  return page.getByTestId('update-text');
}

// Clicks the action and waits until the (held) download and install has been asked for.
async function startDownload(page, host, button) {
  const before = await callCount(host, 'plugin:updater|download_and_install');
  await page.getByRole('button', { name: button, exact: true }).click();
  await expect
    .poll(() => callCount(host, 'plugin:updater|download_and_install'))
    .toBe(before + 1);
}

test.describe('update banner', () => {
  test('no update: no banner', async ({ page, host }) => {
    await page.goto(host.url);
    await expect(page.getByTestId('np-title')).toBeVisible();
    await expect.poll(() => callCount(host, 'plugin:updater|check')).toBe(1);
    await expect(page.getByTestId('update-banner')).toHaveCount(0);
  });

  test('1000 bytes in 250-byte chunks: 25, 50, 75, 100 %, then restart once', async ({
    page,
    host,
  }) => {
    const text = await openWithUpdate(page, host);
    await expect(text).toHaveText('Kestu v0.13.0 is available');
    await page.screenshot({ path: screenshotPath('update-available') });

    await startDownload(page, host, 'Update Now');
    await host.emit(EVENT, { event: 'Started', data: { contentLength: 1000 } });
    await expect(text).toHaveText('Downloading update... 0%');
    await expect(page.getByRole('button', { name: 'Update Now' })).toHaveCount(0);
    for (const percent of [25, 50, 75, 100]) {
      await host.emit(EVENT, { event: 'Progress', data: { chunkLength: 250 } });
      await expect(text).toHaveText(`Downloading update... ${percent}%`);
      if (percent === 50) await page.screenshot({ path: screenshotPath('update-downloading') });
    }
    const bar = page.getByTestId('update-bar');
    const fill = page.getByTestId('update-fill');
    expect((await fill.boundingBox()).width).toBeCloseTo((await bar.boundingBox()).width, 0);

    await host.emit(EVENT, { event: 'Finished' });
    await expect(text).toHaveText('Update installed. Restart to use v0.13.0');
    await host.updater({ finish: true });
    await page.screenshot({ path: screenshotPath('update-ready') });
    await page.getByRole('button', { name: 'Restart Now' }).click();
    await expect.poll(() => callCount(host, 'plugin:process|restart')).toBe(1);
  });

  test('no length stays at 0 %; a failure offers Retry, which clears it; Dismiss hides', async ({
    page,
    host,
  }) => {
    const text = await openWithUpdate(page, host);
    await startDownload(page, host, 'Update Now');
    await host.emit(EVENT, { event: 'Started', data: {} });
    for (let i = 0; i < 3; i++) {
      await host.emit(EVENT, { event: 'Progress', data: { chunkLength: 400 } });
    }
    await expect(text).toHaveText('Downloading update... 0%');
    await host.updater({ finish: true, error: 'the update is refused: signature' });
    await expect(text).toHaveText('Update failed. Retry');
    await page.screenshot({ path: screenshotPath('update-failed') });

    await startDownload(page, host, 'Retry');
    await expect(text).toHaveText('Downloading update... 0%');
    await expect(page.getByTestId('update-bar')).toBeVisible();

    await page.getByRole('button', { name: 'Dismiss' }).click();
    await expect(page.getByTestId('update-banner')).toHaveCount(0);
    await host.updater({ finish: true, error: 'again' });
    await expect.poll(() => page.evaluate(() => document.body.innerText.includes('Update failed'))).toBe(false);
    await expect(page.getByTestId('update-banner')).toHaveCount(0);
  });
});
