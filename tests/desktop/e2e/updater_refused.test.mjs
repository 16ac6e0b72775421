// Refused installs in the real window, with the real Linux launcher and a "tar" copy: a feed
// offering only an NSIS installer, and an install folder the user cannot write. Each shows the
// error dialog with its reason, and the program, its folder and its link to the engine stay.

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, test } from 'node:test';

import { Session } from './harness.mjs';
import { clickInstall, errorDialog, hashes, offer, programsZip, startUpdateServer, tarCopy, updateDialog } from './updater_kit.mjs';

const sessions = [];
after(async () => {
  for (const s of sessions) await s.close();
});

// The desktop of a "tar" copy offered `fixture`; `readOnly` makes its install folder one the
// program cannot change: mounted read-only in a mount namespace of its own when the test runs as
// root (who may write anywhere), else without write permission.
async function start(makeFixture, { readOnly = false } = {}) {
  const s = new Session();
  sessions.push(s);
  await s.desktop();
  const server = await startUpdateServer(s);
  offer(server, 'update.bin', makeFixture(s));
  const copy = tarCopy(s);
  const prefix = path.dirname(copy.bin);
  if (readOnly && process.getuid() === 0) {
    const wrapped = path.join(s.bin, 'orvane-desktop');
    const inner = path.join(s.dir('readonly'), 'orvane-desktop');
    fs.renameSync(wrapped, inner);
    fs.writeFileSync(wrapped, `#!/bin/sh\nexec unshare -m sh -c 'mount --bind -o ro "$0" "$0" && exec "$@"' '${prefix}' '${inner}' "$@"\n`, { mode: 0o755 });
  } else if (readOnly) {
    fs.chmodSync(copy.bin, 0o555);
    fs.chmodSync(prefix, 0o555);
  }
  const before = { files: hashes(copy.bin), beside: fs.readdirSync(prefix).sort() };
  await s.engine();
  await s.open();
  return { s, copy, prefix, before };
}

async function refusedInstall({ s, copy, prefix, before }, reason) {
  const dialog = await updateDialog(s);
  assert.equal(dialog.info.version, '1.0.9');
  await clickInstall(s);
  const error = await errorDialog(s);
  assert.equal(error.message, 'ORVANE could not complete this action.');
  assert.equal(error.code, reason);
  assert.deepEqual(hashes(copy.bin), before.files);
  assert.deepEqual(fs.readdirSync(prefix).sort(), before.beside);
  // Nothing of the exit ran: the program, its page and its engine link are all there.
  assert.equal(copy.exit.exitStatus(), null);
  const info = await s.invoke('rpc', { method: 'system.info', params: {} });
  assert.ok(info.value, JSON.stringify(info));
}

test('a feed offering only an NSIS installer is refused: no application is associated with it', async () => {
  const run = await start(() => Buffer.concat([Buffer.from('MZ'), crypto.randomBytes(4096)]));
  await refusedInstall(run, 'no application is associated with the installer');
});

test('an install folder the user cannot write changes nothing', async () => {
  const run = await start((s) => programsZip(s, path.join(s.root, 'never-started')), { readOnly: true });
  try {
    await refusedInstall(run, 'Permission denied (os error 13)');
  } finally {
    if (process.getuid() !== 0) {
      fs.chmodSync(run.prefix, 0o755);
      fs.chmodSync(run.copy.bin, 0o755);
    }
  }
  assert.equal(fs.existsSync(path.join(run.s.root, 'never-started')), false);
});
