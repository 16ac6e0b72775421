// orvane-desktop beside WebKitGTK's own MiniBrowser, in one run under one X server:
//   load_ms         exec to the page's load event (its first frame with the bundle on it), both
//                   showing the same bundle, MiniBrowser from a server on 127.0.0.1;
//   pss_mib         PSS of the process tree (the program and its web and network processes) at idle,
//                   the programs side by side and read at the same moment;
//   anon_shmem_mib  its anonymous and shared-memory part, which does not depend on what else on the
//                   machine maps the same libraries;
//   pss_detail      per process: PSS, its anonymous, file and shared-memory parts, and its mappings
//                   by class (malloc: glibc's heap; webkit_heap: WebKit's allocator, JS heap and DOM;
//                   gpu_shm; fonts; files: libraries and other files, with the pages a process
//                   wrote in them, which smaps_rollup counts as anonymous; stack);
//   rpc_per_s       "system.info" round trips per second through rpc, beside the engine's socket;
//   list_ms         a 10,000-download "download.list" through rpc into the page, beside the same call
//                   straight on the engine's socket (sent, answered and parsed).
// Load and memory are measured with an empty engine and again with 10,000 downloads, each time for
// MiniBrowser with the engine behind its page ("minibrowser_engine": the page loads the same store
// as ours) and without it ("minibrowser": the page finds no engine and loads nothing).
// One JSON line per figure on stdout.
//
//   node bench/desktop_bench.mjs BUILD_DIR [runs]     (a build with ORVANE_AUTOMATION=ON)

import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { once } from 'node:events';
import { spawn } from 'node:child_process';
import { setTimeout as delay } from 'node:timers/promises';

import { engineSocket } from './engine_socket.mjs';
import { median, processTree, report, startedAt } from './proc.mjs';

const buildDir = path.resolve(process.argv[2] ?? 'build-release');
const runs = Number(process.argv[3] ?? 5);
process.env.ORVANE_BIN_DIR = path.join(buildDir, 'bin');
const { Session, until } = await import('../tests/desktop/e2e/harness.mjs');

const miniBrowser = ['/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser', '/usr/libexec/webkit2gtk-4.1/MiniBrowser'].find((p) =>
  fs.existsSync(p),
);
const dist = path.join(buildDir, 'desktop/config/ui-dist');


// What a mapping holds, by its name in smaps and, for anonymous memory, its place: glibc's heap is
// [heap] and arenas it maps on 64 MiB boundaries; the rest is WebKit's own allocator (the JS heap,
// the DOM, and the like) and other anonymous maps.
const arenaAlign = 64n << 20n;
function mappingClass(name, start) {
  if (name === '[heap]') return 'malloc';
  if (name === '' || name.startsWith('[anon')) return start % arenaAlign === 0n ? 'malloc' : 'webkit_heap';
  if (/^\/dev\/(shm|dri)\/|^\/memfd:|^\/SYSV|^\/dev\/nvidia/.test(name)) return 'gpu_shm';
  if (/\/fonts?\/|fontconfig|\.(ttf|otf|ttc|pfb|woff2?)$/.test(name)) return 'fonts';
  if (name.startsWith('[')) return 'stack'; // [stack], [vvar], [vdso]
  return 'files'; // libraries and other files
}

const classes = ['malloc', 'webkit_heap', 'gpu_shm', 'fonts', 'files', 'stack'];

// PSS in MiB per process of the tree: its total, anonymous, file and shared-memory parts from
// smaps_rollup, and its mappings by class.
function pssDetail(pid) {
  const out = [];
  for (const p of processTree(pid)) {
    try {
      const rollup = {};
      for (const m of fs.readFileSync(`/proc/${p}/smaps_rollup`, 'utf8').matchAll(/^(Pss|Pss_Anon|Pss_File|Pss_Shmem):\s+(\d+) kB/gm)) {
        rollup[m[1]] = Number(m[2]) / 1024;
      }
      const byClass = Object.fromEntries(classes.map((c) => [c, 0]));
      let kind = 'files';
      for (const line of fs.readFileSync(`/proc/${p}/smaps`, 'utf8').split('\n')) {
        const head = /^([0-9a-f]+)-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$/.exec(line);
        if (head) kind = mappingClass(head[2].replace(/ \(deleted\)$/, ''), BigInt(`0x${head[1]}`));
        else if (line.startsWith('Pss:')) byClass[kind] += Number(/(\d+)/.exec(line)[1]) / 1024;
      }
      const comm = fs.readFileSync(`/proc/${p}/comm`, 'utf8').trim();
      out.push({ pid: p, comm, pss: rollup.Pss, pss_anon: rollup.Pss_Anon, pss_file: rollup.Pss_File, pss_shmem: rollup.Pss_Shmem, ...byClass });
    } catch {
      // gone
    }
  }
  return out;
}

// CPU ticks of the processes' trees.
function treeCpu(pids) {
  let used = 0;
  for (const p of pids.flatMap(processTree)) {
    try {
      const f = fs.readFileSync(`/proc/${p}/stat`, 'utf8');
      const fields = f.slice(f.lastIndexOf(')') + 2).split(' ');
      used += Number(fields[11]) + Number(fields[12]);
    } catch {
      // gone
    }
  }
  return used;
}

// Idle: a second after the page is up, then until the trees' CPU time stops growing (at most 30 s),
// the same rule for both programs.
async function idle(...pids) {
  await delay(1000);
  let last = treeCpu(pids);
  const end = Date.now() + 30000;
  for (;;) {
    await delay(500);
    const now = treeCpu(pids);
    if (now - last <= 2 || Date.now() > end) return;
    last = now;
  }
}

// The bundle for MiniBrowser, with one script that reports the first frame after load. With an
// engine, the page also gets a stand-in for the program's bridge that carries "rpc" to the engine
// through this server, so it loads the same store as our window; every other command is refused,
// as outside the program.
function serveBundle() {
  let frameSeen;
  let engine = null;
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname === '/frame') {
      frameSeen?.(Number(url.searchParams.get('at')));
      return res.end();
    }
    if (url.pathname === '/rpc' && req.method === 'POST') {
      const chunks = [];
      for await (const chunk of req) chunks.push(chunk);
      const { method, params } = JSON.parse(Buffer.concat(chunks).toString('utf8'));
      const message = engine ? await engine.call(method, params) : { error: { code: -32099, message: 'the ORVANE engine is not connected', data: null } };
      res.setHeader('Content-Type', 'application/json');
      return res.end(JSON.stringify(message));
    }
    let file = path.join(dist, url.pathname === '/' ? 'index.html' : url.pathname);
    if (!file.startsWith(dist) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) file = path.join(dist, 'index.html');
    let body = fs.readFileSync(file);
    const type = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png' }[path.extname(file)] ?? 'application/font-woff';
    if (file.endsWith('index.html')) {
      const bridge = url.searchParams.has('engine') ? rpcBridge : '';
      body = Buffer.from(String(body).replace('</head>', `<script>${bridge}${frameProbe('fetch("/frame?at=" + at)')}</script></head>`));
    }
    res.setHeader('Content-Type', type);
    res.end(body);
  });
  return {
    server,
    nextFrame: () => new Promise((resolve) => (frameSeen = resolve)),
    useEngine: (socket) => (engine = socket),
  };
}

const rpcBridge = `window.__ORVANE__ = Object.freeze({
  label: 'main',
  invoke: (cmd, args) => cmd !== 'rpc' ? Promise.reject('Command ' + cmd + ' not available outside ORVANE')
    : fetch('/rpc', { method: 'POST', body: JSON.stringify(args) }).then((r) => r.json())
        .then((m) => { if (m.error) throw m.error; return m.result; }),
  listen: () => Promise.resolve(() => {}),
});
`;

// The load event's time, measured as in our own page.
function frameProbe(send) {
  return `addEventListener('load', () => { const at = performance.timeOrigin + performance.now(); ${send}; });`;
}

// One start of each program: exec to the load event, then idle. Each answers its load time, its
// process and how to end it.
async function startOurs(s) {
  await s.open();
  const pid = s.desktopPid;
  const exec = startedAt(pid);
  // The load event's time as the page recorded it, whenever WebDriver got there.
  const frame = (await s.page(() => new Promise((resolve) => {
    const at = () => resolve(performance.timeOrigin + performance.getEntriesByType('navigation')[0].loadEventStart);
    if (document.readyState === 'complete') at();
    else addEventListener('load', () => setTimeout(at));
  }))).value;
  await idle(pid);
  const stop = async () => {
    await s.driver.quit();
    s.driver = null;
    await until('the program to end', () => !fs.existsSync(`/proc/${pid}`));
  };
  return { load: frame - exec, pid, stop };
}

async function startTheirs(s, bundle, withEngine) {
  const seen = bundle.nextFrame();
  const page = `http://127.0.0.1:${bundle.server.address().port}/index.html${withEngine ? '?engine' : ''}`;
  const browser = spawn(miniBrowser, [page], { env: s.env, stdio: 'ignore' });
  await once(browser, 'spawn');
  const exec = startedAt(browser.pid);
  const load = (await seen) - exec;
  await idle(browser.pid);
  const stop = async () => {
    browser.kill('SIGTERM');
    await once(browser, 'exit');
  };
  return { load, pid: browser.pid, stop };
}

// Median of each figure over the runs, per process and in all.
function summary(details) {
  const byComm = {};
  for (const detail of details) {
    const seen = {};
    for (const p of detail) {
      seen[p.comm] ??= { count: 0, pss: 0, pss_anon: 0, pss_file: 0, pss_shmem: 0, ...Object.fromEntries(classes.map((c) => [c, 0])) };
      const entry = seen[p.comm];
      entry.count += 1;
      for (const k of Object.keys(entry)) if (k !== 'count') entry[k] += p[k];
    }
    for (const [key, value] of Object.entries(seen)) (byComm[key] ??= []).push(value);
  }
  const round = (x) => Number(x.toFixed(1));
  const processes = {};
  for (const [key, list] of Object.entries(byComm)) {
    processes[key] = {};
    for (const k of Object.keys(list[0])) processes[key][k] = round(median(list.map((v) => v[k])));
  }
  return {
    pss: round(median(details.map((d) => d.reduce((sum, p) => sum + p.pss, 0)))),
    own: round(median(details.map((d) => d.reduce((sum, p) => sum + p.pss_anon + p.pss_shmem, 0)))),
    processes,
  };
}

// Our program and MiniBrowser (its page once with the engine behind it, once without), `runs`
// times. The three run side by side and are read at the same moment: a library's pages count in
// PSS split between every process on the machine that maps them, so programs read at different
// times would each pay for whatever else ran then.
async function compare(s, bundle, stage) {
  const samples = { orvane: [], minibrowser_engine: [], minibrowser: [] };
  for (let run = 0; run < runs; run += 1) {
    const started = { orvane: await startOurs(s) };
    if (miniBrowser) {
      started.minibrowser_engine = await startTheirs(s, bundle, true);
      started.minibrowser = await startTheirs(s, bundle, false);
    }
    await idle(...Object.values(started).map((x) => x.pid));
    for (const [name, x] of Object.entries(started)) samples[name].push({ load: x.load, detail: pssDetail(x.pid) });
    for (const x of Object.values(started)) await x.stop();
  }
  const figures = {};
  for (const [name, list] of Object.entries(samples)) {
    if (list.length) figures[name] = { load: median(list.map((x) => x.load)), ...summary(list.map((x) => x.detail)) };
  }
  const each = (f) => Object.fromEntries(Object.entries(figures).map(([name, x]) => [name, f(x)]));
  report({ figure: 'load_ms', stage, ...each((x) => x.load), runs });
  report({ figure: 'pss_mib', stage, ...each((x) => x.pss), runs });
  report({ figure: 'anon_shmem_mib', stage, ...each((x) => x.own), runs });
  report({ figure: 'pss_detail', stage, ...each((x) => x.processes) });
}

const s = new Session();
try {
  await s.desktop();
  const engine = await s.engine();
  const direct = await engineSocket(s);
  const bundle = serveBundle();
  bundle.useEngine(await engineSocket(s));
  bundle.server.listen(0, '127.0.0.1');
  await once(bundle.server, 'listening');

  // First frame and idle memory with an empty engine, then with 10,000 downloads in every page's
  // store.
  await compare(s, bundle, 'empty');

  // 10,000 downloads that never start, their addresses on a local server that answers at once.
  const files = http.createServer((req, res) => {
    res.setHeader('Content-Length', '1');
    res.end('x');
  });
  files.listen(0, '127.0.0.1');
  await once(files, 'listening');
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

  await compare(s, bundle, '10000');
  bundle.server.close();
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
