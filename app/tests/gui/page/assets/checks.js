// Each check logs "KESTU-CHECK <name> ok" or "KESTU-CHECK <name> FAIL <detail>" on the console,
// which the window test reads from the program's standard output; "KESTU-CHECK done" ends.
const { invoke, listen, unlisten, convertFileSrc } = window.__KESTU__;

const report = (name, ok, detail) => {
  console.log(`KESTU-CHECK ${name} ${ok ? 'ok' : 'FAIL ' + detail}`);
  const li = document.createElement('li');
  li.textContent = `${name}: ${ok ? 'ok' : detail}`;
  document.getElementById('log').appendChild(li);
};

async function check(name, body) {
  try {
    const detail = await body();
    report(name, detail === true, JSON.stringify(detail));
  } catch (error) {
    report(name, false, 'threw ' + JSON.stringify(error?.message ?? error));
  }
}

const rejection = (promise) => promise.then((v) => ({ resolved: v }), (e) => ({ rejected: e }));

// First of all, while the set-up waits for the page: commands that need the state are held and
// then answered in order, and a stateless one is answered at once.
await check('held-for-setup', async () => {
  let released = false;
  const answers = [];
  const held = [
    invoke('close_behavior_set', { behavior: 'minimize_to_tray' }).then(() =>
      answers.push(['set', released])),
    invoke('close_behavior_get').then((value) => answers.push([value, released])),
    invoke('close_behavior_set', { behavior: 'quit' }).then(() =>
      answers.push(['reset', released])),
  ];
  const path = await invoke('test_image_path');
  if (typeof path !== 'string') return 'stateless command: ' + JSON.stringify(path);
  released = true;
  await invoke('test_release_setup');
  await Promise.all(held);
  const expected = [['set', true], ['minimize_to_tray', true], ['reset', true]];
  return JSON.stringify(answers) === JSON.stringify(expected) || answers;
});
await check('at-once', async () => (await invoke('close_behavior_get')) === 'quit' || 'wrong');
await check('task', async () => {
  const status = await invoke('player_get_status');
  return (typeof status === 'object' && status !== null && 'state' in status) || status;
});
await check('command-error', async () => {
  const r = await rejection(invoke('close_behavior_set', { behavior: 'bogus' }));
  return r.rejected?.message === 'Invalid close behavior: bogus' || r;
});
await check('argument-error', async () => {
  const r = await rejection(invoke('close_behavior_set', {}));
  return (typeof r.rejected === 'string' && r.rejected.startsWith('invalid args `behavior`')) || r;
});
await check('unknown-command', async () => {
  const r = await rejection(invoke('no_such_command'));
  return r.rejected === 'Command no_such_command not found' || r;
});
await check('version', async () => (await invoke('plugin:app|version')) === '0.12.0' || 'wrong');
await check('inner-size', async () => {
  const size = await invoke('plugin:window|inner_size');
  return (size.width > 0 && size.height > 0) || size;
});
await check('window-hide-refused', async () => {
  const r = await rejection(invoke('plugin:window|hide'));
  return r.rejected === 'plugin:window|hide not allowed' || r;
});
await check('not-supported', async () => {
  const r = await rejection(invoke('plugin:menu|new'));
  return r.rejected === 'plugin:menu|new is not supported on this platform' || r;
});
await check('events-in-order', async () => {
  const seen = [];
  let done;
  const all = new Promise((resolve) => { done = resolve; });
  const id = await listen('test-sequence', (msg) => {
    if (msg.event !== 'test-sequence' || msg.id !== id) seen.push(-1);
    seen.push(msg.payload.n);
    if (seen.length === 100) done();
  });
  await invoke('test_emit_sequence');
  await all;
  await unlisten('test-sequence', id);
  return seen.every((n, i) => n === i) || seen.join(',');
});
await check('asset-image', async () => {
  const response = await fetch(convertFileSrc(await invoke('test_image_path')));
  return (response.ok && response.headers.get('content-type') === 'image/png') || response.status;
});
await check('asset-not-image', async () => {
  const r = await rejection(fetch(convertFileSrc('/etc/passwd')).then((resp) => {
    if (!resp.ok) throw new Error('refused');
    return resp.text();
  }));
  return 'rejected' in r || 'served';
});
await check('foreign-frame', () => new Promise((resolve) => {
  // A sandboxed frame has an origin of its own: it must find no bridge at all.
  window.addEventListener('message', (e) => resolve(e.data === 'nothing' || e.data));
  const frame = document.createElement('iframe');
  frame.sandbox = 'allow-scripts';
  frame.srcdoc = `<script>
    let found = [];
    if (window.webkit) found.push('webkit');
    if (window.__KESTU__) found.push('bridge');
    try { parent.document.dispatchEvent(new CustomEvent('kestu-bridge-call', {detail: '{}'})); found.push('parent'); } catch (_) {}
    parent.postMessage(found.length ? found.join() : 'nothing', '*');
  <\/script>`;
  document.body.appendChild(frame);
}));
// The view never leaves the app's page: a navigation elsewhere is refused and this page lives on.
location.href = 'http://127.0.0.1:9/elsewhere';
setTimeout(() => {
  report('navigation-refused', location.href.startsWith('kestu://localhost/'), location.href);
  console.log('KESTU-CHECK done');
}, 300);
