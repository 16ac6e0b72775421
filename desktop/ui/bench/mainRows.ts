// What the main window works out per frame while 50 of 10,000 downloads move: the displayed rows
// (filter, search, newest first) and the sidebar's counts. Side by side in one run: working both out
// from scratch on every change of the map, and keeping them while only bytes move. Prints one
// JSON line per way with the time per frame at p50 and p95.
import type { Download } from "../src/engine/types";
import { RecordMap } from "../src/lib/recordMap";
import { displayedRows, filterCounts, filterShortcutOrder, refreshRows, shapeVersion } from "../src/mainwin/model";

const total = 10_000;
const running = 50;
const frames = Number(process.env.BENCH_FRAMES ?? 600);

const items: Download[] = Array.from({ length: total }, (_, i) => ({
  id: `id-${i}`,
  url: `https://files.example/${i}.bin`,
  filename: `${i}.bin`,
  dir: "/home/u/Downloads",
  size: 100 * 1024 * 1024,
  downloaded: 0,
  state: i < running ? "downloading" : i % 3 === 0 ? "paused" : "completed",
  category_id: (i % 7) + 1,
  queue_id: 1,
  added_at: 1_760_000_000_000 + i,
}));
const categories = Array.from({ length: 7 }, (_, i) => ({ id: i + 1, name: `c${i}`, icon: "file", extensions: "", dir: null, builtin: false, rules: [] }));
const queues = [{ id: 1, name: "", concurrency: 3, speed_limit: null, on_finish: "nothing", builtin: true, running: true }];
const order = filterShortcutOrder(categories, queues);

// The frames: each moves the bytes of three running downloads, as the store's batches do.
const maps: RecordMap<Download>[] = [RecordMap.from(items.map((d) => [d.id, d] as const))];
for (let f = 1; f <= frames; f++) {
  const editor = maps[f - 1].edit();
  for (let k = 0; k < 3; k++) {
    const d = items[(f * 3 + k) % running];
    editor.set(d.id, { ...editor.get(d.id)!, downloaded: f * 65536 });
  }
  maps.push(editor.done());
}

function percentile(sorted: number[], p: number): number {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

function run(name: string, frame: (map: RecordMap<Download>) => void) {
  const times: number[] = [];
  for (const map of maps) {
    const start = performance.now();
    frame(map);
    times.push(performance.now() - start);
  }
  times.sort((a, b) => a - b);
  console.log(JSON.stringify({ way: name, frames: maps.length, p50_ms: +percentile(times, 50).toFixed(3), p95_ms: +percentile(times, 95).toFixed(3) }));
}

const filter = { kind: "all" } as const;

run("from scratch", (map) => {
  displayedRows(map.values(), filter, "");
  filterCounts(map.values(), order);
});

let version = -1;
let ordered: Download[] = [];
let counts = new Map<string, number>();
run("kept while bytes move", (map) => {
  const shape = shapeVersion(map);
  if (shape !== version) {
    version = shape;
    ordered = displayedRows(map.values(), filter, "");
    counts = filterCounts(map.values(), order);
  }
  refreshRows(ordered, map);
  void counts;
});
