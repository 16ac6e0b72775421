// The desktop's session integration in one run, a real window under Xvfb and the real engine:
//   idle_cpu        CPU of the desktop (the program, and with its web processes) over 60 s of idle
//                   with the clipboard watch off and 60 s with it on, twice each in turn (the
//                   clipboard holding a text all along), as % of one core; the goal is under 0.2 %
//                   added by the watch;
//   handover_ms     exec of a second start with an orvane: link to "orvane-add" in the running
//                   window's page (goal 150 ms or less), beside the second process's exit;
//   floating_drag   floating.json writes per second while the floating window is moved without
//                   pause (xdotool, up to 60 moves a second, each waited for), how long after the last move the window
//                   and the file stand there, and the desktop's RSS before and after.
// One JSON line per figure on stdout.
//
//   node bench/integration_bench.mjs BUILD_DIR [handovers]    (a build with ORVANE_AUTOMATION=ON)

import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';

const buildDir = path.resolve(process.argv[2] ?? 'build-release');
const handovers = Number(process.argv[3] ?? 20);
process.env.ORVANE_BIN_DIR = path.join(buildDir, 'bin');
const { Session, until } = await import('../tests/desktop/e2e/harness.mjs');

const idleSeconds = 60;
const ticksPerSecond = 100; // USER_HZ on Linux
const report = (figure) => console.log(JSON.stringify(figure));
const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const now = () => performance.timeOrigin + performance.now();

function stat(pid) {
  const text = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  return text.slice(text.lastIndexOf(')') + 2).split(' ');
}

function tree(pid) {
  const all = [pid];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (Number(stat(entry)[1]) === pid) all.push(...tree(Number(entry)));
    } catch {
      // gone
    }
  }
  return all;
}

// User and system ticks of each process of the desktop's tree, by pid.
function cpuTicks(pid) {
  const out = new Map();
  for (const p of tree(pid)) {
    try {
      const f = stat(p);
      out.set(p, Number(f[11]) + Number(f[12]));
    } catch {
      // gone
    }
  }
  return out;
}

function rssKiB(pid) {
  return Number(/^VmRSS:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
}

const s = new Session();
const clipboard = [];
try {
  await s.desktop();
  await s.engine();
  await s.open();
  await s.record(['orvane-test-settings']);
  await until('the engine link', async () => (await s.invoke('rpc', { method: 'system.info', params: {} })).value);
  const pid = s.desktopPid;

  async function setSettings(values) {
    const from = (await s.seen()).length;
    const set = await s.invoke('rpc', { method: 'settings.set', params: { values } });
    if (set.error) throw new Error(JSON.stringify(set));
    await s.waitEvents('orvane-test-settings', { from });
  }

  // A text on the clipboard, as a user's session has: each poll of the watch reads it.
  const copy = (text) => {
    const child = s.spawn('xclip', ['-selection', 'clipboard', '-quiet'], { stdio: ['pipe', 'ignore', 'pipe'] });
    child.stdin.end(text);
    clipboard.push(child);
  };
  copy('a note the user copied, not a link');

  async function idle(watch) {
    await setSettings({ 'browser.watch_clipboard': watch });
    await delay(3000); // the settings' own work settles
    const before = cpuTicks(pid);
    await delay(idleSeconds * 1000);
    const after = cpuTicks(pid);
    let main = 0;
    let all = 0;
    for (const [p, t] of after) {
      const d = t - (before.get(p) ?? 0);
      all += d;
      if (p === pid) main += d;
    }
    const pct = (ticks) => (100 * ticks) / ticksPerSecond / idleSeconds;
    return { program_pct: pct(main), tree_pct: pct(all) };
  }
  // The start's own work is over before the first phase; off and on alternate, so that a drift of
  // the machine's load falls on both.
  await delay(10000);
  const phases = [];
  for (const watch of [false, true, false, true]) phases.push({ watch, ...(await idle(watch)) });
  await setSettings({ 'browser.watch_clipboard': false });
  const mean = (watch, key) => phases.filter((p) => p.watch === watch).reduce((a, p) => a + p[key], 0) / 2;
  report({
    figure: 'idle_cpu', seconds_per_phase: idleSeconds, phases,
    program_watch_adds_pct: mean(true, 'program_pct') - mean(false, 'program_pct'),
    tree_watch_adds_pct: mean(true, 'tree_pct') - mean(false, 'tree_pct'), goal_pct: 0.2,
  });

  // Hand-over: each second start hands its link to the running program and ends.
  await s.page(async (shell) => {
    window.__adds = [];
    await shell.listen('orvane-add', (payload) => window.__adds.push({ payload, at: performance.timeOrigin + performance.now() }));
    return true;
  });
  const toEvent = [];
  const toExit = [];
  for (let i = 0; i < handovers; i += 1) {
    const url = `https://a.test/${i}.zip`;
    const started = now();
    const second = spawn(path.join(s.bin, 'orvane-desktop'), [`orvane://add?url=${encodeURIComponent(url)}`], {
      env: s.env, stdio: 'ignore',
    });
    const [code] = await once(second, 'exit');
    const exited = now();
    if (code !== 0) throw new Error(`the second start ended with ${code}`);
    const arrived = await until('orvane-add', async () => {
      const adds = (await s.page(() => window.__adds)).value;
      return adds.find((a) => a.payload === url)?.at;
    });
    toEvent.push(arrived - started);
    toExit.push(exited - started);
    await delay(200);
  }
  report({
    figure: 'handover_ms', runs: handovers, to_orvane_add: median(toEvent), to_orvane_add_max: Math.max(...toEvent),
    second_exit: median(toExit), second_exit_max: Math.max(...toExit), goal_ms: 150,
  });

  // The floating window moved without pause; every move that lands is a write of floating.json.
  await setSettings({ 'general.floating_window': true });
  const id = await until('the floating window', () => {
    const w = s.windowFor('floating');
    return w && s.info(w).mapped ? w : null;
  });
  const folder = await until('floating.json', () => {
    const dir = fs.readdirSync(s.env.XDG_CONFIG_HOME).find((n) => fs.existsSync(path.join(s.env.XDG_CONFIG_HOME, n, 'floating.json')));
    return dir && path.join(s.env.XDG_CONFIG_HOME, dir);
  });
  await delay(2000);
  const rssBefore = rssKiB(pid);
  // Each write replaces the file: a new inode, and a rename event of its name.
  let writes = 0;
  const watcher = fs.watch(folder, (event, name) => {
    if (event === 'rename' && name === 'floating.json') writes += 1;
  });
  const inodes = new Set();
  const sampler = setInterval(() => {
    try {
      inodes.add(fs.statSync(path.join(folder, 'floating.json')).ino);
    } catch {
      // between the rename's two halves
    }
  }, 2);
  const moves = [];
  const seconds = 5;
  for (let i = 0; i < seconds * 60; i += 1) {
    const t = (2 * Math.PI * i) / 120;
    moves.push('windowmove', '--sync', id, String(Math.round(600 + 300 * Math.cos(t))), String(Math.round(400 + 200 * Math.sin(t))), 'sleep', '0.0166');
  }
  const last = moves.slice(-4, -2).map(Number);
  // --sync: each move is sent and seen done before the next, as a hand dragging sends them.
  const dragStart = now();
  const drag = spawn('xdotool', moves, { env: s.env, stdio: 'ignore' });
  await once(drag, 'exit');
  const dragEnd = now();
  const place = () => /Position: (-?\d+),(-?\d+)/.exec(s.x('xdotool', ['getwindowgeometry', id])).slice(1).map(Number);
  await until('the window at the last place', () => {
    const [x, y] = place();
    return Math.abs(x - last[0]) <= 40 && Math.abs(y - last[1]) <= 40;
  });
  const windowSettled = now() - dragEnd;
  const [fx, fy] = place();
  await until('floating.json at the last place', () => {
    try {
      const saved = JSON.parse(fs.readFileSync(path.join(folder, 'floating.json'), 'utf8'));
      return saved.x === fx && saved.y === fy;
    } catch {
      return false;
    }
  });
  const fileSettled = now() - dragEnd;
  const dragSeconds = (dragEnd - dragStart) / 1000;
  await delay(2000);
  watcher.close();
  clearInterval(sampler);
  report({
    figure: 'floating_drag', moves: seconds * 60, seconds: Number(dragSeconds.toFixed(2)),
    writes_per_s: Number((writes / dragSeconds).toFixed(1)), files_seen: inodes.size - 1, window_settled_ms: Math.round(windowSettled),
    file_settled_ms: Math.round(fileSettled), rss_mib_before: Number((rssBefore / 1024).toFixed(1)),
    rss_mib_after: Number((rssKiB(pid) / 1024).toFixed(1)),
  });
} finally {
  for (const child of clipboard) child.kill('SIGTERM');
  await s.close();
}
