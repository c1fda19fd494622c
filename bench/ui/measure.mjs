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
// `seconds`. With `plain`, the anchor: the same over a plain list laid on `selector`'s box (its
// size, the page's background, 41 px rows of text, built once, no script on scroll) while
// `selector` is hidden, what the engine takes to draw that area each frame; undone afterwards.
export function scrollFrames([selector, seconds, plain = false]) {
  const shown = document.querySelector(selector);
  let el = shown;
  if (plain) {
    const box = shown.getBoundingClientRect();
    shown.style.visibility = 'hidden';
    el = document.createElement('div');
    el.style.cssText = `position:fixed;left:${box.left}px;top:${box.top}px;width:${box.width}px;height:${box.height}px;overflow:auto;z-index:5000;background:var(--bg-primary);font-size:13px;color:var(--text-secondary)`;
    const cell = (width, text) => `<span style="width:${width}px;padding:0 10px">${text}</span>`;
    const rows = [];
    for (let i = 1; i <= 3000; i++) {
      rows.push(`<div style="height:41px;display:flex;align-items:center">${cell(60, i)}${cell(260, `Track ${i}`)}${cell(160, `Artist ${i % 97}`)}${cell(160, `Album ${i % 331}`)}</div>`);
    }
    el.innerHTML = rows.join('');
    document.body.appendChild(el);
  }
  return new Promise((resolve) => {
    const deltas = [];
    let last, end;
    const start = () => {
      last = performance.now();
      end = last + seconds * 1000;
      requestAnimationFrame(step);
    };
    const step = (now) => {
      deltas.push(now - last);
      last = now;
      el.scrollTop += 120;
      if (now < end) requestAnimationFrame(step);
      else {
        if (plain) {
          el.remove();
          shown.style.visibility = '';
        }
        resolve(deltas.slice(2));
      }
    };
    // The plain list is laid out and drawn once before the clock starts.
    if (plain) requestAnimationFrame(() => requestAnimationFrame(start));
    else start();
  });
}

export const sorted = (xs) => [...xs].sort((a, b) => a - b);
export const median = (xs) => sorted(xs)[Math.floor(xs.length / 2)];
export const pct = (xs, p) => sorted(xs)[Math.min(xs.length - 1, Math.floor(xs.length * p))];
