// The settings and queues dialogs in the real program, with 10,000 queued downloads from a fixture
// database, in one run under one X server:
//   settings_open_ms  the dialog put on the stack to the end of the first frame that draws it;
//   search_key_ms     one keystroke in the settings search (the entries of all 17 sections
//                     searched): the input event to the page laid out again, at p50 and p95,
//                     beside the same keystrokes into a bare box of the same window;
//   queue_files       the queues dialog's "Files in the queue" tab scrolled 300 px a frame for 180
//                     frames: frame intervals at p50 and p95, frames over 25 ms and the longest,
//                     beside the floor (an empty page in the same window scrolled the same way),
//                     the runs of the two interleaved.
// One JSON line per figure on stdout, then a table with the ratios and goals.
//
//   node bench/settings_bench.mjs BUILD_DIR [runs]   (a release build with ORVANE_AUTOMATION=ON)

import path from 'node:path';

import { median, quantile, report } from './proc.mjs';
import { scrollFigures, scrollRun } from './scroll.mjs';

const buildDir = path.resolve(process.argv[2] ?? 'build-release');
const runs = Number(process.argv[3] ?? 3);
process.env.ORVANE_BIN_DIR = path.join(buildDir, 'bin');
const { Session, seedDatabase, skipOnboarding, until } = await import('../tests/desktop/e2e/harness.mjs');

const queued = 10000;
const frames = 180;
const step = 300;
const opens = 20;
// Typed a letter at a time, then taken back a letter at a time.
const queries = ['download folder', 'proxy', 'port', 'speed limit', 'language', 'notify', 'torrent', 'schedule'];

// 10,000 downloads waiting in the main queue, in order.
function fixture() {
  const added = Date.UTC(2026, 0, 1);
  return `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${queued})
INSERT INTO downloads (id, url, filename, dir, size, downloaded, state, resumable, added_at, queue_id, queue_order)
SELECT printf('00000000-0000-4000-8000-%012d', i),
       printf('https://files.example/set-%d/file-%05d.bin', i % 37, i),
       printf('file-%05d.bin', i), '/home/user/Downloads', 1048576 * (1 + i % 900), 0, 'queued', 1, ${added} - i * 1000,
       (SELECT id FROM queues WHERE builtin = 1), i
FROM n;
`;
}

// In the page: the settings dialog opened `count` times from an empty stack; each time from the
// store's open to the end of the frame that first draws its entries.
async function openTimes(s, count) {
  return (await s.page((_, n) => {
    const store = window.__orvaneTest.store;
    const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
    // After the frame: a message posted from its animation callback arrives once it is drawn.
    const afterFrame = () => new Promise((resolve) => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => resolve(performance.now());
      channel.port2.postMessage(0);
    });
    const once = async () => {
      while (store.getState().dialogs.length > 0) store.getState().close();
      while (document.querySelector('[role="dialog"]')) await frame();
      await frame();
      await frame();
      const start = performance.now();
      store.getState().open({ kind: 'settings' });
      for (;;) {
        await frame();
        if (document.querySelector('.settings-entries .setting-entry')) break;
      }
      return (await afterFrame()) - start;
    };
    return (async () => {
      const times = [];
      for (let i = 0; i < n; i++) times.push(await once());
      return times;
    })();
  }, count)).value;
}

// In the page: the search box typed into as a person would, a letter at a time and back; each
// keystroke from its input event to the page laid out again with the entries found.
// With `floor`, the same keystrokes into a bare box of the same window that nothing listens to.
async function keystrokeTimes(s, words, floor = false) {
  const answer = await s.page((_, list, bare) => {
    let box = document.querySelector('[role="dialog"] input[type="search"]');
    if (bare) {
      box = document.createElement('input');
      document.body.append(box);
    }
    if (!box) throw new Error('no search box');
    const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
    const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
    // React renders a typed letter before the next task; the layout read forces style and layout.
    const nextTask = () => new Promise((resolve) => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => resolve();
      channel.port2.postMessage(0);
    });
    const key = async (text) => {
      const start = performance.now();
      setValue.call(box, text);
      box.dispatchEvent(new Event('input', { bubbles: true }));
      await nextTask();
      void document.body.getBoundingClientRect().height;
      void box.offsetHeight;
      const spent = performance.now() - start;
      await frame();
      return spent;
    };
    return (async () => {
      // Clicked into first, as a person does before typing.
      box.focus();
      await frame();
      await frame();
      const times = [];
      let found = 0;
      for (const word of list) {
        for (let i = 1; i <= word.length; i++) times.push(await key(word.slice(0, i)));
        found = Math.max(found, document.querySelectorAll('.settings-entries .setting-entry:not([hidden])').length);
        for (let i = word.length - 1; i >= 0; i--) times.push(await key(word.slice(0, i)));
      }
      if (bare) box.remove();
      return { times, found };
    })();
  }, words, floor);
  if (answer.error) throw new Error(JSON.stringify(answer.error));
  return answer.value;
}

const s = new Session();
const table = [];
try {
  await s.desktop();
  // A queued download that starts runs a simulated transfer, never the network.
  s.env.ORVANE_TEST_TRANSFER = `${1 << 30}:200000`;
  await seedDatabase(s, fixture());
  await s.engine();
  await s.open();
  await s.driver.manage().setTimeouts({ script: 600000 });
  await skipOnboarding(s);
  await until('the queued downloads', async () => (await s.page(() => window.__orvaneTest.state().downloads)).value === queued, 120000);

  const opened = [];
  const keys = [];
  const bareKeys = [];
  let found = 0;
  for (let run = 0; run < runs; run += 1) {
    opened.push(...(await openTimes(s, opens)));
    const typed = await keystrokeTimes(s, queries);
    keys.push(...typed.times);
    found = typed.found;
    bareKeys.push(...(await keystrokeTimes(s, queries, true)).times);
  }
  const open = { p50: median(opened), p95: quantile(opened, 0.95), max: Math.max(...opened), opens: opened.length };
  report({ figure: 'settings_open_ms', ...open, runs });
  const key = { p50: quantile(keys, 0.5), p95: quantile(keys, 0.95), max: Math.max(...keys), keystrokes: keys.length, most_found: found };
  const bare = { p50: quantile(bareKeys, 0.5), p95: quantile(bareKeys, 0.95), max: Math.max(...bareKeys) };
  report({ figure: 'search_key_ms', ...key, floor: bare, goal: 'p95 < 16', runs });
  table.push(['settings open: p50 / p95 / max (ms)', `${open.p50.toFixed(1)} / ${open.p95.toFixed(1)} / ${open.max.toFixed(1)}`, '', '', '']);
  table.push(['search keystroke: p50 / p95 / max (ms)', `${key.p50.toFixed(2)} / ${key.p95.toFixed(2)} / ${key.max.toFixed(2)}`,
    `${bare.p50.toFixed(2)} / ${bare.p95.toFixed(2)} / ${bare.max.toFixed(2)}`, `p95 × ${(key.p95 / bare.p95).toFixed(2)}`, 'p95 < 16']);

  await s.page(() => {
    const store = window.__orvaneTest.store;
    while (store.getState().dialogs.length > 0) store.getState().close();
    store.getState().open({ kind: 'queues' });
  });
  await until('the files tab', async () => (await s.page(() => {
    const tab = [...document.querySelectorAll('[role="tab"]')].find((t) => t.textContent.trim() === 'Files in the queue');
    tab?.click();
    return document.querySelectorAll('.vtable-scroll [role="row"]').length > 0;
  })).value);
  const list = [];
  const floor = [];
  for (let run = 0; run < runs; run += 1) {
    list.push(...(await scrollRun(s, '.vtable-scroll', { frames, step, height: queued * 32 })));
    floor.push(...(await scrollRun(s, null, { frames, step, height: queued * 32 })));
  }
  const a = scrollFigures(list);
  const f = scrollFigures(floor);
  report({ figure: 'queue_files_scroll', list: a, floor: f, p95_ratio: a.p95 / f.p95, goal: 'p95 ≤ 1.3 × floor', runs });
  table.push(['queue files scroll: p50 / p95 / >25 ms / max', `${a.p50.toFixed(1)} / ${a.p95.toFixed(1)} / ${a.over25} / ${a.max.toFixed(1)}`,
    `${f.p50.toFixed(1)} / ${f.p95.toFixed(1)} / ${f.over25} / ${f.max.toFixed(1)}`, `p95 × ${(a.p95 / f.p95).toFixed(2)}`, '≤ 1.3 ×']);

  const widths = [46, 30, 30, 12, 10];
  const line = (cells) => cells.map((c, i) => String(c).padEnd(widths[i])).join(' ');
  console.log(line(['figure', '10,000 queued', 'floor', 'ratio', 'goal']));
  for (const row of table) console.log(line(row));
} finally {
  await s.close();
}
