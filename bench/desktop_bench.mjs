// orvane-desktop beside WebKitGTK's own MiniBrowser, in one run under one X server:
//   load_ms         exec to the page's load event (its first frame with the bundle on it), both
//                   showing the same bundle, MiniBrowser from a server on 127.0.0.1;
//   pss_mib         PSS of the process tree (the program and its web and network processes) at idle;
//   rpc_per_s       "system.info" round trips per second through rpc, beside the engine's socket;
//   list_ms         a 10,000-download "download.list" through rpc into the page, beside the same call
//                   straight on the engine's socket (sent, answered and parsed).
// One JSON line per figure on stdout.
//
//   node bench/desktop_bench.mjs BUILD_DIR [runs]     (a build with ORVANE_AUTOMATION=ON)

import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { once } from 'node:events';
import { spawn } from 'node:child_process';
import { setTimeout as delay } from 'node:timers/promises';

const buildDir = path.resolve(process.argv[2] ?? 'build-release');
const runs = Number(process.argv[3] ?? 5);
process.env.ORVANE_BIN_DIR = path.join(buildDir, 'bin');
const { Session, until } = await import('../tests/desktop/e2e/harness.mjs');

const miniBrowser = ['/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser', '/usr/libexec/webkit2gtk-4.1/MiniBrowser'].find((p) =>
  fs.existsSync(p),
);
const dist = path.join(buildDir, 'desktop/config/ui-dist');
const ticks = 100; // USER_HZ on Linux

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const report = (figure) => console.log(JSON.stringify(figure));

// A process's exec time in epoch milliseconds, from its start in the kernel's table.
function startedAt(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  const startTicks = Number(fields[19]);
  const uptime = Number(fs.readFileSync('/proc/uptime', 'utf8').split(' ')[0]);
  return Date.now() - (uptime - startTicks / ticks) * 1000;
}

function children(pid) {
  const kids = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      if (Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) === pid) kids.push(Number(entry));
    } catch {
      // gone
    }
  }
  return kids;
}

function pssMiB(pid) {
  let total = 0;
  const walk = (p) => {
    try {
      const m = /^Pss:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${p}/smaps_rollup`, 'utf8'));
      total += m ? Number(m[1]) : 0;
    } catch {
      // gone
    }
    for (const c of children(p)) walk(c);
  };
  walk(pid);
  return total / 1024;
}

// The bundle for MiniBrowser, with one script that reports the first frame after load.
function serveBundle() {
  let frameSeen;
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname === '/frame') {
      frameSeen?.(Number(url.searchParams.get('at')));
      return res.end();
    }
    let file = path.join(dist, url.pathname === '/' ? 'index.html' : url.pathname);
    if (!file.startsWith(dist) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) file = path.join(dist, 'index.html');
    let body = fs.readFileSync(file);
    const type = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png' }[path.extname(file)] ?? 'application/font-woff';
    if (file.endsWith('index.html')) {
      body = Buffer.from(String(body).replace('</head>', `<script>${frameProbe('fetch("/frame?at=" + at)')}</script></head>`));
    }
    res.setHeader('Content-Type', type);
    res.end(body);
  });
  return { server, nextFrame: () => new Promise((resolve) => (frameSeen = resolve)) };
}

// The load event's time, measured as in our own page.
function frameProbe(send) {
  return `addEventListener('load', () => { const at = performance.timeOrigin + performance.now(); ${send}; });`;
}

// The engine's socket, straight: 4-byte little-endian length, then JSON.
async function engineSocket(session) {
  const socket = net.connect(path.join(session.env.XDG_RUNTIME_DIR, 'orvane', session.env.ORVANE_PIPE));
  await once(socket, 'connect');
  let buffer = Buffer.alloc(0);
  const waiting = new Map();
  let id = 0;
  socket.on('data', (chunk) => {
    buffer = Buffer.concat([buffer, chunk]);
    while (buffer.length >= 4 && buffer.length >= 4 + buffer.readUInt32LE(0)) {
      const size = buffer.readUInt32LE(0);
      const message = JSON.parse(buffer.subarray(4, 4 + size).toString('utf8'));
      buffer = buffer.subarray(4 + size);
      waiting.get(message.id)?.(message);
      waiting.delete(message.id);
    }
  });
  return {
    call(method, params) {
      id += 1;
      const text = Buffer.from(JSON.stringify({ id, jsonrpc: '2.0', method, params }));
      const head = Buffer.alloc(4);
      head.writeUInt32LE(text.length);
      socket.write(Buffer.concat([head, text]));
      return new Promise((resolve) => waiting.set(id, resolve));
    },
    close: () => socket.destroy(),
  };
}

const s = new Session();
try {
  await s.desktop();
  const engine = await s.engine();

  // 10,000 downloads that never start, their addresses on a local server that answers at once.
  const files = http.createServer((req, res) => {
    res.setHeader('Content-Length', '1');
    res.end('x');
  });
  files.listen(0, '127.0.0.1');
  await once(files, 'listening');
  const direct = await engineSocket(s);
  const folder = s.dir('downloads');
  for (let batch = 0; batch < 10; batch += 1) {
    const items = Array.from({ length: 1000 }, (_, i) => ({
      url: `http://127.0.0.1:${files.address().port}/f/${batch}-${i}.bin`,
      dir: folder,
      start: false,
    }));
    const added = await direct.call('download.addBatch', { items });
    if (added.error) throw new Error(JSON.stringify(added.error));
  }

  // The adds' probes settle before anything is measured: the engine's CPU time stops growing.
  const engineCpu = () => {
    const stat = fs.readFileSync(`/proc/${engine.pid}/stat`, 'utf8');
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return Number(f[11]) + Number(f[12]);
  };
  let last = engineCpu();
  await until('the engine to settle', async () => {
    await delay(500);
    const now = engineCpu();
    const quiet = now - last <= 2;
    last = now;
    return quiet;
  }, 300000);

  // First frame and idle memory, the two programs one after the other in each run.
  const { server, nextFrame } = serveBundle();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const ours = [];
  const theirs = [];
  const oursPss = [];
  const theirsPss = [];
  for (let run = 0; run < runs; run += 1) {
    await s.open();
    const pid = s.desktopPid;
    const exec = startedAt(pid);
    // The load event's time as the page recorded it, whenever WebDriver got there.
    const frame = (await s.page(() => new Promise((resolve) => {
      const at = () => resolve(performance.timeOrigin + performance.getEntriesByType('navigation')[0].loadEventStart);
      if (document.readyState === 'complete') at();
      else addEventListener('load', () => setTimeout(at));
    }))).value;
    ours.push(frame - exec);
    await delay(3000); // idle
    oursPss.push(pssMiB(pid));
    await s.driver.quit();
    s.driver = null;
    await until('the program to end', () => !fs.existsSync(`/proc/${pid}`));

    if (miniBrowser) {
      const seen = nextFrame();
      const browser = spawn(miniBrowser, [`http://127.0.0.1:${server.address().port}/index.html`], { env: s.env, stdio: 'ignore' });
      await once(browser, 'spawn');
      const exec2 = startedAt(browser.pid);
      theirs.push((await seen) - exec2);
      await delay(3000);
      theirsPss.push(pssMiB(browser.pid));
      browser.kill('SIGTERM');
      await once(browser, 'exit');
    }
  }
  report({ figure: 'load_ms', orvane: median(ours), minibrowser: miniBrowser ? median(theirs) : null, runs });
  report({ figure: 'pss_mib', orvane: median(oursPss), minibrowser: miniBrowser ? median(theirsPss) : null, runs });
  server.close();

  // The bridge: round trips and the big list, in the page and straight on the socket.
  await s.open();
  await until('the engine link', async () => (await s.invoke('rpc', { method: 'system.info', params: {} })).value);
  const pageRate = (await s.page(async (shell) => {
    const end = performance.now() + 2000;
    let n = 0;
    while (performance.now() < end) {
      await shell.invoke('rpc', { method: 'system.info', params: {} });
      n += 1;
    }
    return n / 2;
  })).value;
  let n = 0;
  const end = Date.now() + 2000;
  while (Date.now() < end) {
    await direct.call('system.info', {});
    n += 1;
  }
  report({ figure: 'rpc_per_s', orvane_page: pageRate, engine_socket: n / 2 });

  const pageList = [];
  const socketList = [];
  for (let run = 0; run < runs; run += 1) {
    const got = (await s.page(async (shell) => {
      const t = performance.now();
      const list = await shell.invoke('rpc', { method: 'download.list', params: {} });
      return [performance.now() - t, (list.downloads ?? list.items ?? list).length];
    })).value;
    pageList.push(got[0]);
    const t = process.hrtime.bigint();
    const reply = await direct.call('download.list', {});
    socketList.push(Number(process.hrtime.bigint() - t) / 1e6);
    if (run === 0) report({ figure: 'list_rows', page: got[1], socket: (reply.result.downloads ?? reply.result.items ?? reply.result).length });
  }
  report({ figure: 'list_ms', orvane_page: median(pageList), engine_socket: median(socketList), runs });
  direct.close();
  files.close();
} finally {
  await s.close();
}
