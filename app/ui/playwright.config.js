import { defineConfig } from '@playwright/test';
import { browserTestConfig, chromiumLaunch } from '../../tools/front-end/chromium.mjs';

// Browser tests: Debian's Chromium against the test host.
export default defineConfig(
  browserTestConfig({
    outDir: process.env.KESTU_UI_OUT || 'test-results',
    viewport: { width: 1200, height: 800 },
    // Scroll bars drawn as the desktop web view draws them, so screenshots show what scrolls.
    launchOptions: chromiumLaunch([], { ignoreDefaultArgs: ['--hide-scrollbars'] }),
  }),
);
