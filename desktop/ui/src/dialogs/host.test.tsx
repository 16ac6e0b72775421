import "../test/domStubs";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { api } from "../engine/api";
import { changeLanguage, currentLanguage } from "../i18n";
import { dialogIdOf, uiStore } from "../store/uiStore";
import type { FakeShell } from "../test/fakeShell";
import { freshShell, settle } from "../test/harness";
import { DialogHost, DialogView } from "./DialogHost";
import { dialogKinds, registerDialog, type DialogProps } from "./kinds";
import { PopupWindowView } from "./PopupWindowView";

// Stand-ins for dialogs that land later: one that closes itself after an engine call, one that
// hands over to its successor, and one that shows the fields it was given.
function SlowAdd({ close, url }: DialogProps) {
  return (
    <div role="dialog" aria-label="add">
      <span>{String(url ?? "")}</span>
      <button
        onClick={async () => {
          await api.add({ url: String(url) });
          close();
        }}
      >
        go
      </button>
    </div>
  );
}
function Video({ close }: DialogProps) {
  return (
    <button
      onClick={() => {
        close();
        uiStore.getState().open({ kind: "playlist", src: { url: "https://v/list" } });
      }}
    >
      video
    </button>
  );
}
function Shows(props: DialogProps) {
  const { close: _close, ...fields } = props;
  return <pre data-testid="fields">{JSON.stringify(fields)}</pre>;
}
registerDialog("add", SlowAdd);
registerDialog("video", Video);
registerDialog("playlist", Shows);
registerDialog("countdown", Shows);

let shell: FakeShell;
beforeEach(() => {
  shell = freshShell();
  changeLanguage("en");
});
afterEach(() => vi.useRealTimers());

const kinds = () => uiStore.getState().dialogs.map((d) => d.kind);

it("knows the 26 kinds", () => {
  expect(new Set(dialogKinds).size).toBe(26);
});

describe("DialogView", () => {
  it.each<[string, Record<string, unknown>, string | null]>([
    ["an unknown kind shows nothing", { kind: "nonsense", url: "x" }, null],
    ["a kind whose dialog has not landed shows nothing", { kind: "stats" }, null],
    ["a dialog gets only the fields of its kind", { kind: "playlist", src: { url: "u" }, info: null, stray: 1 }, '{"src":{"url":"u"},"info":null}'],
  ])("%s", (_name, descriptor, shown) => {
    const { container } = render(<DialogView descriptor={descriptor as never} close={() => {}} />);
    if (shown === null) expect(container.innerHTML).toBe("");
    else expect(screen.getByTestId("fields").textContent).toBe(shown);
  });
});

describe("the dialog stack", () => {
  it("a dialog finishing under a countdown closes itself, not the countdown", async () => {
    let answer!: (value: unknown) => void;
    shell.onRpc("download.add", () => new Promise((resolve) => (answer = resolve)));
    uiStore.getState().open({ kind: "add", url: "https://h/a.zip" });
    render(<DialogHost />);
    fireEvent.click(screen.getByRole("button", { name: "go" }));
    act(() => {
      uiStore.getState().apply({ type: "queue.finished", id: 1, action: "shutdown", seconds: 60 });
      uiStore.getState().flushEvents();
    });
    expect(kinds()).toEqual(["add", "countdown"]);
    await act(async () => {
      answer({ id: "9" });
      await settle();
    });
    expect(kinds()).toEqual(["countdown"]);
    expect(shell.rpcCalls("system.cancelAction")).toEqual([]);
  });

  it.each<[string, (ids: number[]) => number | undefined, string[]]>([
    ["the top one by default", () => undefined, ["a", "b"]],
    ["the lower one by its id", (ids) => ids[0], ["b", "c"]],
    ["an id no longer on the stack: nothing", () => 999999, ["a", "b", "c"]],
  ])("close removes %s", (_name, which, left) => {
    for (const url of ["a", "b", "c"]) uiStore.getState().open({ kind: "add", url });
    const ids = uiStore.getState().dialogs.map(dialogIdOf);
    expect(new Set(ids).size).toBe(3);
    uiStore.getState().close(which(ids));
    expect(uiStore.getState().dialogs.map((d) => d.url)).toEqual(left);
  });

  it("the same descriptor opened twice is two dialogs with their own ids", () => {
    const descriptor = { kind: "about" };
    uiStore.getState().open(descriptor);
    uiStore.getState().open(descriptor);
    const [first, second] = uiStore.getState().dialogs;
    expect(dialogIdOf(first)).not.toBe(dialogIdOf(second));
    expect(JSON.stringify(second)).toBe('{"kind":"about"}');
  });

  it("a dialog's state stays its own when a dialog below it closes", () => {
    uiStore.getState().open({ kind: "add", url: "lower" });
    uiStore.getState().open({ kind: "add", url: "upper" });
    render(<DialogHost />);
    const upper = screen.getByText("upper");
    act(() => uiStore.getState().close(dialogIdOf(uiStore.getState().dialogs[0])));
    expect(screen.getByText("upper")).toBe(upper);
    expect(screen.queryByText("lower")).toBeNull();
  });
});

describe("PopupWindowView", () => {
  function popupEngine(descriptor: unknown, loadFails = false) {
    shell = freshShell("popup-0");
    const answer = (value: unknown) => () => {
      if (loadFails) throw { code: -32099, message: "the ORVANE engine is not connected", reason: null };
      return value;
    };
    shell
      .onRpc("download.list", answer({ items: [] }))
      .onRpc("category.list", answer([]))
      .onRpc("queue.list", answer([]))
      .onRpc("settings.get", answer({ "general.language": "ar", "general.theme": "dark" }))
      .on("take_popup", () => descriptor);
  }
  const closes = () => shell.commands("plugin:window|close").length;

  async function mount() {
    vi.useFakeTimers();
    render(<PopupWindowView />);
    await act(() => settle(40));
  }

  afterEach(() => {
    changeLanguage("en");
    document.documentElement.removeAttribute("data-theme");
  });

  it("subscribes, loads, then takes its descriptor and hosts it in popup mode", async () => {
    popupEngine({ kind: "add", url: "https://h/a" });
    await mount();
    expect(shell.listened).toEqual(["orvane-event"]);
    const order = shell.calls.map((c) => (c.cmd === "rpc" ? String(c.args?.method) : c.cmd));
    expect(order.indexOf("take_popup")).toBeGreaterThan(order.lastIndexOf("settings.get"));
    expect(shell.rpcCalls("download.list")).toHaveLength(2);
    expect(uiStore.getState().connected).toBe(true);
    expect(kinds()).toEqual(["add"]);
    expect(currentLanguage()).toBe("ar");
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
  });

  it("drops ui.open and download.confirm, applies the rest, a countdown on top", async () => {
    popupEngine({ kind: "add", url: "https://h/a" });
    await mount();
    const d = { id: "7", url: "https://h/7", filename: "7", dir: "/d", size: 1, downloaded: 0, state: "paused" };
    act(() => {
      shell.emit("orvane-event", { type: "ui.open", screen: "grabber", payload: { url: "https://h/" } });
      shell.emit("orvane-event", { type: "download.confirm", download: d });
      shell.emit("orvane-event", { type: "download.added", download: { ...d, id: "8" } });
      shell.emit("orvane-event", { type: "queue.finished", id: 1, action: "sleep", seconds: 60 });
      uiStore.getState().flushEvents();
    });
    expect(shell.commands("open_popup")).toEqual([]);
    expect(kinds()).toEqual(["add", "countdown"]);
    expect([...uiStore.getState().downloads.keys()]).toEqual(["8"]);
  });

  it("closes 150 ms after its stack is empty", async () => {
    popupEngine({ kind: "playlist", src: { url: "https://v" } });
    await mount();
    act(() => uiStore.getState().close());
    act(() => vi.advanceTimersByTime(149));
    expect(closes()).toBe(0);
    act(() => vi.advanceTimersByTime(1));
    expect(closes()).toBe(1);
  });

  it("a dialog handing over to its successor keeps the window open", async () => {
    popupEngine({ kind: "video", src: { url: "https://v" } });
    await mount();
    fireEvent.click(screen.getByRole("button", { name: "video" }));
    act(() => vi.advanceTimersByTime(1000));
    expect(closes()).toBe(0);
    expect(kinds()).toEqual(["playlist"]);
  });

  it("a dialog opened again within the 150 ms cancels the close", async () => {
    popupEngine({ kind: "playlist", src: { url: "https://v" } });
    await mount();
    act(() => uiStore.getState().close());
    act(() => vi.advanceTimersByTime(100));
    act(() => uiStore.getState().open({ kind: "error", title: "t", message: "m", code: "" }));
    act(() => vi.advanceTimersByTime(1000));
    expect(closes()).toBe(0);
  });

  it.each<[string, () => void]>([
    ["an already taken descriptor (null)", () => popupEngine(null)],
    [
      "a failing take_popup",
      () => {
        popupEngine(null);
        shell.on("take_popup", () => {
          throw "no such window";
        });
      },
    ],
  ])("%s: closes itself without showing anything", async (_name, setup) => {
    setup();
    await mount();
    expect(kinds()).toEqual([]);
    act(() => vi.advanceTimersByTime(150));
    expect(closes()).toBe(1);
  });

  it("a failed load still opens the dialog", async () => {
    popupEngine({ kind: "add", url: "https://h/a" }, true);
    await mount();
    expect(uiStore.getState().connected).toBe(false);
    expect(kinds()).toEqual(["add"]);
  });

  it("nothing closes before the descriptor was asked for", async () => {
    popupEngine({ kind: "add" });
    let answer!: (v: unknown) => void;
    shell.on("take_popup", () => new Promise((r) => (answer = r)));
    await mount();
    act(() => vi.advanceTimersByTime(1000));
    expect(closes()).toBe(0);
    await act(async () => {
      answer({ kind: "add" });
      await settle();
    });
    expect(kinds()).toEqual(["add"]);
  });
});
