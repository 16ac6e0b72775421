// The real-window kit: an X server of its own with a window manager and a tray, a session bus, the
// real engine in a private sandbox, and orvane-desktop driven by WebKitWebDriver.
//
// Where a state has no event to wait on (a window mapped, a listening port, a window manager up)
// the kit polls it with a deadline; everything the page hears is awaited as an event.

import { spawn, spawnSync, execFile, execFileSync } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { Builder } from 'selenium-webdriver';

const here = path.dirname(fileURLToPath(import.meta.url));
export const binDir = process.env.ORVANE_BIN_DIR ?? path.resolve(here, '../../../build/bin');
const suppressions = path.join(here, 'lsan.supp');
// The version every program of this build reports.
export const version = process.env.ORVANE_VERSION ?? '1.0.8';

// A state that no event announces: asked again every 50 ms until it holds or the deadline passes.
export async function until(what, probe, ms = 60000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await delay(50);
  }
}

function run(cmd, args, env) {
  return execFileSync(cmd, args, { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
}

// Reads the first line a child writes on the descriptor `fd` (Xvfb -displayfd, dbus --print-address).
async function firstLine(stream) {
  let text = '';
  for await (const chunk of stream) {
    text += chunk;
    const end = text.indexOf('\n');
    if (end >= 0) return text.slice(0, end).trim();
  }
  throw new Error('the process ended before it reported');
}

// The inodes of a process's sockets, or null when it is gone.
function socketInodes(pid) {
  try {
    return new Set(
      fs.readdirSync(`/proc/${pid}/fd`).map((fd) => {
        try {
          return /socket:\[(\d+)\]/.exec(fs.readlinkSync(`/proc/${pid}/fd/${fd}`))?.[1];
        } catch {
          return undefined;
        }
      }).filter(Boolean),
    );
  } catch {
    return null;
  }
}

// The TCP port a process listens on, from its socket descriptors and the kernel's table.
function listeningPort(pid) {
  const inodes = socketInodes(pid);
  if (!inodes) return null;
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    for (const line of fs.readFileSync(table, 'utf8').split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length > 9 && f[3] === '0A' && inodes.has(f[9])) return parseInt(f[1].split(':').pop(), 16);
    }
  }
  return null;
}

// Whether the process `pid` holds the local socket of X display `display`. An X server that
// starts while another on the same number is still going away takes the number but not its
// socket, and reports the display all the same: its clients would reach the other one.
function holdsDisplay(pid, display) {
  const inodes = socketInodes(pid);
  if (!inodes) return false;
  const name = `@/tmp/.X11-unix/X${display}`;
  for (const line of fs.readFileSync('/proc/net/unix', 'utf8').split('\n').slice(1)) {
    const f = line.trim().split(/\s+/);
    if (f.length > 7 && f[7] === name && inodes.has(f[6])) return true;
  }
  return false;
}

// Processes whose environment names `marker`: the desktop WebDriver started and the engines it or
// the test started, all inside this session's sandbox.
export function sandboxPids(marker, exe) {
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
    try {
      const environ = fs.readFileSync(`/proc/${entry}/environ`, 'latin1');
      if (!environ.includes(marker)) continue;
      if (exe && path.basename(fs.readlinkSync(`/proc/${entry}/exe`)) !== exe) continue;
      found.push(Number(entry));
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return found;
}

export class Session {
  constructor() {
    this.children = [];
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), 'orvane-desktop-e2e-'));
  }

  dir(...parts) {
    const p = path.join(this.root, ...parts);
    fs.mkdirSync(p, { recursive: true, mode: 0o700 });
    return p;
  }

  spawn(cmd, args, options = {}) {
    const child = spawn(cmd, args, { env: this.env, stdio: ['ignore', 'ignore', 'pipe'], ...options });
    child.stderr?.setEncoding('utf8');
    child.log = '';
    child.stderr?.on('data', (d) => {
      child.log += d;
    });
    // Its streams may still hold its last words when it exits; 'close' comes after them.
    child.closed = new Promise((resolve) => child.on('close', resolve));
    this.children.push(child);
    return child;
  }

  // X server, bus, window manager and tray; the stub https handler in the home's mimeapps.list.
  async desktop() {
    const home = this.dir('home');
    const runtime = this.dir('run');
    fs.chmodSync(runtime, 0o700);
    this.env = {
      PATH: process.env.PATH,
      HOME: home,
      XDG_DATA_HOME: this.dir('home/.local/share'),
      XDG_CONFIG_HOME: this.dir('home/.config'),
      XDG_CACHE_HOME: this.dir('home/.cache'),
      XDG_RUNTIME_DIR: runtime,
      XDG_DATA_DIRS: process.env.XDG_DATA_DIRS ?? '/usr/local/share:/usr/share',
      ORVANE_DATA_DIR: this.dir('data'),
      ORVANE_PIPE: `orvane-e2e-${path.basename(this.root)}`,
      LANG: 'C.UTF-8',
      NO_AT_BRIDGE: '1',
      GDK_BACKEND: 'x11',
      GTK_A11Y: 'none',
      ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? 'detect_leaks=1',
      LSAN_OPTIONS: `suppressions=${suppressions}:print_suppressions=0`,
      UBSAN_OPTIONS: process.env.UBSAN_OPTIONS ?? 'print_stacktrace=1',
    };
    this.installLinkStub();

    // -noreset: an X server resets when its last client leaves and drops whoever connects
    // meanwhile; the probes below come and go, and so do clients of sessions that ran before on
    // this display number.
    let xvfb;
    for (let attempt = 1; ; attempt++) {
      xvfb = this.spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp', '-noreset'], {
        stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
      });
      xvfb.stdio[3].setEncoding('utf8');
      const display = await firstLine(xvfb.stdio[3]);
      this.env.DISPLAY = `:${display}`;
      if (holdsDisplay(xvfb.pid, display)) break;
      xvfb.kill('SIGTERM');
      await xvfb.closed;
      if (attempt === 5) throw new Error(`no X server got a display of its own: ${xvfb.log}`);
    }

    const bus = this.spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1', `--address=unix:dir=${runtime}`], {
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    bus.stdout.setEncoding('utf8');
    this.env.DBUS_SESSION_BUS_ADDRESS = await firstLine(bus.stdout);

    const wm = this.spawn('openbox', ['--sm-disable']);
    await until('the window manager', async () => {
      if (wm.exitCode !== null || wm.signalCode !== null) {
        await wm.closed;
        const x = xvfb.exitCode ?? xvfb.signalCode ?? 'running';
        throw new Error(`openbox ended (${wm.exitCode ?? wm.signalCode}): ${wm.log}; the X server on ${this.env.DISPLAY}: ${x} ${xvfb.log}`);
      }
      try {
        return run('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], this.env).includes('window id');
      } catch {
        return false;
      }
    });
    this.spawn('trayer', ['--edge', 'top', '--align', 'right', '--widthtype', 'request', '--height', '32', '--SetDockType', 'true']);
    await until('the tray', () => /"panel"/.test(this.windowTree()));
  }

  // A handler for https links that records the address it is given.
  installLinkStub() {
    const apps = this.dir('home/.local/share/applications');
    this.linkLog = path.join(this.dir('links'), 'opened');
    const stub = path.join(this.root, 'open-link.sh');
    fs.writeFileSync(stub, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${this.linkLog}.part'\nmv '${this.linkLog}.part' '${this.linkLog}'\n`, { mode: 0o755 });
    fs.writeFileSync(
      path.join(apps, 'orvane-test-links.desktop'),
      `[Desktop Entry]\nType=Application\nName=Link recorder\nExec=${stub} %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\nNoDisplay=true\n`,
    );
    fs.writeFileSync(
      path.join(this.dir('home/.config'), 'mimeapps.list'),
      '[Default Applications]\nx-scheme-handler/https=orvane-test-links.desktop\nx-scheme-handler/http=orvane-test-links.desktop\n',
    );
  }

  // Starts the real engine in the sandbox and waits for its ready line.
  async engine() {
    const engine = this.spawn(path.join(binDir, 'orvaned'), [], { stdio: ['ignore', 'pipe', 'pipe'] });
    engine.stdout.setEncoding('utf8');
    // Its log lines stay readable, for a test that waits on one.
    engine.out = '';
    const ready = new Promise((resolve, reject) => {
      engine.stdout.on('data', (chunk) => {
        engine.out += chunk;
        if (engine.out.includes('orvaned ready')) resolve();
      });
      engine.stdout.on('end', () => reject(new Error(`the engine did not start: ${engine.out} ${engine.log}`)));
    });
    await ready;
    return engine;
  }

  // The programs copied into the session: the desktop writes its bridge marker beside itself, so
  // the build tree stays as it was and every session registers afresh.
  installCopy() {
    if (this.bin) return this.bin;
    this.bin = this.dir(...(this.binFolder ?? 'bin').split('/'));
    for (const name of ['orvane-desktop', 'orvaned', 'orvane-nmh']) {
      fs.copyFileSync(path.join(binDir, name), path.join(this.bin, name), fs.constants.COPYFILE_FICLONE);
      fs.chmodSync(path.join(this.bin, name), 0o755);
    }
    return this.bin;
  }

  // orvane-desktop under WebDriver, with `args` after --automation.
  async open(args = []) {
    const driverProcess = this.spawn('WebKitWebDriver', ['--port=0']);
    const port = await until('WebKitWebDriver to listen', () => listeningPort(driverProcess.pid));
    this.driver = await new Builder()
      .usingServer(`http://127.0.0.1:${port}`)
      .withCapabilities({
        browserName: 'orvane-desktop',
        'webkitgtk:browserOptions': { binary: path.join(this.installCopy(), 'orvane-desktop'), args: ['--automation', ...args] },
      })
      .build();
    await this.driver.manage().setTimeouts({ script: 30000 });
    this.mainHandle = await this.driver.getWindowHandle();
    this.desktopPid = (await until('the desktop process', () => sandboxPids(this.root, 'orvane-desktop')))[0];
    return this.driver;
  }

  // Runs `body(shell, done, ...args)` in the page; `done(value)` answers. The page's promise
  // rejections come back as {error}.
  async page(body, ...args) {
    return this.driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       const body = ${body.toString()};
       Promise.resolve().then(() => body(window.__ORVANE__, ...Array.from(arguments).slice(0, -1)))
         .then((value) => done({ value }), (error) => done({ error }));`,
      ...args,
    );
  }

  // Calls a command of the shell from the current window's page.
  async invoke(cmd, args) {
    return this.page((shell, c, a) => shell.invoke(c, a), cmd, args ?? {});
  }

  // Records every event of `names` in the page from now on.
  async record(names) {
    return this.page(async (shell, list) => {
      const rec = (window.__rec ??= { seen: [], waiters: [] });
      for (const name of list) {
        await shell.listen(name, (payload) => {
          rec.seen.push({ name, payload });
          for (const w of rec.waiters.slice()) w();
        });
      }
      return true;
    }, names);
  }

  // Waits in the page until the recorded events hold `count` events named `name` after `from`
  // (matching `payload` when given, or engine events of `type`); answers those events.
  async waitEvents(name, { count = 1, from = 0, ...where } = {}) {
    // WebDriver turns undefined into null: the filter travels as JSON, absent members absent.
    const result = await this.page((shell, n, c, f, w) => new Promise((resolve) => {
      const rec = window.__rec;
      const want = JSON.parse(w);
      const fits = (e) => e.name === n && (!('payload' in want) || JSON.stringify(e.payload) === JSON.stringify(want.payload)) &&
        (!('type' in want) || e.payload?.type === want.type);
      const match = () => rec.seen.slice(f).filter(fits);
      const check = () => {
        const got = match();
        if (got.length >= c) {
          rec.waiters.splice(rec.waiters.indexOf(check), 1);
          resolve(got);
          return true;
        }
        return false;
      };
      rec.waiters.push(check);
      check();
    }), name, count, from, JSON.stringify(where));
    return result.value;
  }

  async seen() {
    return (await this.page(() => window.__rec.seen)).value;
  }

  // The program's X windows (each session has an X server of its own): id and name, from the
  // window tree under `root`.
  ownWindows(root) {
    const tree = this.windowTree(root);
    const found = [];
    for (const m of tree.matchAll(/^\s+(0x[0-9a-f]+) (?:"([^"]*)"|\(has no name\)): \("orvane-desktop" /gm)) {
      found.push({ id: String(Number(m[1])), name: m[2] ?? '' });
    }
    return found;
  }

  // `xwininfo -tree` of the root or of `root`. The tree is read window by window, so a window that
  // goes away meanwhile fails the read (BadDrawable, BadWindow): read again. Only a gone `root`
  // fails for good.
  windowTree(root) {
    for (let attempt = 1; ; attempt++) {
      try {
        return run('xwininfo', root ? ['-tree', '-id', root] : ['-root', '-tree'], this.env);
      } catch (error) {
        if (attempt === 20 || !/Bad(Drawable|Window)/.test(String(error.stderr ?? error.message))) throw error;
      }
    }
  }

  // A top-level window of the program by its label (its WM_WINDOW_ROLE).
  windowFor(label) {
    for (const { id, name } of this.ownWindows()) {
      if (name !== 'ORVANE') continue;
      try {
        if (run('xprop', ['-id', id, 'WM_WINDOW_ROLE'], this.env).includes(`"${label}"`)) return id;
      } catch {
        // gone meanwhile
      }
    }
    return null;
  }

  // The status icon embedded in the tray's panel.
  trayIcon() {
    const panel = /^\s+(0x[0-9a-f]+) "panel"/m.exec(this.windowTree())?.[1];
    return panel ? this.ownWindows(panel)[0]?.id ?? null : null;
  }

  // A menu the program popped up: an override-redirect window on screen.
  menuWindow() {
    for (const { id } of this.ownWindows()) {
      try {
        const attrs = run('xwininfo', ['-id', id], this.env);
        if (/Override Redirect State: yes/.test(attrs) && /Map State: IsViewable/.test(attrs)) return id;
      } catch {
        // gone meanwhile
      }
    }
    return null;
  }

  // xwininfo of a window: its map state and inner size.
  // A window GTK has just replaced by another is gone: not mapped, rather than an error.
  info(id) {
    let text;
    try {
      text = run('xwininfo', ['-id', id], this.env);
    } catch {
      return { mapped: false, width: 0, height: 0 };
    }
    return {
      mapped: /Map State: IsViewable/.test(text),
      width: Number(/Width: (\d+)/.exec(text)[1]),
      height: Number(/Height: (\d+)/.exec(text)[1]),
    };
  }

  x(cmd, args) {
    return run(cmd, args, this.env);
  }

  async close() {
    try {
      await this.driver?.quit();
    } catch {
      // the program may be gone already
    }
    // The program ends with its session; anything of the sandbox left is ended by its id.
    const left = sandboxPids(this.root);
    for (const pid of left) {
      try {
        process.kill(pid, 'SIGTERM');
      } catch {
        // gone
      }
    }
    for (const child of this.children.slice().reverse()) {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        await once(child, 'exit');
      }
    }
    await until('the sandbox processes to end', () => sandboxPids(this.root).length === 0, 10000).catch(() => {
      for (const pid of sandboxPids(this.root)) process.kill(pid, 'SIGKILL');
    });
    fs.rmSync(this.root, { recursive: true, force: true });
    // The program's standard error reaches the driver's: a sanitizer report there fails the file.
    const report = this.children.map((c) => c.log).join('').match(/ERROR: (Address|Leak)Sanitizer[^\n]*|runtime error:[^\n]*/);
    if (report) throw new Error(`the sanitizers reported: ${report[0]}`);
  }

  // The current window's store as a test build hands it over (connected, loaded, downloads, dialogs,
  // settings).
  async uiState() {
    await this.uiHook();
    return (await this.page(() => window.__orvaneTest.state())).value;
  }

  // A page hands its store over once its script has started: a window just opened or reloaded may
  // not have yet.
  async uiHook() {
    await until('the page to hand its store over', async () => (await this.page(() => window.__orvaneTest !== undefined)).value);
  }

  // Waits in the page until `predicate(state, ...args)` holds for the store's state, checked at
  // once and after each change of the store; answers the state as uiState() reads it once every
  // subscriber of that change has run (a subscriber may change the store again). The predicate
  // travels as source text, so it sees only its arguments.
  async untilUi(predicate, ...args) {
    await this.uiHook();
    const result = await this.driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       const args = Array.from(arguments).slice(0, -1);
       const predicate = ${predicate.toString()};
       const hook = window.__orvaneTest;
       let stop = () => {};
       const check = () => {
         try {
           if (!predicate(hook.store.getState(), ...args)) return;
         } catch (error) {
           stop();
           done({ error: String(error) });
           return;
         }
         stop();
         queueMicrotask(() => done({ value: hook.state() }));
       };
       stop = hook.store.subscribe(check);
       check();`,
      ...args,
    );
    if (result.error) throw new Error(result.error);
    return result.value;
  }
}

// nginx on 127.0.0.1 serving `www` (ranges and all), with `server` added to its server block.
// nginx has no port 0: it is handed a socket bound here to port 0, through its variable of
// inherited sockets, so no other process can take the port first. Its master process keeps it
// (nginx 1.22 without one crashes on an inherited socket); as root, the worker runs as root too,
// since the session's folders are private.
export async function startNginx(session, server = '') {
  const root = session.dir('nginx');
  const www = session.dir('nginx/www');
  const listener = net.createServer();
  listener.listen({ host: '127.0.0.1', port: 0, backlog: 128 });
  await once(listener, 'listening');
  const { port } = listener.address();
  const fd = listener._handle?.fd;
  if (!Number.isInteger(fd) || fd < 0) throw new Error('no descriptor for the listening socket');
  const conf = path.join(root, 'nginx.conf');
  fs.writeFileSync(
    conf,
    `${process.getuid?.() === 0 ? 'user root;\n' : ''}daemon off;\nworker_processes 1;\npid ${root}/nginx.pid;\nerror_log stderr warn;\n` +
      `events { worker_connections 256; }\n` +
      `http {\n  access_log off;\n  client_body_temp_path ${root}/tmp; proxy_temp_path ${root}/tmp; fastcgi_temp_path ${root}/tmp; ` +
      `uwsgi_temp_path ${root}/tmp; scgi_temp_path ${root}/tmp;\n` +
      `  server {\n    listen 127.0.0.1:${port};\n    root ${www};\n${server}\n  }\n}\n`,
  );
  session.dir('nginx/tmp');
  const child = session.spawn('/usr/sbin/nginx', ['-p', root, '-e', 'stderr', '-c', conf], {
    env: { PATH: '/usr/bin:/bin', NGINX: '3;' },
    stdio: ['ignore', 'ignore', 'pipe', fd],
  });
  await once(child, 'spawn');
  // Closed here only once nginx holds its copy; the socket listens all along.
  await new Promise((resolve) => listener.close(resolve));
  return {
    port,
    www,
    url: (p) => `http://127.0.0.1:${port}${p}`,
    put(name, content) {
      fs.writeFileSync(path.join(www, name), content);
    },
    // A file of `size` bytes that takes no room (a hole).
    putSparse(name, size) {
      fs.closeSync(fs.openSync(path.join(www, name), 'w'));
      fs.truncateSync(path.join(www, name), size);
    },
  };
}

// Desktop notifications as the session bus carries them: notification-daemon owns the name and
// dbus-monitor prints every Notify call, read here as {app, summary, body}.
export async function watchNotifications(session) {
  session.spawn('/usr/lib/notification-daemon/notification-daemon', []);
  await promisify(execFile)('gdbus', ['wait', '--session', '--timeout', '60', 'org.freedesktop.Notifications'], { env: session.env });
  const monitor = session.spawn('dbus-monitor', ['--session', "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  monitor.stdout.setEncoding('utf8');
  let text = '';
  const waiters = new Set();
  monitor.stdout.on('data', (chunk) => {
    text += chunk;
    for (const w of [...waiters]) w();
  });
  const notices = () =>
    text
      .split(/^method call /m)
      .slice(1)
      .map((call) => [...call.matchAll(/^ {3}string "(.*)"$/gm)].map((m) => m[1]))
      // Notify(app_name, replaces_id, app_icon, summary, body, …): the first strings in order.
      .map(([app, , summary, body]) => ({ app, summary, body }));
  // The monitor is in place once the bus has told it its name.
  await new Promise((resolve) => {
    const w = () => text.includes('NameAcquired') && (waiters.delete(w), resolve());
    waiters.add(w);
    w();
  });
  return {
    notices,
    // Resolves with the first notice `fits` accepts, now or later; rejects after `ms`.
    waitFor(what, fits, ms = 60000) {
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => {
          waiters.delete(w);
          reject(new Error(`timed out waiting for ${what}: ${JSON.stringify(notices())}`));
        }, ms);
        const w = () => {
          const found = notices().find(fits);
          if (!found) return;
          clearTimeout(timer);
          waiters.delete(w);
          resolve(found);
        };
        waiters.add(w);
        w();
      });
    },
  };
}

// The desktop behind a shell that keeps its exit status: WebDriver starts the program, so the test
// is not its parent. Call before `open`; `exitStatus()` reads the status once it is written.
export function recordDesktopExit(session) {
  const real = session.installCopy();
  const wrapper = session.dir('wrapped');
  const status = path.join(session.root, 'desktop-exit');
  fs.writeFileSync(
    path.join(wrapper, 'orvane-desktop'),
    `#!/bin/sh\n'${real}/orvane-desktop' "$@"\necho $? > '${status}.part'\nmv '${status}.part' '${status}'\n`,
    { mode: 0o755 },
  );
  session.bin = wrapper;
  return { exitStatus: () => (fs.existsSync(status) ? Number(fs.readFileSync(status, 'utf8')) : null) };
}

// Rows put straight into the engine's database with sqlite3: the engine makes and migrates the
// database at a first start and stops; `sql` runs on it before the engine is started again.
export async function seedDatabase(session, sql) {
  const first = await session.engine();
  first.kill('SIGTERM');
  await once(first, 'exit');
  execFileSync('sqlite3', ['-bail', path.join(session.env.ORVANE_DATA_DIR, 'orvane.db')], { input: sql, stdio: ['pipe', 'ignore', 'pipe'] });
}

// A fixed id for the n-th seeded row.
export const seededId = (n) => `00000000-0000-4000-8000-${String(n).padStart(12, '0')}`;

// A screenshot of the current window against its reference in references/: ImageMagick's
// AE count of pixels further apart than `fuzz`, at most `tolerance` of them. On a failure the shot
// and the difference stay in `<build>/desktop-shots/`. ORVANE_UPDATE_REFERENCES=1 writes the shot
// as the reference instead (look at it before it is kept).
export async function matchesReference(session, name, { fuzz = '6%', tolerance = 0.002 } = {}) {
  const reference = path.join(here, 'references', `${name}.png`);
  const png = Buffer.from(await session.driver.takeScreenshot(), 'base64');
  if (process.env.ORVANE_UPDATE_REFERENCES === '1') {
    fs.mkdirSync(path.dirname(reference), { recursive: true });
    fs.writeFileSync(reference, png);
    return { written: reference };
  }
  const kept = path.join(binDir, '..', 'desktop-shots');
  fs.mkdirSync(kept, { recursive: true });
  const shot = path.join(kept, `${name}.png`);
  const diff = path.join(kept, `${name}.diff.png`);
  fs.writeFileSync(shot, png);
  // compare writes the count on stderr and exits 1 for images that differ, 2 on an error.
  const compared = spawnSync('compare', ['-metric', 'AE', '-fuzz', fuzz, reference, shot, diff], { encoding: 'utf8' });
  if (compared.status !== 0 && compared.status !== 1) throw new Error(`compare failed: ${compared.stderr}`);
  const differing = Number(compared.stderr.trim().split(/\s/)[0]);
  const pixels = Number(execFileSync('identify', ['-format', '%[fx:w*h]', reference], { encoding: 'utf8' }));
  const fits = differing <= pixels * tolerance;
  if (fits) {
    fs.rmSync(shot);
    fs.rmSync(diff, { force: true });
  }
  return { differing, pixels, fits, shot, diff };
}

// Fonts in, every transition of the page ended and two frames drawn: what a screenshot waits for.
export async function settled(session) {
  await session.page(() =>
    document.fonts.ready
      .then(() => Promise.all(document.getAnimations().map((a) => a.finished.catch(() => {}))))
      .then(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)))));
}

// A shot of what `ready` (run in the page) finds drawn, against its reference; the shot counts only
// when `ready` held before and after it was taken. Throws when it does not match.
export async function expectShot(session, name, ready) {
  let result;
  await until(`a shot for ${name}`, async () => {
    await until(`the view for ${name}`, async () => (await session.page(ready)).value);
    await settled(session);
    result = await matchesReference(session, name);
    return (await session.page(ready)).value;
  });
  if (result.written) return;
  if (!result.fits) throw new Error(`${name}: ${result.differing} of ${result.pixels} pixels differ; see ${result.shot} and ${result.diff}`);
}

// The status bar's free space, the one figure of a still window that changes by itself, hidden
// from screenshots.
export async function hideChangingFigures(session) {
  await session.page(() => {
    const style = document.createElement('style');
    style.textContent = '.status-bar > .figures { visibility: hidden; }';
    document.head.append(style);
  });
}

// Takes the onboarding of a first start off the page without finishing it (`general.onboarded`
// stays false), so a test that keeps the page can click the main window behind it.
export async function putAwayOnboarding(session) {
  await session.page(() => {
    const store = window.__orvaneTest.store;
    for (const d of store.getState().dialogs.filter((x) => x.kind === 'onboarding')) store.getState().close(d);
    return true;
  });
  await until('the onboarding to leave the page', async () =>
    (await session.page(() => document.querySelector('.onboarding-body') === null)).value);
}

// A first start opens the onboarding dialog over the main window, which holds the keys and the
// paste until it closes: the main window's tests mark it done and load the page afresh.
export async function skipOnboarding(session) {
  const set = await session.invoke('rpc', { method: 'settings.set', params: { values: { 'general.onboarded': true } } });
  if (set.error) throw new Error(JSON.stringify(set.error));
  await session.driver.navigate().refresh();
  await until('the engine link', async () => (await session.invoke('rpc', { method: 'system.info', params: {} })).value);
  await until('the store to load', async () => (await session.page(() => window.__orvaneTest?.state().loaded)).value);
}

// Whether the process `pid` listens on TCP `port` (its own socket, not another process's).
export function listensOn(pid, port) {
  const inodes = socketInodes(pid);
  if (!inodes) return false;
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    for (const line of fs.readFileSync(table, 'utf8').split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length > 9 && f[3] === '0A' && inodes.has(f[9]) && parseInt(f[1].split(':').pop(), 16) === port) return true;
    }
  }
  return false;
}

// A port free at the moment of asking: for a program that cannot be handed port 0 or a socket.
// Whoever uses it retries with another when it was taken meanwhile.
export async function freePort() {
  const probe = net.createServer();
  probe.listen({ host: '127.0.0.1', port: 0 });
  await once(probe, 'listening');
  const { port } = probe.address();
  await new Promise((resolve) => probe.close(resolve));
  return port;
}

// An unlocked Secret Service on the session's bus (gnome-keyring-daemon with a keyring of its own
// under the session's home), for the engine's passwords and token.
export async function startKeyring(session) {
  const daemon = session.spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], {
    stdio: ['pipe', 'ignore', 'pipe'],
  });
  daemon.stdin.end('orvane-test-password');
  await promisify(execFile)('gdbus', ['wait', '--session', '--timeout', '60', 'org.freedesktop.secrets'], { env: session.env });
  return daemon;
}

// The tests' FTP server (pyftpdlib) on 127.0.0.1, port 0, serving `root`; `args` as the script
// takes them (--user name:password, --no-anonymous).
export async function startScriptedFtp(session, args = []) {
  const root = session.dir('ftp/root');
  const script = path.resolve(here, '../../support/scripted_ftp.py');
  const server = session.spawn('/usr/bin/python3', [script, '--root', root, '--log', path.join(session.root, 'ftp/commands.log'), ...args], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  server.stdout.setEncoding('utf8');
  const ready = await firstLine(server.stdout);
  const port = Number(/^ready (\d+)$/.exec(ready)?.[1]);
  if (!port) throw new Error(`the FTP server did not start: ${ready} ${server.log}`);
  server.stdout.resume();
  return {
    port,
    root,
    url: (p) => `ftp://127.0.0.1:${port}${p}`,
    put(name, content) {
      fs.writeFileSync(path.join(root, name), content);
    },
  };
}
