import { defineConfig } from '@playwright/test';
import { outDir, testCertificate } from './e2e/paths.js';

// Browser tests: Debian's Chromium (never a downloaded browser) against the remote server of
// the test host. The browser trusts the run's certificate by its public-key hash.
const { spki } = testCertificate();

export default defineConfig({
  testDir: 'e2e',
  outputDir: `${outDir()}/results`,
  globalSetup: './e2e/global-setup.js',
  workers: 2,
  fullyParallel: false,
  retries: 0,
  timeout: 60_000,
  expect: { timeout: 15_000 },
  reporter: [['list']],
  use: {
    viewport: { width: 390, height: 844 },
    launchOptions: {
      executablePath: '/usr/bin/chromium',
      args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
        `--ignore-certificate-errors-spki-list=${spki}`],
    },
    trace: 'off',
    screenshot: 'off',
  },
});
