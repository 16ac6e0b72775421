// The window's store in the real main window, beside copying the whole download map, in one run:
// 10,000 downloads written with sqlite3 into a data folder of the previous schema (the engine opens
// and migrates it), 50 of them running on the engine's simulated transfer (progress four times a
// second each).
//
//   apply   share of the page's main thread spent applying engine events over each phase:
//           the store's per-frame batch (queueing, its fold, the state change and its
//           subscribers), against the whole map copied per frame and per event, fed the same
//           events in the same page; the views React renders after each batch, apart;
//   load    from the connection (the store told it is connected) to `loaded`, and from the list's
//           reply to `loaded` and to the next frame; the whole map built from the same reply.
//
// One JSON line per figure, then a table.
//
//   node bench/ui_store_bench.mjs BUILD_DIR [seconds per phase] [load rounds]
//   (a release build with ORVANE_AUTOMATION=ON: the test build's page hands its store over)

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..');
const buildDir = path.resolve(process.argv[2] ?? 'build-release');
const phaseSeconds = Number(process.argv[3] ?? 15);
const loadRounds = Number(process.argv[4] ?? 7);
process.env.ORVANE_BIN_DIR = path.join(buildDir, 'bin');
const { Session } = await import('../tests/desktop/e2e/harness.mjs');

const total = 10_000;
const running = 50;
// Slow enough to keep the files small and long enough to run through the whole benchmark; the
// engine reports each running download every 250 ms whatever its pace.
const transfer = `${8 * 1024 * 1024 * 1024}:8192`;
const fixtureVersion = 10;

const report = (figure) => console.log(JSON.stringify(figure));
const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// The engine's own migration steps up to `version`, read from its schema source.
function schemaUpTo(version) {
  const text = fs.readFileSync(path.join(root, 'core/db/schema.hpp'), 'utf8');
  const steps = [...text.matchAll(/kMigrationStep(\d+) = R"sql\(([\s\S]*?)\)sql";/g)];
  const sql = steps.filter(([, n]) => Number(n) <= version).map(([, , body]) => body);
  if (sql.length !== version) throw new Error(`found ${sql.length} of ${version} migration steps`);
  return sql.join('\n');
}

function writeFixture(dataDir, downloadDir) {
  const db = path.join(dataDir, 'orvane.db');
  const sql = `${schemaUpTo(fixtureVersion)}
CREATE TABLE schema_version (version INTEGER NOT NULL);
INSERT INTO schema_version (version) VALUES (${fixtureVersion});
UPDATE queues SET concurrency = ${running} WHERE builtin = 1;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ${total - 1})
INSERT INTO downloads (id, url, filename, dir, size, downloaded, state, category_id, queue_id, queue_order, resumable,
                       added_at, completed_at)
SELECT printf('0190c3f2-7a1b-7000-8000-%012d', i), printf('http://127.0.0.1:9/f/%d.bin', i), printf('file-%05d.bin', i),
       '${downloadDir}', CASE WHEN i < ${running} THEN NULL ELSE 1048576 + i END, CASE WHEN i < ${running} THEN 0 ELSE 1048576 + i END,
       CASE WHEN i < ${running} THEN 'paused' ELSE 'completed' END, (SELECT id FROM categories WHERE name = 'other'),
       (SELECT id FROM queues WHERE builtin = 1), CASE WHEN i < ${running} THEN i END, 1,
       1760000000000 + i * 1000, CASE WHEN i < ${running} THEN NULL ELSE 1760000000000 + i * 1000 + 500 END
FROM n;
`;
  execFileSync('sqlite3', [db], { input: sql });
  fs.chmodSync(db, 0o600);
}

// The peer as a script for the page, built from the module the node benchmark runs.
async function peerScript() {
  const require = createRequire(path.join(root, 'desktop/ui/package.json'));
  const esbuild = require('esbuild');
  const built = await esbuild.build({
    entryPoints: [path.join(root, 'desktop/ui/bench/wholeMap.ts')],
    bundle: true,
    write: false,
    format: 'iife',
    globalName: '__wholeMap',
    target: 'es2021',
  });
  return built.outputFiles[0].text;
}

// Times the store and the peers in the page. The store's batches are the frame callbacks it asks
// for from inside `apply`; a microtask queued after such a callback runs after the views it made
// React render, so that span covers the views too.
function instrument() {
  const hook = window.__orvaneTest;
  const store = hook.store;
  const rawFrame = window.requestAnimationFrame.bind(window);
  const b = (window.__bench = {
    mode: 'off',
    t0: performance.now(),
    events: 0,
    storeQueue: 0,
    storeFold: 0,
    storeWithViews: 0,
    storeBatches: 0,
    peerFrame: 0,
    peerFrames: 0,
    peerEvent: 0,
    reset() {
      Object.assign(b, { t0: performance.now(), events: 0, storeQueue: 0, storeFold: 0, storeWithViews: 0, storeBatches: 0, peerFrame: 0, peerFrames: 0, peerEvent: 0 });
    },
  });
  let inApply = false;
  window.requestAnimationFrame = (callback) => {
    if (!inApply) return rawFrame(callback);
    return rawFrame((at) => {
      const start = performance.now();
      try {
        callback(at);
      } finally {
        b.storeFold += performance.now() - start;
        b.storeBatches += 1;
        queueMicrotask(() => {
          b.storeWithViews += performance.now() - start;
        });
      }
    });
  };
  const apply = store.getState().apply;
  store.setState({
    apply(event) {
      const start = performance.now();
      inApply = true;
      try {
        apply(event);
      } finally {
        inApply = false;
        b.events += 1;
        b.storeQueue += performance.now() - start;
      }
    },
  });

  const records = [];
  store.getState().downloads.forEach((d) => records.push(d));
  let peer = window.__wholeMap.wholeMapState(records);
  let pending = [];
  let scheduled = false;
  return window.__ORVANE__.listen('orvane-event', (event) => {
    if (b.mode === 'event') {
      const start = performance.now();
      peer = window.__wholeMap.wholeMapFold(peer, [event]);
      b.peerEvent += performance.now() - start;
    } else if (b.mode === 'frame') {
      pending.push(event);
      if (scheduled) return;
      scheduled = true;
      rawFrame(() => {
        const start = performance.now();
        scheduled = false;
        peer = window.__wholeMap.wholeMapFold(peer, pending);
        pending = [];
        b.peerFrame += performance.now() - start;
        b.peerFrames += 1;
      });
    }
  }).then(() => true);
}

// One phase of `seconds` with the peer in `mode`; the page's own clock times it.
function phase(shell, mode, seconds) {
  const b = window.__bench;
  b.mode = mode;
  b.reset();
  return new Promise((resolve) => {
    setTimeout(() => {
      const elapsed = performance.now() - b.t0;
      b.mode = 'off';
      const { mode: _, reset: __, ...figures } = b;
      resolve({ ...figures, elapsed });
    }, seconds * 1000);
  });
}

// One load as a connection starts it, with the list's reply timed by a binding around the
// window's own; the whole map is then built from the same reply.
function loadOnce() {
  const hook = window.__orvaneTest;
  const store = hook.store;
  const real = window.__ORVANE__;
  let reply = null;
  let items = null;
  hook.useShellBinding({
    label: real.label,
    listen: (event, handler) => real.listen(event, handler),
    invoke: (cmd, args) => {
      const answer = real.invoke(cmd, args);
      if (cmd !== 'rpc' || args?.method !== 'download.list') return answer;
      return answer.then((value) => {
        reply = performance.now();
        items = value.items;
        return value;
      });
    },
  });
  return new Promise((resolve) => {
    const before = store.getState().downloads;
    let connectedAt;
    // The load's own change: the downloads, categories and queues replaced at once.
    const stop = store.subscribe((state, previous) => {
      if (state.downloads === before || state.categories === previous.categories || state.queues === previous.queues) return;
      const loadedAt = performance.now();
      stop();
      hook.useShellBinding(null);
      requestAnimationFrame(() => {
        const frameAt = performance.now();
        const start = performance.now();
        const map = window.__wholeMap.wholeMapState(items);
        const wholeMap = performance.now() - start;
        resolve({
          rows: items.length,
          mapRows: map.downloads.size,
          connectionToLoaded: loadedAt - connectedAt,
          replyToLoaded: loadedAt - reply,
          replyToFrame: frameAt - reply,
          wholeMapBuild: wholeMap,
        });
      });
    });
    connectedAt = performance.now();
    store.getState().setConnected(true);
  });
}

const s = new Session();
try {
  await s.desktop();
  writeFixture(s.env.ORVANE_DATA_DIR, s.dir('downloads'));
  s.env.ORVANE_TEST_TRANSFER = transfer;
  await s.engine();
  await s.open();
  await s.driver.manage().setTimeouts({ script: (phaseSeconds + 60) * 1000 });
  const loaded = await s.untilUi((state, n) => state.connected && state.loaded && state.downloads.size === n, total);
  const migrated = await s.invoke('rpc', { method: 'system.info', params: {} });
  report({ figure: 'fixture', downloads: loaded.downloads, engine: migrated.value?.version ?? null, schema_from: fixtureVersion });

  const ids = Array.from({ length: running }, (_, i) => `0190c3f2-7a1b-7000-8000-${String(i).padStart(12, '0')}`);
  const resumed = await s.invoke('rpc', { method: 'download.resume', params: { ids } });
  if (resumed.error) throw new Error(JSON.stringify(resumed.error));
  const countRunning = (state) => {
    let n = 0;
    state.downloads.forEach((d) => {
      if (d.state === 'downloading') n += 1;
    });
    return n;
  };
  await s.untilUi(`(state, n) => (${countRunning.toString()})(state) === n`, running);

  await s.driver.executeScript(`${await peerScript()}\nwindow.__wholeMap = __wholeMap;`);
  await s.page(instrument);
  // A first phase to warm the page's compiler, not reported.
  await s.page(phase, 'frame', 2);
  const phases = {};
  for (const mode of ['off', 'frame', 'event']) phases[mode] = (await s.page(phase, mode, phaseSeconds)).value;
  // Every download still ran at the end, so each phase had them all.
  await s.untilUi(`(state, n) => (${countRunning.toString()})(state) === n`, running);

  const share = (ms, p) => +((ms / p.elapsed) * 100).toFixed(3);
  for (const [mode, p] of Object.entries(phases)) {
    report({
      figure: 'apply',
      phase: mode === 'off' ? 'store alone' : `store beside the whole map copied per ${mode}`,
      seconds: +(p.elapsed / 1000).toFixed(2),
      events_per_s: +((p.events / p.elapsed) * 1000).toFixed(1),
      store_batches_per_s: +((p.storeBatches / p.elapsed) * 1000).toFixed(1),
      store_pct: share(p.storeQueue + p.storeFold, p),
      views_pct: share(p.storeWithViews - p.storeFold, p),
      whole_map_pct: mode === 'frame' ? share(p.peerFrame, p) : mode === 'event' ? share(p.peerEvent, p) : null,
      whole_map_changes_per_s: mode === 'frame' ? +((p.peerFrames / p.elapsed) * 1000).toFixed(1) : mode === 'event' ? +((p.events / p.elapsed) * 1000).toFixed(1) : null,
    });
  }

  const loads = [];
  for (let round = 0; round < loadRounds; round += 1) loads.push((await s.page(loadOnce)).value);
  const fig = (key) => +median(loads.map((l) => l[key])).toFixed(1);
  report({
    figure: 'load',
    rounds: loadRounds,
    rows: loads[0].rows,
    connection_to_loaded_ms: fig('connectionToLoaded'),
    reply_to_loaded_ms: fig('replyToLoaded'),
    reply_to_frame_ms: fig('replyToFrame'),
    whole_map_build_ms: fig('wholeMapBuild'),
  });

  const off = phases.off;
  const rows = [
    ['store, per frame (queue, fold, state change)', share(off.storeQueue + off.storeFold, off), '≤ 5 %'],
    ['  the views it re-renders, apart', share(off.storeWithViews - off.storeFold, off), ''],
    ['whole map copied per frame', share(phases.frame.peerFrame, phases.frame), ''],
    ['whole map copied per event', share(phases.event.peerEvent, phases.event), ''],
  ];
  console.log(`\nmain thread applying events, ${running} running of ${total} (${((off.events / off.elapsed) * 1000).toFixed(0)} events/s, ${((off.storeBatches / off.elapsed) * 1000).toFixed(1)} batches/s)`);
  for (const [name, pct, goal] of rows) console.log(`  ${name.padEnd(46)} ${String(pct).padStart(8)} %  ${goal}`);
  console.log(`load of ${loads[0].rows} downloads (median of ${loadRounds})`);
  console.log(`  connection → loaded ${fig('connectionToLoaded')} ms; list reply → loaded ${fig('replyToLoaded')} ms (≤ 300 ms), → next frame ${fig('replyToFrame')} ms; whole map built from the reply ${fig('wholeMapBuild')} ms`);
} finally {
  await s.close();
}
