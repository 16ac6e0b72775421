// The dialogs that add downloads, in the real program with the real engine and nginx, in one run:
//   continue_to_size_ms  Continue in the add dialog to the size line of the file-information
//                        dialog (the engine's probe of the link through the page), beside
//                        `curl -sI` of the same address, the runs of the two interleaved;
//   pattern_key_ms       one keystroke in the batch dialog's pattern box while the pattern stands
//                        for 1,000 links (expanded and the preview drawn): the input event to the
//                        page laid out again, beside the same keystrokes into a bare box;
//   add_batch_ms         "Add 1000 links" to all 1,000 shown as queued in the window's list, beside
//                        the same download.addBatch sent straight to the engine's socket until the
//                        engine has announced all 1,000 queued.
// One JSON line per figure on stdout, then a table with the ratios and goals; `uptime` first.
//
//   node bench/add_dialogs_bench.mjs BUILD_DIR [runs] [size,pattern,batch]   (a build with
//   ORVANE_AUTOMATION=ON; the third argument picks figures, all by default)

import { execFileSync, spawn } from 'node:child_process';
import path from 'node:path';

import { engineSocket } from './engine_socket.mjs';
import { median, quantile, report } from './proc.mjs';

const buildDir = path.resolve(process.argv[2] ?? 'build-release');
const runs = Number(process.argv[3] ?? 3);
const figures = new Set((process.argv[4] ?? 'size,pattern,batch').split(','));
process.env.ORVANE_BIN_DIR = path.join(buildDir, 'bin');
const { Session, skipOnboarding, startNginx } = await import('../tests/desktop/e2e/harness.mjs');

const batchSize = 1000;
const probes = 20;

// In the page: the add dialog with the link, Continue pressed, until the size line shows a size.
async function continueToSize(s, link) {
  const answer = await s.page((_, url) => {
    const store = window.__orvaneTest.store;
    while (store.getState().dialogs.length > 0) store.getState().close();
    store.getState().open({ kind: 'add', url });
    const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
    return (async () => {
      let next;
      while (!(next = [...document.querySelectorAll('[role="dialog"] .dialog-footer button')].find((b) => b.textContent === 'Continue'))) await frame();
      return new Promise((resolve) => {
        const sized = () => {
          const line = document.querySelector('.fileinfo-size')?.textContent;
          return typeof line === 'string' && line !== 'Size: Unknown';
        };
        const observer = new MutationObserver(() => {
          if (!sized()) return;
          observer.disconnect();
          resolve(performance.now() - start);
        });
        observer.observe(document.body, { childList: true, subtree: true, characterData: true });
        const start = performance.now();
        next.click();
      });
    })();
  }, link);
  if (answer.error) throw new Error(JSON.stringify(answer.error));
  return answer.value;
}

function curlHead(link) {
  const start = process.hrtime.bigint();
  return new Promise((resolve, reject) => {
    const child = spawn('curl', ['-sI', link], { stdio: 'ignore' });
    child.on('exit', (code) => (code === 0 ? resolve(Number(process.hrtime.bigint() - start) / 1e6) : reject(new Error(`curl ${code}`))));
  });
}

// In the page: keystrokes into the pattern box (or a bare box) while it stands for 1,000 links.
async function patternKeys(s, floor) {
  const answer = await s.page((_, bare, count) => {
    const store = window.__orvaneTest.store;
    const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
    const nextTask = () => new Promise((resolve) => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => resolve();
      channel.port2.postMessage(0);
    });
    return (async () => {
      while (store.getState().dialogs.length > 0) store.getState().close();
      while (document.querySelector('[role="dialog"]')) await frame();
      store.getState().open({ kind: 'batch' });
      let tab;
      while (!(tab = [...document.querySelectorAll('.batch-tab')].find((b) => b.textContent === 'Pattern'))) await frame();
      tab.click();
      let box;
      while (!(box = document.querySelector('#batch-pattern'))) await frame();
      if (bare) {
        box = document.createElement('input');
        document.body.append(box);
      }
      const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
      const key = async (text) => {
        const start = performance.now();
        setValue.call(box, text);
        box.dispatchEvent(new Event('input', { bubbles: true }));
        await nextTask();
        void document.body.getBoundingClientRect().height;
        const spent = performance.now() - start;
        await frame();
        return spent;
      };
      const base = `https://files.example/photos/set/img_[1-${count}]`;
      const tail = '.jpg?size=large';
      await key(base);
      const times = [];
      // Every keystroke of the tail keeps the pattern at 1,000 links.
      for (let i = 1; i <= tail.length; i++) times.push(await key(base + tail.slice(0, i)));
      for (let i = tail.length - 1; i >= 0; i--) times.push(await key(base + tail.slice(0, i)));
      const shown = document.querySelectorAll('.batch-preview input[type=checkbox]').length;
      if (bare) box.remove();
      return { times, shown };
    })();
  }, floor, batchSize);
  if (answer.error) throw new Error(JSON.stringify(answer.error));
  return answer.value;
}

// In the page: the batch dialog with 1,000 links, "Add 1000 links", until the store holds all of
// them queued and the list has drawn since.
async function addBatchInPage(s, links) {
  const answer = await s.page((_, list) => {
    const store = window.__orvaneTest.store;
    const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
    return (async () => {
      while (store.getState().dialogs.length > 0) store.getState().close();
      while (document.querySelector('[role="dialog"]')) await frame();
      store.getState().open({ kind: 'batch', text: list.join('\n') });
      let add;
      while (!(add = [...document.querySelectorAll('[role="dialog"] .dialog-footer button')].find((b) => b.textContent === `Add ${list.length} links`))) await frame();
      const wanted = new Set(list);
      const allQueued = () => {
        let n = 0;
        for (const d of store.getState().downloads.values()) if (wanted.has(d.url) && d.state === 'queued') n++;
        return n === wanted.size;
      };
      const start = performance.now();
      add.click();
      await new Promise((resolve) => {
        const stop = store.subscribe(() => {
          if (!allQueued()) return;
          stop();
          resolve();
        });
      });
      await frame();
      return performance.now() - start;
    })();
  }, links);
  if (answer.error) throw new Error(JSON.stringify(answer.error));
  return answer.value;
}

async function addBatchOnSocket(engine, links) {
  const wanted = new Set(links);
  const queued = new Set();
  const ids = new Map();
  const start = process.hrtime.bigint();
  const done = new Promise((resolve) => {
    const stop = engine.listen((e) => {
      const d = e.download;
      if (!d || !wanted.has(d.url)) return;
      if (d.state === 'queued') queued.add(d.id);
      else queued.delete(d.id);
      ids.set(d.id, d.url);
      if (queued.size === wanted.size) {
        stop();
        resolve();
      }
    });
  });
  const reply = await engine.call('download.addBatch', { items: links.map((url) => ({ url, start: false })) });
  if (reply.error) throw new Error(JSON.stringify(reply.error));
  await done;
  return Number(process.hrtime.bigint() - start) / 1e6;
}

const s = new Session();
const table = [];
try {
  const load = execFileSync('uptime', { encoding: 'utf8' }).trim();
  console.log(load);
  report({ figure: 'load', uptime: load });
  await s.desktop();
  const web = await startNginx(s);
  web.put('probe.bin', Buffer.alloc(1 << 20, 1));
  web.put('small.bin', Buffer.alloc(1024, 2));
  await s.engine();
  await s.open();
  await s.driver.manage().setTimeouts({ script: 600000 });
  await skipOnboarding(s);
  const engine = await engineSocket(s);
  await engine.call('events.subscribe');
  await engine.call('settings.set', { values: { 'download.show_progress': false, 'download.show_complete': false } });

  if (figures.has('size')) {
    const page = [];
    const curl = [];
    const link = web.url('/probe.bin');
    for (let i = 0; i < runs * probes; i++) {
      page.push(await continueToSize(s, link));
      curl.push(await curlHead(link));
    }
    const p = { p50: median(page), p95: quantile(page, 0.95) };
    const c = { p50: median(curl), p95: quantile(curl, 0.95) };
    report({ figure: 'continue_to_size_ms', orvane: p, curl: c, goal: 'p50 within curl + 50 ms', samples: page.length });
    table.push(['Continue → size line: p50 / p95 (ms)', `${p.p50.toFixed(1)} / ${p.p95.toFixed(1)}`, `${c.p50.toFixed(1)} / ${c.p95.toFixed(1)} (curl -sI)`,
      `p50 + ${(p.p50 - c.p50).toFixed(1)} ms`, '≤ curl + 50 ms']);
  }

  if (figures.has('pattern')) {
    const keys = [];
    const bare = [];
    let shown = 0;
    for (let run = 0; run < runs; run++) {
      const typed = await patternKeys(s, false);
      keys.push(...typed.times);
      shown = typed.shown;
      bare.push(...(await patternKeys(s, true)).times);
    }
    const k = { p50: quantile(keys, 0.5), p95: quantile(keys, 0.95), max: Math.max(...keys) };
    const b = { p50: quantile(bare, 0.5), p95: quantile(bare, 0.95), max: Math.max(...bare) };
    report({ figure: 'pattern_key_ms', pattern: k, floor: b, preview_rows: shown, keystrokes: keys.length, goal: 'p95 < 16' });
    table.push(['pattern keystroke, 1,000 links: p50 / p95 / max', `${k.p50.toFixed(2)} / ${k.p95.toFixed(2)} / ${k.max.toFixed(2)}`,
      `${b.p50.toFixed(2)} / ${b.p95.toFixed(2)} / ${b.max.toFixed(2)} (bare box)`, `p95 × ${(k.p95 / b.p95).toFixed(2)}`, 'p95 < 16 ms']);
  }

  if (figures.has('batch')) {
    const inPage = [];
    const onSocket = [];
    for (let run = 0; run < runs; run++) {
      const links = (tag) => Array.from({ length: batchSize }, (_, i) => web.url(`/small.bin?r=${run}${tag}&n=${i}`));
      inPage.push(await addBatchInPage(s, links('p')));
      onSocket.push(await addBatchOnSocket(engine, links('s')));
    }
    const ip = median(inPage);
    const os = median(onSocket);
    report({ figure: 'add_batch_ms', orvane_window: inPage, engine_socket: onSocket, median_ratio: ip / os, runs });
    table.push([`addBatch of ${batchSize} → all queued (median ms)`, ip.toFixed(0), `${os.toFixed(0)} (engine socket)`, `× ${(ip / os).toFixed(2)}`, '']);
  }
  engine.close();

  const widths = [46, 26, 34, 16, 16];
  const line = (cells) => cells.map((cell, i) => String(cell).padEnd(widths[i])).join(' ');
  console.log(line(['figure', 'ORVANE', 'peer / floor', 'ratio', 'goal']));
  for (const row of table) console.log(line(row));
} finally {
  await s.close();
}
