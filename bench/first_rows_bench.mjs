// Exec of orvane-desktop to the first frame that draws rows (the page's mark), with 10,000
// downloads from a fixture database, for two builds side by side: their programs take turns in one
// session under one X server and one engine, so both meet the same machine.
//
//   node bench/first_rows_bench.mjs PEER_BIN_DIR BIN_DIR [runs]
//
// Each folder holds orvane-desktop, orvaned and orvane-nmh of a release build with
// ORVANE_AUTOMATION=ON; PEER_BIN_DIR is the floor to beat (for instance main's build), BIN_DIR's
// engine serves both. One JSON line, then a table with the ratio.

import fs from 'node:fs';
import path from 'node:path';

import { firstRowsMark, listFixture } from './list_fixture.mjs';
import { median, report, startedAt } from './proc.mjs';

const peerDir = path.resolve(process.argv[2] ?? '');
const ownDir = path.resolve(process.argv[3] ?? '');
const runs = Number(process.argv[4] ?? 5);
process.env.ORVANE_BIN_DIR = ownDir;
const { Session, seedDatabase, until } = await import('../tests/desktop/e2e/harness.mjs');

const programs = ['orvane-desktop', 'orvaned', 'orvane-nmh'];

function copyInto(s, name, from) {
  const folder = s.dir(`bin-${name}`);
  for (const program of programs) {
    fs.copyFileSync(path.join(from, program), path.join(folder, program));
    fs.chmodSync(path.join(folder, program), 0o755);
  }
  return folder;
}

async function firstRows(s) {
  await s.open();
  const exec = startedAt(s.desktopPid);
  const mark = await firstRowsMark(s);
  const pid = s.desktopPid;
  await s.driver.quit();
  s.driver = null;
  await until('the program to end', () => !fs.existsSync(`/proc/${pid}`));
  return mark - exec;
}

const s = new Session();
try {
  await s.desktop();
  await seedDatabase(s, listFixture(10000, 50, s.dir('downloads')));
  await s.engine();
  const folders = { peer: copyInto(s, 'peer', peerDir), own: copyInto(s, 'own', ownDir) };
  const figures = { peer: [], own: [] };
  for (let run = 0; run < runs; run += 1) {
    // Who goes first changes every run.
    for (const name of run % 2 === 0 ? ['peer', 'own'] : ['own', 'peer']) {
      s.bin = folders[name];
      figures[name].push(await firstRows(s));
    }
  }
  const peer = median(figures.peer);
  const own = median(figures.own);
  report({ figure: 'first_rows_ms', own, peer, ratio: own / peer, goal: 1500, runs, own_runs: figures.own, peer_runs: figures.peer });
  console.log(`${'figure'.padEnd(20)} ${'own'.padEnd(10)} ${'peer'.padEnd(10)} ${'ratio'.padEnd(8)} goal`);
  console.log(`${'first rows (ms)'.padEnd(20)} ${own.toFixed(0).padEnd(10)} ${peer.toFixed(0).padEnd(10)} ${(own / peer).toFixed(2).padEnd(8)} ≤ 1500`);
} finally {
  await s.close();
}
