import "../test/domStubs";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { DialogHost } from "../dialogs/DialogHost";
import type { Category, Download } from "../engine/types";
import { changeLanguage } from "../i18n";
import { uiStore } from "../store/uiStore";
import type { FakeShell } from "../test/fakeShell";
import { freshShell, settle } from "../test/harness";
import { guessCategory, isSuspiciousName, previewFolder, recentFolders, rememberFolder } from "./model";

const cat = (id: number, name: string, extensions: string, extra: Partial<Category> = {}): Category => ({
  id,
  name,
  icon: "file",
  extensions,
  dir: null,
  builtin: true,
  rules: [],
  ...extra,
});
const video = cat(1, "video", "mp4 mkv");
const compressed = cat(2, "compressed", "zip gz");
const other = cat(7, "other", "");
const builtins = [video, compressed, other];

describe("isSuspiciousName", () => {
  it.each<[string, boolean]>([
    ["Q3 report.pdf.exe", true],
    ["invoice.pdf.exe", true],
    ["photo.JPEG.scr", true],
    ["notes.txt.desktop", true],
    ["song.mp3.sh", true],
    ["movie.mkv.AppImage", true],
    ["setup.exe", false],
    ["archive.tar.gz", false],
    ["report.exe", false],
    ["report.pdf", false],
    ["a.longer.exe", false],
    ["tool.exe.zip", false],
    ["x.pdf.exe.", false],
  ])("%j → %s", (name, want) => {
    expect(isSuspiciousName(name)).toBe(want);
  });
});

describe("category guess and folder preview", () => {
  const win = "C:\\Users\\me\\Downloads\\ORVANE";
  it.each<[string, string, string, boolean, Category[], string | undefined, string]>([
    ["a .mp4 goes into Video under a Windows-style folder", "clip.MP4", win, true, builtins, "video", `${win}\\Video`],
    ["sub-folders off keep the folder itself", "clip.mp4", win, false, builtins, "video", win],
    ["a category with its own folder wins", "clip.mp4", win, true, [cat(1, "video", "mp4", { dir: "/srv/films" }), other], "video", "/srv/films"],
    ["a name without a dot falls into other, which has no sub-folder", "README", "/home/me/dl", true, builtins, "other", "/home/me/dl"],
    ["an absolute folder with a backslash in a name keeps /", "a.zip", "/home/me/odd\\name", true, builtins, "compressed", "/home/me/odd\\name/Compressed"],
    ["a trailing separator is not doubled", "a.zip", "/home/me/dl/", true, builtins, "compressed", "/home/me/dl/Compressed"],
    ["the first category in the store's order wins", "a.gz", "/d", true, [cat(9, "Backups", "gz", { builtin: false }), ...builtins], "Backups", "/d"],
    ["no other category: nothing chosen", "a.xyz", "/d", true, [video], undefined, "/d"],
  ])("%s", (_, name, dir, subdirs, categories, want, folder) => {
    const guessed = guessCategory(name, categories);
    expect(guessed?.name).toBe(want);
    expect(previewFolder(dir, subdirs, guessed)).toBe(folder);
  });
});

describe("recent folders", () => {
  beforeEach(() => localStorage.clear());
  it("eleven confirmations keep the ten newest, newest first, without copies", () => {
    for (let i = 1; i <= 11; i++) rememberFolder(`/f${i}`);
    rememberFolder("/f5");
    expect(recentFolders()).toEqual(["/f5", "/f11", "/f10", "/f9", "/f8", "/f7", "/f6", "/f4", "/f3", "/f2"]);
  });
  it.each<[string, string]>([
    ["text that is not JSON", "{oops"],
    ["JSON that is not a list", '{"a":1}'],
  ])("%s reads as the empty list", (_, stored) => {
    localStorage.setItem("orvane.recentFolders", stored);
    expect(recentFolders()).toEqual([]);
  });
});

let shell: FakeShell;
const params = (method: string) => shell.rpcCalls(method).map((c) => c.params);
const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
const box = (label: string) => screen.getByLabelText(label) as HTMLInputElement;

const waiting: Download = {
  id: "d1",
  url: "https://h/file.bin",
  filename: "file.bin",
  dir: "/home/me/dl",
  size: 1000,
  downloaded: 0,
  state: "paused",
  category_id: 7,
  resumable: true,
};

beforeEach(() => {
  shell = freshShell();
  changeLanguage("en");
  localStorage.clear();
  shell.onRpc("system.diskFree", () => ({ bytes: 2 * 1024 ** 3 }));
  shell.onRpc("download.update", () => ({ ok: true }));
  shell.onRpc("download.resume", () => ({ ok: true }));
  shell.onRpc("download.queue", () => ({ ok: true }));
  shell.onRpc("download.remove", () => ({ ok: true }));
  shell.onRpc("download.add", () => ({ id: "n1" }));
  shell.onRpc("settings.set", () => ({ ok: true }));
});

async function openInfo(descriptor: Record<string, unknown>) {
  uiStore.setState({ categories: builtins, settings: { "download.dir": "/home/me/dl", "download.subdir_by_category": true } });
  uiStore.getState().open({ kind: "fileinfo", ...descriptor });
  render(<DialogHost />);
  await act(() => settle());
}
const kinds = () => uiStore.getState().dialogs.map((d) => d.kind);

describe("the confirmation road", () => {
  it.each<[string, string, string[], unknown]>([
    ["Start download, no changes", "Start download", ["download.update", "download.resume"], { id: "d1", category_id: 7 }],
    ["Download later, no changes", "Download later", ["download.update", "download.queue"], { id: "d1", category_id: 7 }],
  ])("%s: update with only the category, then the second call", async (_, press, methods, update) => {
    await openInfo({ url: waiting.url, download: waiting });
    await act(async () => fireEvent.click(button(press)));
    await act(() => settle());
    expect(shell.rpcCalls().map((c) => c.method).filter((m) => m !== "system.diskFree")).toEqual(methods);
    expect(params("download.update")).toEqual([update]);
    expect(kinds()).toEqual([]);
  });

  it("sends a changed name and folder, and a description", async () => {
    await openInfo({ url: waiting.url, download: waiting });
    fireEvent.change(box("Save as"), { target: { value: "renamed.bin" } });
    fireEvent.change(box("Folder"), { target: { value: "/elsewhere" } });
    fireEvent.change(box("Description (optional)"), { target: { value: " why " } });
    await act(async () => fireEvent.click(button("Start download")));
    await act(() => settle());
    expect(params("download.update")).toEqual([
      { id: "d1", filename: "renamed.bin", dir: "/elsewhere", category_id: 7, description: "why" },
    ]);
  });

  it("a refused update starts nothing: the download keeps waiting and the dialog stays", async () => {
    shell.onRpc("download.update", () => {
      throw { code: -32000, message: "a download with this name exists", reason: "invalid" };
    });
    await openInfo({ url: waiting.url, download: waiting });
    fireEvent.change(box("Save as"), { target: { value: "taken.bin" } });
    await act(async () => fireEvent.click(button("Start download")));
    await act(() => settle());
    expect(params("download.resume")).toEqual([]);
    expect(params("download.queue")).toEqual([]);
    expect(kinds()).toEqual(["fileinfo", "error"]);
    // Under the error dialog, and usable again once it closes.
    expect((screen.getByRole("button", { name: "Start download", hidden: true }) as HTMLButtonElement).disabled).toBe(false);
  });

  it.each<[string, () => void]>([
    ["Cancel", () => fireEvent.click(button("Cancel"))],
    ["the frame's closing", () => fireEvent.click(button("Close"))],
  ])("%s removes the waiting download, keeping its file", async (_, act_) => {
    await openInfo({ url: waiting.url, download: waiting });
    await act(async () => act_());
    await act(() => settle());
    expect(params("download.remove")).toEqual([{ ids: ["d1"], delete_files: false }]);
    expect(kinds()).toEqual([]);
  });

  it("a refused removal leaves the dialog open under the error", async () => {
    shell.onRpc("download.remove", () => {
      throw { code: -32000, message: "busy", reason: "db" };
    });
    await openInfo({ url: waiting.url, download: waiting });
    await act(async () => fireEvent.click(button("Cancel")));
    await act(() => settle());
    expect(kinds()).toEqual(["fileinfo", "error"]);
  });
});

describe("the new-link road", () => {
  it("probes the link alone, guesses the category and previews its folder; the add sends no folder", async () => {
    shell.onRpc("download.probe", () => ({ final_url: "https://h/v.mp4", filename: "v.mp4", size: 4096, resumable: true, mime: "video/mp4" }));
    await openInfo({ url: "https://h/v.mp4", extra: { referer: "https://h/", filename: "old.mp4", connections: 4 } });
    expect(params("download.probe")).toEqual([{ url: "https://h/v.mp4" }]);
    // The add options' name is kept over the probe's.
    expect(box("Save as").value).toBe("old.mp4");
    expect(box("Folder").value).toBe("/home/me/dl/Video");
    expect(screen.getByText("Resume supported")).toBeTruthy();
    expect(document.querySelector(".fileinfo-size")?.textContent).toBe("Size: 4 KB");
    await act(async () => fireEvent.click(button("Download later")));
    await act(() => settle());
    expect(params("download.add")).toEqual([
      { referer: "https://h/", filename: "old.mp4", connections: 4, url: "https://h/v.mp4", start: false, category: 1 },
    ]);
    expect(recentFolders()).toEqual(["/home/me/dl/Video"]);
  });

  it("a 404 shows the reason, names the file after the link and enables both buttons", async () => {
    shell.onRpc("download.probe", () => {
      throw { code: -32000, message: "HTTP 404", reason: "http_404" };
    });
    await openInfo({ url: "https://h/dir/missing%20file.zip", extra: {} });
    expect(screen.getByRole("alert").textContent).toBe("The file was not found on the server.");
    expect(box("Save as").value).toBe("missing file.zip");
    expect([button("Start download").disabled, button("Download later").disabled]).toEqual([false, false]);
  });

  it("a file larger than the free space blocks only Start download", async () => {
    shell.onRpc("download.probe", () => ({ final_url: "https://h/big.iso", filename: "big.iso", size: 5 * 1024 ** 3, resumable: false, mime: null }));
    await openInfo({ url: "https://h/big.iso", extra: {} });
    expect(screen.getByText("Not enough free space for this file.")).toBeTruthy();
    expect([button("Start download").disabled, button("Download later").disabled]).toEqual([true, false]);
  });

  it("an unknown size blocks nothing", async () => {
    shell.onRpc("download.probe", () => ({ final_url: "https://h/x", filename: "x", size: null, resumable: false, mime: null }));
    await openInfo({ url: "https://h/x", extra: {} });
    expect(screen.getByText("2 GB free in this folder")).toBeTruthy();
    expect(button("Start download").disabled).toBe(false);
  });

  it("changing the category after editing the folder leaves the folder", async () => {
    shell.onRpc("download.probe", () => ({ final_url: "https://h/a.zip", filename: "a.zip", size: 1, resumable: true, mime: null }));
    await openInfo({ url: "https://h/a.zip", extra: {} });
    expect(box("Folder").value).toBe("/home/me/dl/Compressed");
    fireEvent.change(box("Folder"), { target: { value: "/mine" } });
    fireEvent.change(screen.getByLabelText("Category"), { target: { value: "1" } });
    expect(box("Folder").value).toBe("/mine");
    await act(async () => fireEvent.click(button("Start download")));
    await act(() => settle());
    expect(params("download.add")).toEqual([{ url: "https://h/a.zip", start: true, filename: "a.zip", category: 1, dir: "/mine" }]);
  });

  it("Don't show again is stored before the add; a refusal adds nothing", async () => {
    shell.onRpc("download.probe", () => ({ final_url: "https://h/a.zip", filename: "a.zip", size: 1, resumable: true, mime: null }));
    shell.onRpc("settings.set", () => {
      throw { code: -32000, message: "download.show_confirm is set by your organisation", reason: "policy_locked" };
    });
    await openInfo({ url: "https://h/a.zip", extra: {} });
    fireEvent.click(screen.getByLabelText("Don't show this window again"));
    await act(async () => fireEvent.click(button("Start download")));
    await act(() => settle());
    expect(params("settings.set")).toEqual([{ values: { "download.show_confirm": false } }]);
    expect(params("download.add")).toEqual([]);
    expect(kinds()).toEqual(["fileinfo", "error"]);
  });

  it("the suspicious-name warning follows the typing and blocks nothing", async () => {
    shell.onRpc("download.probe", () => ({ final_url: "https://h/r.pdf", filename: "r.pdf", size: 1, resumable: true, mime: null }));
    await openInfo({ url: "https://h/r.pdf", extra: {} });
    expect(document.querySelector(".fileinfo-warning")).toBeNull();
    fireEvent.change(box("Save as"), { target: { value: "Q3 report.pdf.exe" } });
    expect(document.querySelector(".fileinfo-warning")?.textContent).toContain("“Q3 report.pdf.exe”");
    expect(button("Start download").disabled).toBe(false);
  });
});

describe("the focus", () => {
  it.each<[string, Record<string, unknown>]>([
    ["on the confirmation road at once", { url: waiting.url, download: waiting }],
    ["on the new-link road once the probe has answered", { url: "https://h/a.zip", extra: {} }],
  ])("Start download has it %s", async (_, descriptor) => {
    shell.onRpc("download.probe", () => ({ final_url: "https://h/a.zip", filename: "a.zip", size: 1, resumable: true, mime: null }));
    await openInfo(descriptor);
    expect(document.activeElement?.textContent).toBe("Start download");
  });
});
