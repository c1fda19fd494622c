// How the start-up benchmarks time a page load from the driver, and how they write a figure.
import { median, pct } from './measure.mjs';

// The milliseconds from navigating `page` away from a blank page to `url` until `ready()`
// resolves, `runs` times after two warm-up loads.
export async function navigationTimes(page, url, ready, runs) {
  const samples = [];
  for (let i = 0; i < runs + 2; i++) {
    await page.goto('about:blank');
    const start = performance.now();
    await page.goto(url, { waitUntil: 'commit' });
    await ready();
    if (i >= 2) samples.push(performance.now() - start);
  }
  return samples;
}

export const medianAndP90 = (xs) => `median ${median(xs).toFixed(1)} ms, p90 ${pct(xs, 0.9).toFixed(1)} ms`;
