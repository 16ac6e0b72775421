import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { freshShell, settle } from "../test/harness";
import type { FakeShell } from "../test/fakeShell";
import { dragDownloadFile, resetDragIcon } from "./drag";

let shell: FakeShell;
beforeEach(() => {
  shell = freshShell();
  resetDragIcon();
});
afterEach(() => vi.unstubAllGlobals());

const png = () => new Response(new Uint8Array([0x89, 0x50, 0x4e, 0x47]), { headers: { "content-type": "image/png" } });

describe("dragDownloadFile", () => {
  it("drags the one path with the icon as a data URL, read once for the page", async () => {
    const fetch = vi.fn(() => Promise.resolve(png()));
    vi.stubGlobal("fetch", fetch);
    await dragDownloadFile("/dl/a.zip");
    await dragDownloadFile("/dl/b.zip");
    expect(fetch).toHaveBeenCalledTimes(1);
    expect(fetch).toHaveBeenCalledWith("/icon.png");
    expect(shell.commands("plugin:drag|start_drag")).toEqual([
      { item: ["/dl/a.zip"], image: "data:image/png;base64,iVBORw==", options: { mode: "copy" } },
      { item: ["/dl/b.zip"], image: "data:image/png;base64,iVBORw==", options: { mode: "copy" } },
    ]);
  });

  it("ignores a missing icon and a refused drag", async () => {
    vi.stubGlobal("fetch", vi.fn(() => Promise.resolve(new Response("", { status: 404 }))));
    await expect(dragDownloadFile("/dl/a.zip")).resolves.toBeUndefined();
    expect(shell.calls).toEqual([]);
    vi.stubGlobal("fetch", vi.fn(() => Promise.resolve(png())));
    shell.on("plugin:drag|start_drag", () => {
      throw "Command plugin:drag|start_drag not allowed by ACL";
    });
    await settle();
    await expect(dragDownloadFile("/dl/a.zip")).resolves.toBeUndefined();
    expect(shell.commands("plugin:drag|start_drag")).toHaveLength(1);
  });
});
