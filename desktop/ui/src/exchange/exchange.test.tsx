import "../test/domStubs";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { DialogHost } from "../dialogs/DialogHost";
import { changeLanguage } from "../i18n";
import { uiStore } from "../store/uiStore";
import type { FakeShell } from "../test/fakeShell";
import { freshShell, settle } from "../test/harness";

let shell: FakeShell;
beforeEach(() => {
  shell = freshShell();
  changeLanguage("en");
});

async function openDialog() {
  uiStore.getState().open({ kind: "importExport" });
  render(<DialogHost />);
  await act(() => settle());
}
const button = (name: string | RegExp) => screen.getByRole("button", { name }) as HTMLButtonElement;
const item = (url: string, ok: boolean, reason?: string) => ({ url, filename: "f", ok, ...(reason ? { reason } : {}) });

describe("export", () => {
  it("settings are always JSON, named orvane-settings.json; the chosen CSV comes back for downloads", async () => {
    shell.on("plugin:dialog|save", () => "/home/u/out.json");
    shell.onRpc("export.run", () => ({ count: 42 }));
    await openDialog();
    fireEvent.click(button("Export"));
    const format = screen.getByLabelText("Format") as HTMLSelectElement;
    fireEvent.change(format, { target: { value: "csv" } });
    fireEvent.change(screen.getByLabelText("What"), { target: { value: "settings" } });
    expect([format.value, format.disabled]).toEqual(["json", true]);
    expect(screen.getByText("Settings are saved without the API token or passwords.")).toBeTruthy();
    fireEvent.click(button("Export…"));
    await act(() => settle());
    expect(shell.commands("plugin:dialog|save")).toEqual([{ defaultPath: "orvane-settings.json", filters: [{ name: "JSON", extensions: ["json"] }] }]);
    expect(shell.rpcCalls("export.run")[0]!.params).toEqual({ path: "/home/u/out.json", format: "json", what: "settings" });
    expect(screen.getByText("Exported 42 items.")).toBeTruthy();
    fireEvent.change(screen.getByLabelText("What"), { target: { value: "downloads" } });
    expect(format.value).toBe("csv");
  });

  it("a cancelled save dialog sends nothing and shows no status", async () => {
    shell.on("plugin:dialog|save", () => null);
    await openDialog();
    fireEvent.click(button("Export"));
    fireEvent.click(button("Export…"));
    await act(() => settle());
    expect(shell.rpcCalls("export.run")).toEqual([]);
    expect(screen.queryByText(/Exported/)).toBeNull();
  });
});

describe("import", () => {
  it("previews a chosen file, imports the acceptable links and shows the run's items and counts", async () => {
    shell.on("plugin:dialog|open", () => "/home/u/list.txt");
    shell.onRpc("import.preview", () => ({
      items: [item("https://a.test/1", true), item("https://a.test/2", true), item("https://a.test/3", true), item("https://a.test/1", false, "duplicate")],
      added: 0,
      failed: 0,
    }));
    shell.onRpc("import.run", () => ({
      items: [item("https://a.test/1", true), item("https://a.test/2", true), item("https://a.test/3", true), item("https://a.test/1", false, "disk_full")],
      added: 3,
      failed: 1,
    }));
    await openDialog();
    expect(screen.queryByRole("button", { name: "Import from IDM on this computer" })).toBeNull();
    fireEvent.click(button("Choose a file…"));
    await act(() => settle());
    expect(shell.commands("plugin:dialog|open")).toEqual([
      { multiple: false, filters: [{ name: "Download lists", extensions: ["txt", "csv", "json", "ef2", "aria2", "lst"] }] },
    ]);
    expect(shell.rpcCalls("import.preview")[0]!.params).toEqual({ path: "/home/u/list.txt", format: "auto" });
    const list = () => screen.getByRole("list", { name: "Preview" }).textContent;
    expect(list()).toContain("Duplicate");
    fireEvent.click(button("Import 3 links"));
    await act(() => settle());
    expect(shell.rpcCalls("import.run")[0]!.params).toEqual({ path: "/home/u/list.txt", format: "auto" });
    expect(screen.getByText("Added 3, skipped 1.")).toBeTruthy();
    expect(list()).toContain("disk_full");
    expect(screen.queryByRole("button", { name: /^Import \d/ })).toBeNull();
    fireEvent.click(button("Choose a file…"));
    await act(() => settle());
    expect(screen.queryByText("Added 3, skipped 1.")).toBeNull();
  });

  it("a preview of only duplicates offers nothing to import; a failed preview leaves none", async () => {
    shell.on("plugin:dialog|open", () => "/l.txt");
    shell.onRpc("import.preview", () => ({ items: [item("https://a.test/1", false, "duplicate"), item("x", false)], added: 0, failed: 0 }));
    await openDialog();
    fireEvent.click(button("Choose a file…"));
    await act(() => settle());
    expect(button("Import 0 links").disabled).toBe(true);
    expect(screen.getByRole("list", { name: "Preview" }).textContent).toBe("Duplicatehttps://a.test/1Invalidx");
    shell.onRpc("import.preview", () => {
      throw { code: -32000, message: "unknown format", reason: "import_format" };
    });
    fireEvent.click(button("Choose a file…"));
    await act(() => settle());
    expect(screen.queryByRole("list", { name: "Preview" })).toBeNull();
    expect(uiStore.getState().dialogs.map((d) => d.kind)).toEqual(["importExport", "error"]);
  });
});
