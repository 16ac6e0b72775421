// The updater's real-window tests share this: the HTTPS update server of the updater's tests
// (tests/desktop/updater/update_server.py, with its test authority), a minisign key pair, signed
// fixtures, and a "tar" copy of the programs (the folder archive's layout, its kind recorded).

import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { By } from 'selenium-webdriver';

import { binDir, recordDesktopExit, skipOnboarding, until } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const serverScript = path.resolve(here, '../updater/update_server.py');

export const sha256 = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');

// Starts the server in the session (after desktop(), before open()) and points the test build's
// updater at it.
export async function startUpdateServer(session) {
  const dir = session.dir('updates');
  const child = session.spawn('python3', [serverScript, dir], { stdio: ['ignore', 'pipe', 'pipe'] });
  child.stdout.setEncoding('utf8');
  let out = '';
  for await (const chunk of child.stdout) {
    out += chunk;
    if (/ready \d+\n/.test(out)) break;
  }
  const port = Number(/ready (\d+)/.exec(out)?.[1]);
  if (!port) throw new Error(`the update server did not start: ${child.log}`);
  child.stdout.resume();
  const pub = path.join(dir, 'key.pub');
  const key = path.join(dir, 'key.sec');
  execFileSync('minisign', ['-G', '-W', '-p', pub, '-s', key], { stdio: 'ignore' });
  Object.assign(session.env, {
    ORVANE_TEST_UPDATE_HOST: `127.0.0.1:${port}`,
    ORVANE_TEST_UPDATE_CA: path.join(dir, 'ca.pem'),
    ORVANE_TEST_UPDATE_PUBKEY: fs.readFileSync(pub).toString('base64'),
  });
  const www = path.join(dir, 'www');
  return {
    requests: () => (fs.existsSync(path.join(dir, 'requests.log')) ? fs.readFileSync(path.join(dir, 'requests.log'), 'utf8').split('\n').filter(Boolean) : []),
    // Serves `bytes` at /files/<name>; answers the file and its address.
    put(name, bytes) {
      const file = path.join(www, 'files', name);
      fs.mkdirSync(path.dirname(file), { recursive: true });
      fs.writeFileSync(file, bytes);
      return { file, url: `https://127.0.0.1:${port}/files/${name}` };
    },
    // The Base64 of the signature file `minisign -S` makes for the served file.
    sign(file, comment) {
      execFileSync('minisign', ['-S', '-s', key, '-m', file, '-x', `${file}.minisig`, '-t', comment, '-q'], { stdio: 'ignore' });
      return fs.readFileSync(`${file}.minisig`).toString('base64');
    },
    // The stable channel's feed.
    feed(value) {
      const file = path.join(www, 'products/orvane/updates/stable/latest.json');
      fs.mkdirSync(path.dirname(file), { recursive: true });
      fs.writeFileSync(file, JSON.stringify(value));
    },
  };
}

// A feed offering `fixture` (a file put on the server) as 1.0.9 for this platform.
export function offer(server, name, bytes, notes = 'Faster downloads') {
  const { file, url } = server.put(name, bytes);
  const signature = server.sign(file, 'timestamp:1\tversion:1.0.9');
  server.feed({ version: '1.0.9', notes, pub_date: '2026-01-02T03:04:05Z', platforms: { 'linux-x86_64': { url, signature } } });
  return file;
}

// The four programs of a folder archive's update: scripts answering --version with 1.0.9; the
// desktop also writes its arguments to `started`.
export function programsZip(session, started) {
  const dir = session.dir('fixture-programs');
  const scripts = {
    'orvane-desktop': `#!/bin/sh\nif [ "$1" = --version ]; then echo "orvane-desktop 1.0.9"; exit 0; fi\necho "$@" > '${started}.part' && mv '${started}.part' '${started}'\n`,
    orvaned: '#!/bin/sh\necho "orvaned 1.0.9"\n',
    orvane: '#!/bin/sh\necho "orvane 1.0.9"\n',
    'orvane-nmh': '#!/bin/sh\necho "orvane-nmh 1.0.9"\n',
  };
  for (const [name, text] of Object.entries(scripts)) fs.writeFileSync(path.join(dir, name), text, { mode: 0o755 });
  const zip = path.join(session.root, 'programs.zip');
  execFileSync('python3', ['-c', `
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    for name in sys.argv[3:]:
        z.write(sys.argv[2] + "/" + name, name)
`, zip, dir, ...Object.keys(scripts)]);
  return fs.readFileSync(zip);
}

// The programs in <root>/opt/orvane-1.0.8/bin as the folder archive lays them out, the desktop
// recording the kind "tar"; started through a shell that keeps its exit status.
export function tarCopy(session) {
  session.binFolder = 'opt/orvane-1.0.8/bin';
  const exit = recordDesktopExit(session);
  const bin = path.join(session.root, session.binFolder);
  fs.copyFileSync(path.join(binDir, 'orvane'), path.join(bin, 'orvane'));
  fs.chmodSync(path.join(bin, 'orvane'), 0o755);
  const record = path.join(session.root, 'package-record');
  fs.writeFileSync(record, 'ORVANE_PACKAGE_KIND=tar'.padEnd(32, ' '));
  execFileSync('objcopy', ['--update-section', `.orvane_package=${record}`, path.join(bin, 'orvane-desktop')]);
  return { bin, exit };
}

// The hashes of the four programs in `folder`.
export function hashes(folder) {
  return Object.fromEntries(['orvane', 'orvane-desktop', 'orvane-nmh', 'orvaned'].map((n) => [n, sha256(path.join(folder, n))]));
}

// The page loaded after the onboarding; answers the update dialog the start-up check opened. The
// first page's own check is let finish first, so no answer of it is in flight across the reload.
export async function updateDialog(session) {
  await session.untilUi((st) => st.dialogs.some((d) => d.kind === 'update'));
  await skipOnboarding(session);
  const state = await session.untilUi((st) => st.dialogs.some((d) => d.kind === 'update'));
  const shown = await until('the update dialog to draw', async () =>
    (await session.page(() => {
      const frames = [...document.querySelectorAll('[role="dialog"]')];
      if (frames.length !== 1 || frames[0].getAttribute('aria-hidden') === 'true') return null;
      return { title: frames[0].querySelector('.dialog-title')?.textContent, notes: frames[0].querySelector('.update-notes')?.textContent ?? null };
    })).value);
  return { info: state.dialogs.find((d) => d.kind === 'update').info, ...shown };
}

// "Install and restart", clicked from the page: when the program ends on it, a WebDriver click
// would wait for an answer from a window that is gone.
export async function clickInstall(session) {
  const button = await session.driver.findElement(By.xpath('//div[@role="dialog"]//button[.="Install and restart"]'));
  await session.driver.executeScript('const b = arguments[0]; setTimeout(() => b.click(), 0);', button);
}

// The error dialog a refused install opens.
export async function errorDialog(session) {
  const state = await session.untilUi((st) => st.dialogs.some((d) => d.kind === 'error'));
  return state.dialogs.find((d) => d.kind === 'error');
}
