// The desktop benchmarks' scroll runs: an element scrolled by a fixed step each frame, or the floor
// (an empty scroller of the same height over the hidden page, in the same window), as the
// intervals between its frames.

import { setTimeout as delay } from 'node:timers/promises';

import { quantile } from './proc.mjs';

// In the page: `step` px a frame for `frames` frames of the element `selector`, or of an empty
// scroller `height` px tall over a hidden page when `selector` is null; the frame intervals in ms.
// The run goes on in the page after the call that starts it: WebDriver gives up on a script that
// runs for long, and a loaded machine draws 180 frames slowly.
export async function scrollRun(s, selector, { frames, step, height }) {
  await s.page((_, sel, count, px, tall) => {
    let el;
    let restore = () => {};
    if (sel) {
      el = document.querySelector(sel);
    } else {
      const root = document.getElementById('root');
      el = document.createElement('div');
      el.style.cssText = 'position:fixed;inset:0;overflow:auto;background:Canvas';
      const inner = document.createElement('div');
      inner.style.height = `${tall}px`;
      el.append(inner);
      root.style.display = 'none';
      document.body.append(el);
      restore = () => {
        el.remove();
        root.style.display = '';
      };
    }
    el.scrollTop = 0;
    const run = { seen: [], done: false };
    window.__scrollRun = run;
    requestAnimationFrame(() =>
      requestAnimationFrame(() => {
        const tick = (t) => {
          run.seen.push(t);
          if (run.seen.length > count) {
            restore();
            run.done = true;
            return;
          }
          el.scrollTop += px;
          requestAnimationFrame(tick);
        };
        requestAnimationFrame(tick);
      }),
    );
  }, selector, frames, step, height);
  // Asked for at most every 10 s, so the asking costs the frames next to nothing. A read is only a
  // look at the run: one that WebDriver fails to bring back is asked again.
  const end = Date.now() + 600000;
  let failedReads = 0;
  for (;;) {
    const intervals = (await s.page(() => new Promise((resolve) => {
      const until = Date.now() + 10000;
      const check = () => {
        // Whole microseconds: WebDriver could not read the raw frame times back.
        const { seen, done } = window.__scrollRun;
        if (done) resolve(seen.slice(1).map((at, i) => Math.round((at - seen[i]) * 1000)));
        else if (Date.now() > until) resolve(null);
        else setTimeout(check, 100);
      };
      check();
    })).catch((e) => {
      if (++failedReads > 5) throw e;
      return { value: null };
    })).value;
    if (intervals) return intervals.map((us) => us / 1000);
    if (Date.now() > end) throw new Error('the scroll run did not end');
    await delay(0);
  }
}

export function scrollFigures(intervals) {
  return {
    p50: quantile(intervals, 0.5),
    p95: quantile(intervals, 0.95),
    over25: intervals.filter((d) => d > 25).length,
    max: Math.max(...intervals),
    frames: intervals.length,
  };
}
