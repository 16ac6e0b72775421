import { act, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { DialogFrame } from "../blocks/DialogFrame";
import { readClipboardText } from "./clipboard";

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

function pasteGives(text: string | null) {
  return vi.fn((command: string) => {
    if (command !== "paste" || text === null) return false;
    const field = document.activeElement as HTMLTextAreaElement;
    field.value = text;
    return true;
  });
}

describe("readClipboardText", () => {
  it("takes what a paste into a hidden field gives, and leaves nothing behind", async () => {
    (document as { execCommand: unknown }).execCommand = pasteGives("https://h/a.zip");
    const readText = vi.fn().mockResolvedValue("");
    vi.stubGlobal("navigator", { ...navigator, clipboard: { readText } });
    const button = document.body.appendChild(document.createElement("button"));
    button.focus();
    await expect(readClipboardText()).resolves.toBe("https://h/a.zip");
    expect(readText).not.toHaveBeenCalled();
    expect(document.querySelectorAll("textarea")).toHaveLength(0);
    expect(document.activeElement).toBe(button);
    button.remove();
  });

  it.each<[string, () => Promise<string>, string]>([
    ["falls back to the asynchronous reading when paste is refused", () => Promise.resolve("from async"), "from async"],
    ["answers empty when both fail", () => Promise.reject(new DOMException("no", "NotAllowedError")), ""],
  ])("%s", async (_name, readText, expected) => {
    (document as { execCommand: unknown }).execCommand = pasteGives(null);
    vi.stubGlobal("navigator", { ...navigator, clipboard: { readText } });
    await expect(readClipboardText()).resolves.toBe(expected);
  });
});

describe("readClipboardText inside a focus trap", () => {
  it.each<[string, number]>([
    ["an open dialog keeps the reading working", 1],
    ["and again, once the trap knows its last focused element", 2],
  ])("%s", async (_name, reads) => {
    (document as { execCommand: unknown }).execCommand = pasteGives("https://h/b.zip");
    vi.stubGlobal("navigator", { ...navigator, clipboard: { readText: () => Promise.resolve("") } });
    const view = render(
      <DialogFrame title="t" onClose={() => {}} footer={<button type="button">ok</button>}>
        body
      </DialogFrame>,
    );
    const ok = screen.getByRole("button", { name: "ok" });
    act(() => ok.focus());
    for (let i = 0; i < reads; i++) await expect(readClipboardText()).resolves.toBe("https://h/b.zip");
    expect(document.activeElement).toBe(ok);
    expect(document.querySelectorAll("textarea")).toHaveLength(0);
    view.unmount();
  });
});
