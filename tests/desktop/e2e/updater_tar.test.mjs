// A "tar" copy updated by the real Linux launcher: the signed 1.0.9 folder archive's programs are
// swapped in whole, the new desktop starts, the old folder stays as .previous, and the old program
// ends with 0.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { Session, until } from './harness.mjs';
import { clickInstall, hashes, offer, programsZip, startUpdateServer, tarCopy, updateDialog } from './updater_kit.mjs';

const s = new Session();
let copy;
let started;
let old;

before(async () => {
  await s.desktop();
  const server = await startUpdateServer(s);
  started = path.join(s.root, 'new-desktop-started');
  offer(server, 'orvane-1.0.9-linux-x86_64.zip', programsZip(s, started));
  copy = tarCopy(s);
  old = hashes(copy.bin);
  await s.engine();
  await s.open();
});
after(() => s.close());

test('"Install and restart" swaps in the new programs, starts the new desktop and keeps the old folder', async () => {
  const dialog = await updateDialog(s);
  assert.equal(dialog.info.version, '1.0.9');
  await clickInstall(s);
  await until('the new desktop to start', () => fs.existsSync(started));
  assert.equal(fs.readFileSync(started, 'utf8'), '\n');
  for (const name of ['orvane-desktop', 'orvaned', 'orvane', 'orvane-nmh']) {
    const answer = execFileSync(path.join(copy.bin, name), ['--version'], { encoding: 'utf8' });
    assert.equal(answer, `${name} 1.0.9\n`);
    assert.equal(fs.statSync(path.join(copy.bin, name)).mode & 0o777, 0o755);
  }
  const previous = `${copy.bin}.previous`;
  assert.deepEqual(hashes(previous), old);
  assert.deepEqual(fs.readdirSync(path.dirname(copy.bin)).sort(), ['bin', 'bin.previous']);
  const status = await until('the old program to end', () => copy.exit.exitStatus() !== null && { code: copy.exit.exitStatus() });
  assert.equal(status.code, 0);
});
