import { test as base, expect } from '@playwright/test';
import { startHost } from './host.js';

// One test host per test: a fresh data folder, the real back end on virtual audio devices and
// its remote server over TLS on loopback. `hostOptions` sets a PIN.
export const test = base.extend({
  hostOptions: [{}, { option: true }],
  host: async ({ hostOptions }, use) => {
    const host = await startHost(hostOptions);
    await use(host);
    await host.stop();
  },
});

// Stops the page's installed clock, which otherwise still runs by itself: from here its timers
// fire only through runFor, so a loaded machine's slow step cannot fire one early.
export async function pauseClock(page) {
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
}

export { expect };
