import { defineConfig } from '@playwright/test';
import { browserTestConfig, chromiumLaunch } from '../../tools/front-end/chromium.mjs';
import { outDir, testCertificate } from './e2e/paths.js';

// Browser tests: Debian's Chromium against the remote server of the test host. The browser
// trusts the run's certificate by its public-key hash.
const { spki } = testCertificate();

export default defineConfig(
  browserTestConfig({
    outDir: outDir(),
    viewport: { width: 390, height: 844 },
    launchOptions: chromiumLaunch([`--ignore-certificate-errors-spki-list=${spki}`]),
  }),
);
