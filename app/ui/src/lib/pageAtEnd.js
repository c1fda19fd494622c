// Calls `onEnd` when the element (a grid's end marker) comes within 200 px of its scrolling
// container's visible area. A new `count` observes again, so a page that leaves the marker in
// view asks for the next one at once.
export function pageAtEnd(marker, params) {
  let { onEnd } = params;
  const root = marker.closest('[data-scroll-root]');
  const observer = new IntersectionObserver(
    (entries) => {
      if (entries.some((entry) => entry.isIntersecting)) onEnd();
    },
    { root, rootMargin: '200px' },
  );
  observer.observe(marker);
  return {
    update(next) {
      onEnd = next.onEnd;
      observer.unobserve(marker);
      observer.observe(marker);
    },
    destroy: () => observer.disconnect(),
  };
}
