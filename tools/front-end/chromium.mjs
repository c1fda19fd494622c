// Debian's Chromium (never a downloaded browser) as the browser tests and the benchmarks launch
// it: `args` come after the common switches, `options` beside them.
export const chromiumLaunch = (args = [], options = {}) => ({
  executablePath: '/usr/bin/chromium',
  ...options,
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', ...args],
});

// The browser tests' Playwright settings, run from the front end's folder: its e2e/ tests and
// their global set-up, results under `outDir`, pages of `viewport` in the browser of
// `launchOptions`.
export const browserTestConfig = ({ outDir, viewport, launchOptions }) => ({
  testDir: 'e2e',
  outputDir: `${outDir}/results`,
  globalSetup: './e2e/global-setup.js',
  // A test waits on its host and page for much of its time: with four at once a two-core machine's
  // cores stay busy (the run has CTest to itself).
  workers: 4,
  fullyParallel: false,
  retries: 0,
  timeout: 60_000,
  expect: { timeout: 15_000 },
  reporter: [['list']],
  use: { viewport, launchOptions, trace: 'off', screenshot: 'off' },
});
