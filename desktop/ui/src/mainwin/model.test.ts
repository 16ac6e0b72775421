import { beforeEach, describe, expect, it } from "vitest";
import type { Category, Download, LiveFigures, Queue } from "../engine/types";
import { changeLanguage } from "../i18n";
import { RecordMap } from "../lib/recordMap";
import {
  addSample,
  arrowSelection,
  clickSelection,
  filterCounts,
  filterKey,
  filterShortcutOrder,
  filterTitle,
  menuTargets,
  nextSort,
  readColumns,
  readSort,
  rightClickSelection,
  rowMenuModel,
  shownColumns,
  sortRows,
  sparklineGeometry,
  taskbarProgress,
  displayedRows,
  shapeChanged,
  type ColumnKey,
  type Sort,
} from "./model";

beforeEach(() => {
  changeLanguage("en");
  localStorage.clear();
});

const dl = (id: string, fields: Partial<Download> = {}): Download => ({
  id,
  url: `https://h/${id}`,
  filename: id,
  dir: "/d",
  size: 100,
  downloaded: 0,
  state: "paused",
  ...fields,
});
const noLive = RecordMap.empty<LiveFigures>();
const ids = (rows: Download[]) => rows.map((d) => d.id);

describe("sortRows", () => {
  // Incoming order is newest first: the first row of each fixture is the newest.
  const sized = [dl("a", { size: null }), dl("b", { size: 5 }), dl("c", { size: 50 }), dl("d", { size: null })];
  const named = [dl("1", { filename: "part10.bin" }), dl("2", { filename: "movie.mkv" }), dl("3", { filename: "Movie.mkv" }), dl("4", { filename: "part2.bin" })];
  const states = [dl("l", { state: "link_expired" }), dl("f", { state: "failed" }), dl("w", { state: "downloading" }), dl("c", { state: "completed" })];
  const progress = [
    dl("p", { state: "paused", size: null, downloaded: 5 }),
    dl("c", { state: "completed", size: null, downloaded: 9 }),
    dl("h", { size: 100, downloaded: 50 }),
    dl("z", { state: "completed", size: 0, downloaded: 0 }),
  ];

  it.each<[string, Download[], Sort, string[]]>([
    ["size ascending: no size last", sized, { key: "size", desc: false }, ["b", "c", "a", "d"]],
    ["size descending: no size still last", sized, { key: "size", desc: true }, ["c", "b", "a", "d"]],
    ["name: part2 before part10, Movie = movie newer first", named, { key: "name", desc: false }, ["2", "3", "4", "1"]],
    ["name descending: equal names keep newer first", named, { key: "name", desc: true }, ["1", "4", "2", "3"]],
    ["status by internal names", states, { key: "status", desc: false }, ["c", "w", "f", "l"]],
    ["progress: completed without size is 1, paused without size last", progress, { key: "progress", desc: false }, ["h", "c", "z", "p"]],
    ["progress descending: the paused one still last", progress, { key: "progress", desc: true }, ["c", "z", "h", "p"]],
  ])("%s", (_name, rows, sort, expected) => {
    expect(ids(sortRows(rows, sort, noLive))).toEqual(expected);
  });

  it("speed sorts by the live figure, rows without one last", () => {
    const live = RecordMap.from<LiveFigures>([
      ["a", { speed: 10, eta: 5, connections: 1 }],
      ["c", { speed: 30, eta: 1, connections: 1 }],
    ]);
    const rows = [dl("a"), dl("b"), dl("c")];
    expect(ids(sortRows(rows, { key: "speed", desc: true }, live))).toEqual(["c", "a", "b"]);
    expect(ids(sortRows(rows, { key: "eta", desc: false }, live))).toEqual(["c", "a", "b"]);
  });

  it("without a sort the incoming order stands", () => {
    const rows = [dl("b"), dl("a")];
    expect(sortRows(rows, null, noLive)).toBe(rows);
  });
});

it.each<[Sort | null, ColumnKey, Sort | null]>([
  [null, "size", { key: "size", desc: false }],
  [{ key: "size", desc: false }, "size", { key: "size", desc: true }],
  [{ key: "size", desc: true }, "size", null],
  [{ key: "name", desc: true }, "size", { key: "size", desc: false }],
])("a header click moves %j on by %s to %j", (sort, key, next) => {
  expect(nextSort(sort, key)).toEqual(next);
});

describe("stored list choices", () => {
  it.each<[string, string | null, ColumnKey[]]>([
    ["absent: all", null, ["name", "size", "progress", "status", "speed", "eta", "added"]],
    ["unreadable: all", "{not json", ["name", "size", "progress", "status", "speed", "eta", "added"]],
    ["wrong shape: all", '{"size":true}', ["name", "size", "progress", "status", "speed", "eta", "added"]],
    ["only unknown keys: name alone", '["colour","weight"]', ["name"]],
    ["fixed order whatever the stored order", '["added","size","bogus"]', ["name", "size", "added"]],
  ])("columns %s", (_name, stored, shown) => {
    if (stored !== null) localStorage.setItem("orvane.columns", stored);
    expect(shownColumns(readColumns())).toEqual(shown);
  });

  it.each<[string | null, Sort | null]>([
    [null, null],
    ["nonsense", null],
    ['{"key":"weight","desc":false}', null],
    ['{"key":"size"}', null],
    ['{"key":"size","desc":true}', { key: "size", desc: true }],
  ])("sort stored as %s reads %j", (stored, sort) => {
    if (stored !== null) localStorage.setItem("orvane.sort", stored);
    expect(readSort()).toEqual(sort);
  });
});

describe("selection", () => {
  const order = ["a", "b", "c", "d", "e"];
  it.each<[string, { selected: string[]; anchor: string | null }, string, { ctrl: boolean; shift: boolean }, { selected: string[]; anchor: string | null }]>([
    ["click selects the row alone", { selected: ["a", "b"], anchor: "a" }, "c", { ctrl: false, shift: false }, { selected: ["c"], anchor: "c" }],
    ["Ctrl adds a row", { selected: ["a"], anchor: "a" }, "c", { ctrl: true, shift: false }, { selected: ["a", "c"], anchor: "c" }],
    ["Ctrl takes a selected row out", { selected: ["a", "c"], anchor: "a" }, "c", { ctrl: true, shift: false }, { selected: ["a"], anchor: "c" }],
    ["Shift spans from the anchor, downwards", { selected: ["b"], anchor: "b" }, "d", { ctrl: false, shift: true }, { selected: ["b", "c", "d"], anchor: "b" }],
    ["Shift spans from the anchor, upwards", { selected: ["d"], anchor: "d" }, "a", { ctrl: false, shift: true }, { selected: ["a", "b", "c", "d"], anchor: "d" }],
    ["Shift without an anchor is a click", { selected: ["a"], anchor: null }, "c", { ctrl: false, shift: true }, { selected: ["c"], anchor: "c" }],
    ["Shift+Ctrl without an anchor toggles", { selected: ["a"], anchor: null }, "c", { ctrl: true, shift: true }, { selected: ["a", "c"], anchor: "c" }],
    ["Shift with an anchor the list does not show is a click", { selected: ["x"], anchor: "x" }, "c", { ctrl: false, shift: true }, { selected: ["c"], anchor: "c" }],
  ])("%s", (_name, current, id, mods, expected) => {
    expect(clickSelection(order, current, id, mods)).toEqual(expected);
  });

  it.each<[string, string[], string, string[], string[]]>([
    ["right-click outside a selection of three selects that row alone", ["a", "b", "c"], "e", ["e"], ["e"]],
    ["right-click inside it keeps the three and acts on all", ["a", "b", "c"], "b", ["a", "b", "c"], ["a", "b", "c"]],
  ])("%s", (_name, selected, id, after, targets) => {
    const next = rightClickSelection({ selected, anchor: "a" }, id);
    expect(next.selected).toEqual(after);
    expect(menuTargets(next.selected, id)).toEqual(targets);
  });

  it.each<[string | null, 1 | -1, string]>([
    ["b", 1, "c"],
    ["b", -1, "a"],
    ["e", 1, "e"],
    ["a", -1, "a"],
    [null, 1, "a"],
    ["gone", -1, "a"],
  ])("arrow from %s by %i selects %s", (anchor, step, id) => {
    expect(arrowSelection(order, anchor, step)).toEqual({ selected: [id], anchor: id });
  });
});

describe("row menu model", () => {
  it.each<[string, Partial<Download>, Partial<ReturnType<typeof rowMenuModel>>]>([
    ["completed Photos.ZIP offers Extract here", { state: "completed", filename: "Photos.ZIP" }, { extract: true, convertMp4: false, compress: false }],
    ["completed photos.tar does not", { state: "completed", filename: "photos.tar" }, { extract: false }],
    ["unfinished Photos.zip does not", { state: "paused", filename: "Photos.zip" }, { extract: false }],
    ["completed clip.mp4 offers only Compress", { state: "completed", filename: "clip.MP4" }, { convertMp4: false, compress: true }],
    ["completed clip.mkv offers both", { state: "completed", filename: "clip.mkv" }, { convertMp4: true, compress: true }],
    ["completed row: Resume disabled, Open enabled", { state: "completed" }, { resumeEnabled: false, openEnabled: true, refreshLinkEnabled: false, syncEnabled: true }],
    ["active row: no resume, pause, no restart", { state: "retrying" }, { resumeEnabled: false, pauseEnabled: true, restartEnabled: false, refreshLinkEnabled: false }],
    ["queued row can pause and resume", { state: "queued" }, { resumeEnabled: true, pauseEnabled: true, openEnabled: false }],
    ["sync on and completed: check now", { state: "completed", sync: true }, { syncTicked: true, syncNow: true }],
    ["sync on, unfinished: no check now, tick disabled", { state: "paused", sync: true }, { syncTicked: true, syncNow: false, syncEnabled: false }],
    ["a torrent offers its details", { kind: "torrent" }, { torrent: true }],
  ])("%s", (_name, fields, expected) => {
    expect(rowMenuModel(dl("r", fields))).toMatchObject(expected);
  });
});

describe("taskbar progress", () => {
  it.each<[string, Download[], number | null]>([
    ["50/100 plus 30 of unknown size gives 80", [dl("a", { state: "downloading", downloaded: 50, size: 100 }), dl("b", { state: "downloading", downloaded: 30, size: null })], 80],
    ["both paused clears it", [dl("a", { downloaded: 50 }), dl("b", { downloaded: 30, size: null })], null],
    ["only unknown sizes gives 0", [dl("a", { state: "probing", downloaded: 30, size: null })], 0],
    ["never above 100", [dl("a", { state: "downloading", downloaded: 300, size: 100 })], 100],
    ["finished ones do not count", [dl("a", { state: "completed", downloaded: 100 }), dl("b", { state: "downloading", downloaded: 10 })], 10],
  ])("%s", (_name, rows, expected) => {
    expect(taskbarProgress(rows)).toBe(expected);
  });
});

const category = (id: number, name: string, builtin = true): Category => ({ id, name, icon: "file", extensions: "", dir: null, builtin, rules: [] });
const queue = (id: number, name: string, builtin = false, running = false): Queue => ({ id, name, concurrency: 1, speed_limit: null, on_finish: "nothing", builtin, running });

describe("sidebar model", () => {
  it("counts each filter; search does not narrow the counts", () => {
    const cats = [category(1, "video"), category(2, "music")];
    const queues = [queue(1, "", true)];
    const rows = [
      dl("p", { state: "pending", category_id: 1, queue_id: 1 }),
      dl("f", { state: "failed", category_id: 2, queue_id: 1 }),
      dl("c", { state: "completed", category_id: 1, queue_id: 1 }),
      dl("w", { state: "verifying" }),
    ];
    const order = filterShortcutOrder(cats, queues);
    const counts = Object.fromEntries(filterCounts(rows, order));
    expect(counts).toEqual({ all: 4, active: 1, completed: 1, unfinished: 2, failed: 1, "category:1": 2, "category:2": 1, "queue:1": 2 });
  });

  it.each<[string, number, number, (string | undefined)[]]>([
    ["seven categories: digits 6 to 9 pick four categories, no queue", 7, 1, ["category:1", "category:2", "category:3", "category:4"]],
    ["two categories and a queue: 8 is the queue, 9 nothing", 2, 1, ["category:1", "category:2", "queue:1", undefined]],
  ])("filterShortcutOrder: %s", (_name, nCats, nQueues, sixToNine) => {
    const cats = Array.from({ length: nCats }, (_, i) => category(i + 1, `c${i}`, false));
    const queues = Array.from({ length: nQueues }, (_, i) => queue(i + 1, `q${i}`));
    const order = filterShortcutOrder(cats, queues);
    expect(order.slice(0, 5).map(filterKey)).toEqual(["all", "active", "completed", "unfinished", "failed"]);
    expect([5, 6, 7, 8].map((i) => (order[i] ? filterKey(order[i]) : undefined))).toEqual(sixToNine);
  });

  it.each<[string, Parameters<typeof filterTitle>[0], string]>([
    ["a status filter", { kind: "unfinished" }, "Unfinished"],
    ["a built-in category by its text", { kind: "category", id: 1 }, "Video"],
    ["a user category by its name", { kind: "category", id: 5 }, "Lectures"],
    ["the built-in queue", { kind: "queue", id: 1 }, "Main queue"],
    ["a deleted category: empty", { kind: "category", id: 99 }, ""],
  ])("filterTitle of %s", (_name, filter, title) => {
    expect(filterTitle(filter, [category(1, "video"), category(5, "Lectures", false)], [queue(1, "x", true)])).toBe(title);
  });

  it("search: trimmed, any case, name or address, plain substring", () => {
    const rows = [dl("1", { filename: "annual-report.pdf", added_at: 2 }), dl("2", { filename: "x.bin", url: "https://cdn.example/REPORTS/x", added_at: 3 }), dl("3", { filename: "rep*rt", added_at: 1 })];
    expect(ids(displayedRows(rows, { kind: "all" }, "  Report "))).toEqual(["2", "1"]);
    expect(ids(displayedRows(rows, { kind: "all" }, "rep*"))).toEqual(["3"]);
    expect(ids(displayedRows(rows, { kind: "all" }, ""))).toEqual(["2", "1", "3"]);
  });
});

describe("sparkline", () => {
  it.each<[string, number[], [number, number][]]>([
    ["two samples, the largest at 26/35.1 of the height", [0, 100], [[0, 30], [100 / 59, 30 - 26 / 1.35]]],
    ["all below 1: the top is 1.35", [0.5, 0], [[0, 30 - (0.5 / 1.35) * 26], [100 / 59, 30]]],
  ])("%s", (_name, samples, points) => {
    const g = sparklineGeometry(samples)!;
    g.points.forEach(([x, y], i) => {
      expect(x).toBeCloseTo(points[i][0], 6);
      expect(y).toBeCloseTo(points[i][1], 6);
    });
    expect(g.area.endsWith(`L${(Math.round((100 / 59) * 1000) / 1000).toString()},32 L0,32 Z`)).toBe(true);
  });

  it("one sample draws nothing; 60 samples reach x = 100; the oldest goes beyond 60", () => {
    expect(sparklineGeometry([5])).toBeNull();
    let samples: number[] = [];
    for (let i = 0; i < 61; i++) samples = addSample(samples, i);
    expect(samples).toHaveLength(60);
    expect(samples[0]).toBe(1);
    expect(sparklineGeometry(samples)!.points.at(-1)![0]).toBeCloseTo(100, 9);
  });
});

describe("shapeChanged", () => {
  const base = RecordMap.from([["a", dl("a", { state: "downloading" })], ["b", dl("b")]]);
  it.each<[string, (m: RecordMap<Download>) => RecordMap<Download>, boolean]>([
    ["bytes moving: no", (m) => m.set("a", { ...m.get("a")!, downloaded: 60, size: 200 }), false],
    ["the same map: no", (m) => m, false],
    ["a state change: yes", (m) => m.set("a", { ...m.get("a")!, state: "paused" }), true],
    ["a rename: yes", (m) => m.set("b", { ...m.get("b")!, filename: "c.bin" }), true],
    ["another category: yes", (m) => m.set("b", { ...m.get("b")!, category_id: 3 }), true],
    ["an added download: yes", (m) => m.set("c", dl("c")), true],
    ["a removed one: yes", (m) => m.delete("b"), true],
    ["one swapped for another, same size: yes", (m) => m.delete("b").set("z", dl("z")), true],
    ["the same records loaded afresh: no", (m) => RecordMap.from(m), false],
    ["the load's copies of the records, equal fields: no", (m) => RecordMap.from([...m].map(([id, d]) => [id, { ...d }] as const)), false],
    ["a renamed copy in a map loaded afresh: yes", (m) => RecordMap.from([...m].map(([id, d]) => [id, id === "a" ? { ...d, filename: "z" } : d] as const)), true],
  ])("%s", (_name, change, changed) => {
    expect(shapeChanged(base, change(base))).toBe(changed);
  });
});
