import { test as base, expect } from '@playwright/test';
import { installBridge } from './bridge.js';
import { startHost } from './host.js';

// One test host per test: a fresh data folder, the real back end on virtual audio devices.
export const test = base.extend({
  host: async ({}, use) => {
    const host = await startHost();
    await use(host);
    await host.stop();
  },
  page: async ({ page }, use) => {
    await page.addInitScript(installBridge);
    await use(page);
  },
});

// The calls the page made to one command, in order.
export async function callsOf(page, cmd) {
  const calls = await page.evaluate(() => window.__KESTU_CALLS__);
  return calls.filter((call) => call.cmd === cmd).map((call) => call.args);
}

// Stops the page's installed clock, which otherwise still runs by itself: from here its timers
// fire only through runFor, so a loaded machine's slow step cannot fire one early.
export async function pauseClock(page) {
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
}

export { expect };
