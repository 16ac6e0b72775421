// The main window in the real program with 10,000 downloads from a fixture database, in one run
// under one X server:
//   first_rows_ms   exec of orvane-desktop to the first frame that draws rows (the page's mark);
//   scroll          300 px a frame for 180 frames: frame intervals at p50 and p95, frames over
//                   25 ms and the longest, for the list idle and with 50 simulated running
//                   downloads, each beside the floor: an empty page in the same window scrolled the
//                   same way, the runs of the three interleaved;
//   pss_mib         PSS of the program's process tree with the 10,000 rows beside an empty list.
// One JSON line per figure on stdout, then a table with the ratios and goals.
//
//   node bench/mainwin_bench.mjs BUILD_DIR [runs]   (a release build with ORVANE_AUTOMATION=ON)

import fs from 'node:fs';
import path from 'node:path';
import { once } from 'node:events';
import { setTimeout as delay } from 'node:timers/promises';

import { firstRowsMark, listFixture, settledFixture } from './list_fixture.mjs';
import { children, median, report, startedAt } from './proc.mjs';
import { scrollFigures, scrollRun } from './scroll.mjs';

const buildDir = path.resolve(process.argv[2] ?? 'build-release');
const runs = Number(process.argv[3] ?? 3);
process.env.ORVANE_BIN_DIR = path.join(buildDir, 'bin');
const { Session, seedDatabase, seededId, until } = await import('../tests/desktop/e2e/harness.mjs');

const rowsInList = 10000;
const running = 50;
const frames = 180;
const step = 300;


// The program and its web and network processes: the total and each by its name, in MiB.
function pss(pid) {
  const parts = {};
  const walk = (p) => {
    try {
      const kib = Number(/^Pss:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${p}/smaps_rollup`, 'utf8'))?.[1] ?? 0);
      const name = fs.readFileSync(`/proc/${p}/comm`, 'utf8').trim();
      parts[name] = (parts[name] ?? 0) + kib / 1024;
    } catch {
      // gone
    }
    for (const c of children(p)) walk(c);
  };
  walk(pid);
  return { total: Object.values(parts).reduce((a, b) => a + b, 0), parts };
}

// 180 frames of a loaded machine outlast the kit's 30 s for a script.
async function open(s) {
  await s.open();
  await s.driver.manage().setTimeouts({ script: 600000 });
}

async function openAndSettle(s) {
  await open(s);
  await until('the engine link', async () => (await s.invoke('rpc', { method: 'system.info', params: {} })).value, 120000);
  await until('the store to load', async () => (await s.page(() => window.__orvaneTest.state().loaded)).value, 120000);
}

async function quit(s) {
  const pid = s.desktopPid;
  await s.driver.quit();
  s.driver = null;
  await until('the program to end', () => !fs.existsSync(`/proc/${pid}`));
}

const s = new Session();
const table = [];
try {
  await s.desktop();
  s.env.ORVANE_TEST_TRANSFER = `${1 << 30}:200000`;

  // The empty list first: its PSS at idle.
  const emptyPss = [];
  await seedDatabase(s, settledFixture);
  const emptyEngine = await s.engine();
  for (let run = 0; run < runs; run += 1) {
    await openAndSettle(s);
    await delay(3000); // idle
    emptyPss.push(pss(s.desktopPid));
    await quit(s);
  }
  emptyEngine.kill('SIGTERM');
  await once(emptyEngine, 'exit');

  await seedDatabase(s, listFixture(rowsInList, running, s.dir('downloads')));
  await s.engine();
  const firstRows = [];
  const fullPss = [];
  for (let run = 0; run < runs; run += 1) {
    await open(s);
    const exec = startedAt(s.desktopPid);
    const mark = await firstRowsMark(s);
    firstRows.push(mark - exec);
    const shown = (await s.page(() => window.__orvaneTest.state().downloads)).value;
    if (shown !== rowsInList) throw new Error(`the page holds ${shown} downloads`);
    await delay(3000); // idle
    fullPss.push(pss(s.desktopPid));
    if (run < runs - 1) await quit(s);
  }
  report({ figure: 'first_rows_ms', orvane: median(firstRows), goal: 1500, runs });
  // The run of the median total, with its processes.
  const middle = (list) => list.slice().sort((a, b) => a.total - b.total)[Math.floor(list.length / 2)];
  const full = middle(fullPss);
  const empty = middle(emptyPss);
  report({ figure: 'pss_mib', rows_10000: full, empty, above_empty: full.total - empty.total, goal_above: 60, runs });
  table.push(['first rows (ms)', median(firstRows).toFixed(0), '', '', '≤ 1500']);
  table.push(['PSS (MiB)', full.total.toFixed(1), empty.total.toFixed(1), `+${(full.total - empty.total).toFixed(1)}`, '≤ +60']);
  for (const name of Object.keys(full.parts)) {
    table.push([`  of it ${name}`, full.parts[name].toFixed(1), (empty.parts[name] ?? 0).toFixed(1), `+${(full.parts[name] - (empty.parts[name] ?? 0)).toFixed(1)}`, '']);
  }

  const phases = [['idle', 0], ['running', running]];
  for (const [phase, count] of phases) {
    if (count > 0) {
      const ids = Array.from({ length: count }, (_, i) => seededId(i + 1));
      const resumed = await s.invoke('rpc', { method: 'download.resume', params: { ids } });
      if (resumed.error) throw new Error(JSON.stringify(resumed.error));
      let states = {};
      await until(`${count} running downloads`, async () => {
        states = (await s.page((_, list) => {
          const { downloads } = window.__orvaneTest.store.getState();
          const seen = {};
          for (const id of list) seen[downloads.get(id)?.state] = (seen[downloads.get(id)?.state] ?? 0) + 1;
          return seen;
        }, ids)).value;
        return states.downloading === count;
      }, 300000).catch((e) => {
        throw new Error(`${e.message}: ${JSON.stringify(states)}`);
      });
    }
    const list = [];
    const floor = [];
    for (let run = 0; run < runs; run += 1) {
      list.push(...(await scrollRun(s, '.list-scroll', { frames, step, height: rowsInList * 46 })));
      floor.push(...(await scrollRun(s, null, { frames, step, height: rowsInList * 46 })));
    }
    const a = scrollFigures(list);
    const f = scrollFigures(floor);
    report({ figure: `scroll_${phase}`, list: a, floor: f, p95_ratio: a.p95 / f.p95, goal: 'p95 ≤ 1.3 × floor, no frame over 50 ms', runs });
    table.push([`scroll ${phase}: p50 / p95 / >25 ms / max`, `${a.p50.toFixed(1)} / ${a.p95.toFixed(1)} / ${a.over25} / ${a.max.toFixed(1)}`,
      `${f.p50.toFixed(1)} / ${f.p95.toFixed(1)} / ${f.over25} / ${f.max.toFixed(1)}`, `p95 × ${(a.p95 / f.p95).toFixed(2)}`, '≤ 1.3 ×, max ≤ 50']);
  }

  const widths = [40, 30, 30, 14, 18];
  const line = (cells) => cells.map((c, i) => String(c).padEnd(widths[i])).join(' ');
  console.log(line(['figure', '10,000 rows', 'floor / empty', 'ratio', 'goal']));
  for (const row of table) console.log(line(row));
} finally {
  await s.close();
}
