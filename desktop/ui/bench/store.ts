// What applying engine events costs the page's thread: 10,000 downloads, 50 of them running, each
// reporting progress four times a second, spread evenly so that a frame gets about three events.
// The window's store (bucketed map, one change per frame) runs side by side with copying the
// whole map per event and per frame, in one run. Prints one JSON line per way.
import { createUiStore } from "../src/store/uiStore";
import type { Download, EngineEvent } from "../src/engine/types";
import { RecordMap } from "../src/lib/recordMap";
import { wholeMapFold, wholeMapState } from "./wholeMap";

const total = 10_000;
const running = 50;
const seconds = Number(process.env.BENCH_SECONDS ?? 20);
const frameMs = 1000 / 60;

const downloads: Download[] = Array.from({ length: total }, (_, i) => ({
  id: `0190c3f2-7a1b-7000-8000-${String(i).padStart(12, "0")}`,
  url: `https://files.example/${i}.bin`,
  filename: `${i}.bin`,
  dir: "/home/u/Downloads/ORVANE",
  size: 100 * 1024 * 1024,
  downloaded: 0,
  state: i < running ? "downloading" : "completed",
  category_id: 7,
  queue_id: 1,
  added_at: 1_760_000_000_000 + i,
}));

// Events in arrival order with their arrival time: each running download every 250 ms, offset
// so that they spread over the quarter second, plus the engine's total every 250 ms.
const arrivals: { at: number; event: EngineEvent }[] = [];
for (let tick = 0; tick < seconds * 4; tick++) {
  for (let r = 0; r < running; r++) {
    const at = tick * 250 + (r * 250) / running;
    arrivals.push({
      at,
      event: { type: "download.progress", id: downloads[r].id, downloaded: tick * 65536, size: null, speed: 262144, eta: 400, connections: 8 },
    });
  }
  arrivals.push({ at: tick * 250 + 249, event: { type: "speed.total", speed: running * 262144 } });
}
arrivals.sort((a, b) => a.at - b.at);

const frames: EngineEvent[][] = [];
for (const { at, event } of arrivals) (frames[Math.floor(at / frameMs)] ??= []).push(event);
const batches = frames.filter(Boolean);

function time(run: () => void): number {
  const start = process.hrtime.bigint();
  run();
  return Number(process.hrtime.bigint() - start) / 1e6;
}

// The peer: the same store rule with a plain Map copied whole for every change.
function wholeMapApply(batchesToApply: EngineEvent[][]) {
  let state = wholeMapState(downloads);
  return () => {
    for (const batch of batchesToApply) state = wholeMapFold(state, batch);
  };
}

function storeApply(batchesToApply: EngineEvent[][]) {
  const store = createUiStore({ schedule: () => {} });
  store.setState({ downloads: RecordMap.from(downloads.map((d) => [String(d.id), d] as const)) });
  let changes = 0;
  store.subscribe(() => changes++);
  return {
    run: () => {
      for (const batch of batchesToApply) {
        for (const event of batch) store.getState().apply(event);
        store.getState().flushEvents();
      }
    },
    changes: () => changes,
  };
}

const perEvent = arrivals.map(({ event }) => [event]);
const ways: { name: string; units: number; run: () => void; changes?: () => number }[] = [
  { name: "whole map copied per event", units: perEvent.length, run: wholeMapApply(perEvent) },
  { name: "whole map copied per frame", units: batches.length, run: wholeMapApply(batches) },
  { name: "store, per event", units: perEvent.length, ...storeApply(perEvent) },
  { name: "store, per frame (the window's)", units: batches.length, ...storeApply(batches) },
];

// One warm-up pass of each so every way is measured compiled.
for (const way of ways) {
  const warm = way.name.startsWith("whole") ? wholeMapApply(batches.slice(0, 50)) : storeApply(batches.slice(0, 50)).run;
  warm();
}

for (const way of ways) {
  const ms = time(way.run);
  console.log(
    JSON.stringify({
      way: way.name,
      downloads: total,
      running,
      simulated_s: seconds,
      events: arrivals.length,
      state_changes: way.units,
      ms_per_change: +(ms / way.units).toFixed(4),
      main_thread_share_pct: +((ms / (seconds * 1000)) * 100).toFixed(3),
    }),
  );
}

// The load's own share: building the map of a 10,000-download reply.
const reply = JSON.stringify({ items: downloads });
const parseMs = time(() => JSON.parse(reply));
const items = JSON.parse(reply).items as Download[];
const plainMs = time(() => new Map(items.map((d) => [String(d.id), d])));
const bucketMs = time(() => RecordMap.from(items.map((d) => [String(d.id), d] as const)));
console.log(JSON.stringify({ load: "10000-download reply", parse_ms: +parseMs.toFixed(2), plain_map_ms: +plainMs.toFixed(2), store_map_ms: +bucketMs.toFixed(2) }));
