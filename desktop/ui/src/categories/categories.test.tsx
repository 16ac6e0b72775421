import "../test/domStubs";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { DialogHost } from "../dialogs/DialogHost";
import type { Category } from "../engine/types";
import { changeLanguage } from "../i18n";
import { uiStore } from "../store/uiStore";
import type { FakeShell } from "../test/fakeShell";
import { freshShell, settle } from "../test/harness";
import { sizeShown, sizeStored } from "./form";

let shell: FakeShell;
const video: Category = { id: 1, name: "video", icon: "film", color: "#c33", extensions: "mp4 mkv", dir: null, builtin: true, rules: [] };
const mine: Category = { id: 7, name: "Reports", icon: "file-text", extensions: "pdf", dir: "/r", builtin: false, rules: [{ kind: "min_size", value: "104857600" }] };

beforeEach(() => {
  shell = freshShell();
  changeLanguage("en");
  shell.onRpc("category.update", () => ({ ok: true }));
  shell.onRpc("category.create", () => ({ id: 12 }));
  shell.onRpc("category.delete", () => ({ ok: true }));
});

async function openCategories(categories: Category[]) {
  uiStore.setState({ categories });
  uiStore.getState().open({ kind: "categories" });
  render(<DialogHost />);
  await act(() => settle());
}
const params = (method: string) => shell.rpcCalls(method).map((c) => c.params);
const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
const input = (name: string) => screen.getByLabelText(name) as HTMLInputElement;

describe("size rules", () => {
  it.each<[string, string]>([
    ["104857600", "100"],
    ["1572864", "1.5"],
    ["0", ""],
    ["abc", ""],
    ["", ""],
  ])("stored %j shows %j", (stored, shown) => {
    expect(sizeShown(stored)).toBe(shown);
  });

  it.each<[string, string, string]>([
    ["1.5", "1572864", "1.5"],
    ["1.", "1048576", "1"],
    ["0", "", ""],
    ["x", "", ""],
    ["0.0000001", "", ""],
  ])("typing %j stores %j and the box shows %j", async (typed, stored, shown) => {
    expect(sizeStored(typed)).toBe(stored);
    await openCategories([mine]);
    const box = input("Value");
    fireEvent.change(box, { target: { value: typed } });
    expect(box.value).toBe(shown);
  });
});

describe("saving", () => {
  it("an edited built-in category keeps its name key, icon and colour", async () => {
    await openCategories([video, mine]);
    const name = input("Name");
    expect([name.value, name.disabled]).toEqual(["Video", true]);
    expect(screen.getByText("Built-in categories keep their name.")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Delete category" })).toBeNull();
    fireEvent.change(input("Extensions"), { target: { value: "mp4 mkv webm" } });
    fireEvent.click(button("Save"));
    await act(() => settle());
    expect(params("category.update")).toEqual([
      { id: 1, name: "video", extensions: "mp4 mkv webm", rules: [], icon: "film", color: "#c33" },
    ]);
  });

  it("a new category: name trimmed, a folder of spaces left out, empty rules dropped, then selected", async () => {
    await openCategories([video]);
    fireEvent.click(button("New category"));
    fireEvent.change(input("Name"), { target: { value: "  Mine " } });
    fireEvent.change(input("Default folder"), { target: { value: "   " } });
    for (let i = 0; i < 3; i++) fireEvent.click(button("Add a rule"));
    const values = screen.getAllByLabelText("Value") as HTMLInputElement[];
    fireEvent.change(values[0]!, { target: { value: " *.a.test" } });
    fireEvent.change(values[1]!, { target: { value: "   " } });
    fireEvent.change(screen.getAllByLabelText("Rule type")[2]!, { target: { value: "mime" } });
    fireEvent.change(screen.getAllByLabelText("Value")[2]!, { target: { value: "video/*" } });
    fireEvent.click(button("Save"));
    await act(() => settle());
    expect(params("category.create")).toEqual([
      { name: "Mine", extensions: "", rules: [{ kind: "domain", value: " *.a.test" }, { kind: "mime", value: "video/*" }] },
    ]);
    expect(button("Delete category")).toBeTruthy();
  });

  it("changing a rule's kind empties its value; moving swaps it with its neighbour", async () => {
    await openCategories([{ ...mine, rules: [{ kind: "min_size", value: "1048576" }, { kind: "mime", value: "a/b" }] }]);
    fireEvent.click(screen.getAllByRole("button", { name: "Move down" })[0]!);
    fireEvent.change(screen.getAllByLabelText("Rule type")[0]!, { target: { value: "domain" } });
    fireEvent.click(button("Save"));
    await act(() => settle());
    expect((params("category.update")[0] as { rules: unknown }).rules).toEqual([{ kind: "min_size", value: "1048576" }]);
  });

  it("a refusal opens the error dialog and keeps the form", async () => {
    shell.onRpc("category.update", () => {
      throw { code: -32602, message: "the category folder must be an absolute path", reason: "invalid" };
    });
    await openCategories([mine]);
    fireEvent.change(input("Default folder"), { target: { value: "relative/x" } });
    fireEvent.click(button("Save"));
    await act(() => settle());
    expect(uiStore.getState().dialogs.map((d) => d.kind)).toEqual(["categories", "error"]);
    expect(uiStore.getState().dialogs[1]!.code).toBe("invalid · the category folder must be an absolute path");
    expect(input("Default folder").value).toBe("relative/x");
  });

  it("deleting the only own category selects the first built-in one", async () => {
    await openCategories([video, mine]);
    fireEvent.click(button("Reports"));
    fireEvent.click(button("Delete category"));
    await act(() => settle());
    expect(params("category.delete")).toEqual([{ id: 7 }]);
    expect(input("Name").value).toBe("Video");
  });
});
