// Keeps the page, the manifest and the icons in a cache; the API and the socket always go to
// the network, and nothing the network answers is added to the cache.
const CACHE = 'kestu-remote-v8';
const PRECACHE = ['/', '/manifest.json', '/icon-192.png', '/icon-512.png'];

self.addEventListener('install', (event) => {
  event.waitUntil(caches.open(CACHE).then((cache) => cache.addAll(PRECACHE)));
  self.skipWaiting();
});

self.addEventListener('activate', (event) => {
  event.waitUntil(
    caches
      .keys()
      .then((names) => Promise.all(names.filter((n) => n !== CACHE).map((n) => caches.delete(n))))
      .then(() => self.clients.claim()),
  );
});

self.addEventListener('fetch', (event) => {
  const path = new URL(event.request.url).pathname;
  if (path.startsWith('/api/') || path === '/ws') return; // straight to the network
  event.respondWith(caches.match(event.request).then((hit) => hit || fetch(event.request)));
});
