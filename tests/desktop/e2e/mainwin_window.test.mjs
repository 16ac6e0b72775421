// The main window's own window: an engine "ui.open" in a popup, the close rule with and without
// the tray, a completion told while the window is hidden, and "Exit" ending engine and program.

import assert from 'node:assert/strict';
import { once } from 'node:events';
import { after, before, test } from 'node:test';

import { By } from 'selenium-webdriver';

import { Session, recordDesktopExit, skipOnboarding, startNginx, until, watchNotifications } from './harness.mjs';

const s = new Session();
let web;
let notices;
let engine;
let desktop;

async function rpc(method, params = {}) {
  const answer = await s.invoke('rpc', { method, params });
  assert.ok(!answer.error, `${method}: ${JSON.stringify(answer.error)}`);
  return answer.value;
}

// A window just opened may not have handed its store over yet: then undefined.
const state = async () => (await s.page(() => window.__orvaneTest?.state())).value;

// xwininfo fails when a window goes while it walks the tree: undefined then, and asked again.
const windowOf = (label) => {
  try {
    return s.windowFor(label);
  } catch {
    return undefined;
  }
};

// Whether X shows the main window. A read that fails is read again, never taken for an unmapped
// window: on a loaded machine a query of the tree or of the window can fail while the window
// stays up, and "unmapped" would then pass for the page having hidden it.
const mainMapped = () => {
  for (let attempt = 1; ; attempt++) {
    try {
      const id = windowOf('main');
      if (id === null) return false;
      if (id !== undefined) return /Map State: IsViewable/.test(s.x('xwininfo', ['-id', id]));
    } catch (error) {
      if (attempt === 20) throw error;
      continue;
    }
    if (attempt === 20) throw new Error('the window tree could not be read');
  }
};

before(async () => {
  await s.desktop();
  notices = await watchNotifications(s);
  web = await startNginx(s);
  web.put('done.bin', Buffer.alloc(48 << 10, 5));
  engine = await s.engine();
  desktop = recordDesktopExit(s);
  await s.open();
  await until('the engine link', async () => (await s.invoke('rpc', { method: 'system.info', params: {} })).value);
  await skipOnboarding(s);
  await until('the main window to map', mainMapped);
});
after(() => s.close());

test('an engine "ui.open" of "add" opens one popup-0 of 620 × 520 that closes 150 ms after its stack empties', async () => {
  const before = new Set(await s.driver.getAllWindowHandles());
  await rpc('ui.open', { screen: 'add', payload: { url: 'https://files.test/a/report.pdf' } });
  const handle = await until('a new window', async () => (await s.driver.getAllWindowHandles()).find((h) => !before.has(h)));
  await s.driver.switchTo().window(handle);
  await until("popup-0's page to host the dialog", async () => (await state())?.dialogs?.length === 1);
  assert.deepEqual((await state()).dialogs, [{ kind: 'add', url: 'https://files.test/a/report.pdf' }]);
  assert.equal((await s.page((shell) => shell.label)).value, 'popup-0');
  const id = await until('popup-0 to map', () => {
    const w = windowOf('popup-0');
    return typeof w === 'string' && s.info(w).mapped ? w : null;
  });
  assert.deepEqual(s.info(id), { mapped: true, width: 620, height: 520 });
  // Exactly one: no second popup, and the main window hosts nothing itself.
  assert.equal((await s.driver.getAllWindowHandles()).length, before.size + 1);
  const second = await until('the window tree', () => {
    const w = windowOf('popup-1');
    return w === undefined ? null : { w };
  });
  assert.equal(second.w, null);
  await s.driver.switchTo().window(s.mainHandle);
  assert.deepEqual((await state()).dialogs, []);

  await s.driver.switchTo().window(handle);
  const emptied = (await s.page(() => {
    window.__orvaneTest.store.getState().close();
    return Date.now();
  })).value;
  await until('popup-0 to close', () => windowOf('popup-0') === null);
  assert.ok(Date.now() - emptied >= 150, `closed ${Date.now() - emptied} ms after its stack emptied`);
  await s.driver.switchTo().window(s.mainHandle);
  assert.deepEqual(await s.driver.getAllWindowHandles(), [s.mainHandle]);
});

test('a close request without general.close_to_tray hides the main window', async () => {
  // Never set in this data folder: the page goes by the rule for a missing value.
  assert.notEqual((await state()).settings['general.close_to_tray'], false);
  s.x('wmctrl', ['-i', '-c', await until('the main window', () => windowOf('main'))]);
  await until('the main window to unmap', () => !mainMapped());
});

test('while hidden, a completion is told and its dialog opens, and a ui.open its popup', async () => {
  assert.equal(mainMapped(), false);
  const { id } = await rpc('download.add', { url: web.url('/done.bin'), dir: s.dir('downloads') });
  const notice = await notices.waitFor('the completion notice', (n) => n.summary === 'Download complete');
  assert.deepEqual(notice, { app: 'ORVANE', summary: 'Download complete', body: 'done.bin' });
  const shown = await until('the completion dialog', async () => {
    const { dialogs } = await state();
    return dialogs.length > 0 ? dialogs : null;
  });
  assert.deepEqual(shown, [{ kind: 'complete', id: String(id) }]);
  await s.page(() => window.__orvaneTest.store.getState().close());

  // A hidden page draws no frames: what its events ask for opens all the same.
  const before = new Set(await s.driver.getAllWindowHandles());
  await rpc('ui.open', { screen: 'add', payload: { url: 'https://files.test/b.zip' } });
  const handle = await until('a popup while hidden', async () => (await s.driver.getAllWindowHandles()).find((h) => !before.has(h)));
  await s.driver.switchTo().window(handle);
  await until('the popup to host the dialog', async () => (await state())?.dialogs?.length === 1);
  assert.deepEqual((await state()).dialogs, [{ kind: 'add', url: 'https://files.test/b.zip' }]);
  await s.page(() => window.__orvaneTest.store.getState().close());
  await until('the popup to close', async () => !(await s.driver.getAllWindowHandles()).includes(handle));
  await s.driver.switchTo().window(s.mainHandle);
  await s.invoke('plugin:window|show');
  await until('the main window to map', mainMapped);
});

test('with general.close_to_tray false a close asks "Exit ORVANE?", and "Exit" ends engine and program with 0', async () => {
  await rpc('settings.set', { values: { 'general.close_to_tray': false } });
  await until('the page to have the setting', async () => (await state()).settings['general.close_to_tray'] === false);
  s.x('wmctrl', ['-i', '-c', await until('the main window', () => windowOf('main'))]);
  const title = await until('the quit dialog', async () =>
    (await s.page(() => document.querySelector('[role="dialog"] .dialog-title')?.textContent ?? null)).value);
  assert.equal(title, 'Exit ORVANE?');
  assert.equal(mainMapped(), true);
  const engineEnded = engine.exitCode === null ? once(engine, 'exit') : Promise.resolve([engine.exitCode]);
  // Clicked from the page after this call has answered: the program ends on it, and a WebDriver
  // click would wait for an answer from a window that is gone.
  const exit = await s.driver.findElement(By.xpath('//div[@role="dialog"]//button[.="Exit"]'));
  await s.driver.executeScript('const b = arguments[0]; setTimeout(() => b.click(), 0);', exit);
  const [code] = await engineEnded;
  assert.equal(code, 0);
  assert.equal(await until('the program to end', () => desktop.exitStatus() !== null && { status: desktop.exitStatus() }).then((r) => r.status), 0);
});
