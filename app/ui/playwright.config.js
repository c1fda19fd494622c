import { defineConfig } from '@playwright/test';

// Browser tests: Debian's Chromium (never a downloaded browser) against the test host.
const out = process.env.KESTU_UI_OUT || 'test-results';

export default defineConfig({
  testDir: 'e2e',
  outputDir: `${out}/results`,
  globalSetup: './e2e/global-setup.js',
  workers: 2,
  fullyParallel: false,
  retries: 0,
  timeout: 60_000,
  expect: { timeout: 15_000 },
  reporter: [['list']],
  use: {
    viewport: { width: 1200, height: 800 },
    launchOptions: {
      executablePath: '/usr/bin/chromium',
      // Scroll bars drawn as the desktop web view draws them, so screenshots show what scrolls.
      ignoreDefaultArgs: ['--hide-scrollbars'],
      args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
    },
    trace: 'off',
    screenshot: 'off',
  },
});
