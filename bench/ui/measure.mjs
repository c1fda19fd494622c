// What the library benchmarks time inside the page, shared by the Chromium run (ui_library.mjs)
// and the real window's (ui_library_window.mjs). Each function runs in the page, takes one
// argument and answers a promise; the times are the page's own clock, so the driver's polling is
// not counted. "Drawn" means the element is in the document and the next animation frame came.

// Clicks the tab named `tab` (none: no click) and answers the milliseconds until `selector` is
// drawn.
export function shownAfterClick([selector, tab]) {
  return new Promise((resolve) => {
    const start = performance.now();
    const check = () => {
      if (!document.querySelector(selector)) return false;
      requestAnimationFrame(() => resolve(performance.now() - start));
      return true;
    };
    if (tab) [...document.querySelectorAll('[role=tab]')].find((b) => b.textContent.trim() === tab).click();
    if (check()) return;
    const observer = new MutationObserver(() => check() && observer.disconnect());
    observer.observe(document.body, { childList: true, subtree: true });
  });
}

// The milliseconds from the start of the page's navigation until `selector` is drawn: the page
// load up to its first row (an upper bound when the row was there before this ran).
export function shownSinceNavigation(selector) {
  return new Promise((resolve) => {
    const check = () => {
      if (!document.querySelector(selector)) return false;
      requestAnimationFrame(() => resolve(performance.now()));
      return true;
    };
    if (check()) return;
    const observer = new MutationObserver(() => check() && observer.disconnect());
    observer.observe(document.documentElement, { childList: true, subtree: true });
  });
}

// Types `query` into the search box as one input event and answers the milliseconds from the
// search call leaving the page (the debounce's end, seen on the bridge's call event) until the
// first result row is drawn. The results panel must be closed before.
export function searchShown(query) {
  return new Promise((resolve) => {
    let call;
    const onCall = (event) => {
      try {
        const message = JSON.parse(event.detail);
        if (message.cmd === 'library_search_all' && message.args?.query === query) call = performance.now();
      } catch {
        // not a call of ours
      }
    };
    document.addEventListener('kestu-bridge-call', onCall);
    // The test host's bridge in Chromium marks its calls itself.
    const marks = window.__KESTU_BENCH_SEARCH__;
    const check = () => {
      const sent = call ?? marks?.[query];
      if (sent === undefined || !document.querySelector('.result-row')) return false;
      document.removeEventListener('kestu-bridge-call', onCall);
      requestAnimationFrame(() => resolve(performance.now() - sent));
      return true;
    };
    const input = document.querySelector('input[placeholder="Search artists, albums, tracks..."]');
    input.value = query;
    input.dispatchEvent(new Event('input', { bubbles: true }));
    const observer = new MutationObserver(() => check() && observer.disconnect());
    observer.observe(document.body, { childList: true, subtree: true });
  });
}

// Frame deltas (ms) while the scroll container `selector` moves down by 120 px every frame for
// `seconds`.
export function scrollFrames([selector, seconds]) {
  const el = document.querySelector(selector);
  return new Promise((resolve) => {
    const deltas = [];
    let last = performance.now();
    const end = last + seconds * 1000;
    const step = (now) => {
      deltas.push(now - last);
      last = now;
      el.scrollTop += 120;
      if (now < end) requestAnimationFrame(step);
      else resolve(deltas.slice(2));
    };
    requestAnimationFrame(step);
  });
}

export const sorted = (xs) => [...xs].sort((a, b) => a - b);
export const median = (xs) => sorted(xs)[Math.floor(xs.length / 2)];
export const pct = (xs, p) => sorted(xs)[Math.min(xs.length - 1, Math.floor(xs.length * p))];
