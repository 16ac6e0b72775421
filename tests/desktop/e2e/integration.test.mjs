// The desktop in the session: the clipboard watch's clip window, the round floating window and its
// saved place, the autostart entry, deep links through the registered scheme handed to the running
// program, and the bridge registered once.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';

import { Session, until, version } from './harness.mjs';

const s = new Session();
const identifierEntry = () => fs.readdirSync(s.dir('home/.local/share/applications')).find((n) => n !== 'orvane-test-links.desktop');

async function setSettings(values) {
  const from = (await s.seen()).length;
  const set = await s.invoke('rpc', { method: 'settings.set', params: { values } });
  assert.ok(!set.error, JSON.stringify(set));
  await s.waitEvents('orvane-test-settings', { from });
}

function copy(text) {
  // xclip serves the selection until another owner takes it.
  const child = s.spawn('xclip', ['-selection', 'clipboard', '-quiet'], { stdio: ['pipe', 'ignore', 'pipe'] });
  child.stdin.end(text);
  return child;
}

before(async () => {
  await s.desktop();
  await s.engine();
  await s.open();
  await s.record(['orvane-add', 'orvane-test-settings']);
  await until('the engine link', async () => (await s.invoke('rpc', { method: 'system.info', params: {} })).value);
});
after(() => s.close());

test('the first settings write the autostart entry starting the program hidden', async () => {
  const dir = path.join(s.env.XDG_CONFIG_HOME, 'autostart');
  const entry = await until('the autostart entry', () => fs.existsSync(dir) && fs.readdirSync(dir)[0]);
  const text = fs.readFileSync(path.join(dir, entry), 'utf8');
  assert.match(text, new RegExp(`\\nExec=${fs.realpathSync(path.join(s.bin, 'orvane-desktop')).replace(/[.*+?^${}()|[\]\\]/g, '\\$&')} --autostart\\n`));
  assert.doesNotMatch(text, /Hidden=true/);
});

test('the bridge is registered once: the marker beside the program and the manifests in the home', async () => {
  const marker = path.join(s.bin, `.nmh-registered-${version}`);
  await until('the marker', () => fs.existsSync(marker));
  assert.equal(fs.statSync(marker).size, 0);
  // The same manifests as the bridge's own registration writes from this folder.
  const [name] = fs.readdirSync(path.join(s.bin, 'nmh', 'chromium'));
  const expected = fs.readFileSync(path.join(s.bin, 'nmh', 'chromium', name), 'utf8');
  for (const browser of ['google-chrome', 'microsoft-edge', 'chromium', 'BraveSoftware/Brave-Browser']) {
    assert.equal(fs.readFileSync(path.join(s.env.XDG_CONFIG_HOME, browser, 'NativeMessagingHosts', name), 'utf8'), expected, browser);
  }
  assert.equal(fs.readFileSync(path.join(s.env.HOME, '.mozilla', 'native-messaging-hosts', name), 'utf8'),
    fs.readFileSync(path.join(s.bin, 'nmh', 'firefox', name), 'utf8'));
  assert.equal(JSON.parse(expected).path, fs.realpathSync(path.join(s.bin, 'orvane-nmh')));
});

test('a copied link with a watched extension opens the clip window once', async () => {
  await setSettings({ 'browser.watch_clipboard': true, 'browser.extensions': '.MP4 iso' });
  const link = 'https://x.test/Movie.Mp4?a';
  copy(link);
  const id = await until('the clip window', () => {
    const w = s.windowFor('clip');
    return w && s.info(w).mapped ? w : null;
  });
  const info = s.info(id);
  assert.deepEqual([info.width, info.height], [380, 112]);
  const geometry = s.x('xdotool', ['getwindowgeometry', id]);
  const [, x, y] = /Position: (-?\d+),(-?\d+)/.exec(geometry).map(Number);
  // Xvfb's 1600 × 1000 screen with the tray's 32 px panel at the top: the work area ends at the
  // screen's bottom-right corner.
  assert.equal(x + 380 + 24, 1600, geometry);
  assert.equal(y + 112 + 24, 1000, geometry);
  const offered = await s.page((shell) => new Promise((resolve) => resolve(shell.invoke('clip_offer'))));
  assert.equal(offered.value, link);
});

// A copy whose owner tells how many selection requests it has answered.
function copyCounted(text) {
  const child = s.spawn('xclip', ['-selection', 'clipboard', '-quiet', '-verbose'], { stdio: ['pipe', 'ignore', 'pipe'] });
  child.stdin.end(text);
  // On its standard error, "Waiting for selection request number N" follows the answer to N - 1.
  child.answered = () => Math.max(0, ...[...child.log.matchAll(/request number (\d+)/g)].map((m) => Number(m[1]) - 1));
  return child;
}

// The window of `label` or null; xwininfo fails on a tree that loses a window while it walks it,
// and is asked again.
async function windowOf(label) {
  return (await until('a whole window tree', () => {
    try {
      return { id: s.windowFor(label) };
    } catch {
      return null;
    }
  })).id;
}

test('the same link copied again offers nothing; after another text it is offered again', async () => {
  const link = 'https://x.test/Movie.Mp4?a';
  const open = await windowOf('clip');
  if (open) s.x('wmctrl', ['-i', '-c', open]);
  await until('the clip window to close', async () => !(await windowOf('clip')));
  // Three answers: the watch has read the text at least once and polled again since (a read asks
  // for the text, perhaps after its targets), so an offer would have opened the window by now.
  const same = copyCounted(link);
  await until('the watch to read the same link', () => same.answered() >= 3);
  assert.equal(await windowOf('clip'), null);
  const other = copyCounted('not a link at all');
  await until('the watch to read the other text', () => other.answered() >= 3);
  assert.equal(await windowOf('clip'), null);
  copy(link);
  await until('the clip window again', async () => {
    const w = await windowOf('clip');
    return w && s.info(w).mapped;
  });
  const offered = await s.page((shell) => shell.invoke('clip_offer'));
  assert.equal(offered.value, link);
});

test('the floating window is round, keeps its place in floating.json and comes back there', async () => {
  await setSettings({ 'general.floating_window': true });
  const id = await until('the floating window', () => {
    const w = s.windowFor('floating');
    return w && s.info(w).mapped ? w : null;
  });
  const shape = s.x('xwininfo', ['-shape', '-id', id]);
  // The bounding region is the circle's box (d = 64 at scale 1, right and bottom inclusive), not
  // the whole window; its rows are tested in the core's tables.
  assert.deepEqual([s.info(id).width, s.info(id).height], [64, 64]);
  assert.match(shape, /Window shape extents: {2}64x64\+0\+0\n/, shape);
  // The input region is the circle too: a corner of the square reaches what lies below.
  const [, left, top] = /Position: (-?\d+),(-?\d+)/.exec(s.x('xdotool', ['getwindowgeometry', id])).map(Number);
  const under = (dx, dy) => {
    s.x('xdotool', ['mousemove', String(left + dx), String(top + dy)]);
    return /WINDOW=(\d+)/.exec(s.x('xdotool', ['getmouselocation', '--shell']))[1];
  };
  const centre = under(32, 32);
  assert.notEqual(under(2, 2), centre);
  assert.notEqual(under(61, 61), centre);
  assert.equal(under(32, 2), centre);
  const file = path.join(s.env.XDG_CONFIG_HOME, (await identifierDir()), 'floating.json');
  for (const [x, y] of [[300, 200], [420, 260]]) {
    s.x('xdotool', ['windowmove', id, String(x), String(y)]);
    await until('floating.json to follow', () => {
      try {
        const saved = JSON.parse(fs.readFileSync(file, 'utf8'));
        return Number.isInteger(saved.x) && Number.isInteger(saved.y) && Math.abs(saved.x - x) < 40 && Math.abs(saved.y - y) < 40;
      } catch {
        return false;
      }
    });
  }
  const saved = JSON.parse(fs.readFileSync(file, 'utf8'));
  await setSettings({ 'general.floating_window': false });
  await until('the floating window to close', () => !s.windowFor('floating'));
  await setSettings({ 'general.floating_window': true });
  const again = await until('the floating window again', () => {
    const w = s.windowFor('floating');
    return w && s.info(w).mapped ? w : null;
  });
  await until('the saved place', () => {
    const [, x, y] = /Position: (-?\d+),(-?\d+)/.exec(s.x('xdotool', ['getwindowgeometry', again])).map(Number);
    return Math.abs(x - saved.x) <= 1 && Math.abs(y - saved.y) <= 1;
  });
});

function childNamed(parent, name) {
  return fs.readdirSync('/proc').some((entry) => {
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const comm = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      return comm === name && Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) === parent;
    } catch {
      return false;
    }
  });
}

async function identifierDir() {
  return fs.readdirSync(s.env.XDG_CONFIG_HOME).find((n) => fs.existsSync(path.join(s.env.XDG_CONFIG_HOME, n, 'floating.json'))) ??
    (await until('floating.json', () => fs.readdirSync(s.env.XDG_CONFIG_HOME).find((n) => fs.existsSync(path.join(s.env.XDG_CONFIG_HOME, n, 'floating.json')))));
}

test('a deep link opened through the scheme reaches the running window as orvane-add', async () => {
  const entry = await until('the scheme entry', () => identifierEntry());
  const text = fs.readFileSync(path.join(s.env.XDG_DATA_HOME, 'applications', entry), 'utf8');
  assert.match(text, /\nMimeType=x-scheme-handler\/orvane;\n/);
  assert.equal(s.x('xdg-mime', ['query', 'default', 'x-scheme-handler/orvane']).trim(), entry);
  const from = (await s.seen()).length;
  // xdg-open waits for the handler: the second start hands over and ends with 0.
  await promisify(execFile)('xdg-open', ['orvane://add?url=https%3A%2F%2Fa.test%2Fx.zip'], { env: s.env });
  const [added] = await s.waitEvents('orvane-add', { from });
  assert.equal(added.payload, 'https://a.test/x.zip');
});

test('a restart puts the floating window back at its saved place and registers nothing again', async () => {
  const file = path.join(s.env.XDG_CONFIG_HOME, await identifierDir(), 'floating.json');
  const id = await until('the floating window', () => s.windowFor('floating'));
  s.x('xdotool', ['windowmove', id, '500', '300']);
  const saved = await until('floating.json after the move', () => {
    try {
      const place = JSON.parse(fs.readFileSync(file, 'utf8'));
      return Math.abs(place.x - 500) < 40 && Math.abs(place.y - 300) < 40 ? place : null;
    } catch {
      return null;
    }
  });
  // The bridge, had it run again, leaves its arguments here; the scheme entry, gone, is written
  // again on the same thread just before the bridge's turn.
  const runs = path.join(s.root, 'bridge-runs');
  fs.writeFileSync(path.join(s.bin, 'orvane-nmh'), `#!/bin/sh\necho "$@" >> '${runs}'\n`, { mode: 0o755 });
  const entry = path.join(s.env.XDG_DATA_HOME, 'applications', identifierEntry());
  const mimeapps = path.join(s.env.XDG_CONFIG_HOME, 'mimeapps.list');
  const before = fs.statSync(mimeapps).ino;
  await s.driver.quit();
  s.driver = null;
  const gone = s.desktopPid;
  await until('the program to end', () => !fs.existsSync(`/proc/${gone}`));
  fs.rmSync(entry);
  await s.open();
  const again = await until('the floating window after the restart', () => {
    const w = s.windowFor('floating');
    return w && s.info(w).mapped ? w : null;
  });
  await until('the saved place', () => {
    const [, x, y] = /Position: (-?\d+),(-?\d+)/.exec(s.x('xdotool', ['getwindowgeometry', again])).map(Number);
    return Math.abs(x - saved.x) <= 1 && Math.abs(y - saved.y) <= 1;
  });
  await until('the scheme entry written again', () => fs.existsSync(entry));
  // xdg-mime replaces mimeapps.list as its last step and the program waits for it to end: once it
  // is gone, the bridge's turn is past.
  await until('xdg-mime to replace mimeapps.list', () => fs.statSync(mimeapps).ino !== before);
  await until('xdg-mime to end', () => !childNamed(s.desktopPid, 'xdg-mime'));
  assert.equal(fs.existsSync(runs), false);
});
