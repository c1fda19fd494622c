// Stops a page's installed clock, which otherwise still runs by itself: from then on its timers
// fire only through runFor, so a loaded machine's slow step cannot fire one early. The page's time
// runs on between reading it and pausing, and on a loaded machine that can take longer than the
// margin, which Playwright refuses ("Cannot fast-forward to the past"): then it is read again.
export async function pauseClock(page) {
  for (;;) {
    const at = await page.evaluate(() => Date.now() + 1000);
    try {
      await page.clock.pauseAt(at);
      return;
    } catch (error) {
      if (!String(error?.message).includes('fast-forward to the past')) throw error;
    }
  }
}
