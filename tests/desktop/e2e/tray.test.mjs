// A start in the background, then the tray: a left click shows the main window, "Exit" only tells
// the page.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { Session, until } from './harness.mjs';

const s = new Session();

before(async () => {
  await s.desktop();
  await s.engine();
  await s.open(['--background']);
  await s.record(['tray-action']);
});
after(() => s.close());

test('--background leaves the main window unmapped', async () => {
  const id = await until('the main window to exist', () => s.windowFor('main'));
  // The page ran (the recording above went through it), and the window was never shown.
  assert.equal(s.info(id).mapped, false);
});

test('a left click on the tray icon shows the main window', async () => {
  const icon = await until('the tray icon', () => s.trayIcon());
  s.x('xdotool', ['mousemove', '--window', icon, '10', '10', 'click', '1']);
  const id = await until('the main window to map', () => {
    const w = s.windowFor('main');
    return w && s.info(w).mapped ? w : null;
  });
  assert.deepEqual(s.info(id), { mapped: true, width: 1180, height: 720 });
  assert.deepEqual((await s.seen()).filter((e) => e.name === 'tray-action'), []);
});

test('"Exit" in the tray menu only sends tray-action "quit"', async () => {
  const icon = await until('the tray icon', () => s.trayIcon());
  s.x('xdotool', ['mousemove', '--window', icon, '10', '10', 'click', '3']);
  await until('the tray menu', () => s.menuWindow());
  // The menu holds the keyboard; the last item is "Exit", and Up from no selection lands on it.
  s.x('xdotool', ['key', 'Up', 'Return']);
  const events = await s.waitEvents('tray-action');
  assert.deepEqual(events, [{ name: 'tray-action', payload: 'quit' }]);
  // The program goes on: its page still answers and the window is still there.
  assert.deepEqual(await s.invoke('wayland'), { value: false });
  assert.equal(s.info(s.windowFor('main')).mapped, true);
});
