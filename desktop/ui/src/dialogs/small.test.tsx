import "../test/domStubs";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import type { Download } from "../engine/types";
import { changeLanguage } from "../i18n";
import { RecordMap } from "../lib/recordMap";
import { uiStore } from "../store/uiStore";
import type { FakeShell } from "../test/fakeShell";
import { freshShell, settle } from "../test/harness";
import { DialogHost } from "./DialogHost";

let shell: FakeShell;
let clipboard: string[] = [];
beforeEach(() => {
  shell = freshShell();
  changeLanguage("en");
  clipboard = [];
  Object.defineProperty(navigator, "clipboard", {
    configurable: true,
    value: { writeText: (text: string) => Promise.resolve(void clipboard.push(text)) },
  });
});

const kinds = () => uiStore.getState().dialogs.map((d) => d.kind);
const button = (name: string | RegExp) => screen.getByRole("button", { name }) as HTMLButtonElement;

function host(...descriptors: Record<string, unknown>[]) {
  for (const d of descriptors) uiStore.getState().open(d as never);
  return render(<DialogHost />);
}

const dl = (id: string, state: string): Download => ({ id, url: "u", filename: id, dir: "/d", size: 1, downloaded: 0, state });

describe("remove", () => {
  it.each<[string, Record<string, unknown>, string, boolean]>([
    ["from the row menu: ticked", { ids: ["a"], withFiles: true }, "Delete 1 download?", true],
    ["with the Delete key: unticked", { ids: ["a", "b", "c"] }, "Delete 3 downloads?", false],
  ])("%s", async (_name, fields, title, ticked) => {
    shell.onRpc("download.remove", () => ({ ok: true }));
    host({ kind: "remove", ...fields });
    expect(screen.getByRole("dialog", { name: title })).toBeTruthy();
    const box = screen.getByRole("checkbox", { name: "Also move the files to the recycle bin" }) as HTMLInputElement;
    expect(box.checked).toBe(ticked);
    expect(document.activeElement).toBe(button("Delete"));
    fireEvent.click(box);
    fireEvent.click(button("Delete"));
    await act(() => settle());
    expect(shell.rpcCalls("download.remove")).toEqual([
      { method: "download.remove", params: { ids: fields.ids, delete_files: !ticked } },
    ]);
    expect(kinds()).toEqual([]);
  });

  it("a failure opens the error above and the dialog stays", async () => {
    shell.onRpc("download.remove", () => {
      throw { code: -32000, message: "busy", reason: "internal" };
    });
    host({ kind: "remove", ids: ["a"] });
    fireEvent.click(button("Delete"));
    await act(() => settle());
    expect(kinds()).toEqual(["remove", "error"]);
  });

  it("finishing under a countdown that came meanwhile closes itself, not the countdown", async () => {
    let done!: (v: unknown) => void;
    shell.onRpc("download.remove", () => new Promise((r) => (done = r)));
    host({ kind: "remove", ids: ["a"] });
    fireEvent.click(button("Delete"));
    act(() => uiStore.getState().open({ kind: "countdown", action: "shutdown", seconds: 60 }));
    await act(async () => {
      done({ ok: true });
      await settle();
    });
    expect(kinds()).toEqual(["countdown"]);
  });
});

describe("quit", () => {
  it("counts running downloads live; Exit stops the engine, then the program, even when the engine is gone", async () => {
    uiStore.setState({ downloads: RecordMap.from([["a", dl("a", "downloading")], ["b", dl("b", "merging")], ["c", dl("c", "paused")]]) });
    shell.onRpc("system.shutdown", () => {
      throw { code: -32099, message: "the ORVANE engine is not connected", reason: null };
    });
    host({ kind: "quit" });
    expect(screen.getByRole("dialog", { name: "Exit ORVANE?" }).textContent).toContain("2 downloads are running.");
    act(() => uiStore.setState({ downloads: uiStore.getState().downloads.set("b", dl("b", "completed")) }));
    expect(screen.getByRole("dialog").textContent).toContain("1 download is running. It will continue");
    fireEvent.click(button("Exit"));
    await act(() => settle());
    const order = shell.calls.map((c) => (c.cmd === "rpc" ? c.args?.method : c.cmd));
    expect(order).toEqual(["system.shutdown", "quit"]);
  });

  it("none running uses the plural form", () => {
    host({ kind: "quit" });
    expect(screen.getByRole("dialog").textContent).toContain("0 downloads are running.");
  });
});

describe("error", () => {
  it("an empty code shows no copy button and no code line", () => {
    host({ kind: "error", title: "Something went wrong", message: "ORVANE could not complete this action.", code: "" });
    expect(screen.getByRole("alert").textContent).toBe("ORVANE could not complete this action.");
    expect(screen.queryByRole("button", { name: "Copy details" })).toBeNull();
    expect(document.querySelector(".dialog-code")).toBeNull();
  });

  it("copies the message and the code on two lines, then says Copied", async () => {
    host({ kind: "error", title: "T", message: "That request was not valid.", code: "invalid_params · bad id" });
    expect(document.activeElement).toBe(button("OK"));
    fireEvent.click(button("Copy details"));
    await act(() => settle());
    expect(clipboard).toEqual(["That request was not valid.\ninvalid_params · bad id"]);
    expect(button("Copied")).toBeTruthy();
    fireEvent.click(button("OK"));
    expect(kinds()).toEqual([]);
  });
});

describe("about", () => {
  it.each<[string, boolean, string[], string[]]>([
    ["with the engine", true, ["Version 1.4.0 · Engine 1.3.9", "/home/u/.local/share/orvane"], []],
    ["without the engine: the program's version only", false, ["Version 1.4.0"], ["Engine", "/home/u"]],
  ])("%s", async (_name, engine, shown, hidden) => {
    shell.on("plugin:app|version", () => "1.4.0");
    shell.onRpc("system.info", () => {
      if (!engine) throw { code: -32099, message: "the ORVANE engine is not connected", reason: null };
      return { version: "1.3.9", data_dir: "/home/u/.local/share/orvane" };
    });
    host({ kind: "about" });
    await act(() => settle());
    const text = screen.getByRole("dialog", { name: "About ORVANE" }).textContent!;
    for (const s of shown) expect(text).toContain(s);
    for (const s of hidden) expect(text).not.toContain(s);
  });
});

describe("leftover files", () => {
  it("sums every file into the text and the button, and cleans them all", async () => {
    shell.onRpc("system.cleanOrphans", () => ({ removed: 2 }));
    host({ kind: "orphans", items: [{ path: "/d/a.orvanepart", size: 1024 }, { path: "/d/b.orvanepart", size: 2048 }] });
    expect(screen.getByRole("dialog").textContent).toContain("ORVANE found 2 temporary files (3 KB)");
    fireEvent.click(button("Delete (3 KB)"));
    await act(() => settle());
    expect(shell.rpcCalls("system.cleanOrphans")).toEqual([
      { method: "system.cleanOrphans", params: { paths: ["/d/a.orvanepart", "/d/b.orvanepart"] } },
    ]);
    expect(kinds()).toEqual([]);
  });
});

describe("update", () => {
  it("installs on the set channel; a refusal shows the shell's text and the dialog is usable again", async () => {
    let refuse!: (reason: unknown) => void;
    shell.on("install_update", () => new Promise((_, reject) => (refuse = reject)));
    uiStore.setState({ settings: { "update.channel": "beta" } });
    host({ kind: "update", info: { version: "2.0.0", notes: "Faster.\nSmaller." } });
    expect(screen.getByRole("dialog").textContent).toContain("ORVANE 2.0.0 is ready to install.");
    expect(document.querySelector(".update-notes")!.textContent).toBe("Faster.\nSmaller.");
    fireEvent.click(button("Install and restart"));
    expect(button("Installing…").disabled).toBe(true);
    expect(button("Later").disabled).toBe(true);
    await act(async () => {
      refuse("ORVANE is up to date");
      await settle();
    });
    expect(shell.commands("install_update")).toEqual([{ channel: "beta" }]);
    expect(uiStore.getState().dialogs.at(-1)).toEqual({
      kind: "error",
      title: "Something went wrong",
      message: "ORVANE could not complete this action.",
      code: "ORVANE is up to date",
    });
    // The error dialog above hides the rest from assistive technology.
    expect((screen.getByRole("button", { name: "Install and restart", hidden: true }) as HTMLButtonElement).disabled).toBe(false);
  });

  it("without notes no box; the channel is stable when unset", async () => {
    host({ kind: "update", info: { version: "2.0.0", notes: null } });
    expect(document.querySelector(".update-notes")).toBeNull();
    fireEvent.click(button("Install and restart"));
    await act(() => settle());
    expect(shell.commands("install_update")).toEqual([{ channel: "stable" }]);
  });
});
