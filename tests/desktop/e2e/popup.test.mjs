// A popup window: its label, its size by kind, and its payload handed out once.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { Session, until } from './harness.mjs';

const s = new Session();

before(async () => {
  await s.desktop();
  await s.engine();
  await s.open();
});
after(() => s.close());

test('open_popup {"kind":"video"} makes popup-0 at 660 × 660 whose page gets the payload once', async () => {
  const dialog = { kind: 'video', url: 'https://video.invalid/watch?v=1' };
  assert.deepEqual(await s.invoke('open_popup', { dialog }), { value: null });
  const handle = await until('the popup as a second window', async () => {
    const handles = await s.driver.getAllWindowHandles();
    return handles.find((h) => h !== s.mainHandle);
  });
  await s.driver.switchTo().window(handle);
  await until('the popup page', async () => (await s.page((shell) => shell?.label)).value === 'popup-0');
  // Looked up each time: the X window behind the label can be replaced while it is first shown.
  const popup = () => {
    const id = s.windowFor('popup-0');
    return id ? s.info(id) : { mapped: false, width: 0, height: 0 };
  };
  await until('the popup window', () => s.windowFor('popup-0'));
  // The payload goes out once: to this call, or to the page's own call if it made one first
  // (then the window is already shown, for take_popup shows it).
  const first = await s.invoke('take_popup');
  if (first.value === null) {
    await until('the popup its page took to map', () => popup().mapped);
  } else {
    assert.deepEqual(first, { value: dialog });
  }
  assert.deepEqual(await s.invoke('take_popup'), { value: null });
  await until('the popup to map', () => popup().mapped);
  assert.deepEqual(popup(), { mapped: true, width: 660, height: 660 });
  await s.driver.switchTo().window(s.mainHandle);
  // The main window has no payload of its own.
  assert.deepEqual(await s.invoke('take_popup'), { value: null });
});
