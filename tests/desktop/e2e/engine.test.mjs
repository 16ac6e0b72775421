// The engine link as the page sees it: a killed engine, the rejected call meanwhile, the new
// engine, and settings applied before their event is forwarded.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { Session, sandboxPids, until } from './harness.mjs';

const s = new Session();
const desktopKeys = [
  'browser.extensions',
  'browser.watch_clipboard',
  'general.autostart',
  'general.floating_on_top',
  'general.floating_window',
  'general.start_minimized',
];

before(async () => {
  await s.desktop();
  await s.engine();
  await s.open();
  await s.record(['orvane-connection', 'orvane-event', 'orvane-test-settings']);
  // The page may have started listening after the first connection: ask until one answers.
  await until('the engine link', async () => (await s.invoke('rpc', { method: 'system.info', params: {} })).value);
});
after(() => s.close());

test('settings.set reaches the page as orvane-event after the settings were applied', async () => {
  const from = (await s.seen()).length;
  const set = await s.invoke('rpc', { method: 'settings.set', params: { values: { 'general.floating_on_top': false } } });
  assert.ok(!set.error, JSON.stringify(set));
  const [event] = await s.waitEvents('orvane-event', { from, type: 'settings.changed' });
  assert.deepEqual(event.payload, { type: 'settings.changed', values: { 'general.floating_on_top': false } });
  const after = (await s.seen()).slice(from);
  const applied = after.findIndex((e) => e.name === 'orvane-test-settings');
  const forwarded = after.findIndex((e) => e.name === 'orvane-event' && e.payload.type === 'settings.changed');
  assert.ok(applied >= 0 && applied < forwarded, JSON.stringify(after));
  assert.deepEqual(after[applied].payload, { 'general.floating_on_top': false });
});

test('a killed engine: false, the call refused meanwhile, then true with a new engine and the settings read again', async () => {
  const [engine] = sandboxPids(s.root, 'orvaned');
  assert.ok(engine);
  // The page asks the moment it hears of the loss, inside the supervisor's 2 s pause.
  await s.page(() => {
    window.__refused = new Promise((resolve) => {
      window.__ORVANE__.listen('orvane-connection', (up) => {
        if (up === false) window.__ORVANE__.invoke('rpc', { method: 'system.info', params: {} }).then(resolve, (e) => resolve({ error: e }));
      });
    });
  });
  const from = (await s.seen()).length;
  process.kill(engine, 'SIGKILL');
  const [down] = await s.waitEvents('orvane-connection', { from, payload: false });
  assert.equal(down.payload, false);
  const refused = (await s.page(() => window.__refused)).value;
  assert.deepEqual(refused, { error: { code: -32099, message: 'the ORVANE engine is not connected', reason: null } });

  const [up] = await s.waitEvents('orvane-connection', { from, payload: true });
  assert.equal(up.payload, true);
  const [reread] = await s.waitEvents('orvane-test-settings', { from });
  assert.deepEqual(Object.keys(reread.payload).sort(), desktopKeys);
  const again = await s.invoke('rpc', { method: 'system.info', params: {} });
  assert.ok(again.value?.version, JSON.stringify(again));
  const now = sandboxPids(s.root, 'orvaned');
  assert.equal(now.length, 1);
  assert.notEqual(now[0], engine);
});
