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

const kinds = () => uiStore.getState().dialogs.map((d) => d.kind);
const button = (name: string | RegExp) => screen.getByRole("button", { name, hidden: true }) as HTMLButtonElement;
const sets = () => shell.rpcCalls("settings.set").map((c) => (c.params as { values: Record<string, unknown> }).values);
const adds = () => shell.rpcCalls("download.add").map((c) => c.params);
const testAdd = { url: "https://speed.quindel.com/__down?bytes=50000000", filename: "orvane-test-50MB.bin" };

function guide(settings: Record<string, unknown> = { "general.onboarded": false }) {
  uiStore.setState({ settings });
  uiStore.getState().open({ kind: "onboarding" });
  render(<DialogHost />);
}

async function toLastStep() {
  for (let i = 0; i < 4; i++) fireEvent.click(button("Next"));
  await act(() => settle());
}

const refusing = (method: string, times: number) => {
  let left = times;
  return () => {
    if (left-- > 0) throw { code: -32000, message: `${method} refused`, reason: "internal" };
    return method === "download.add" ? { id: "t", ids: ["t"] } : { ok: true };
  };
};

describe("leaving the guide", () => {
  it("Try a test download marks it done and adds the test file", async () => {
    shell.onRpc("settings.set", () => ({ ok: true })).onRpc("download.add", () => ({ id: "t", ids: ["t"] }));
    guide();
    await toLastStep();
    expect(screen.getByText("You're ready")).toBeTruthy();
    fireEvent.click(button("Try a test download"));
    await act(() => settle());
    expect(sets()).toEqual([{ "general.onboarded": true }]);
    expect(adds()).toEqual([testAdd]);
    expect(kinds()).toEqual([]);
  });

  // Leaving again does only what failed the first time: no second test download.
  it.each<[string, string, number, number]>([
    ["the mark fails once", "settings.set", 2, 1],
    ["the test download fails once", "download.add", 1, 2],
  ])("%s", async (_name, failing, markCalls, addCalls) => {
    shell
      .onRpc("settings.set", failing === "settings.set" ? refusing("settings.set", 1) : () => ({ ok: true }))
      .onRpc("download.add", failing === "download.add" ? refusing("download.add", 1) : () => ({ id: "t", ids: ["t"] }));
    guide();
    await toLastStep();
    fireEvent.click(button("Try a test download"));
    await act(() => settle());
    expect(kinds()).toEqual(["onboarding", "error"]);
    act(() => uiStore.getState().close());
    fireEvent.click(button("Try a test download"));
    await act(() => settle());
    expect(sets()).toHaveLength(markCalls);
    expect(adds()).toEqual(Array(addCalls).fill(testAdd));
    expect(kinds()).toEqual([]);
  });

  it("the frame's close on step 3 marks it done and adds nothing", async () => {
    shell.onRpc("settings.set", () => ({ ok: true }));
    guide();
    fireEvent.click(button("Next"));
    fireEvent.click(button("Next"));
    expect(screen.getByText("Where should downloads go?")).toBeTruthy();
    fireEvent.click(document.querySelector(".dialog-close")!);
    await act(() => settle());
    expect(sets()).toEqual([{ "general.onboarded": true }]);
    expect(adds()).toEqual([]);
    expect(kinds()).toEqual([]);
  });

  it("Skip after a test download that worked only marks it done", async () => {
    shell.onRpc("settings.set", refusing("settings.set", 1)).onRpc("download.add", () => ({ id: "t", ids: ["t"] }));
    guide();
    await toLastStep();
    fireEvent.click(button("Try a test download"));
    await act(() => settle());
    act(() => uiStore.getState().close());
    fireEvent.click(button("Start using ORVANE"));
    await act(() => settle());
    expect(adds()).toHaveLength(1);
    expect(kinds()).toEqual([]);
  });
});

describe("choices", () => {
  it("a language saves at once and is marked once the engine took it", async () => {
    shell.onRpc("settings.set", () => ({ ok: true }));
    guide();
    const arabic = screen.getByRole("button", { name: "العربية" });
    expect(arabic.getAttribute("aria-pressed")).toBe("false");
    fireEvent.click(arabic);
    await act(() => settle());
    expect(sets()).toEqual([{ "general.language": "ar" }]);
    expect(screen.getByRole("button", { name: "العربية", hidden: true }).getAttribute("aria-pressed")).toBe("true");
  });

  it("a refused theme opens the error and stays unmarked", async () => {
    shell.onRpc("settings.set", () => {
      throw { code: -32000, message: "This setting is set by your organisation and cannot be changed here.", reason: "locked" };
    });
    guide();
    fireEvent.click(button("Next"));
    fireEvent.click(button("Dark"));
    await act(() => settle());
    expect(kinds()).toEqual(["onboarding", "error"]);
    expect(button("Dark").getAttribute("aria-pressed")).toBe("false");
  });

  it.each<[string, Record<string, unknown>, boolean]>([
    ["absent", {}, true],
    ["off", { "download.subdir_by_category": false }, false],
  ])("the per-category box with the setting %s", (_name, settings, ticked) => {
    guide(settings);
    fireEvent.click(button("Next"));
    fireEvent.click(button("Next"));
    expect((screen.getByRole("checkbox", { name: "Sort files into a folder per category" }) as HTMLInputElement).checked).toBe(ticked);
  });

  it("a picked folder is saved, a cancelled picker saves nothing", async () => {
    let answer: string | null = null;
    shell.onRpc("settings.set", () => ({ ok: true })).on("plugin:dialog|open", () => answer);
    guide({ "download.dir": "/home/me/Downloads" });
    fireEvent.click(button("Next"));
    fireEvent.click(button("Next"));
    fireEvent.click(button("Browse…"));
    await act(() => settle());
    answer = "/data/dl";
    fireEvent.click(button("Browse…"));
    await act(() => settle());
    expect(shell.commands("plugin:dialog|open")).toEqual([
      { directory: true, defaultPath: "/home/me/Downloads" },
      { directory: true, defaultPath: "/home/me/Downloads" },
    ]);
    expect(sets()).toEqual([{ "download.dir": "/data/dl" }]);
  });
});
