// A development build (the programs under a folder named "target") leaves the session alone: no
// autostart entry, no scheme entry, no bridge registration.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { Session, until, version } from './harness.mjs';

const s = new Session();
s.binFolder = 'src/target/debug';

before(async () => {
  await s.desktop();
  await s.engine();
  await s.open();
  await s.record(['orvane-test-settings']);
  await until('the engine link', async () => (await s.invoke('rpc', { method: 'system.info', params: {} })).value);
});
after(() => s.close());

test('after the first settings there is no autostart entry, no scheme entry and no marker', async () => {
  // The supervisor applies one value at a time: once a change is applied, the first call (the
  // settings read at connection) is behind. The registration thread started before the engine
  // link, and a development build returns from it at once.
  const from = (await s.seen()).length;
  // A later change of the setting does not touch the entry either.
  const set = await s.invoke('rpc', { method: 'settings.set', params: { values: { 'general.autostart': false } } });
  assert.ok(!set.error, JSON.stringify(set));
  await s.waitEvents('orvane-test-settings', { from });
  assert.equal(fs.existsSync(path.join(s.env.XDG_CONFIG_HOME, 'autostart')), false);
  assert.deepEqual(fs.readdirSync(path.join(s.env.XDG_DATA_HOME, 'applications')), ['orvane-test-links.desktop']);
  assert.equal(fs.existsSync(path.join(s.bin, `.nmh-registered-${version}`)), false);
  assert.equal(fs.existsSync(path.join(s.env.XDG_CONFIG_HOME, 'chromium')), false);
});
