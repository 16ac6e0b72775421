import "../test/domStubs";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { changeLanguage } from "../i18n";
import { uiStore } from "../store/uiStore";
import { freshShell, settle } from "../test/harness";
import type { FakeShell } from "../test/fakeShell";
import { Field, IconButton, ProgressBar } from "./controls";
import { DialogFrame, PopupModeContext } from "./DialogFrame";
import { fileUrlFromPath, isAcceptableLink, isTorrentLink, openTorrentFile } from "./links";
import { ContextMenu } from "./menu";

let shell: FakeShell;
beforeEach(() => {
  shell = freshShell();
  changeLanguage("en");
});
afterEach(() => vi.useRealTimers());

describe("ProgressBar", () => {
  it.each<[string, number, number | null, string, number]>([
    ["no total, completed: full", 0, 0, "completed", 100],
    ["no total, other state: empty", 40, null, "paused", 0],
    ["more than the total stops at 100", 300, 100, "downloading", 100],
    ["a quarter", 50, 200, "downloading", 25],
    ["rounded for assistive technology", 1, 3, "paused", 33],
  ])("%s", (_name, value, max, state, now) => {
    render(<ProgressBar value={value} max={max} state={state} />);
    const bar = screen.getByRole("progressbar");
    expect(bar.getAttribute("aria-valuenow")).toBe(String(now));
    const width = parseFloat((bar.firstChild as HTMLElement).style.width);
    expect(Math.round(width)).toBe(now);
  });
});

it("IconButton: the label names it, the tooltip adds the shortcut", () => {
  render(
    <>
      <IconButton label="Pause" shortcut="Space" icon={null} />
      <IconButton label="Tools" icon={null} />
    </>,
  );
  expect(screen.getByRole("button", { name: "Pause" }).title).toBe("Pause (Space)");
  expect(screen.getByRole("button", { name: "Tools" }).title).toBe("Tools");
});

it.each<[string, string | undefined, string | undefined, string[], string[]]>([
  ["error and hint: only the error", "Too long", "Up to 8", ["Too long"], ["Up to 8"]],
  ["hint alone", undefined, "Up to 8", ["Up to 8"], []],
])("Field: %s", (_name, error, hint, shown, hidden) => {
  render(
    <Field label="Name" htmlFor="n" error={error} hint={hint}>
      <input id="n" />
    </Field>,
  );
  for (const text of shown) expect(screen.getByText(text)).toBeTruthy();
  for (const text of hidden) expect(screen.queryByText(text)).toBeNull();
  expect(screen.getByLabelText("Name").id).toBe("n");
  expect(screen.queryAllByRole("alert")).toHaveLength(error ? 1 : 0);
});

function Stack({ onClosed }: { onClosed: (name: string) => void }) {
  const [open, setOpen] = useState(["lower", "upper"]);
  return (
    <>
      <button>outside</button>
      {open.map((name) => (
        <DialogFrame
          key={name}
          title={name}
          onClose={() => {
            onClosed(name);
            setOpen((list) => list.filter((n) => n !== name));
          }}
          footer={<button>{`${name} ok`}</button>}
        >
          <button>{`${name} first`}</button>
        </DialogFrame>
      ))}
    </>
  );
}

function backdrops(): HTMLElement[] {
  return [...document.querySelectorAll<HTMLElement>(".dialog-backdrop")];
}

describe("DialogFrame", () => {
  it("is named by its title and takes the focus itself", () => {
    render(<DialogFrame title="Delete 1 download?" onClose={() => {}} />);
    const dialog = screen.getByRole("dialog", { name: "Delete 1 download?" });
    expect(document.activeElement).toBe(dialog);
  });

  it("a control that focuses itself keeps the focus", () => {
    render(
      <DialogFrame title="T" onClose={() => {}}>
        <button autoFocus>primary</button>
      </DialogFrame>,
    );
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "primary" }));
  });

  it("Escape with two dialogs open closes only the upper one", () => {
    const closed: string[] = [];
    render(<Stack onClosed={(n) => closed.push(n)} />);
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(closed).toEqual(["upper"]);
    expect(screen.getByRole("dialog", { name: "lower" })).toBeTruthy();
    expect(screen.queryByRole("dialog", { name: "upper" })).toBeNull();
  });

  it.each<[string, Record<string, unknown>, string[]]>([
    ["a primary click closes the upper one only", { button: 0 }, ["upper"]],
    ["a right click closes nothing", { button: 2 }, []],
    ["a Ctrl+click closes nothing", { button: 0, ctrlKey: true }, []],
  ])("backdrop: %s", (_name, press, expected) => {
    vi.useFakeTimers();
    const closed: string[] = [];
    render(<Stack onClosed={(n) => closed.push(n)} />);
    act(() => vi.runAllTimers());
    const top = backdrops().at(-1)!;
    fireEvent.pointerDown(top, { pointerType: "mouse", ...press });
    fireEvent.pointerUp(top, { pointerType: "mouse", ...press });
    fireEvent.click(top, press);
    act(() => vi.runAllTimers());
    expect(closed).toEqual(expected);
  });

  it("the Close button closes it", () => {
    const onClose = vi.fn();
    render(<DialogFrame title="T" onClose={onClose} />);
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("traps the focus: Tab from the last control wraps, and focus moved outside comes back", () => {
    vi.useFakeTimers();
    const onClose = vi.fn();
    render(
      <>
        <button>outside</button>
        <DialogFrame title="T" onClose={onClose} footer={<button>ok</button>}>
          <input aria-label="name" />
        </DialogFrame>
      </>,
    );
    act(() => vi.runAllTimers());
    const ok = screen.getByRole("button", { name: "ok" });
    act(() => ok.focus());
    fireEvent.keyDown(ok, { key: "Tab" });
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Close" }));
    fireEvent.keyDown(document.activeElement!, { key: "Tab", shiftKey: true });
    expect(document.activeElement).toBe(ok);
    const outside = document.querySelector<HTMLButtonElement>("body > div > button")!;
    act(() => outside.focus());
    expect(screen.getByRole("dialog").contains(document.activeElement)).toBe(true);
    expect(onClose).not.toHaveBeenCalled();
  });

  it("in a popup window: no backdrop, and the title row is the window's drag region", () => {
    render(
      <PopupModeContext.Provider value={true}>
        <DialogFrame title="Add" onClose={() => {}} />
      </PopupModeContext.Provider>,
    );
    expect(backdrops()).toHaveLength(0);
    const dialog = screen.getByRole("dialog", { name: "Add" });
    expect(dialog.classList.contains("dialog-popup")).toBe(true);
    expect(screen.getByText("Add").closest("[data-orvane-drag-region]")).not.toBeNull();
    expect(screen.getByRole("button", { name: "Close" }).hasAttribute("data-orvane-drag-region")).toBe(false);
  });

  it("in the main window the title is no drag region", () => {
    render(<DialogFrame title="Add" onClose={() => {}} />);
    expect(document.querySelector("[data-orvane-drag-region]")).toBeNull();
    expect(backdrops()).toHaveLength(1);
  });
});

describe("link tests", () => {
  it.each<[string, boolean]>([
    ["https://h/f.torrent?x=1", true],
    ["https://h/f.TORRENT#frag", true],
    ["https://h/f.torrent.zip", false],
    ["MAGNET:?xt=urn:btih:abc", true],
    ["https://h/?file=a.torrent", false],
  ])("isTorrentLink(%s) is %s", (text, expected) => {
    expect(isTorrentLink(text)).toBe(expected);
  });

  it.each<[string, boolean]>([
    ["javascript://alert(1)", false],
    ["example.com", false],
    ["C:\\Data\\file.zip", false],
    ["file:///etc/passwd", false],
    ["data://x", false],
    ["ftp://h/f.bin", true],
    ["magnet:?xt=urn:btih:abc", true],
    ["mailto:a@b", false],
    ["https://h/a", true],
  ])("isAcceptableLink(%s) is %s", (text, expected) => {
    expect(isAcceptableLink(text)).toBe(expected);
  });

  it.each<[string, string]>([
    ["C:\\Data\\my file#1.torrent", "file:///C:/Data/my%20file%231.torrent"],
    ["/home/u/a?b.torrent", "file:///home/u/a%3Fb.torrent"],
    ["/home/u/100%/été.torrent", "file:///home/u/100%25/%C3%A9t%C3%A9.torrent"],
  ])("fileUrlFromPath(%s)", (path, url) => {
    expect(fileUrlFromPath(path)).toBe(url);
  });
});

describe("openTorrentFile", () => {
  it("cancelling the file dialog sends nothing", async () => {
    shell.on("plugin:dialog|open", () => null);
    await openTorrentFile();
    expect(shell.commands("plugin:dialog|open")).toEqual([
      { multiple: false, filters: [{ name: "Torrent", extensions: ["torrent"] }] },
    ]);
    expect(shell.rpcCalls()).toEqual([]);
  });

  it("a chosen file starts as a file address; a failure opens the error dialog", async () => {
    shell.on("plugin:dialog|open", () => "/home/u/my file.torrent");
    shell.onRpc("download.add", () => {
      throw { code: -32602, message: "bad torrent", reason: "invalid_params" };
    });
    await openTorrentFile();
    await settle();
    expect(shell.rpcCalls("download.add")).toEqual([
      { method: "download.add", params: { url: "file:///home/u/my%20file.torrent", start: true } },
    ]);
    expect(uiStore.getState().dialogs.map((d) => d.kind)).toEqual(["error"]);
  });
});

describe("menus take the page's direction", () => {
  function SubMenu() {
    return (
      <ContextMenu.Root>
        <ContextMenu.Trigger>row</ContextMenu.Trigger>
        <ContextMenu.Portal>
          <ContextMenu.Content>
            <ContextMenu.Sub>
              <ContextMenu.SubTrigger>Priority</ContextMenu.SubTrigger>
              <ContextMenu.Portal>
                <ContextMenu.SubContent>
                  <ContextMenu.Item>High</ContextMenu.Item>
                </ContextMenu.SubContent>
              </ContextMenu.Portal>
            </ContextMenu.Sub>
          </ContextMenu.Content>
        </ContextMenu.Portal>
      </ContextMenu.Root>
    );
  }

  it.each([
    ["en", "ArrowLeft", "ArrowRight"],
    ["ar", "ArrowRight", "ArrowLeft"],
  ])("in %s, %s leaves the submenu shut and %s opens it", (language, shut, opens) => {
    changeLanguage(language);
    render(<SubMenu />);
    fireEvent.contextMenu(screen.getByText("row"));
    const trigger = screen.getByRole("menuitem", { name: "Priority" });
    trigger.focus();
    fireEvent.keyDown(trigger, { key: shut });
    expect(screen.queryByRole("menuitem", { name: "High" })).toBeNull();
    fireEvent.keyDown(trigger, { key: opens });
    expect(screen.getByRole("menuitem", { name: "High" })).toBeTruthy();
  });
});
