// The start-up update check in the real window: "Update available" with the feed's notes, and
// "Install and restart" handing the verified download to the test build's recording launcher,
// after which the program ends with 0.

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { Session, recordDesktopExit, until } from './harness.mjs';
import { clickInstall, offer, sha256, startUpdateServer, updateDialog } from './updater_kit.mjs';

const s = new Session();
let server;
let exit;
let fixture;
let record;

before(async () => {
  await s.desktop();
  server = await startUpdateServer(s);
  record = path.join(s.root, 'launched.jsonl');
  s.env.ORVANE_TEST_UPDATE_RECORD = record;
  fixture = offer(server, 'setup.exe', Buffer.concat([Buffer.from('MZ'), crypto.randomBytes(64 << 10)]), 'Faster downloads\nFewer stalls');
  exit = recordDesktopExit(s);
  await s.engine();
  await s.open();
});
after(() => s.close());

test('the start-up check opens "Update available" with the notes; installing hands over the signed file and ends with 0', async () => {
  const dialog = await updateDialog(s);
  assert.deepEqual(dialog.info, { version: '1.0.9', notes: 'Faster downloads\nFewer stalls' });
  assert.equal(dialog.title, 'Update available');
  assert.equal(dialog.notes, 'Faster downloads\nFewer stalls');
  await clickInstall(s);
  const launched = await until('the launcher to be handed the installer', () => fs.existsSync(record) && fs.readFileSync(record, 'utf8'));
  const lines = launched.trim().split('\n').map((l) => JSON.parse(l));
  assert.equal(lines.length, 1);
  assert.equal(lines[0].kind, 'nsis');
  assert.equal(lines[0].sha256, sha256(fixture));
  // The test build's own switch does not go on to the next start.
  assert.deepEqual(lines[0].parameters, ['/P', '/UPDATE', '/R', '/ARGS']);
  const status = await until('the program to end', () => exit.exitStatus() !== null && { code: exit.exitStatus() });
  assert.equal(status.code, 0);
  assert.ok(server.requests().includes('/files/setup.exe'));
});
