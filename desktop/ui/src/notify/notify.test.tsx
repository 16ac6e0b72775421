import "../test/domStubs";
import { act, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MainWindow } from "../app/MainWindow";
import type { Download, EngineEvent, Queue } from "../engine/types";
import { changeLanguage } from "../i18n";
import { convertingIds } from "../lib/format";
import { RecordMap } from "../lib/recordMap";
import { uiStore } from "../store/uiStore";
import type { FakeShell } from "../test/fakeShell";
import { freshShell, settle } from "../test/harness";
import { autoOpenedProgressIds, notifyFromEvent, playChime, setAudioContextFactory } from "./notify";

// ---- fixtures: the page's notification interface, its visibility and an audio context that records.

let permission: NotificationPermission = "granted";
let answer: NotificationPermission = "granted";
let shown: { title: string; body: string }[] = [];
let asked = 0;

class FakeNotification {
  static get permission() {
    return permission;
  }
  static requestPermission() {
    asked++;
    return Promise.resolve(answer);
  }
  constructor(title: string, options: { body: string }) {
    shown.push({ title, body: options.body });
  }
}

let visibility: DocumentVisibilityState = "visible";
Object.defineProperty(document, "visibilityState", { configurable: true, get: () => visibility });

interface Tone {
  frequency: number;
  start: number;
  stop: number;
  ramps: [string, number, number][];
}
let contexts: { tones: Tone[]; closed: boolean }[] = [];
function recordingContext(): AudioContext {
  const record = { tones: [] as Tone[], closed: false };
  contexts.push(record);
  return {
    currentTime: 10,
    destination: {},
    createOscillator() {
      const tone: Tone = { frequency: 0, start: -1, stop: -1, ramps: [] };
      record.tones.push(tone);
      return {
        type: "",
        frequency: {
          set value(v: number) {
            tone.frequency = v;
          },
        },
        connect() {},
        start: (t: number) => (tone.start = t),
        stop: (t: number) => (tone.stop = t),
        _tone: tone,
      };
    },
    createGain() {
      const gain = {
        ramps: [] as [string, number, number][],
        gain: {
          setValueAtTime: (v: number, t: number) => gain.ramps.push(["set", v, t]),
          exponentialRampToValueAtTime: (v: number, t: number) => gain.ramps.push(["ramp", v, t]),
        },
        connect() {},
      };
      record.tones.at(-1)!.ramps = gain.ramps;
      return gain;
    },
    close: () => {
      record.closed = true;
      return Promise.resolve();
    },
  } as unknown as AudioContext;
}

let shell: FakeShell;
beforeEach(() => {
  shell = freshShell();
  changeLanguage("en");
  permission = "granted";
  answer = "granted";
  shown = [];
  asked = 0;
  visibility = "visible";
  contexts = [];
  autoOpenedProgressIds.clear();
  convertingIds.clear();
  (globalThis as { Notification?: unknown }).Notification = FakeNotification;
  setAudioContextFactory(recordingContext);
});
afterEach(() => {
  vi.useRealTimers();
  setAudioContextFactory(null);
});

const dl = (id: string, fields: Partial<Download> = {}): Download => ({
  id,
  url: `https://h/${id}`,
  filename: `${id}.iso`,
  dir: "/d",
  size: 100,
  downloaded: 0,
  state: "queued",
  ...fields,
});

const queue = (id: number, fields: Partial<Queue> = {}): Queue => ({
  id,
  name: `Q${id}`,
  concurrency: 1,
  speed_limit: null,
  on_finish: "nothing",
  builtin: false,
  running: true,
  ...fields,
});

/** Notices the event as the main window does, then lets the store apply it. */
async function feed(...events: EngineEvent[]) {
  for (const event of events) {
    notifyFromEvent(event);
    uiStore.getState().apply(event);
    uiStore.getState().flushEvents();
  }
  await settle(10);
}
const updated = (id: string, fields: Partial<Download>): EngineEvent => ({ type: "download.updated", download: dl(id, fields) });
const dialogs = () => uiStore.getState().dialogs;

function storeWith(downloads: Download[], settings: Record<string, unknown> = {}, queues: Queue[] = []) {
  uiStore.setState({ downloads: RecordMap.from(downloads.map((d) => [d.id, d] as const)), settings, queues });
}

describe("download.updated", () => {
  it("a start opens the progress dialog once per page", async () => {
    storeWith([dl("a")]);
    await feed(updated("a", { state: "downloading" }));
    expect(dialogs()).toEqual([{ kind: "progress", id: "a" }]);
    uiStore.getState().close();
    await feed(updated("a", { state: "paused" }), updated("a", { state: "downloading" }));
    expect(dialogs()).toEqual([]);
  });

  it("a start under another dialog opens nothing and records nothing", async () => {
    storeWith([dl("a")]);
    uiStore.getState().open({ kind: "about" });
    await feed(updated("a", { state: "downloading" }));
    expect(dialogs()).toEqual([{ kind: "about" }]);
    uiStore.getState().close();
    await feed(updated("a", { state: "paused" }), updated("a", { state: "downloading" }));
    expect(dialogs()).toEqual([{ kind: "progress", id: "a" }]);
  });

  it("while hidden in the tray: no progress dialog, but the completion dialog and notification", async () => {
    visibility = "hidden";
    storeWith([dl("a")]);
    await feed(updated("a", { state: "downloading" }));
    expect(dialogs()).toEqual([]);
    uiStore.getState().open({ kind: "about" });
    await feed(updated("a", { state: "completed" }));
    expect(dialogs()).toEqual([{ kind: "about" }, { kind: "complete", id: "a" }]);
    expect(shown).toEqual([{ title: "Download complete", body: "a.iso" }]);
  });

  it.each<[string, Record<string, unknown>, unknown[], number]>([
    ["show_complete off: the notice alone", { "download.show_complete": false }, [], 1],
    ["notify.complete off: the dialog alone", { "notify.complete": false }, [{ kind: "complete", id: "a" }], 0],
  ])("%s", async (_name, settings, expectedDialogs, notices) => {
    storeWith([dl("a", { state: "downloading" })], settings);
    await feed(updated("a", { state: "completed" }));
    expect(dialogs()).toEqual(expectedDialogs);
    expect(shown).toHaveLength(notices);
  });

  it.each<[string, Partial<Download>, { title: string; body: string }[]]>([
    ["completed, not held before: nothing", { state: "completed" }, []],
    ["failed, not held before: the failure notice", { state: "failed", error_code: "http_404", error_message: "HTTP 404" }, [{ title: "Download failed", body: "x.iso \u2014 The file was not found on the server." }]],
    ["timeout: its text after the dash", { state: "failed", error_code: "timeout", error_message: "timed out" }, [{ title: "Download failed", body: "x.iso \u2014 The server took too long to answer." }]],
    ["a code without text: the engine's message", { state: "link_expired", error_code: "weird_thing", error_message: "odd reply" }, [{ title: "Download failed", body: "x.iso \u2014 odd reply" }]],
  ])("a download the store did not hold, %s", async (_name, fields, notices) => {
    storeWith([]);
    await feed(updated("x", fields));
    expect(shown).toEqual(notices);
    expect(dialogs()).toEqual([]);
  });

  it.each<[string, Download[], EngineEvent[], unknown[], { title: string; body: string }[]]>([
    [
      "added, started and completed",
      [],
      [{ type: "download.added", download: dl("n", { state: "pending" }) }, updated("n", { state: "downloading" }), updated("n", { state: "completed" })],
      [{ kind: "progress", id: "n" }, { kind: "complete", id: "n" }],
      [{ title: "Download complete", body: "n.iso" }],
    ],
    ["paused and started again", [dl("a", { state: "downloading" })], [updated("a", { state: "paused" }), updated("a", { state: "downloading" })], [{ kind: "progress", id: "a" }], []],
  ])("events the store has not folded yet count as told: %s", async (_name, held, events, expectedDialogs, notices) => {
    storeWith(held);
    for (const event of events) {
      notifyFromEvent(event);
      uiStore.getState().apply(event);
    }
    expect(dialogs()).toEqual(expectedDialogs);
    await settle(10);
    expect(shown).toEqual(notices);
  });

  it("an unchanged state raises nothing", async () => {
    storeWith([dl("a", { state: "failed" })]);
    await feed(updated("a", { state: "failed" }));
    expect(shown).toEqual([]);
  });

  it("during a conversion the user started, state changes raise nothing", async () => {
    storeWith([dl("a", { state: "completed" })]);
    convertingIds.add("a");
    await feed(updated("a", { state: "verifying" }), updated("a", { state: "completed" }));
    expect(shown).toEqual([]);
    expect(dialogs()).toEqual([]);
  });
});

describe("other events", () => {
  const allOff = { "notify.queue_done": false, "notify.complete": false, "notify.failed": false, "notify.sound": false };

  it.each<[boolean, string]>([
    [true, "Conversion finished"],
    [false, "Could not convert the video"],
  ])("media.converted ok=%s: %s even with every notice off", async (ok, title) => {
    storeWith([dl("a", { filename: "clip.mkv" })], allOff);
    convertingIds.add("a");
    await feed({ type: "media.converted", id: "a", ok });
    expect(convertingIds.has("a")).toBe(false);
    expect(shown).toEqual([{ title, body: "clip.mkv" }]);
  });

  it.each<[Record<string, unknown>, { title: string; body: string }]>([
    [{ ok: true, dir: "/d/Photos", error: null }, { title: "Archive extracted", body: "/d/Photos" }],
    [{ ok: false, dir: null, error: "bad header" }, { title: "Could not extract the archive", body: "bad header" }],
    [{ ok: false, dir: null, error: null }, { title: "Could not extract the archive", body: "" }],
  ])("archive.extracted %j", async (fields, notice) => {
    storeWith([]);
    await feed({ type: "archive.extracted", id: "a", ...fields });
    expect(shown).toEqual([notice]);
  });

  it.each<[string, Queue[], Record<string, unknown>, { title: string; body: string }[]]>([
    ["the main queue stops", [queue(1, { builtin: true })], {}, [{ title: "Queue finished", body: "Main queue" }]],
    ["another queue by its name", [queue(1, { name: "Night" })], {}, [{ title: "Queue finished", body: "Night" }]],
    ["already stopped: nothing", [queue(1, { running: false })], {}, []],
    ["notify.queue_done off: nothing", [queue(1)], { "notify.queue_done": false }, []],
  ])("queue.state: %s", async (_name, queues, settings, notices) => {
    storeWith([], settings, queues);
    await feed({ type: "queue.state", id: 1, running: false });
    expect(shown).toEqual(notices);
  });
});

describe("notifyUser", () => {
  it.each<[string, NotificationPermission, NotificationPermission, boolean, number, number]>([
    ["granted: shown, not asked", "granted", "granted", true, 0, 1],
    ["undecided, then granted: asked and shown", "default", "granted", true, 1, 1],
    ["denied with the sound on: the chime plays, nothing shown", "denied", "denied", true, 1, 0],
    ["sound off: no chime", "granted", "granted", false, 0, 1],
  ])("%s", async (_name, state, reply, sound, askedTimes, shownTimes) => {
    permission = state;
    answer = reply;
    storeWith([dl("a", { state: "downloading" })], { "notify.sound": sound });
    await feed(updated("a", { state: "completed" }));
    expect(contexts).toHaveLength(sound ? 1 : 0);
    expect(asked).toBe(askedTimes);
    expect(shown).toHaveLength(shownTimes);
  });

  it("the sound defaults to on while the store holds no settings", async () => {
    storeWith([dl("a", { state: "downloading" })]);
    await feed(updated("a", { state: "completed" }));
    expect(contexts).toHaveLength(1);
  });
});

it("the chime: 660 Hz now and 880 Hz 0.14 s later, each rising and falling, the context closed after 1 s", () => {
  vi.useFakeTimers();
  playChime();
  const [{ tones }] = contexts;
  expect(tones.map((t) => [t.frequency, t.start, t.stop])).toEqual([
    [660, 10, 10.4],
    [880, 10.14, 10.14 + 0.4],
  ]);
  expect(tones[1].ramps).toEqual([
    ["set", 0.0001, 10.14],
    ["ramp", 0.12, 10.14 + 0.02],
    ["ramp", 0.0001, 10.14 + 0.35],
  ]);
  vi.advanceTimersByTime(999);
  expect(contexts[0].closed).toBe(false);
  vi.advanceTimersByTime(1);
  expect(contexts[0].closed).toBe(true);
});

it("a failing audio context plays nothing and throws nothing", () => {
  setAudioContextFactory(() => {
    throw new Error("no audio device");
  });
  expect(() => playChime()).not.toThrow();
});

it("the main window hears each engine event before its store applies it", async () => {
  shell
    .onRpc("system.info", () => ({ version: "1" }))
    .onRpc("download.list", () => ({ items: [dl("a", { state: "downloading" })] }))
    .onRpc("category.list", () => [])
    .onRpc("queue.list", () => [])
    .onRpc("settings.get", () => ({}))
    .onRpc("system.orphans", () => []);
  render(<MainWindow />);
  await act(() => settle(40));
  await act(async () => {
    shell.emit("orvane-event", updated("a", { state: "completed" }));
    uiStore.getState().flushEvents();
    await settle();
  });
  expect(shown).toEqual([{ title: "Download complete", body: "a.iso" }]);
  expect(dialogs()).toEqual([{ kind: "complete", id: "a" }]);
});
