// The settings dialog on a section with a key the administrator locked, and the queues dialog on
// its schedule tab, as they are drawn in English and light and in Arabic right to left and dark,
// against references that were looked at. The free space in the status bar (the one figure that
// changes by itself) is hidden in the shots.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { Session, expectShot, hideChangingFigures, skipOnboarding, until } from './harness.mjs';
import { closeDialogs, openDialog } from './settings_kit.mjs';

const s = new Session();

async function look(values, check) {
  const answer = await s.invoke('rpc', { method: 'settings.set', params: { values } });
  assert.ok(!answer.error, JSON.stringify(answer.error));
  await until('the page to follow the settings', async () => (await s.page(check)).value);
}

const english = () => look({ 'general.language': 'en', 'general.theme': 'light' }, () =>
  document.documentElement.getAttribute('data-theme') === 'light' && document.querySelector('.app-root')?.dir === 'ltr');
const arabic = () => look({ 'general.language': 'ar', 'general.theme': 'dark' }, () =>
  document.documentElement.getAttribute('data-theme') === 'dark' && document.querySelector('.app-root')?.dir === 'rtl');

async function shot(name, descriptor, ready) {
  await closeDialogs(s);
  await openDialog(s, descriptor);
  // The pointer (the X one and WebDriver's) in a corner of the window, so nothing is hovered.
  s.x('xdotool', ['mousemove', '1599', '999']);
  await s.driver.actions().move({ x: 2, y: 700, origin: 'viewport' }).perform();
  await expectShot(s, name, ready);
}

// Drawn in the dialog: present and laid out.
const lockedSection = () => (document.querySelector('[role="dialog"] [data-key="proxy.mode"].setting-locked')?.getBoundingClientRect().height ?? 0) > 0;
const scheduleTab = () => (document.querySelector('[role="dialog"] .schedule-group')?.getBoundingClientRect().height ?? 0) > 0;

before(async () => {
  await s.desktop();
  s.env.TZ = 'UTC';
  // The desktop starts the engine from its own folder, where the policy file waits.
  fs.writeFileSync(path.join(s.installCopy(), 'policy.json'), JSON.stringify({ 'proxy.mode': 'none' }));
  await s.open();
  await skipOnboarding(s);
  await hideChangingFigures(s);
});
after(() => s.close());

test('the settings dialog with a locked key, in English and light', async () => {
  await english();
  await shot('settings-locked-en-light', { kind: 'settings', section: 'network' }, lockedSection);
});

test('the queues dialog on its schedule tab, in English and light', async () => {
  await english();
  await shot('queues-schedule-en-light', { kind: 'queues' }, scheduleTab);
});

test('the settings dialog with a locked key, in Arabic right to left and dark', async () => {
  await arabic();
  await shot('settings-locked-ar-dark', { kind: 'settings', section: 'network' }, lockedSection);
});

test('the queues dialog on its schedule tab, in Arabic right to left and dark', async () => {
  await arabic();
  await shot('queues-schedule-ar-dark', { kind: 'queues' }, scheduleTab);
  await closeDialogs(s);
});
