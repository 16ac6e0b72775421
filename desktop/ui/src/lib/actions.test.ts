import { beforeEach, describe, expect, it, vi } from "vitest";
import type { Download } from "../engine/types";
import { uiStore } from "../store/uiStore";
import { freshShell } from "../test/harness";
import type { FakeShell } from "../test/fakeShell";
import {
  askRemove,
  copyLinks,
  handleLinkText,
  openDownload,
  pauseAll,
  pauseDownloads,
  restartDownloads,
  resumeAll,
  resumeDownloads,
  showDownloadInFolder,
  togglePauseSelection,
} from "./actions";
import { RecordMap } from "./recordMap";

let shell: FakeShell;

const d = (id: string, state: string): Download => ({
  id,
  url: `https://h/${id}`,
  filename: `${id}.zip`,
  dir: "/dl",
  size: 1,
  downloaded: 0,
  state,
});

function store(downloads: Download[], selected: string[] = []): void {
  uiStore.setState({ downloads: RecordMap.from(downloads.map((x) => [String(x.id), x] as const)), selected });
}

const sent = (method: string) => shell.rpcCalls(method).map((c) => (c.params as { ids: string[] }).ids);

beforeEach(() => {
  shell = freshShell();
});

describe("pause and resume", () => {
  const all = [
    d("done", "completed"),
    d("run", "downloading"),
    d("probe", "probing"),
    d("wait", "pending"),
    d("queued", "queued"),
    d("paused", "paused"),
    d("failed", "failed"),
    d("expired", "link_expired"),
  ];

  it.each<[string, () => Promise<void>, string, string[][]]>([
    ["resume sends the stopped ones", () => resumeDownloads(["done", "run", "paused", "failed", "expired", "queued", "wait"]), "download.resume", [["paused", "failed", "expired", "queued", "wait"]]],
    ["resume of completed and downloading sends nothing", () => resumeDownloads(["done", "run"]), "download.resume", []],
    ["pause sends active, queued and pending", () => pauseDownloads(["run", "probe", "queued", "wait", "paused", "done"]), "download.pause", [["run", "probe", "queued", "wait"]]],
    ["pause of a queued download sends it", () => pauseDownloads(["queued"]), "download.pause", [["queued"]]],
    ["an empty list never falls back to the selection", () => pauseDownloads([]), "download.pause", []],
    ["no ids act on the selection", () => pauseDownloads(), "download.pause", [["run"]]],
    ["null acts on the selection", () => resumeDownloads(null), "download.resume", [["paused"]]],
    ["ids the store does not hold are skipped", () => resumeDownloads(["gone", "paused"]), "download.resume", [["paused"]]],
    ["toggle pauses when any selected is active", () => togglePauseSelection(), "download.pause", [["run"]]],
    ["restart sends an empty list as it is", () => restartDownloads([]), "download.restart", [[]]],
    ["restart sends ids unfiltered", () => restartDownloads(["done", "gone"]), "download.restart", [["done", "gone"]]],
  ])("%s", async (_name, run, method, calls) => {
    store(all, ["run", "paused"]);
    await run();
    expect(sent(method)).toEqual(calls);
    expect(shell.calls.filter((c) => c.cmd !== "rpc" || c.args?.method !== method)).toEqual([]);
  });

  it("toggle resumes when nothing selected is active", async () => {
    store(all, ["paused", "done"]);
    await togglePauseSelection();
    expect(sent("download.resume")).toEqual([["paused"]]);
    expect(sent("download.pause")).toEqual([]);
  });

  it("pauseAll and resumeAll with no downloads send nothing", async () => {
    store([]);
    await pauseAll();
    await resumeAll();
    expect(shell.calls).toEqual([]);
  });

  it("a failed pause shows the error dialog and leaves the downloads", async () => {
    shell.onRpc("download.pause", () => {
      throw { code: -32000, message: "not found: download run", reason: "not_found" };
    });
    store(all);
    const before = uiStore.getState().downloads;
    await pauseDownloads(["run"]);
    expect(uiStore.getState().dialogs).toMatchObject([{ kind: "error", message: "That download no longer exists." }]);
    expect(uiStore.getState().downloads).toBe(before);
  });
});

describe("open, show and remove", () => {
  it.each<[string, () => Promise<void> | void, string[], unknown[]]>([
    ["open of a completed download opens its file", () => openDownload("a"), ["open_file"], []],
    ["open of an unfinished one opens its progress", () => openDownload("b"), [], [{ kind: "progress", id: "b" }]],
    ["open with no id takes the first selected", () => openDownload(), [], [{ kind: "progress", id: "b" }]],
    ["show in folder", () => showDownloadInFolder("a"), ["show_in_folder"], []],
    ["askRemove of the selection", () => askRemove(), [], [{ kind: "remove", ids: ["b", "a"] }]],
    ["askRemove of an empty list opens nothing", () => askRemove([]), [], []],
  ])("%s", async (_name, run, commands, dialogs) => {
    store([d("a", "completed"), d("b", "paused")], ["b", "a"]);
    await run();
    expect(shell.calls.map((c) => c.cmd)).toEqual(commands);
    for (const c of shell.calls) expect(c.args).toEqual({ path: "/dl/a.zip" });
    expect(uiStore.getState().dialogs).toEqual(dialogs);
  });

  it("open with no id and an empty selection does nothing", async () => {
    store([d("a", "completed")]);
    await openDownload();
    expect(shell.calls).toEqual([]);
    expect(uiStore.getState().dialogs).toEqual([]);
  });

  it("a refused open_file shows the shell's text as the detail", async () => {
    shell.on("open_file", () => {
      throw "no application for this file";
    });
    store([d("a", "completed")]);
    await openDownload("a");
    expect(uiStore.getState().dialogs).toMatchObject([{ kind: "error", code: "no application for this file" }]);
  });
});

describe("copyLinks", () => {
  it("writes the links in target order", async () => {
    const writeText = vi.fn().mockResolvedValue(undefined);
    vi.stubGlobal("navigator", { ...navigator, clipboard: { writeText } });
    store([d("a", "paused"), d("b", "paused")]);
    await copyLinks(["b", "gone", "a"]);
    await copyLinks([]);
    expect(writeText.mock.calls).toEqual([["https://h/b\nhttps://h/a"]]);
    vi.unstubAllGlobals();
  });
});

describe("handleLinkText", () => {
  it.each<[string, string, unknown]>([
    ["one link among words", "get this: https://h/a.zip now", { kind: "add", url: "https://h/a.zip" }],
    ["two links on one line", "https://h/a https://h/b", { kind: "batch", text: "https://h/a\nhttps://h/b" }],
    ["duplicates are kept", "https://h/a\n\thttps://h/a", { kind: "batch", text: "https://h/a\nhttps://h/a" }],
    ["no link", "just words", { kind: "add" }],
    ["a magnet link is no link", "magnet:?xt=urn:btih:abc", { kind: "add" }],
    ["a scheme in capitals", "HTTPS://H/A.ZIP", { kind: "add", url: "HTTPS://H/A.ZIP" }],
    ["ftp, ftps and sftp", "ftp://h/a ftps://h/b sftp://h/c", { kind: "batch", text: "ftp://h/a\nftps://h/b\nsftp://h/c" }],
    ["a scheme with nothing after it", "https://", { kind: "add" }],
    ["a link inside a word", "xhttps://h/a", { kind: "add" }],
    ["empty text", "", { kind: "add" }],
  ])("%s", (_name, text, dialog) => {
    handleLinkText(text);
    expect(uiStore.getState().dialogs).toEqual([dialog]);
  });
});
