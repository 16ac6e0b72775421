import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Download, EngineEvent, Queue } from "../engine/types";
import { RecordMap } from "../lib/recordMap";
import { freshShell, settle } from "../test/harness";
import type { FakeShell } from "../test/fakeShell";
import { createUiStore, nextFrame, uiStore, type UiData, type UiState } from "./uiStore";

const dl = (id: string, fields: Partial<Download> = {}): Download => ({
  id,
  url: `https://h/${id}`,
  filename: `${id}.bin`,
  dir: "/dl",
  size: 100,
  downloaded: 10,
  state: "downloading",
  ...fields,
});

const queue = (id: number, running = false): Queue => ({
  id,
  name: id === 1 ? "main" : `q${id}`,
  concurrency: 3,
  speed_limit: null,
  on_finish: "none",
  builtin: id === 1,
  running,
});

let shell: FakeShell;
const unsubscribes: (() => void)[] = [];
beforeEach(() => {
  shell = freshShell();
});
afterEach(() => {
  for (const unsubscribe of unsubscribes.splice(0)) unsubscribe();
});

function seed(data: Partial<UiState>): void {
  uiStore.setState(data);
}

function apply(...events: EngineEvent[]): void {
  for (const event of events) uiStore.getState().apply(event);
  uiStore.getState().flushEvents();
}

const state = () => uiStore.getState();
const live = (speed = 5) => ({ speed, eta: 3, connections: 2 });

describe("apply", () => {
  it.each<[string, EngineEvent, Partial<Download> | undefined, boolean]>([
    ["added, downloading, keeps live", { type: "download.added", download: dl("a") }, { filename: "a.bin" }, true],
    ["updated to merging drops live", { type: "download.updated", download: dl("a", { state: "merging" }) }, { state: "merging" }, false],
    ["updated to paused drops live", { type: "download.updated", download: dl("a", { state: "paused" }) }, { state: "paused" }, false],
    ["updated while downloading keeps live", { type: "download.updated", download: dl("a", { filename: "new" }) }, { filename: "new" }, true],
  ])("download record: %s", (_name, event, fields, keepsLive) => {
    seed({ downloads: RecordMap.from([["a", dl("a", { filename: "old" })]]), live: RecordMap.from([["a", live()]]) });
    apply(event);
    expect(state().downloads.get("a")).toMatchObject(fields!);
    expect(state().live.has("a")).toBe(keepsLive);
  });

  it("updated for an unknown id adds the download", () => {
    apply({ type: "download.updated", download: dl("z", { state: "paused" }) });
    expect(state().downloads.get("z")?.state).toBe("paused");
  });

  it.each([
    ["a null size keeps the known size", null, 100],
    ["a number replaces it", 250, 250],
  ])("progress: %s", (_name, size, expected) => {
    seed({ downloads: RecordMap.from([["a", dl("a")]]) });
    apply({ type: "download.progress", id: "a", downloaded: 60, size, speed: 9, eta: null, connections: 4 });
    expect(state().downloads.get("a")).toMatchObject({ downloaded: 60, size: expected });
    expect(state().live.get("a")).toEqual({ speed: 9, eta: null, connections: 4 });
  });

  it("progress for an id the store does not hold changes nothing", () => {
    const before = state();
    apply({ type: "download.progress", id: "x", downloaded: 1, size: 2, speed: 3, eta: 4, connections: 1 });
    expect(state()).toBe(before);
  });

  it("progress replaces one record and leaves the others the same objects", () => {
    const others = Array.from({ length: 500 }, (_, i) => dl(`d${i}`));
    seed({ downloads: RecordMap.from(others.map((d) => [String(d.id), d] as const)) });
    const before = state().downloads;
    apply({ type: "download.progress", id: "d7", downloaded: 50, size: 100, speed: 1, eta: 1, connections: 1 });
    expect(state().downloads).not.toBe(before);
    expect(before.get("d7")?.downloaded).toBe(10);
    for (const d of others) if (d.id !== "d7") expect(state().downloads.get(String(d.id))).toBe(d);
  });

  it("removed leaves downloads, live and the selection, and keeps the anchor", () => {
    seed({
      downloads: RecordMap.from([["a", dl("a")], ["b", dl("b")]]),
      live: RecordMap.from([["a", live()]]),
      selected: ["a", "b"],
      anchor: "a",
    });
    apply({ type: "download.removed", id: "a" });
    expect([...state().downloads.keys()]).toEqual(["b"]);
    expect(state().live.has("a")).toBe(false);
    expect(state().selected).toEqual(["b"]);
    expect(state().anchor).toBe("a");
  });

  it("confirm stores the download and hands the file-information dialog to openExternal", () => {
    const external = vi.fn();
    seed({ openExternal: external });
    const d = dl("c", { state: "pending" });
    apply({ type: "download.confirm", download: d });
    expect(state().downloads.get("c")).toEqual(d);
    expect(external).toHaveBeenCalledWith({ kind: "fileinfo", url: d.url, download: d });
    expect(state().dialogs).toEqual([]);
  });

  it("queue.state changes only that queue's running flag", () => {
    const q3 = queue(3);
    seed({ queues: [queue(1), q3] });
    apply({ type: "queue.state", id: 1, running: true });
    expect(state().queues.map((q) => q.running)).toEqual([true, false]);
    expect(state().queues[1]).toBe(q3);
  });

  it("queue.finished opens the countdown in this window, never elsewhere", () => {
    const external = vi.fn();
    seed({ openExternal: external });
    apply({ type: "queue.finished", id: 2, action: "shutdown", seconds: 60 });
    expect(state().dialogs).toEqual([{ kind: "countdown", action: "shutdown", seconds: 60 }]);
    expect(external).not.toHaveBeenCalled();
  });

  it.each<[string, EngineEvent, Partial<UiData>]>([
    ["speed.total", { type: "speed.total", speed: 4096 }, { totalSpeed: 4096 }],
    ["queue.changed", { type: "queue.changed", queues: [queue(1), queue(4)] }, { queues: [queue(1), queue(4)] }],
    [
      "category.changed",
      { type: "category.changed", categories: [{ id: 1, name: "video", icon: "film", extensions: "mp4", dir: null, builtin: true, rules: [] }] },
      { categories: [{ id: 1, name: "video", icon: "film", extensions: "mp4", dir: null, builtin: true, rules: [] }] },
    ],
    ["smart.speed active", { type: "smart.speed", active: true, limit: 5000 }, { smartLimit: 5000 }],
    ["smart.speed inactive gives 0 whatever the limit", { type: "smart.speed", active: false, limit: 5000 }, { smartLimit: 0 }],
    [
      "helpers.progress",
      { type: "helpers.progress", name: "ffmpeg", downloaded: 5, size: null },
      { helpers: { "yt-dlp": { downloaded: 1, size: 2 }, ffmpeg: { downloaded: 5, size: null } } },
    ],
    [
      "grabber.progress",
      { type: "grabber.progress", job: "j2", pages: 3, files: 9, done: false },
      { grabber: { j1: { pages: 1, files: 1, done: true }, j2: { pages: 3, files: 9, done: false } } },
    ],
    [
      "settings.changed merges over the map",
      { type: "settings.changed", values: { "general.theme": "dark" } },
      { settings: { "general.theme": "dark", "general.language": "en" } },
    ],
  ])("%s", (_name, event, expected) => {
    seed({
      smartLimit: 777,
      helpers: { "yt-dlp": { downloaded: 1, size: 2 } },
      grabber: { j1: { pages: 1, files: 1, done: true } },
      settings: { "general.theme": "light", "general.language": "en" },
    });
    apply(event);
    expect(state()).toMatchObject(expected);
  });

  it("keeps the last 1000 log entries, oldest first", () => {
    for (let i = 0; i < 1001; i++) uiStore.getState().apply({ type: "log.entry", entry: { n: i } });
    uiStore.getState().flushEvents();
    expect(state().logs).toHaveLength(1000);
    expect(state().logs[0]).toEqual({ n: 1 });
    expect(state().logs[999]).toEqual({ n: 1000 });
  });

  it.each<[string, EngineEvent]>([
    ["media.found", { type: "media.found", url: "https://v", kind: "video", title: "t", page_url: "https://p" }],
    ["quota.warning", { type: "quota.warning", used: 1, limit: 2, window: false }],
    ["archive.extracted", { type: "archive.extracted", id: "a", ok: true, dir: "/x", error: null }],
    ["media.converted", { type: "media.converted", id: "a", ok: true, error: null }],
    ["ui.open with an unknown screen", { type: "ui.open", screen: "settings", payload: {} }],
  ])("%s changes nothing", (_name, event) => {
    const before = state();
    apply(event);
    expect(state()).toBe(before);
  });

  it("ui.open hands its dialog to openExternal", () => {
    const external = vi.fn();
    seed({ openExternal: external });
    apply({ type: "ui.open", screen: "add", payload: { url: "https://h/f.zip", cookies: "sid=1" } });
    expect(external).toHaveBeenCalledWith({ kind: "add", url: "https://h/f.zip" });
  });

  it("never writes the ui.open payload to the console", () => {
    const spies = (["log", "info", "warn", "error", "debug"] as const).map((m) => vi.spyOn(console, m).mockImplementation(() => {}));
    apply({ type: "ui.open", screen: "grabber", payload: { start_url: "https://s", cookies: "secret=1", links: ["https://s/a"] } });
    apply({ type: "ui.open", screen: "video", payload: 42 });
    for (const spy of spies) {
      expect(spy).not.toHaveBeenCalled();
      spy.mockRestore();
    }
  });
});

describe("batches", () => {
  it("apply does nothing until its frame, then applies the batch in order as one change", () => {
    const frames: (() => void)[] = [];
    const store = createUiStore({ schedule: (run) => frames.push(run) });
    store.setState({ downloads: RecordMap.from([["a", dl("a")]]) });
    const seen: UiData[] = [];
    store.subscribe((s) => seen.push(s));

    store.getState().apply({ type: "download.progress", id: "a", downloaded: 20, size: null, speed: 1, eta: 1, connections: 1 });
    store.getState().apply({ type: "download.updated", download: dl("a", { state: "paused", downloaded: 30 }) });
    store.getState().apply({ type: "download.progress", id: "a", downloaded: 40, size: null, speed: 2, eta: 1, connections: 1 });
    expect(store.getState().downloads.get("a")?.downloaded).toBe(10);
    expect(frames).toHaveLength(1);

    frames[0]();
    expect(seen).toHaveLength(1);
    expect(store.getState().downloads.get("a")).toMatchObject({ state: "paused", downloaded: 40 });
    expect(store.getState().live.get("a")?.speed).toBe(2);
  });

  it("a download added and advanced in one batch shows the advance", () => {
    apply(
      { type: "download.added", download: dl("n", { downloaded: 0 }) },
      { type: "download.progress", id: "n", downloaded: 5, size: 100, speed: 1, eta: 1, connections: 1 },
    );
    expect(state().downloads.get("n")?.downloaded).toBe(5);
  });

  it("the dialogs of a batch open after its change, in arrival order", () => {
    const opened: string[] = [];
    seed({ openExternal: (d) => opened.push(`external:${d.kind}`) });
    unsubscribes.push(
      uiStore.subscribe((s, prev) => {
        if (s.dialogs !== prev.dialogs) opened.push(`open:${s.dialogs[s.dialogs.length - 1].kind}`);
      }),
    );
    apply(
      { type: "download.confirm", download: dl("c") },
      { type: "queue.finished", id: 1, action: "quit", seconds: 60 },
      { type: "ui.open", screen: "add", payload: {} },
    );
    expect(opened).toEqual(["external:fileinfo", "open:countdown", "external:add"]);
    expect(state().downloads.has("c")).toBe(true);
  });
});

describe("load", () => {
  const answer = (items: Download[]) => {
    shell
      .onRpc("download.list", () => ({ items }))
      .onRpc("category.list", () => [])
      .onRpc("queue.list", () => [queue(1)])
      .onRpc("settings.get", () => ({ "general.theme": "dark" }));
  };

  it("sends its four calls at once and sets everything in one change", async () => {
    answer([dl("a"), dl("b")]);
    const changes: UiData[] = [];
    unsubscribes.push(uiStore.subscribe((s) => changes.push(s)));
    const loading = state().load();
    expect(shell.rpcCalls().map((c) => [c.method, c.params])).toEqual([
      ["download.list", {}],
      ["category.list", {}],
      ["queue.list", {}],
      ["settings.get", {}],
    ]);
    await loading;
    expect(changes).toHaveLength(1);
    expect(state()).toMatchObject({ loaded: true, queues: [queue(1)], settings: { "general.theme": "dark" } });
    expect(state().downloads.size).toBe(2);
  });

  it("drops downloads the engine no longer lists and keeps the selection's ids, live and dialogs", async () => {
    answer([dl("b")]);
    seed({
      downloads: RecordMap.from([["a", dl("a")], ["b", dl("b")]]),
      live: RecordMap.from([["a", live()]]),
      selected: ["a"],
      dialogs: [{ kind: "about" }],
    });
    await state().load();
    expect([...state().downloads.keys()]).toEqual(["b"]);
    expect(state()).toMatchObject({ selected: ["a"], dialogs: [{ kind: "about" }] });
    expect(state().live.has("a")).toBe(true);
  });

  it("a failed call changes nothing and rejects", async () => {
    answer([dl("a")]);
    shell.onRpc("queue.list", () => {
      throw { code: -32099, message: "the ORVANE engine disconnected", reason: null };
    });
    const before = state();
    await expect(state().load()).rejects.toMatchObject({ code: -32099 });
    expect(state()).toBe(before);
  });

  it("events that came while it was out are overwritten by its reply", async () => {
    let reply!: (v: unknown) => void;
    shell
      .on("rpc", (args) => {
        if (args?.method === "download.list") return new Promise((r) => (reply = r));
        return args?.method === "settings.get" ? {} : [];
      });
    seed({ downloads: RecordMap.from([["a", dl("a")]]) });
    const loading = state().load();
    state().apply({ type: "download.progress", id: "a", downloaded: 99, size: null, speed: 1, eta: 1, connections: 1 });
    state().apply({ type: "download.added", download: dl("late") });
    await settle();
    reply({ items: [dl("a", { downloaded: 50 })] });
    await loading;
    expect(state().downloads.get("a")?.downloaded).toBe(50);
    expect(state().downloads.has("late")).toBe(false);
    state().flushEvents();
    expect(state().downloads.get("a")?.downloaded).toBe(50);
  });

  it("setConnected(true) loads; false only clears connected and keeps loaded", async () => {
    answer([dl("a")]);
    state().setConnected(true);
    await settle();
    expect(state()).toMatchObject({ connected: true, loaded: true });
    state().setConnected(false);
    expect(state()).toMatchObject({ connected: false, loaded: true });
    expect(shell.rpcCalls("download.list")).toHaveLength(1);
  });
});

describe("actions", () => {
  it("setSettings merges the keys only after the engine took them", async () => {
    seed({ settings: { a: 1, b: 2 } });
    await state().setSettings({ b: 3 });
    expect(shell.rpcCalls("settings.set")[0].params).toEqual({ values: { b: 3 } });
    expect(state().settings).toEqual({ a: 1, b: 3 });
  });

  it("a refused setSettings rejects and leaves the settings", async () => {
    shell.onRpc("settings.set", () => {
      throw { code: -32000, message: "general.theme is set by your organisation", reason: "policy_locked" };
    });
    seed({ settings: { "general.theme": "light" } });
    await expect(state().setSettings({ "general.theme": "dark" })).rejects.toMatchObject({ reason: "policy_locked" });
    expect(state().settings).toEqual({ "general.theme": "light" });
  });

  it("setFilter empties the selection, even for the same filter, and keeps the anchor", () => {
    seed({ selected: ["a"], anchor: "a" });
    state().setFilter({ kind: "all" });
    expect(state()).toMatchObject({ filter: { kind: "all" }, selected: [], anchor: "a" });
  });

  it.each<[string, unknown[], string | null]>([
    ["no anchor argument keeps it", [["b"]], "x"],
    ["a null anchor clears it", [["b"], null], null],
    ["an anchor sets it", [["b"], "b"], "b"],
  ])("select: %s", (_name, args, anchor) => {
    seed({ anchor: "x" });
    (state().select as (...a: unknown[]) => void)(...args);
    expect(state()).toMatchObject({ selected: ["b"], anchor });
  });

  it("close removes the given dialog even when another opened above it", () => {
    const add = { kind: "add" };
    const countdown = { kind: "countdown", action: "quit", seconds: 60 };
    state().open(add);
    state().open(countdown);
    state().close(add);
    expect(state().dialogs).toEqual([countdown]);
    state().close(add);
    expect(state().dialogs).toEqual([countdown]);
  });

  it("close without a dialog removes the top one, and nothing when empty", () => {
    state().open({ kind: "a" });
    state().open({ kind: "b" });
    state().close();
    expect(state().dialogs).toEqual([{ kind: "a" }]);
    state().close();
    state().close();
    expect(state().dialogs).toEqual([]);
  });
});

describe("nextFrame", () => {
  it.each<[string, DocumentVisibilityState, boolean, boolean]>([
    ["hidden from the start: a timer", "hidden", false, false],
    ["hidden before its frame: the change of visibility", "visible", true, false],
    ["visible: its frame, once, whatever follows", "visible", true, true],
  ])("%s runs the batch once", (_name, initial, hideLater, frameComes) => {
    vi.useFakeTimers();
    const frames: FrameRequestCallback[] = [];
    const raf = vi.spyOn(window, "requestAnimationFrame").mockImplementation((cb) => frames.push(cb));
    let visibility = initial;
    const seen = vi.spyOn(document, "visibilityState", "get").mockImplementation(() => visibility);
    const run = vi.fn();
    try {
      nextFrame(run);
      if (frameComes) frames.splice(0).forEach((cb) => cb(0));
      if (hideLater) {
        visibility = "hidden";
        document.dispatchEvent(new Event("visibilitychange"));
      }
      vi.advanceTimersByTime(1000);
      frames.splice(0).forEach((cb) => cb(0));
      expect(run).toHaveBeenCalledTimes(1);
    } finally {
      raf.mockRestore();
      seen.mockRestore();
      vi.useRealTimers();
    }
  });
});
