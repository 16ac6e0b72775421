import "../test/domStubs";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Category, Download, Queue } from "../engine/types";
import { changeLanguage } from "../i18n";
import { RecordMap } from "../lib/recordMap";
import { convertingIds } from "../lib/format";
import { uiStore } from "../store/uiStore";
import type { FakeShell } from "../test/fakeShell";
import { freshShell, settle } from "../test/harness";
import { fakeHeights, primaryPress } from "../test/domStubs";
import { MainWindowView } from "./MainWindowView";

// The list's virtualizer as the real one, with the key functions it was handed.
const keyFunctions = vi.hoisted(() => [] as unknown[]);
vi.mock("@tanstack/react-virtual", async (importOriginal) => {
  const real = await importOriginal<typeof import("@tanstack/react-virtual")>();
  return {
    ...real,
    useVirtualizer: ((options: Parameters<typeof real.useVirtualizer>[0]) => {
      keyFunctions.push(options.getItemKey);
      return real.useVirtualizer(options);
    }) as typeof real.useVirtualizer,
  };
});

let shell: FakeShell;

const dl = (id: string, fields: Partial<Download> = {}): Download => ({
  id,
  url: `https://h/${id}`,
  filename: `${id}.bin`,
  dir: "/d",
  size: 100,
  downloaded: 10,
  state: "paused",
  added_at: 1000 - Number.parseInt(id.replace(/\D/g, "") || "0", 10),
  ...fields,
});
const category = (id: number, name: string): Category => ({ id, name, icon: "film", extensions: "", dir: null, builtin: true, rules: [] });
const queue = (id: number, name: string, builtin: boolean, running: boolean): Queue => ({ id, name, concurrency: 1, speed_limit: null, on_finish: "nothing", builtin, running });

function storeWith(downloads: Download[], extra: Record<string, unknown> = {}) {
  uiStore.setState({
    connected: true,
    loaded: true,
    downloads: RecordMap.from(downloads.map((d) => [d.id, d] as const)),
    ...extra,
  });
}

const kinds = () => uiStore.getState().dialogs;
const rowOf = (id: string) => document.querySelector<HTMLElement>(`[role="row"][data-id="${id}"]`)!;

beforeEach(() => {
  fakeHeights.set("list-scroll", 460);
  shell = freshShell();
  changeLanguage("en");
  localStorage.clear();
});
afterEach(() => {
  vi.useRealTimers();
  convertingIds.clear();
});

function key(init: KeyboardEventInit, target: EventTarget = document.body) {
  const event = new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init });
  act(() => void target.dispatchEvent(event));
  return event;
}

describe("shortcuts", () => {
  const rows = [dl("d1", { state: "downloading" }), dl("d2"), dl("d3", { state: "completed" })];

  it.each<[string, KeyboardEventInit, "body" | "search", unknown[], boolean]>([
    ["Ctrl+N opens the add dialog", { key: "n", ctrlKey: true }, "body", [{ kind: "add" }], true],
    ["Ctrl+N works from the search box", { key: "n", ctrlKey: true }, "search", [{ kind: "add" }], true],
    ["Caps Lock: Ctrl+N as N", { key: "N", ctrlKey: true }, "body", [{ kind: "add" }], true],
    ["Ctrl+Shift+N is not Ctrl+N", { key: "N", ctrlKey: true, shiftKey: true }, "body", [], false],
    ["Meta counts as Ctrl", { key: ",", metaKey: true }, "body", [{ kind: "settings" }], true],
    ["Ctrl+K opens the palette from the search box", { key: "k", ctrlKey: true }, "search", [{ kind: "palette" }], true],
    ["Delete asks to remove the selection unticked", { key: "Delete" }, "body", [{ kind: "remove", ids: ["d2"] }], true],
    ["Shift+Delete ticks the files box", { key: "Delete", shiftKey: true }, "body", [{ kind: "remove", ids: ["d2"], withFiles: true }], true],
    ["Delete typed in the search box is typing", { key: "Delete" }, "search", [], false],
    ["Enter typed in the search box is typing", { key: "Enter" }, "search", [], false],
    ["Alt+Enter opens the properties", { key: "Enter", altKey: true }, "body", [{ kind: "properties", id: "d2" }], true],
    ["Enter on a paused download opens its progress", { key: "Enter" }, "body", [{ kind: "progress", id: "d2" }], true],
  ])("%s", (_name, init, where, dialogs, prevented) => {
    storeWith(rows, { selected: ["d2"], anchor: "d2" });
    render(<MainWindowView />);
    const target = where === "search" ? screen.getByRole("textbox", { name: "Search downloads" }) : document.body;
    const event = key(init, target);
    expect(kinds()).toEqual(dialogs);
    expect(event.defaultPrevented).toBe(prevented);
  });

  it.each<[string, string[], unknown[]]>([
    ["Delete with an empty selection opens nothing", [], []],
    ["Shift+Delete with an empty selection opens nothing", [], []],
  ])("%s", (_name, selected, dialogs) => {
    storeWith(rows, { selected });
    render(<MainWindowView />);
    key({ key: "Delete" });
    key({ key: "Delete", shiftKey: true });
    expect(kinds()).toEqual(dialogs);
  });

  it("nothing while a dialog is open in the window", () => {
    storeWith(rows, { selected: ["d2"], dialogs: [{ kind: "about" }] });
    render(<MainWindowView />);
    const event = key({ key: "n", ctrlKey: true });
    key({ key: "Delete" });
    expect(kinds()).toEqual([{ kind: "about" }]);
    expect(event.defaultPrevented).toBe(false);
  });

  it("Ctrl+A selects every displayed row, not from the search box, and keeps the anchor", () => {
    storeWith(rows, { selected: ["d2"], anchor: "d2", search: "d" });
    render(<MainWindowView />);
    key({ key: "a", ctrlKey: true }, screen.getByRole("textbox", { name: "Search downloads" }));
    expect(uiStore.getState().selected).toEqual(["d2"]);
    key({ key: "a", ctrlKey: true });
    expect(uiStore.getState().selected).toEqual(["d1", "d2", "d3"]);
    expect(uiStore.getState().anchor).toBe("d2");
  });

  it("Enter choosing an item of an open menu is no shortcut", () => {
    storeWith(rows, { selected: ["d2"] });
    render(<MainWindowView />);
    fireEvent.pointerDown(screen.getByRole("button", { name: "Speed limit" }), primaryPress);
    const item = screen.getByRole("menuitemradio", { name: "Unlimited" });
    act(() => item.focus());
    key({ key: "Enter" }, item);
    // Not the progress dialog of the selected paused download.
    expect(kinds()).toEqual([]);
  });

  it("Ctrl+F focuses the search box", () => {
    storeWith(rows);
    render(<MainWindowView />);
    key({ key: "f", ctrlKey: true });
    expect(document.activeElement).toBe(screen.getByRole("textbox", { name: "Search downloads" }));
  });

  it.each<[string, KeyboardEventInit, string | null]>([
    ["Ctrl+3 picks Completed and clears the selection", { key: "3", ctrlKey: true }, "completed"],
    ["Ctrl+6 picks the first category", { key: "6", ctrlKey: true }, "category:1"],
    ["Ctrl+9 with a short order does nothing, yet is taken", { key: "9", ctrlKey: true }, null],
    ["a Shift combination producing another character is no digit", { key: "#", ctrlKey: true, shiftKey: true }, null],
  ])("%s", (_name, init, filter) => {
    storeWith(rows, { selected: ["d2"], categories: [category(1, "video")] });
    render(<MainWindowView />);
    const event = key(init);
    const f = uiStore.getState().filter as { kind: string; id?: number };
    if (filter === null) {
      expect(f).toEqual({ kind: "all" });
      expect(uiStore.getState().selected).toEqual(["d2"]);
    } else {
      expect(f.id === undefined ? f.kind : `${f.kind}:${f.id}`).toBe(filter);
      expect(uiStore.getState().selected).toEqual([]);
    }
    expect(event.defaultPrevented).toBe(init.key !== "#");
  });

  it.each<[string, string[], string]>([
    ["Space pauses a selection with an active download", ["d1", "d2"], "download.pause"],
    ["Space resumes a selection with none active", ["d2"], "download.resume"],
  ])("%s", async (_name, selected, method) => {
    storeWith(rows, { selected });
    render(<MainWindowView />);
    key({ key: " " });
    await act(() => settle());
    expect(shell.rpcCalls().map((c) => c.method)).toEqual([method]);
  });
});

describe("paste and drop", () => {
  function paste(text: string, target: EventTarget = document.body) {
    const event = new Event("paste", { bubbles: true, cancelable: true }) as ClipboardEvent;
    Object.defineProperty(event, "clipboardData", { value: { getData: (type: string) => (type === "text/plain" ? text : "") } });
    act(() => void target.dispatchEvent(event));
    return event;
  }

  it.each<[string, string, unknown[]]>([
    ["a sentence with an https and an ftp link opens the batch", "see https://h/a.zip and ftp://f/b.iso, thanks", [{ kind: "batch", text: "https://h/a.zip\nftp://f/b.iso," }]],
    ["a magnet link alone opens an empty add dialog", "magnet:?xt=urn:btih:abc", [{ kind: "add" }]],
    ["white space opens nothing", "   \n ", []],
  ])("paste: %s", (_name, text, dialogs) => {
    storeWith([]);
    render(<MainWindowView />);
    const event = paste(text);
    expect(kinds()).toEqual(dialogs);
    expect(event.defaultPrevented).toBe(false);
  });

  it("pasting into the search box or under a dialog adds nothing", () => {
    storeWith([]);
    render(<MainWindowView />);
    paste("https://h/a", screen.getByRole("textbox", { name: "Search downloads" }));
    expect(kinds()).toEqual([]);
    act(() => uiStore.getState().open({ kind: "about" }));
    paste("https://h/a");
    expect(kinds()).toEqual([{ kind: "about" }]);
  });

  function drop(data: { files?: File[]; types?: Record<string, string> }) {
    const window = document.querySelector(".main-window")!;
    fireEvent.drop(window, {
      dataTransfer: { files: data.files ?? [], getData: (type: string) => data.types?.[type] ?? "" },
    });
  }

  it("dropping a .TXT file with three links opens the batch", async () => {
    storeWith([]);
    render(<MainWindowView />);
    drop({ files: [new File(["https://h/1\nhttps://h/2\nhttps://h/3\n"], "LINKS.TXT")] });
    // The file is read by the platform's reader, whose answer comes as a task of its own.
    await vi.waitFor(() => expect(kinds()).toEqual([{ kind: "batch", text: "https://h/1\nhttps://h/2\nhttps://h/3" }]));
  });

  it.each<[string, Record<string, string>, unknown[]]>([
    ["the uri list first", { "text/uri-list": "https://h/u", "text/plain": "https://h/p" }, [{ kind: "add", url: "https://h/u" }]],
    ["plain text when the list is empty", { "text/plain": "https://h/p" }, [{ kind: "add", url: "https://h/p" }]],
  ])("drop: %s", (_name, types, dialogs) => {
    storeWith([]);
    render(<MainWindowView />);
    drop({ types });
    expect(kinds()).toEqual(dialogs);
  });

  it("dropping a .torrent file does nothing", async () => {
    storeWith([]);
    render(<MainWindowView />);
    drop({ files: [new File(["d8:announce"], "a.torrent")] });
    await act(() => settle(20));
    expect(kinds()).toEqual([]);
  });
});

describe("list", () => {
  it("a selection keeps the virtualizer's key function, which would make it lay out every row again", () => {
    storeWith([dl("d1"), dl("d2"), dl("d3")]);
    render(<MainWindowView />);
    const before = keyFunctions.at(-1);
    keyFunctions.length = 0;
    fireEvent.click(rowOf("d2"));
    fireEvent.click(rowOf("d3"), { ctrlKey: true });
    expect(keyFunctions.length).toBeGreaterThan(0);
    expect(new Set(keyFunctions)).toEqual(new Set([before]));
  });

  it.each<[string, string[] | null, number]>([
    ["all seven columns", null, 1002],
    ["name and size", ["size"], 352],
  ])("with %s the header and the rows are as wide as the grid's minimum and scroll sideways together", (_name, listed, width) => {
    if (listed) localStorage.setItem("orvane.columns", JSON.stringify(listed));
    storeWith([dl("d1"), dl("d2")]);
    render(<MainWindowView />);
    const body = document.querySelector<HTMLElement>(".list-body")!;
    const header = document.querySelector<HTMLElement>(".list-header")!;
    expect([body.style.minWidth, header.style.minWidth]).toEqual([`${width}px`, `${width}px`]);
    const scroller = document.querySelector<HTMLElement>(".list-scroll")!;
    scroller.scrollLeft = 140;
    fireEvent.scroll(scroller);
    expect(document.querySelector<HTMLElement>(".list-header-wrap")!.scrollLeft).toBe(140);
  });

  it("click, Ctrl+click and Shift+click select in display order", () => {
    storeWith([dl("d1"), dl("d2"), dl("d3"), dl("d4")]);
    render(<MainWindowView />);
    fireEvent.click(rowOf("d1"));
    fireEvent.click(rowOf("d3"), { shiftKey: true });
    expect(uiStore.getState()).toMatchObject({ selected: ["d1", "d2", "d3"], anchor: "d1" });
    fireEvent.click(rowOf("d2"), { ctrlKey: true });
    expect(uiStore.getState()).toMatchObject({ selected: ["d1", "d3"], anchor: "d2" });
    expect(rowOf("d1").getAttribute("aria-selected")).toBe("true");
    expect(rowOf("d2").getAttribute("aria-selected")).toBe("false");
  });

  it("ArrowDown and ArrowUp move the single selection, staying at the ends", () => {
    storeWith([dl("d1"), dl("d2")]);
    render(<MainWindowView />);
    const grid = document.querySelector(".list-scroll")!;
    fireEvent.keyDown(grid, { key: "ArrowDown" });
    expect(uiStore.getState().selected).toEqual(["d1"]);
    fireEvent.keyDown(grid, { key: "ArrowDown" });
    fireEvent.keyDown(grid, { key: "ArrowDown" });
    expect(uiStore.getState()).toMatchObject({ selected: ["d2"], anchor: "d2" });
  });

  it("header clicks cycle the sort and store it; a third click returns to newest first", () => {
    storeWith([dl("d1", { size: 5 }), dl("d2", { size: 50 }), dl("d3", { size: null })]);
    render(<MainWindowView />);
    const order = () => [...document.querySelectorAll('[role="row"][data-id]')].map((r) => r.getAttribute("data-id"));
    const header = screen.getByRole("button", { name: "Size" });
    fireEvent.click(header);
    expect(order()).toEqual(["d1", "d2", "d3"]);
    expect(localStorage.getItem("orvane.sort")).toBe('{"key":"size","desc":false}');
    fireEvent.click(header);
    expect(order()).toEqual(["d2", "d1", "d3"]);
    expect(screen.getByRole("columnheader", { name: "Size" }).getAttribute("aria-sort")).toBe("descending");
    fireEvent.click(header);
    expect(order()).toEqual(["d1", "d2", "d3"]);
    expect(localStorage.getItem("orvane.sort")).toBe("null");
  });

  it.each<[boolean, number]>([
    [false, 46],
    [true, 32],
  ])("compact %s: rows are %i px high", (compact, height) => {
    storeWith([dl("d1"), dl("d2")], { settings: { "general.compact": compact } });
    render(<MainWindowView />);
    expect(rowOf("d1").style.height).toBe(`${height}px`);
    expect(rowOf("d2").style.transform).toBe(`translateY(${height}px)`);
    expect(rowOf("d1").querySelector(".row-tile") === null).toBe(compact);
  });

  it("draws only the rows in view plus the overscan", () => {
    storeWith(Array.from({ length: 200 }, (_, i) => dl(`d${i + 1}`)));
    render(<MainWindowView />);
    const drawn = () => [...document.querySelectorAll('[role="row"][data-id]')].map((r) => r.getAttribute("data-id"));
    // 460 px show 10 rows of 46 px; 12 more below, none above the first.
    expect(drawn()).toHaveLength(22);
    const scroller = document.querySelector<HTMLElement>(".list-scroll")!;
    scroller.scrollTop = 100 * 46;
    fireEvent.scroll(scroller);
    expect(drawn()).toHaveLength(34);
    expect(drawn()[0]).toBe("d89");
    expect(screen.getByRole("grid").getAttribute("aria-rowcount")).toBe("201");
  });

  // Scrolled a step at a time, rows hand their elements on: each drawn row must still show its own
  // download at its own place, in display order, and an element is built only where the drawn
  // window grows.
  it.each<[string, number[]]>([
    ["one row at a time", [1, 2, 3]],
    ["seven rows a frame, as 300 px do", [57, 64, 71, 78]],
    ["down, then back up", [70, 60, 50]],
    ["to the top and down again", [20, 5, 0, 6]],
    ["to the end of the list", [150, 178, 190]],
  ])("scrolled %s, every drawn row shows its own download", (_name, steps) => {
    storeWith(Array.from({ length: 200 }, (_, i) => dl(`d${i + 1}`)));
    render(<MainWindowView />);
    const scroller = document.querySelector<HTMLElement>(".list-scroll")!;
    const rows = () => [...document.querySelectorAll<HTMLElement>('[role="row"][data-id]')];
    // The window at its widest first: 10 rows in view and 12 of overscan on both sides.
    scroller.scrollTop = 50 * 46;
    fireEvent.scroll(scroller);
    for (const first of steps) {
      const before = new Set(rows());
      scroller.scrollTop = first * 46;
      fireEvent.scroll(scroller);
      const start = Math.max(0, first - 12);
      const end = Math.min(200, first + 10 + 12);
      expect(rows().map((r) => r.dataset.id)).toEqual(Array.from({ length: end - start }, (_, i) => `d${start + i + 1}`));
      for (const row of rows()) {
        const index = Number(row.dataset.id!.slice(1)) - 1;
        expect([row.getAttribute("aria-rowindex"), row.style.transform, row.querySelector(".row-name")?.textContent]).toEqual([
          String(index + 2),
          `translateY(${index * 46}px)`,
          `d${index + 1}.bin`,
        ]);
      }
      const built = rows().filter((r) => !before.has(r)).length;
      expect(built).toBe(Math.max(0, rows().length - before.size));
    }
  });

  it("progress moves in the rows and the order holds; a state change moves the row to its filter", () => {
    storeWith([dl("d1", { state: "downloading", downloaded: 10 }), dl("d2", { state: "downloading" })], { filter: { kind: "active" } });
    render(<MainWindowView />);
    act(() => {
      uiStore.getState().apply({ type: "download.progress", id: "d1", downloaded: 75, size: 100, speed: 1, eta: 1, connections: 1 });
      uiStore.getState().flushEvents();
    });
    expect(rowOf("d1").textContent).toContain("75%");
    expect(document.querySelector(".toolbar-title")!.textContent).toBe("Downloading2");
    act(() => {
      uiStore.getState().apply({ type: "download.updated", download: dl("d1", { state: "paused", downloaded: 75 }) });
      uiStore.getState().flushEvents();
    });
    expect(rowOf("d1")).toBeNull();
    expect(document.querySelector(".toolbar-title")!.textContent).toBe("Downloading1");
  });

  // Rows read their own records; the order is kept between changes of shape, so a sort by a figure
  // that bytes or speeds move must still follow the events.
  it.each<[string, string, string[]]>([
    ["progress ascending follows the bytes", '{"key":"progress","desc":false}', ["d2", "d1"]],
    ["size ascending follows a size the event gives", '{"key":"size","desc":false}', ["d2", "d1"]],
    ["speed ascending follows the live figures", '{"key":"speed","desc":false}', ["d2", "d1"]],
    ["name keeps its order", '{"key":"name","desc":false}', ["d1", "d2"]],
    ["no sort keeps newest first", "null", ["d1", "d2"]],
  ])("sorted by %s", (_name, stored, after) => {
    localStorage.setItem("orvane.sort", stored);
    storeWith([dl("d1", { state: "downloading", downloaded: 10, size: 100 }), dl("d2", { state: "downloading", downloaded: 50, size: 200 })], {
      live: RecordMap.from([
        ["d1", { speed: 10, eta: 9, connections: 1 }],
        ["d2", { speed: 20, eta: 9, connections: 1 }],
      ]),
    });
    render(<MainWindowView />);
    const order = () => [...document.querySelectorAll('[role="row"][data-id]')].map((r) => r.getAttribute("data-id"));
    act(() => {
      uiStore.getState().apply({ type: "download.progress", id: "d1", downloaded: 360, size: 400, speed: 30, eta: 1, connections: 1 });
      uiStore.getState().flushEvents();
    });
    expect(order()).toEqual(after);
    expect(rowOf("d1").textContent).toContain("90%");
  });

  it("the speed and time-left cells of a paused download stay empty with an old live entry", () => {
    storeWith([dl("d1")], { live: RecordMap.from([["d1", { speed: 5000, eta: 30, connections: 2 }]]) });
    render(<MainWindowView />);
    expect(rowOf("d1").textContent).not.toContain("KB/s");
    expect(rowOf("d1").textContent).not.toContain("0:30");
  });

  it("the welcome panel's button waits for the engine; a search with no match says so", () => {
    storeWith([], { connected: false });
    const { unmount } = render(<MainWindowView />);
    expect(screen.getByText("No downloads yet")).toBeTruthy();
    expect((screen.getAllByRole("button", { name: "Add URL" }).at(-1) as HTMLButtonElement).disabled).toBe(true);
    unmount();
    storeWith([dl("d1")], { search: "zzz" });
    render(<MainWindowView />);
    expect(screen.getByText("No downloads match your search.")).toBeTruthy();
  });

  it("the column chooser hides a column and stores the list", () => {
    storeWith([dl("d1")]);
    render(<MainWindowView />);
    fireEvent.contextMenu(document.querySelector(".list-header")!);
    expect(screen.getByRole("menuitem", { name: "No sorting" }).getAttribute("aria-disabled")).toBe("true");
    fireEvent.click(screen.getByRole("menuitemcheckbox", { name: /Size/ }));
    expect(JSON.parse(localStorage.getItem("orvane.columns")!)).not.toContain("size");
    expect(screen.queryByRole("button", { name: "Size" })).toBeNull();
  });
});

describe("row menu", () => {
  function openMenu(id: string) {
    fireEvent.contextMenu(rowOf(id));
    return screen.getByRole("menu");
  }
  const item = (menu: HTMLElement, name: string) => within(menu).queryByRole("menuitem", { name });

  it.each<[string, Partial<Download>, string[], string[]]>([
    ["completed Photos.ZIP", { state: "completed", filename: "Photos.ZIP" }, ["Extract here"], ["Convert to MP4", "Compress video"]],
    ["completed photos.tar", { state: "completed", filename: "photos.tar" }, [], ["Extract here"]],
    ["completed clip.mp4", { state: "completed", filename: "clip.mp4" }, ["Compress video"], ["Convert to MP4"]],
    ["completed clip.mkv", { state: "completed", filename: "clip.mkv" }, ["Convert to MP4", "Compress video"], []],
  ])("%s", (_name, fields, present, absent) => {
    storeWith([dl("d1", fields)]);
    render(<MainWindowView />);
    const menu = openMenu("d1");
    for (const name of present) expect(item(menu, name)).not.toBeNull();
    for (const name of absent) expect(item(menu, name)).toBeNull();
  });

  it("Resume is disabled on a completed row whatever else is selected", () => {
    storeWith([dl("d1", { state: "completed" }), dl("d2"), dl("d3")], { selected: ["d1", "d2", "d3"] });
    render(<MainWindowView />);
    const menu = openMenu("d1");
    expect(item(menu, "Resume")!.getAttribute("aria-disabled")).toBe("true");
    expect(item(menu, "Open")!.hasAttribute("aria-disabled")).toBe(false);
  });

  it("right-clicking an unselected row acts on it alone", async () => {
    storeWith([dl("d1"), dl("d2"), dl("d3"), dl("d4")], { selected: ["d1", "d2", "d3"] });
    render(<MainWindowView />);
    const menu = openMenu("d4");
    expect(uiStore.getState().selected).toEqual(["d4"]);
    fireEvent.click(item(menu, "Download again")!);
    await act(() => settle());
    expect(shell.rpcCalls("download.restart")).toEqual([{ method: "download.restart", params: { ids: ["d4"] } }]);
  });

  it("right-clicking one of three selected rows acts on all three", async () => {
    storeWith([dl("d1"), dl("d2"), dl("d3")], { selected: ["d1", "d2", "d3"] });
    render(<MainWindowView />);
    fireEvent.click(item(openMenu("d2"), "Delete with file")!);
    expect(kinds()).toEqual([{ kind: "remove", ids: ["d1", "d2", "d3"], withFiles: true }]);
  });

  it("Delete from list opens the remove dialog unticked", () => {
    storeWith([dl("d1")]);
    render(<MainWindowView />);
    fireEvent.click(item(openMenu("d1"), "Delete from list")!);
    expect(kinds()).toEqual([{ kind: "remove", ids: ["d1"] }]);
  });

  it("keep in sync sends one update per target", async () => {
    storeWith([dl("d1", { state: "completed" }), dl("d2", { state: "completed" })], { selected: ["d1", "d2"] });
    render(<MainWindowView />);
    const menu = openMenu("d1");
    fireEvent.click(within(menu).getByRole("menuitemcheckbox", { name: /Keep in sync/ }));
    await act(() => settle(20));
    expect(shell.rpcCalls("download.update").map((c) => c.params)).toEqual([
      { id: "d1", sync: true },
      { id: "d2", sync: true },
    ]);
  });

  it("a failed conversion takes the id out of the converting set and shows the error", async () => {
    shell.onRpc("media.convert", () => {
      throw { code: -32000, message: "ffmpeg missing", reason: "helper_missing" };
    });
    storeWith([dl("d1", { state: "completed", filename: "a.mkv" })]);
    render(<MainWindowView />);
    fireEvent.click(item(openMenu("d1"), "Convert to MP4")!);
    expect(convertingIds.has("d1")).toBe(true);
    await act(() => settle(20));
    expect(convertingIds.has("d1")).toBe(false);
    expect(kinds().map((d) => d.kind)).toEqual(["error"]);
  });
});

describe("toolbar", () => {
  it("the title counts the filter, not the search", () => {
    storeWith([dl("d1"), dl("d2", { state: "completed" }), dl("d3")], { search: "d1" });
    render(<MainWindowView />);
    expect(document.querySelector(".toolbar-title")!.textContent).toBe("All3");
  });

  it("start queue is disabled while the main queue runs; the chevron offers the stopped second queue", async () => {
    storeWith([], { queues: [queue(1, "", true, true), queue(2, "Night", false, false)] });
    render(<MainWindowView />);
    const [start] = screen.getAllByRole("button", { name: "Start queue" });
    expect((start as HTMLButtonElement).disabled).toBe(true);
    fireEvent.pointerDown(screen.getAllByRole("button", { name: "Start queue" })[1], primaryPress);
    const menu = screen.getByRole("menu");
    expect(within(menu).getByRole("menuitem", { name: "Main queue" }).getAttribute("aria-disabled")).toBe("true");
    fireEvent.click(within(menu).getByRole("menuitem", { name: "Night" }));
    await act(() => settle());
    expect(shell.rpcCalls("queue.start")).toEqual([{ method: "queue.start", params: { id: 2 } }]);
  });

  it("with a limit of 300000 no speed item is marked and the label ends in 293 KB/s", () => {
    storeWith([], { settings: { "speed.global_limit": 300000 } });
    render(<MainWindowView />);
    const button = screen.getByRole("button", { name: "Speed limit: 293 KB/s" });
    fireEvent.pointerDown(button, primaryPress);
    const radios = within(screen.getByRole("menu")).getAllByRole("menuitemradio");
    expect(radios.map((r) => r.textContent)).toEqual(["Unlimited", "Medium (1 MB/s)", "Low (200 KB/s)"]);
    expect(radios.map((r) => r.getAttribute("aria-checked"))).toEqual(["false", "false", "false"]);
  });

  it.each<[string, boolean, number]>([
    ["a refused speed.setGlobal keeps the old limit and shows the error", true, 300000],
    ["an accepted one takes the new limit at once", false, 204800],
  ])("%s", async (_name, refuse, limit) => {
    shell.onRpc("speed.setGlobal", () => {
      if (refuse) throw { code: -32000, message: "locked by policy", reason: "setting_locked" };
      return { ok: true };
    });
    storeWith([], { settings: { "speed.global_limit": 300000 } });
    render(<MainWindowView />);
    fireEvent.pointerDown(screen.getByRole("button", { name: /Speed limit/ }), primaryPress);
    fireEvent.click(screen.getByRole("menuitemradio", { name: "Low (200 KB/s)" }));
    await act(() => settle(20));
    expect(shell.rpcCalls("speed.setGlobal")).toEqual([{ method: "speed.setGlobal", params: { bytes_per_sec: 204800 } }]);
    expect(uiStore.getState().settings["speed.global_limit"]).toBe(limit);
    expect(kinds().map((d) => d.kind)).toEqual(refuse ? ["error"] : []);
  });

  it.each<[string, Partial<Download>[], Record<string, boolean>]>([
    ["a paused selection can resume, not pause", [{ state: "paused" }], { Resume: true, Pause: false, "Pause all": false, Delete: true }],
    ["a queued one can both", [{ state: "queued" }], { Resume: true, Pause: true }],
    ["an active one can pause, and pause all", [{ state: "downloading" }], { Resume: false, Pause: true, "Pause all": true }],
  ])("buttons: %s", (_name, fields, enabled) => {
    storeWith(fields.map((f, i) => dl(`d${i + 1}`, f)), { selected: fields.map((_, i) => `d${i + 1}`) });
    render(<MainWindowView />);
    for (const [name, on] of Object.entries(enabled)) {
      expect((screen.getByRole("button", { name }) as HTMLButtonElement).disabled).toBe(!on);
    }
  });
});

describe("details and status bar", () => {
  it("the pane shows for exactly one selection while open, and the toggle is stored", () => {
    storeWith([dl("d1", { post: true, resumable: true }), dl("d2")], { selected: ["d1"] });
    render(<MainWindowView />);
    const pane = () => screen.queryByRole("region", { name: "Details" });
    expect(pane()!.textContent).toContain("No: sent by a form, a retry starts over");
    fireEvent.click(screen.getByRole("button", { name: "Hide details" }));
    expect(pane()).toBeNull();
    expect(localStorage.getItem("orvane.details")).toBe("0");
    fireEvent.click(screen.getByRole("button", { name: "Show details" }));
    expect(localStorage.getItem("orvane.details")).toBe("1");
    act(() => uiStore.getState().select(["d1", "d2"]));
    expect(pane()).toBeNull();
    expect(screen.getByRole("button", { name: "Hide details" })).toBeTruthy();
  });

  it("the pane and the toolbar follow the selected download's events", () => {
    storeWith([dl("d1", { state: "downloading", downloaded: 10, size: 100 })], { selected: ["d1"] });
    render(<MainWindowView />);
    const pane = () => screen.getByRole("region", { name: "Details" });
    act(() => {
      uiStore.getState().apply({ type: "download.progress", id: "d1", downloaded: 60, size: 100, speed: 1, eta: 1, connections: 1 });
      uiStore.getState().flushEvents();
    });
    expect(pane().textContent).toContain("60%");
    const pause = () => screen.getByRole("button", { name: "Pause" }) as HTMLButtonElement;
    expect(pause().disabled).toBe(false);
    act(() => {
      uiStore.getState().apply({ type: "download.updated", download: dl("d1", { state: "paused", downloaded: 60 }) });
      uiStore.getState().flushEvents();
    });
    expect(pause().disabled).toBe(true);
  });

  it("starts hidden when stored so", () => {
    localStorage.setItem("orvane.details", "0");
    storeWith([dl("d1")], { selected: ["d1"] });
    render(<MainWindowView />);
    expect(screen.queryByRole("region", { name: "Details" })).toBeNull();
  });

  it.each<[string, Partial<Download>, string[], string[]]>([
    ["mirrors count the main address", { mirrors: ["https://m1/a", "https://m2/a"] }, ["3 servers at once"], []],
    ["a known error code shows its text", { state: "failed", error_code: "http_404", error_message: "HTTP 404" }, ["The file was not found on the server."], ["HTTP 404"]],
    ["an unknown code shows the engine's message", { state: "failed", error_code: "weird", error_message: "odd thing" }, ["odd thing"], []],
    ["sync not checked yet", { sync: true }, ["Kept in sync · not checked yet"], []],
    ["paused: no speed, time left or connections", { state: "paused" }, [], ["Connections", "Time left"]],
    ["active: connections from the live entry, 0 without", { state: "downloading" }, ["Connections0"], []],
  ])("details: %s", (_name, fields, shown, hidden) => {
    storeWith([dl("d1", fields)], { selected: ["d1"], live: RecordMap.from([["d1x", { speed: 1, eta: 1, connections: 4 }]]) });
    render(<MainWindowView />);
    const text = screen.getByRole("region", { name: "Details" }).textContent!;
    for (const s of shown) expect(text).toContain(s);
    for (const s of hidden) expect(text).not.toContain(s);
  });

  it("asks for free space at once and every 30 s while connected; the figure stays when the engine goes", async () => {
    vi.useFakeTimers();
    let bytes = 1024 * 1024 * 5;
    shell.onRpc("system.diskFree", () => ({ bytes }));
    storeWith([], { settings: { "download.dir": "/home/u/Downloads" } });
    render(<MainWindowView />);
    await act(() => settle());
    const bar = () => document.querySelector(".status-bar")!.textContent!;
    expect(bar()).toContain("5 MB free");
    bytes = 1024 * 1024 * 6;
    await act(async () => {
      vi.advanceTimersByTime(29_999);
      await settle();
    });
    expect(shell.rpcCalls("system.diskFree")).toHaveLength(1);
    await act(async () => {
      vi.advanceTimersByTime(1);
      await settle();
    });
    expect(shell.rpcCalls("system.diskFree")).toEqual([
      { method: "system.diskFree", params: { path: "/home/u/Downloads" } },
      { method: "system.diskFree", params: { path: "/home/u/Downloads" } },
    ]);
    expect(bar()).toContain("6 MB free");
    act(() => uiStore.getState().setConnected(false));
    await act(async () => {
      vi.advanceTimersByTime(120_000);
      await settle();
    });
    expect(shell.rpcCalls("system.diskFree")).toHaveLength(2);
    expect(bar()).toContain("6 MB free");
    expect(bar()).toContain("Engine not connected");
  });

  it.each<[string, Record<string, unknown>, number, string[], string[]]>([
    ["no limits: free space, connection and toggle only", {}, 0, ["Engine connected"], ["Limited", "Slowed"]],
    ["a global and a smart limit", { "speed.global_limit": 300000 }, 102400, ["Limited to 293 KB/s", "Slowed for other apps: 100 KB/s"], []],
  ])("status bar: %s", (_name, settings, smartLimit, shown, hidden) => {
    storeWith([], { settings, smartLimit });
    render(<MainWindowView />);
    const text = document.querySelector(".status-bar")!.textContent!;
    for (const s of shown) expect(text).toContain(s);
    for (const s of hidden) expect(text).not.toContain(s);
  });
});

describe("taskbar progress", () => {
  it("follows the downloads through the shell, and clears when they pause", () => {
    storeWith([dl("d1", { state: "downloading", downloaded: 50, size: 100 }), dl("d2", { state: "downloading", downloaded: 30, size: null })]);
    render(<MainWindowView />);
    act(() => uiStore.setState({ downloads: RecordMap.from([["d1", dl("d1", { downloaded: 50 })], ["d2", dl("d2", { downloaded: 30, size: null })]]) }));
    expect(shell.commands("plugin:window|set_progress_bar")).toEqual([{ status: "normal", progress: 80 }, { status: "none" }]);
  });
});

describe("sidebar", () => {
  it("counts per entry without empty capsules; a click picks the filter", () => {
    storeWith([dl("d1", { state: "pending" }), dl("d2", { state: "failed" })]);
    render(<MainWindowView />);
    const nav = screen.getByRole("navigation", { name: "Downloads" });
    const entry = (name: string) => within(nav).getByRole("button", { name: new RegExp(`^${name}`) });
    expect(entry("All").textContent).toBe("All2");
    expect(entry("Downloading").textContent).toBe("Downloading");
    expect(entry("Unfinished").textContent).toBe("Unfinished2");
    expect(entry("All").getAttribute("aria-current")).toBe("true");
    fireEvent.click(entry("Failed"));
    expect(uiStore.getState().filter).toEqual({ kind: "failed" });
    expect(entry("Failed").getAttribute("aria-current")).toBe("true");
  });

  it("while the engine is away the add button cannot be used, the filters can", () => {
    storeWith([], { connected: false });
    render(<MainWindowView />);
    expect((screen.getByRole("button", { name: "More ways to add" }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getAllByRole("button", { name: "Add URL" })[0] as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: /^Completed/ }));
    expect(uiStore.getState().filter).toEqual({ kind: "completed" });
  });

  it("the speed panel shows 0 B/s and Nothing downloading; an unchanged speed adds no sample", () => {
    storeWith([]);
    render(<MainWindowView />);
    const panel = document.querySelector(".speed-panel")!;
    expect(panel.textContent).toContain("0 B/s");
    expect(panel.textContent).toContain("Nothing downloading");
    expect(panel.querySelectorAll("path")).toHaveLength(0);
    act(() => uiStore.setState({ totalSpeed: 2048 }));
    const line = panel.querySelectorAll("path")[1].getAttribute("d");
    act(() => uiStore.setState({ totalSpeed: 2048, downloads: RecordMap.from([["x", dl("x", { state: "downloading" })]]) }));
    expect(panel.querySelectorAll("path")[1].getAttribute("d")).toBe(line);
    expect(panel.textContent).toContain("1 downloading");
  });
});
