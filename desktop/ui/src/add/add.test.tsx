import "../test/domStubs";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { DialogHost } from "../dialogs/DialogHost";
import type { Download } from "../engine/types";
import { changeLanguage } from "../i18n";
import { RecordMap } from "../lib/recordMap";
import { uiStore } from "../store/uiStore";
import type { FakeShell } from "../test/fakeShell";
import { freshShell, settle } from "../test/harness";
import { addOptions, batchItems, emptyAdvanced, parseHeaders, routeLink, type AdvancedValues } from "./model";

// The clipboard answers when the test says so.
let clipboard: { resolve: (text: string) => void } | null = null;
vi.mock("../lib/clipboard", () => ({
  readClipboardText: () => new Promise<string>((resolve) => (clipboard = { resolve })),
}));

describe("the add options", () => {
  const values = (over: Partial<AdvancedValues>): AdvancedValues => ({ ...emptyAdvanced, ...over });
  it.each<[string, Partial<AdvancedValues>, Record<string, unknown>]>([
    ["a header twice: the later wins; no colon and an empty name are skipped", { headers: "X: 1\nno colon here\nX: 2\n: empty" }, { headers: { X: "2" } }],
    ["an empty value is skipped, a value keeps its own colons", { headers: "A:\nB: c:d \r" }, { headers: { B: "c:d" } }],
    ["no readable header line: no headers", { headers: "nothing\n" }, {}],
    ["connections 0 is not sent", { connections: "0" }, {}],
    ["connections that are no number are not sent", { connections: "many" }, {}],
    ["connections 8", { connections: "8" }, { connections: 8 }],
    ["texts are trimmed, empty ones left out", { filename: "  a.bin ", referer: " ", cookies: "k=v", checksum: " sha256:ab " }, { filename: "a.bin", cookies: "k=v", checksum: "sha256:ab" }],
  ])("%s", (_, over, want) => {
    expect(addOptions(values(over))).toEqual(want);
  });

  it("parseHeaders of nothing is absent, not an empty object", () => {
    expect(parseHeaders("")).toBeUndefined();
  });

  it("a file name never reaches the items of several links; the rest goes to each", () => {
    const items = batchItems(["https://h/a", "magnet:?xt=urn:btih:1"], { filename: "x.bin", checksum: "ab", connections: 2 });
    expect(items).toEqual([
      { url: "https://h/a", start: false, checksum: "ab", connections: 2 },
      { url: "magnet:?xt=urn:btih:1", start: false, checksum: "ab", connections: 2 },
    ]);
  });
});

describe("where one link goes", () => {
  const options = { filename: "f.bin", cookies: "c=1", referer: "https://r/", connections: 3 };
  it.each<[string, string, unknown]>([
    ["a META4 path with a query: the Metalink call, started, nothing else", "https://h/set.META4?x=1", { kind: "metalink", params: { url: "https://h/set.META4?x=1", start: true } }],
    ["a .metalink before a fragment", "http://h/a.metalink#top", { kind: "metalink", params: { url: "http://h/a.metalink#top", start: true } }],
    ["an ftp link: add with the options, no start", "ftp://h/a.iso", { kind: "add", params: { url: "ftp://h/a.iso", ...options } }],
    ["a torrent link with a fragment: add, no start", "https://h/a.torrent#x", { kind: "add", params: { url: "https://h/a.torrent#x", ...options } }],
    ["a magnet link: add", "magnet:?xt=urn:btih:abc", { kind: "add", params: { url: "magnet:?xt=urn:btih:abc", ...options } }],
    ["a video page: the video dialog with the request options only", "https://www.youtube.com/watch?v=abc", { kind: "dialog", dialog: { kind: "video", src: { url: "https://www.youtube.com/watch?v=abc", cookies: "c=1", referer: "https://r/" } } }],
    ["a file link: the file-information dialog with the options", "HTTPS://h/a.zip", { kind: "dialog", dialog: { kind: "fileinfo", url: "HTTPS://h/a.zip", extra: options } }],
    ["meta4 only in the query is a file link", "https://h/get?f=a.meta4", { kind: "dialog", dialog: { kind: "fileinfo", url: "https://h/get?f=a.meta4", extra: options } }],
  ])("%s", (_, link, want) => {
    expect(routeLink(link, options)).toEqual(want);
  });
});

let shell: FakeShell;
const params = (method: string) => shell.rpcCalls(method).map((c) => c.params);
const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
const address = () => screen.getByLabelText("Address") as HTMLTextAreaElement;
const dialogs = () => uiStore.getState().dialogs;
const listed = (id: string, url: string): Download => ({ id, url, filename: "x", dir: "/d", size: null, downloaded: 0, state: "completed" });

beforeEach(() => {
  shell = freshShell();
  changeLanguage("en");
  clipboard = null;
  shell.onRpc("download.add", () => ({ id: "n" }));
  shell.onRpc("download.addBatch", () => ({ ids: ["a", "b"] }));
  shell.onRpc("download.addMetalink", () => ({ ids: ["m"] }));
});

async function openAdd(descriptor: Record<string, unknown> = {}, downloads: Download[] = []) {
  uiStore.setState({ downloads: RecordMap.from(downloads.map((d) => [d.id, d] as const)) });
  uiStore.getState().open({ kind: "add", ...descriptor });
  render(<DialogHost />);
  await act(() => settle());
}
const type = (text: string) => fireEvent.change(address(), { target: { value: text } });

describe("the add dialog", () => {
  it.each<[string, string, string, string]>([
    ["one web link on the clipboard fills the box", "", " https://h/a.zip \n", "https://h/a.zip"],
    ["plain words leave it empty", "", "hello there", ""],
    ["what was typed first stays", "https://typed/x", "https://h/a.zip", "https://typed/x"],
  ])("%s", async (_, typed, clip, shown) => {
    await openAdd();
    if (typed) type(typed);
    await act(async () => clipboard!.resolve(clip));
    expect(address().value).toBe(shown);
  });

  it("a link handed over is not replaced by the clipboard, which is not read", async () => {
    await openAdd({ url: "https://given/a" });
    expect(clipboard).toBeNull();
    expect(address().value).toBe("https://given/a");
  });

  it("two words that are no links show the error and block Continue and Enter", async () => {
    await openAdd();
    type("two words");
    expect(screen.getByRole("alert").textContent).toBe("This is not a valid http or https link.");
    expect(button("Continue").disabled).toBe(true);
    fireEvent.keyDown(address(), { key: "Enter" });
    await act(() => settle());
    expect(shell.rpcCalls()).toEqual([]);
  });

  it("a web link and a magnet link go as one batch, each waiting", async () => {
    await openAdd();
    type("https://h/a.zip\nmagnet:?xt=urn:btih:abc");
    await act(async () => fireEvent.click(button("Continue")));
    await act(() => settle());
    expect(params("download.addBatch")).toEqual([
      { items: [{ url: "https://h/a.zip", start: false }, { url: "magnet:?xt=urn:btih:abc", start: false }] },
    ]);
    expect(dialogs()).toEqual([]);
  });

  it("Shift+Enter is a line break; Enter continues", async () => {
    await openAdd();
    type("https://h/a.zip");
    fireEvent.keyDown(address(), { key: "Enter", shiftKey: true });
    await act(() => settle());
    expect(dialogs().map((d) => d.kind)).toEqual(["add"]);
    fireEvent.keyDown(address(), { key: "Enter" });
    await act(() => settle());
    expect(dialogs()).toEqual([{ kind: "fileinfo", url: "https://h/a.zip", extra: {} }]);
  });

  it("a listed link shows the banner and blocks Continue until Download again, for good", async () => {
    await openAdd({}, [listed("7", "https://h/a.zip"), listed("8", "https://h/b.zip")]);
    type("https://h/a.zip");
    expect(screen.getByText("This link is already in your list.")).toBeTruthy();
    expect(button("Continue").disabled).toBe(true);
    fireEvent.keyDown(address(), { key: "Enter" });
    expect(dialogs().map((d) => d.kind)).toEqual(["add"]);
    fireEvent.click(button("Download again"));
    expect(screen.queryByText("This link is already in your list.")).toBeNull();
    type("https://h/b.zip");
    expect(screen.queryByText("This link is already in your list.")).toBeNull();
    expect(button("Continue").disabled).toBe(false);
  });

  it("the banner compares every character: another case is another link", async () => {
    await openAdd({}, [listed("7", "https://h/a.zip")]);
    type("https://h/A.zip");
    expect(screen.queryByText("This link is already in your list.")).toBeNull();
  });

  it("Show it shows all, selects the download alone and closes", async () => {
    await openAdd({}, [listed("7", "https://h/a.zip")]);
    uiStore.setState({ filter: { kind: "completed" } as never, selected: ["3"] });
    type("https://h/a.zip");
    fireEvent.click(button("Show it"));
    const s = uiStore.getState();
    expect([s.filter, s.selected, s.anchor, s.dialogs]).toEqual([{ kind: "all" }, ["7"], "7", []]);
  });

  it("a refused batch stays open with the same text", async () => {
    shell.onRpc("download.addBatch", () => {
      throw { code: -32000, message: "invalid URL", reason: "invalid" };
    });
    shell.onRpc("download.list", () => ({ items: [] }));
    await openAdd();
    type("https://h/a\nhttps://h/b");
    await act(async () => fireEvent.click(button("Continue")));
    await act(() => settle());
    expect(dialogs().map((d) => d.kind)).toEqual(["add", "error"]);
    expect(address().value).toBe("https://h/a\nhttps://h/b");
  });

  it("after a refusal halfway, the links the engine kept leave the text, so continuing does not add them twice", async () => {
    shell.onRpc("download.addBatch", () => {
      throw { code: -32000, message: "invalid URL", reason: "invalid" };
    });
    // The engine kept the first two; an older download of the first address was there before.
    shell.onRpc("download.list", () => ({
      items: [listed("old", "https://h/a"), listed("n1", "https://h/a"), listed("n2", "https://h/b")],
    }));
    await openAdd({}, [listed("old", "https://h/a")]);
    type("https://h/a https://h/b gopher://h/x https://h/c");
    await act(async () => fireEvent.click(button("Continue")));
    await act(() => settle());
    expect(address().value).toBe("gopher://h/x\nhttps://h/c");
  });

  it("advanced values are kept while folded and applied; a file link hands them over", async () => {
    await openAdd();
    fireEvent.click(button("Advanced"));
    expect(button("Advanced").getAttribute("aria-expanded")).toBe("true");
    fireEvent.change(screen.getByLabelText("Extra headers (one per line, Name: value)"), { target: { value: "X: 1\nno colon\nX: 2\n: v" } });
    fireEvent.change(screen.getByLabelText("Connections"), { target: { value: "0" } });
    fireEvent.change(screen.getByLabelText("File name"), { target: { value: "n.bin" } });
    fireEvent.click(button("Advanced"));
    type("https://h/a.zip");
    await act(async () => fireEvent.click(button("Continue")));
    expect(dialogs()).toEqual([{ kind: "fileinfo", url: "https://h/a.zip", extra: { filename: "n.bin", headers: { X: "2" } } }]);
  });

  it.each<[string, string, string, unknown]>([
    ["Metalink", "https://h/set.META4?x=1", "download.addMetalink", { url: "https://h/set.META4?x=1", start: true }],
    ["ftp", "ftp://h/a.iso", "download.add", { url: "ftp://h/a.iso" }],
  ])("%s: the dialog closes and the engine is asked", async (_, link, method, sent) => {
    await openAdd();
    type(link);
    await act(async () => fireEvent.click(button("Continue")));
    await act(() => settle());
    expect(params(method)).toEqual([sent]);
    expect(dialogs()).toEqual([]);
  });
});
