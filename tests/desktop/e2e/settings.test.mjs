// The settings dialog in the real window with the real engine: each control one "settings.set" of
// one key that a second window hears, a key locked by the administrator's policy beside the
// engine, and the queue schedule with its local date, read back by the engine.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { Session, until } from './harness.mjs';
import { By, byText, closeDialogs, element, events, loaded, openDialog, press, state, text, typeAndLeave } from './settings_kit.mjs';

const s = new Session();
let popup;

before(async () => {
  await s.desktop();
  // Far east of UTC: a date proposed from UTC would be yesterday's for nine hours of each day.
  s.env.TZ = 'Asia/Tokyo';
  // The desktop starts the engine from its own folder, where the policy file waits.
  fs.writeFileSync(path.join(s.installCopy(), 'policy.json'), JSON.stringify({ 'proxy.mode': 'none' }));
  await s.open();
  await s.record(['orvane-event']);
  await until('the engine link', async () => (await s.invoke('rpc', { method: 'system.info', params: {} })).value);
  await loaded(s);
  // A second window with a store of its own.
  const known = new Set(await s.driver.getAllWindowHandles());
  assert.deepEqual(await s.invoke('open_popup', { dialog: { kind: 'about' } }), { value: null });
  popup = await until('the second window', async () => (await s.driver.getAllWindowHandles()).find((h) => !known.has(h)));
  await s.driver.switchTo().window(popup);
  await until('its page', async () => (await s.page((shell) => shell?.label)).value === 'popup-0');
  await loaded(s);
  await s.driver.switchTo().window(s.mainHandle);
});
after(() => s.close());

const controls = [
  { section: 'connection', act: (x) => typeAndLeave(x, '#setting-conn-per_download', '12'), values: { 'conn.per_download': 12 } },
  { section: 'connection', act: (x) => press(x, () => element(x, '[data-key="conn.verify_tls"] input')), values: { 'conn.verify_tls': false } },
  { section: 'connection', act: (x) => typeAndLeave(x, '#setting-conn-user_agent', 'Agent/1'), values: { 'conn.user_agent': 'Agent/1' } },
  {
    section: 'connection',
    act: (x) => typeAndLeave(x, '#setting-conn-per_host_overrides', 'Mirror.Test = 4'),
    values: { 'conn.per_host_overrides': { 'mirror.test': 4 } },
  },
  { section: 'downloads', act: (x) => typeAndLeave(x, '#setting-download-min_free_space', '1.5'), values: { 'download.min_free_space': 1572864 } },
  {
    section: 'video',
    act: (x) => press(x, () => element(x, '#setting-media-default_quality option[value="1080"]')),
    values: { 'media.default_quality': '1080' },
  },
  { section: 'video', act: (x) => typeAndLeave(x, '#setting-media-subtitle_langs', ' fr '), values: { 'media.subtitle_langs': ['fr'] } },
  {
    section: 'speed',
    act: (x) => typeAndLeave(x, '#setting-speed-schedule', '22:00-06:00 = 100'),
    values: { 'speed.schedule': [{ from: '22:00', to: '06:00', limit: 102400 }] },
  },
];

test('each control sends one settings.set of one key, and the second window hears it', async () => {
  const from = (await s.seen()).length;
  for (const [i, c] of controls.entries()) {
    await closeDialogs(s);
    await openDialog(s, { kind: 'settings', section: c.section });
    await c.act(s);
    await s.waitEvents('orvane-event', { from, type: 'settings.changed', count: i + 1 });
  }
  const changed = (await events(s, 'settings.changed', from)).map((e) => e.payload.values);
  assert.deepEqual(changed, controls.map((c) => c.values));
  await closeDialogs(s);
  await s.driver.switchTo().window(popup);
  const expected = Object.assign({}, ...controls.map((c) => c.values));
  try {
    await until('the second window to hold every value', async () => {
      const settings = (await state(s)).settings;
      return Object.entries(expected).every(([k, v]) => JSON.stringify(settings[k]) === JSON.stringify(v));
    });
  } finally {
    await s.driver.switchTo().window(s.mainHandle);
  }
});

test('a key locked by the policy beside the engine is disabled under "Set by your organisation"', async () => {
  await closeDialogs(s);
  await openDialog(s, { kind: 'settings', section: 'network' });
  const entry = await element(s, '[data-key="proxy.mode"].setting-locked');
  assert.match(await text(s, entry), /Set by your organisation/);
  assert.equal(await (await entry.findElement(By.css('select'))).isEnabled(), false);
  assert.equal(await (await element(s, '#setting-proxy-pac_url')).isEnabled(), true);
  assert.equal(await s.driver.findElements(By.css('.setting-locked')).then((l) => l.length), 1);
  await closeDialogs(s);
});

test('"Once, on" proposes the local date, and the schedule applied reads back unchanged', async () => {
  await closeDialogs(s);
  const main = (await s.page(() => window.__orvaneTest.store.getState().queues.find((q) => q.builtin)?.id)).value;
  await openDialog(s, { kind: 'queues' });
  const tokyo = () => execFileSync('date', ['+%F'], { env: { ...process.env, TZ: 'Asia/Tokyo' }, encoding: 'utf8' }).trim();
  const before = tokyo();
  await press(s, () => element(s, '.queue-options .schedule-row input[type="checkbox"]'));
  await press(s, () => element(s, '.schedule-group .schedule-row input[type="radio"]'));
  const proposed = await (await element(s, '.schedule-group .schedule-row input.text-input')).getAttribute('value');
  assert.ok([before, tokyo()].includes(proposed), `${proposed} is not the date in Tokyo (${before})`);
  await press(s, () => byText(s, 'button', 'Apply'));
  await byText(s, 'span', 'Saved');
  const back = await s.invoke('rpc', { method: 'schedule.get', params: { id: main } });
  assert.deepEqual(back.value, { queue_id: main, start_time: '02:00', stop_time: null, days_mask: 127, once_date: proposed, enabled: true });
  await closeDialogs(s);
});
