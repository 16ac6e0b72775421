// The progress and properties dialogs in the real window with the real engine and nginx: a large,
// speed-limited download shows its eight segments and the strip stops asking once it is paused; a
// finished file checked against a wrong MD5 shows the cross and the file's MD5.

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { after, before, test } from 'node:test';

import { Session, skipOnboarding, startNginx, until } from './harness.mjs';
import { byText, closeDialogs, element, openDialog, press, reachState, rpc, text, typeAndLeave } from './settings_kit.mjs';

const s = new Session();
let nginx;

before(async () => {
  await s.desktop();
  nginx = await startNginx(s);
  await s.engine();
  await s.open();
  await skipOnboarding(s);
  // Only the dialogs the tests open: none that a starting or finished download opens by itself.
  await rpc(s, 'settings.set', { values: { 'download.show_progress': false, 'download.show_complete': false } });
  await closeDialogs(s);
});
after(() => s.close());

const stateOf = async (id) => (await s.page((shell, i) => window.__orvaneTest.store.getState().downloads.get(i)?.state, id)).value;


// Every engine method the page calls from now on, with the download's state in the store then.
async function recordCalls(id) {
  const r = await s.page((shell, i) => {
    const hook = window.__orvaneTest;
    window.__calls = [];
    hook.useShellBinding({
      label: shell.label,
      invoke: (cmd, args) => {
        if (cmd === 'rpc') window.__calls.push({ method: args?.method, state: hook.store.getState().downloads.get(i)?.state });
        return shell.invoke(cmd, args);
      },
      listen: (event, handler) => shell.listen(event, handler),
    });
    return true;
  }, id);
  assert.ok(!r.error, JSON.stringify(r.error));
}

test('a large limited download shows 8 segments, and none is asked for while it is paused', async () => {
  nginx.putSparse('large.bin', 2 * 1024 * 1024 * 1024);
  const { id } = await rpc(s, 'download.add', {
    url: nginx.url('/large.bin'),
    dir: s.dir('dl'),
    connections: 8,
    speed_limit: 4 * 1024 * 1024,
  });
  await reachState(s, id, 'downloading');
  await recordCalls(id);
  await openDialog(s, { kind: 'progress', id });
  const strip = await element(s, '[role="dialog"] .segment-strip');
  await until('eight segments', async () => (await strip.getAttribute('aria-label')) === '8 segments');
  assert.equal((await s.driver.findElements({ css: '[role="dialog"] .segment' })).length, 8);
  await until('a second poll', async () =>
    (await s.page(() => window.__calls.filter((c) => c.method === 'download.segments').length)).value >= 2);

  await press(s, () => byText(s, 'button', 'Pause'));
  await reachState(s, id, 'paused');
  await byText(s, 'button', 'Resume');
  // Three poll periods of the page's own clock pass; an absence can only be seen over a stretch.
  const calls = (await s.page(() => new Promise((resolve) => setTimeout(() => resolve(window.__calls), 3000)))).value;
  const segments = calls.filter((c) => c.method === 'download.segments');
  assert.ok(segments.length >= 2, JSON.stringify(calls));
  assert.deepEqual(segments.filter((c) => c.state === 'paused'), [], JSON.stringify(calls));
  assert.equal(await stateOf(id), 'paused');
  await rpc(s, 'download.remove', { ids: [id], delete_files: true });
  await until('the dialog to close with its download', async () =>
    (await s.page(() => document.querySelector('[role="dialog"]') === null)).value);
});

test('Verify now with a wrong 32-digit value shows the cross and the MD5', async () => {
  const bytes = crypto.randomBytes(300 * 1024);
  nginx.put('small.bin', bytes);
  const { id } = await rpc(s, 'download.add', { url: nginx.url('/small.bin'), dir: s.dir('dl') });
  await reachState(s, id, 'completed');
  await openDialog(s, { kind: 'properties', id });
  await typeAndLeave(s, '#properties-checksum', '0123456789abcdef0123456789abcdef');
  await press(s, () => byText(s, 'button', 'Verify now'));
  const md5 = crypto.createHash('md5').update(bytes).digest('hex');
  const line = await element(s, '[role="dialog"] .checksum-result');
  await until('the check result', async () => (await text(s, line)) !== '');
  assert.equal(await text(s, line), `✗ ${md5}`);
  assert.match(await line.getAttribute('class'), /\bbad\b/);
  await closeDialogs(s);
});
