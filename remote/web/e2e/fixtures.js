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

export { expect };
export { pauseClock } from '../../../tools/front-end/page-clock.mjs';
