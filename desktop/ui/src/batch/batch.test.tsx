import "../test/domStubs";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { DialogHost } from "../dialogs/DialogHost";
import type { Download } from "../engine/types";
import { changeLanguage } from "../i18n";
import { uiStore } from "../store/uiStore";
import type { FakeShell } from "../test/fakeShell";
import { freshShell, settle } from "../test/harness";

let shell: FakeShell;
const params = (method: string) => shell.rpcCalls(method).map((c) => c.params);
const button = (name: string | RegExp) => screen.getByRole("button", { name }) as HTMLButtonElement;
const links = () => screen.getByLabelText("Links") as HTMLTextAreaElement;
const kinds = () => uiStore.getState().dialogs.map((d) => d.kind);
const row = (url: string): Download => ({ id: url, url, filename: "", dir: "", size: null, downloaded: 0, state: "queued" });

// Probes that answer when the test releases them, one by one, in the order they were asked.
let probes: { url: string; answer: (size: number | null) => void; fail: () => void }[];

beforeEach(() => {
  shell = freshShell();
  changeLanguage("en");
  probes = [];
  shell.onRpc("download.addBatch", (p) => ({ ids: (p!.items as unknown[]).map((_, i) => String(i)) }));
  shell.onRpc(
    "download.probe",
    (p) =>
      new Promise((resolve, reject) =>
        probes.push({
          url: String(p!.url),
          answer: (size) => resolve({ final_url: p!.url, filename: "f", size, resumable: true, mime: null }),
          fail: () => reject({ code: -32000, message: "not found", reason: "http_404" }),
        }),
      ),
  );
  uiStore.setState({
    queues: [{ id: 1, name: "main", concurrency: 3, speed_limit: null, on_finish: "none", builtin: true, running: true }],
  });
});

async function openBatch(text?: string) {
  uiStore.getState().open(text === undefined ? { kind: "batch" } : { kind: "batch", text });
  render(<DialogHost />);
  await act(() => settle());
}

describe("the batch dialog", () => {
  it("a pattern previews its links and adds them waiting, with no queue while none is chosen", async () => {
    await openBatch();
    fireEvent.click(button("Pattern"));
    expect(button("Pattern").getAttribute("aria-pressed")).toBe("true");
    fireEvent.change(screen.getByLabelText("Address with a variable"), { target: { value: " https://h/file_[001-003].bin " } });
    expect(screen.getByText("First 3 links")).toBeTruthy();
    fireEvent.change(screen.getByLabelText("Folder"), { target: { value: " /dl " } });
    await act(async () => fireEvent.click(button("Add 3 links")));
    await act(() => settle());
    expect(params("download.addBatch")).toEqual([
      { items: ["001", "002", "003"].map((n) => ({ url: `https://h/file_${n}.bin`, dir: "/dl", start: false })) },
    ]);
    expect(kinds()).toEqual([]);
  });

  it.each<[string, string, string, string]>([
    ["the start after the end", "https://h/[3-1]", "1", "The start of the range comes after its end."],
    ["no range", "https://h/a.bin", "1", "Put a range in square brackets, e.g. [1-10]."],
    ["an empty step", "https://h/[1-3]", "", "The step must be a whole number of 1 or more."],
    ["too many", "https://h/[1-10001]", "1", "That is more than 10,000 links."],
    ["a magnet text", "magnet:?xt=[1-3]", "1", "No valid links found."],
  ])("%s shows its error and nothing can be added", async (_, pattern, step, text) => {
    await openBatch();
    fireEvent.click(button("Pattern"));
    fireEvent.change(screen.getByLabelText("Address with a variable"), { target: { value: pattern } });
    fireEvent.change(screen.getByLabelText("Step"), { target: { value: step } });
    expect(screen.getByRole("alert").textContent).toBe(text);
    expect(button(/^Add \d+ links?$/).disabled).toBe(true);
  });

  it("switching tabs keeps each mode's text", async () => {
    await openBatch("https://h/a");
    fireEvent.click(button("Pattern"));
    fireEvent.change(screen.getByLabelText("Address with a variable"), { target: { value: "https://h/[1-2]" } });
    fireEvent.click(button("List of links"));
    expect(links().value).toBe("https://h/a");
    fireEvent.click(button("Pattern"));
    expect((screen.getByLabelText("Address with a variable") as HTMLInputElement).value).toBe("https://h/[1-2]");
  });

  it("a cleared preview box leaves its link out, also after the list is edited", async () => {
    await openBatch("https://h/1 https://h/2 https://h/3 https://h/4");
    fireEvent.click(screen.getByLabelText("https://h/3"));
    expect(screen.getByText("3 links")).toBeTruthy();
    fireEvent.change(links(), { target: { value: "https://h/3 https://h/1 junk https://h/3" } });
    expect(screen.getByText("1 link")).toBeTruthy();
    await act(async () => fireEvent.click(button("Add 1 link")));
    await act(() => settle());
    expect(params("download.addBatch")).toEqual([{ items: [{ url: "https://h/1", start: false }] }]);
  });

  it("with more than 20 links only 20 show, and the rest is counted", async () => {
    await openBatch(Array.from({ length: 23 }, (_, i) => `https://h/${i}`).join("\n"));
    expect(screen.getByText("First 20 links")).toBeTruthy();
    expect(screen.getByText("…and 3 more")).toBeTruthy();
    expect(document.querySelectorAll(".batch-preview input[type=checkbox]")).toHaveLength(20);
  });

  it("checking sizes: the first press only checks, a failed link turns red and is left out of the add", async () => {
    await openBatch("https://h/a https://h/missing https://h/c");
    fireEvent.click(screen.getByLabelText("Check sizes before adding"));
    await act(async () => fireEvent.click(button("Check sizes")));
    expect(probes.map((p) => p.url)).toEqual(["https://h/a", "https://h/missing", "https://h/c"]);
    await act(async () => probes[0].answer(1024));
    expect(screen.getByText("Checking 1 of 3…")).toBeTruthy();
    await act(async () => probes[1].fail());
    await act(async () => probes[2].answer(null));
    expect(screen.getByText("Total size 1 KB")).toBeTruthy();
    expect(screen.getByText("1 link did not answer")).toBeTruthy();
    expect(screen.getByLabelText("https://h/missing").closest(".failed")).not.toBeNull();
    expect(params("download.addBatch")).toEqual([]);
    // The folder belongs to the add, not to the check.
    fireEvent.change(screen.getByLabelText("Folder"), { target: { value: "/dl" } });
    await act(async () => fireEvent.click(button("Add 2 links")));
    await act(() => settle());
    expect(params("download.addBatch")).toEqual([
      { items: [{ url: "https://h/a", dir: "/dl", start: false }, { url: "https://h/c", dir: "/dl", start: false }] },
    ]);
  });

  it("changing the list discards the check", async () => {
    await openBatch("https://h/a");
    fireEvent.click(screen.getByLabelText("Check sizes before adding"));
    await act(async () => fireEvent.click(button("Check sizes")));
    await act(async () => probes[0].answer(5));
    expect(button("Add 1 link")).toBeTruthy();
    fireEvent.change(links(), { target: { value: "https://h/a https://h/b" } });
    expect(button("Check sizes")).toBeTruthy();
  });

  it("closing during a check starts no further probes and adds nothing", async () => {
    await openBatch(Array.from({ length: 9 }, (_, i) => `https://h/${i}`).join("\n"));
    fireEvent.click(screen.getByLabelText("Check sizes before adding"));
    await act(async () => fireEvent.click(button("Check sizes")));
    expect(probes).toHaveLength(4);
    await act(async () => fireEvent.click(button("Cancel")));
    for (const p of probes.slice()) await act(async () => p.answer(1));
    await act(() => settle());
    expect([probes.length, params("download.addBatch"), kinds()]).toEqual([4, [], []]);
  });

  it("a refusal halfway leaves the kept links out of the next press", async () => {
    shell.onRpc("download.addBatch", () => {
      throw { code: -32000, message: "invalid URL", reason: "invalid" };
    });
    shell.onRpc("download.list", () => ({ items: [row("https://h/file_1.bin"), row("https://h/file_2.bin")] }));
    await openBatch();
    fireEvent.click(button("Pattern"));
    fireEvent.change(screen.getByLabelText("Address with a variable"), { target: { value: "https://h/file_[1-4].bin" } });
    await act(async () => fireEvent.click(button("Add 4 links")));
    await act(() => settle());
    expect(kinds()).toEqual(["batch", "error"]);
    uiStore.getState().close();
    await act(() => settle());
    shell.onRpc("download.addBatch", () => ({ ids: ["3", "4"] }));
    await act(async () => fireEvent.click(button("Add 2 links")));
    await act(() => settle());
    expect(params("download.addBatch")[1]).toEqual({
      items: [{ url: "https://h/file_3.bin", start: false }, { url: "https://h/file_4.bin", start: false }],
    });
  });

  it("an imported .txt is added after a line feed; only text files are offered", async () => {
    await openBatch("https://h/a");
    const chooser = document.querySelector('input[type="file"]') as HTMLInputElement;
    expect(chooser.accept).toBe(".txt,text/plain");
    const picked = new File(["https://h/b\n"], "list.txt", { type: "text/plain" });
    await act(async () => fireEvent.change(chooser, { target: { files: [picked] } }));
    // The file is read in the background; its load event ends the wait.
    await waitFor(() => expect(links().value).toBe("https://h/a\nhttps://h/b\n"));
  });

  it("a category and a queue chosen are sent with every item", async () => {
    uiStore.setState({
      categories: [{ id: 4, name: "video", icon: "film", extensions: "mp4", dir: null, builtin: true, rules: [] }],
      queues: [
        { id: 1, name: "main", concurrency: 3, speed_limit: null, on_finish: "none", builtin: true, running: true },
        { id: 2, name: "Night", concurrency: 1, speed_limit: null, on_finish: "none", builtin: false, running: false },
      ],
    });
    await openBatch("https://h/a");
    fireEvent.change(screen.getByLabelText("Category"), { target: { value: "4" } });
    fireEvent.change(screen.getByLabelText("Queue"), { target: { value: "2" } });
    await act(async () => fireEvent.click(button("Add 1 link")));
    await act(() => settle());
    expect(params("download.addBatch")).toEqual([{ items: [{ url: "https://h/a", category: 4, queue: 2, start: false }] }]);
  });
});
