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

export { expect };
export { pauseClock } from '../../../tools/front-end/page-clock.mjs';
