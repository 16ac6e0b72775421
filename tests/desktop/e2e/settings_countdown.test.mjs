// The end-of-queue countdown in the real window with the real engine: a queue whose end action is
// a command counts down in the page and runs it at 0; Cancel drops it.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { Session, until } from './harness.mjs';
import { byText, closeDialogs, element, loaded, press, state, text } from './settings_kit.mjs';

const s = new Session();

before(async () => {
  await s.desktop();
  // Actions wait 10 s instead of a minute, time enough for a loaded machine to show the countdown
  // and press Cancel; a download takes 30 s, without network.
  s.env.ORVANE_TEST_ACTION_DELAY = '10000';
  s.env.ORVANE_TEST_TRANSFER = '300000:10000';
  await s.engine();
  await s.open();
  await s.record(['orvane-event']);
  await until('the engine link', async () => (await s.invoke('rpc', { method: 'system.info', params: {} })).value);
  await loaded(s);
  await closeDialogs(s);
});
after(() => s.close());

async function rpc(method, params) {
  const r = await s.invoke('rpc', { method, params });
  assert.ok(!r.error, `${method}: ${JSON.stringify(r.error)}`);
  return r.value;
}

// A queue whose end action touches `file`, started empty so that it finishes at once.
async function finishQueue(name, file) {
  const { id } = await rpc('queue.create', { name });
  await rpc('queue.update', { id, on_finish: 'command', on_finish_cmd: `touch ${file}` });
  await rpc('queue.start', { id });
}

async function countdownText() {
  const shown = await element(s, '.dialog-frame [role="status"]');
  return text(s, shown);
}

test('without Cancel the countdown closes itself and the command runs', async () => {
  const file = path.join(s.dir('out'), 'ran');
  await finishQueue('Evening', file);
  assert.match(await countdownText(), /^Run a command in ([1-9]|10) seconds?\.$/);
  await until('the command to run', () => fs.existsSync(file));
  await until('the countdown to close', async () => !(await state(s)).dialogs.some((d) => d.kind === 'countdown'));
});

test('Cancel keeps the command from running', async () => {
  const file = path.join(s.dir('out'), 'cancelled');
  const from = (await s.seen()).length;
  // A download started first: its end, 30 s on, comes after the action's 10 s would have run.
  const { id } = await rpc('download.add', { url: 'http://127.0.0.1:9/witness.bin', dir: s.dir('dl') });
  await s.waitEvents('orvane-event', { from, type: 'download.updated' });
  await finishQueue('Night', file);
  assert.match(await countdownText(), /^Run a command in ([1-9]|10) seconds?\.$/);
  await press(s, () => byText(s, 'button', 'Cancel'));
  await until('the countdown to close', async () => !(await state(s)).dialogs.some((d) => d.kind === 'countdown'));
  await until('the witness download to complete', async () =>
    (await s.seen()).slice(from).some((e) => e.payload?.type === 'download.updated' && e.payload.download.id === id && e.payload.download.state === 'completed'));
  assert.equal(fs.existsSync(file), false);
});
