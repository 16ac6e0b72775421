import "../test/domStubs";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DialogHost } from "../dialogs/DialogHost";
import type { Download } from "../engine/types";
import { changeLanguage } from "../i18n";
import { RecordMap } from "../lib/recordMap";
import { uiStore } from "../store/uiStore";
import type { FakeShell } from "../test/fakeShell";
import { freshShell, settle } from "../test/harness";
import { limitBytes, limitText, propertiesForm, propertiesUpdate } from "./model";

let shell: FakeShell;
beforeEach(() => {
  shell = freshShell();
  changeLanguage("en");
});
afterEach(() => vi.useRealTimers());

const dl = (fields: Partial<Download> = {}): Download => ({
  id: "d1",
  url: "https://files.example/a.bin",
  filename: "a.bin",
  dir: "/home/me/Downloads",
  size: 8000,
  downloaded: 2000,
  state: "downloading",
  resumable: true,
  speed_limit: 1500,
  connections: 8,
  description: "notes",
  category_id: 2,
  ...fields,
});

function show(kind: string, d: Download) {
  uiStore.setState({
    downloads: RecordMap.from([[d.id, d]]),
    categories: [
      { id: 1, name: "video", icon: "film", extensions: "", dir: null, builtin: true, rules: [] },
      { id: 2, name: "other", icon: "file", extensions: "", dir: null, builtin: true, rules: [] },
    ],
  });
  uiStore.getState().open({ kind, id: d.id });
  return render(<DialogHost />);
}

const kinds = () => uiStore.getState().dialogs.map((d) => d.kind);
const button = (name: string | RegExp) => screen.getByRole("button", { name }) as HTMLButtonElement;
const field = (name: string) => screen.getByLabelText(name) as HTMLInputElement;
const type = (el: HTMLInputElement, value: string) => fireEvent.change(el, { target: { value } });
const updates = () => shell.rpcCalls("download.update").map((c) => c.params);

describe("limit box", () => {
  it.each<[string, number]>([
    ["512", 524288],
    ["", 0],
    ["  ", 0],
    ["-3", 0],
    ["fast", 0],
    ["1.5", 1536],
    ["0", 0],
  ])("%j KB/s sends %d B/s", (text, bytes) => expect(limitBytes(text)).toBe(bytes));

  it.each<[unknown, string]>([
    [1500, "1"],
    [1536, "2"],
    [524288, "512"],
    [0, ""],
    [null, ""],
  ])("a limit of %j shows %j", (limit, text) => expect(limitText(limit)).toBe(text));

  it.each<[string, number]>([
    ["512", 524288],
    ["", 0],
  ])("Apply with %j sends %d", async (text, bytes) => {
    shell.onRpc("download.update", () => ({ ok: true }));
    show("progress", dl());
    expect(field("Limit this download to").value).toBe("1");
    type(field("Limit this download to"), text);
    fireEvent.click(button("Apply"));
    await act(() => settle());
    expect(updates()).toEqual([{ id: "d1", speed_limit: bytes }]);
  });
});

describe("progress dialog", () => {
  const eight = Array.from({ length: 8 }, (_, i) => ({ start: i * 1000, end: i * 1000 + 999, done: 250 }));

  it("polls the segments every second only while active", async () => {
    vi.useFakeTimers();
    shell.onRpc("download.segments", () => eight);
    show("progress", dl());
    await act(() => settle());
    const calls = () => shell.rpcCalls("download.segments").length;
    expect(calls()).toBe(1);
    expect(screen.getByRole("img", { name: "8 segments" }).children).toHaveLength(8);
    await act(async () => {
      vi.advanceTimersByTime(3000);
      await settle();
    });
    expect(calls()).toBe(4);

    // Paused: no more calls; resumed: at once and every second again.
    act(() => uiStore.setState({ downloads: RecordMap.from([["d1", dl({ state: "paused" })]]) }));
    await act(async () => {
      vi.advanceTimersByTime(10000);
      await settle();
    });
    expect(calls()).toBe(4);
    expect(screen.getByRole("img", { name: "8 segments" })).toBeTruthy();
    act(() => uiStore.setState({ downloads: RecordMap.from([["d1", dl({ state: "downloading" })]]) }));
    await act(async () => {
      vi.advanceTimersByTime(1000);
      await settle();
    });
    expect(calls()).toBe(6);
  });

  it("a dialog opened on a paused download asks once", async () => {
    vi.useFakeTimers();
    shell.onRpc("download.segments", () => eight);
    show("progress", dl({ state: "paused" }));
    await act(async () => {
      vi.advanceTimersByTime(5000);
      await settle();
    });
    expect(shell.rpcCalls("download.segments")).toHaveLength(1);
    expect(button("Resume")).toBeTruthy();
  });

  it.each<[string, Partial<Download>, unknown]>([
    ["one segment", {}, [{ start: 0, end: 7999, done: 10 }]],
    ["an unknown size", { size: null }, [{ start: 0, end: 10, done: 1 }, { start: 11, end: 20, done: 1 }]],
    ["a failed call", {}, null],
  ])("no strip for %s", async (_name, fields, answer) => {
    shell.onRpc("download.segments", () => {
      if (answer === null) throw { code: -32000, message: "no resume file", reason: "not_found" };
      return answer;
    });
    show("progress", dl(fields));
    await act(() => settle());
    expect(screen.queryByRole("img")).toBeNull();
    expect(kinds()).toEqual(["progress"]);
  });

  it("a finished download shows Open, dashes and no limit box", async () => {
    show("progress", dl({ state: "completed", downloaded: 8000 }));
    await act(() => settle());
    expect(button("Open")).toBeTruthy();
    expect(screen.queryByLabelText("Limit this download to")).toBeNull();
    const rows = [...document.querySelectorAll(".info-row")].map((r) => r.textContent);
    expect(rows).toEqual(expect.arrayContaining(["Speed—", "Time left—", "Connections—"]));
  });

  it("closes when the download leaves the store", async () => {
    show("progress", dl());
    act(() => uiStore.setState({ downloads: RecordMap.from([]) }));
    await act(() => settle());
    expect(kinds()).toEqual([]);
  });
});

describe("properties", () => {
  it.each<[string, Partial<Download>, Record<string, string>, Record<string, unknown> | null, boolean]>([
    ["only the name: an untouched 1500 B/s stays", { state: "paused" }, { "Save as": "b.bin" }, { filename: "b.bin" }, false],
    ["a new limit", { state: "paused" }, { "Speed limit (KB/s, 0 = unlimited)": "2" }, { speed_limit: 2048 }, false],
    ["a cleared limit", { state: "paused" }, { "Speed limit (KB/s, 0 = unlimited)": "" }, { speed_limit: 0 }, false],
    ["connections 0", { state: "paused" }, { Connections: "0" }, null, false],
    ["a cleared description", { state: "paused" }, { "Description (optional)": "" }, { description: "" }, false],
    ["nothing", { state: "paused" }, {}, null, false],
    ["a locked name while it runs", {}, { "Save as": "b.bin" }, null, false],
    ["only the address of a finished download", { state: "completed" }, { "New address for this download": " https://m.example/a " }, null, true],
  ])("%s", async (_name, fields, typed, sent, refreshed) => {
    shell.onRpc("download.update", () => ({ ok: true }));
    shell.onRpc("download.refreshLink", () => ({ ok: true }));
    show("properties", dl(fields));
    for (const [label, value] of Object.entries(typed)) type(field(label), value);
    fireEvent.click(button("Save"));
    await act(() => settle());
    expect(updates()).toEqual(sent === null ? [] : [{ id: "d1", ...sent }]);
    expect(shell.rpcCalls("download.refreshLink").map((c) => c.params)).toEqual(
      refreshed ? [{ id: "d1", new_url: "https://m.example/a" }] : [],
    );
    expect(kinds()).toEqual([]);
  });

  it("a category chosen on a download without one is sent, none is not", () => {
    const d = dl({ category_id: null, state: "paused" });
    const opened = propertiesForm(d);
    expect(propertiesUpdate(d, opened, { ...opened, category: "1" }, { name: false, url: false })).toEqual({ id: "d1", category_id: 1 });
    expect(propertiesUpdate(d, opened, opened, { name: false, url: false })).toBeNull();
  });

  it("a refused name keeps the form under the error; the address is still sent", async () => {
    shell.onRpc("download.update", () => {
      throw { code: -32000, message: "the name and folder can change only before the download runs", reason: "invalid" };
    });
    shell.onRpc("download.refreshLink", () => ({ ok: true }));
    show("properties", dl({ state: "paused" }));
    type(field("Save as"), "b.bin");
    type(field("New address for this download"), "https://m.example/b");
    fireEvent.click(button("Save"));
    await act(() => settle());
    expect(kinds()).toEqual(["properties", "error"]);
    expect(shell.rpcCalls("download.refreshLink")).toHaveLength(1);
    expect((screen.getByLabelText("Save as") as HTMLInputElement).value).toBe("b.bin");
  });

  it.each<[string, string, { algo: string; hash: string; ok: boolean | null }, string, Record<string, unknown>]>([
    ["empty: SHA-256 without a sign", "", { algo: "sha256", hash: "e3b0", ok: null }, "e3b0", { id: "d1" }],
    ["a wrong MD5", "0123456789abcdef0123456789abcdef", { algo: "md5", hash: "d41d8cd9", ok: false }, "✗ d41d8cd9", { id: "d1", expected: "0123456789abcdef0123456789abcdef" }],
    ["a right one", " sha256:e3b0 ", { algo: "sha256", hash: "e3b0", ok: true }, "✓ e3b0", { id: "d1", expected: "sha256:e3b0" }],
  ])("Verify now %s", async (_name, typed, answer, line, params) => {
    shell.onRpc("download.verify", () => answer);
    show("properties", dl({ state: "completed" }));
    type(field("Check the file's checksum"), typed);
    fireEvent.click(button("Verify now"));
    await act(() => settle());
    expect(shell.rpcCalls("download.verify").map((c) => c.params)).toEqual([params]);
    expect(screen.getByRole("status").textContent).toBe(line);
  });
});

describe("completion dialog", () => {
  it.each<[string, () => void, string[]]>([
    ["the frame's close", () => fireEvent.click(document.querySelector(".dialog-close")!), []],
    ["Close", () => fireEvent.click(screen.getAllByRole("button", { name: "Close" }).find((b) => !b.classList.contains("dialog-close"))!), []],
    ["Open", () => fireEvent.click(button("Open")), ["open_file"]],
    ["Open folder", () => fireEvent.click(button("Open folder")), ["show_in_folder"]],
  ])("%s with the box ticked turns the window off", async (_name, press, commands) => {
    shell.onRpc("settings.set", () => ({ ok: true }));
    show("complete", dl({ state: "completed" }));
    fireEvent.click(screen.getByRole("checkbox", { name: "Don't show this window again" }));
    press();
    expect(kinds()).toEqual([]);
    await act(() => settle());
    expect(shell.rpcCalls("settings.set").map((c) => c.params)).toEqual([{ values: { "download.show_complete": false } }]);
    expect(shell.calls.filter((c) => c.cmd === "open_file" || c.cmd === "show_in_folder").map((c) => c.cmd)).toEqual(commands);
  });
});
