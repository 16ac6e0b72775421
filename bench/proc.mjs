// What the desktop benchmarks read of processes from the kernel's tables, and their figures' forms.

import fs from 'node:fs';

export const ticks = 100; // USER_HZ on Linux

export const report = (figure) => console.log(JSON.stringify(figure));
export const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
export const quantile = (xs, q) => xs.slice().sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(q * xs.length))];

// A process's exec time in epoch milliseconds, from its start in the kernel's table.
export function startedAt(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const startTicks = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19]);
  const uptime = Number(fs.readFileSync('/proc/uptime', 'utf8').split(' ')[0]);
  return Date.now() - (uptime - startTicks / ticks) * 1000;
}

export function children(pid) {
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

// The program and everything it started (web and network processes, their sandbox helpers).
export function processTree(pid) {
  const all = [pid];
  for (const c of children(pid)) all.push(...processTree(c));
  return all;
}
