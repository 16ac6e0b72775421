// A plain start: the main window as the user sees it, the page's first commands, link clicks and
// the refused close.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, test } from 'node:test';

import { By } from 'selenium-webdriver';

import { Session, putAwayOnboarding, until, version } from './harness.mjs';

const s = new Session();

before(async () => {
  await s.desktop();
  await s.engine();
  await s.open();
  await s.record(['close-requested', 'orvane-event']);
});
after(() => s.close());

async function mainWindow() {
  return until('the main window to map', () => {
    const id = s.windowFor('main');
    return id && s.info(id).mapped ? id : null;
  });
}

test('the main window maps at 1180 × 720 and cannot be made smaller than 900 × 560', async () => {
  const id = await mainWindow();
  assert.deepEqual(s.info(id), { mapped: true, width: 1180, height: 720 });
  // A size the window allows first, so the refused one shows as a change to the minimum.
  s.x('xdotool', ['windowsize', id, '1000', '650']);
  await until('the allowed size', () => s.info(id).width === 1000 && s.info(id).height === 650);
  s.x('xdotool', ['windowsize', id, '400', '300']);
  const shrunk = await until('the window manager to answer the small size', () => {
    const i = s.info(id);
    return i.width !== 1000 || i.height !== 650 ? i : null;
  });
  assert.ok(shrunk.width >= 900 && shrunk.height >= 560, JSON.stringify(shrunk));
});

test('wayland answers false and rpc answers with the engine', async () => {
  assert.deepEqual(await s.invoke('wayland'), { value: false });
  const info = await s.invoke('rpc', { method: 'system.info', params: {} });
  assert.equal(info.value?.version, version, JSON.stringify(info));
});

test('a plain https link stays in the window; a _blank one goes to the default handler', async () => {
  // The first start's onboarding is modal and would take the clicks.
  await putAwayOnboarding(s);
  await s.page(() => {
    for (const [id, target] of [['plain', ''], ['blank', '_blank']]) {
      const a = document.createElement('a');
      a.id = id;
      a.href = `https://links.invalid/${id}`;
      if (target) a.target = target;
      a.textContent = `link ${id} `;
      a.style.cssText = 'display:block;font-size:24px;padding:8px';
      document.body.prepend(a);
    }
  });
  const watcher = fs.watch(fs.realpathSync(s.dir('links')));
  // The stub renames its record into place: one event for the whole address.
  const opened = new Promise((resolve) => watcher.on('change', (_, name) => name === 'opened' && fs.existsSync(s.linkLog) && resolve()));
  await s.driver.findElement(By.id('plain')).click();
  await s.driver.findElement(By.id('blank')).click();
  await opened;
  watcher.close();
  // The handler saw only the _blank address; the plain click was refused, not handed on.
  assert.equal(fs.readFileSync(s.linkLog, 'utf8'), 'https://links.invalid/blank\n');
  assert.equal(await s.driver.getCurrentUrl(), 'orvane-ui://localhost/index.html');
  assert.equal((await s.page(() => location.origin)).value, 'orvane-ui://localhost');
});

test('closing the main window keeps it mapped and tells the page once', async () => {
  // A page may close to the tray when asked; this one is told not to, so the window is the shell's.
  const from = (await s.seen()).length;
  const set = await s.invoke('rpc', { method: 'settings.set', params: { values: { 'general.close_to_tray': false } } });
  assert.ok(!set.error, JSON.stringify(set));
  await s.waitEvents('orvane-event', { from, type: 'settings.changed' });
  // A page may fold events in at its next frames.
  await s.page(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  const id = await mainWindow();
  s.x('wmctrl', ['-i', '-c', id]);
  const events = await s.waitEvents('close-requested');
  assert.deepEqual(events, [{ name: 'close-requested', payload: null }]);
  // A round trip through the page after the close: a second event would have come before it.
  assert.deepEqual(await s.invoke('wayland'), { value: false });
  assert.equal((await s.seen()).filter((e) => e.name === 'close-requested').length, 1);
  assert.equal(s.info(id).mapped, true);
});
