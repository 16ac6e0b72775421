// A popup window: its label, its size by kind, and its payload handed out once, to its own page.
//
// The test never takes a popup's payload itself while its page may still ask: a page that finds
// none closes its window, so taking it first would race the page.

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

// Opens a popup from the main window and answers its WebDriver handle once its page is loaded
// and its window shown, which its page's own take_popup does.
async function openPopup(dialog, label) {
  await s.driver.switchTo().window(s.mainHandle);
  const before = new Set(await s.driver.getAllWindowHandles());
  assert.deepEqual(await s.invoke('open_popup', { dialog }), { value: null });
  const handle = await until(`${label} as a new window`, async () =>
    (await s.driver.getAllWindowHandles()).find((h) => !before.has(h)));
  await s.driver.switchTo().window(handle);
  await until(`${label}'s page`, async () => (await s.page((shell) => shell?.label)).value === label);
  // Looked up each time: the X window behind the label can be replaced while it is first shown.
  await until(`${label} to map`, () => {
    const id = s.windowFor(label);
    return id !== null && s.info(id).mapped;
  });
  return handle;
}

test('a popup is labelled popup-N from 0, sized by its kind, and its page alone gets the payload', async () => {
  const cases = [
    { dialog: { kind: 'video', src: { url: 'https://video.invalid/watch?v=1' } }, label: 'popup-0', size: [660, 660] },
    {
      dialog: { kind: 'error', title: 'Popup title 7f3', message: 'Popup message 9c1' },
      label: 'popup-1',
      size: [620, 520],
      shows: ['Popup title 7f3', 'Popup message 9c1'],
    },
  ];
  for (const { dialog, label, size, shows } of cases) {
    await openPopup(dialog, label);
    // Its page has taken the payload: nothing is left for a second call.
    assert.deepEqual(await s.invoke('take_popup'), { value: null }, label);
    const { mapped, width, height } = s.info(s.windowFor(label));
    assert.deepEqual({ mapped, width, height }, { mapped: true, width: size[0], height: size[1] }, label);
    for (const text of shows ?? []) {
      await until(`${label} to show "${text}"`, async () =>
        (await s.page(() => document.body.innerText)).value.includes(text));
    }
  }
  await s.driver.switchTo().window(s.mainHandle);
  // The main window has no payload of its own.
  assert.deepEqual(await s.invoke('take_popup'), { value: null });
});
