import { act, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { Download } from "../engine/types";
import { changeLanguage, currentLanguage } from "../i18n";
import { uiStore } from "../store/uiStore";
import { freshShell, settle } from "../test/harness";
import type { FakeShell } from "../test/fakeShell";
import { MainWindow } from "./MainWindow";
import { startMainWindow } from "./mainStart";

let shell: FakeShell;
let stop: (() => void) | null = null;

const dl = (id: string): Download => ({ id, url: `https://h/${id}`, filename: id, dir: "/d", size: 1, downloaded: 0, state: "paused" });

function engine(settings: Record<string, unknown> = {}, items: Download[] = []) {
  shell
    .onRpc("system.info", () => ({ version: "1" }))
    .onRpc("system.uiReady", () => ({ ok: true }))
    .onRpc("download.list", () => ({ items }))
    .onRpc("category.list", () => [])
    .onRpc("queue.list", () => [])
    .onRpc("settings.get", () => settings)
    .onRpc("system.orphans", () => []);
}

function start() {
  stop = startMainWindow(uiStore);
  return settle(30);
}

const root = document.documentElement;

beforeEach(() => {
  shell = freshShell();
  changeLanguage("en");
});
afterEach(() => {
  stop?.();
  stop = null;
  for (const a of ["data-theme", "data-accent"]) root.removeAttribute(a);
  root.style.removeProperty("--font-scale");
});

describe("main window start", () => {
  it("subscribes, asks system.info, reports ready, then takes the handed-over link, in that order", async () => {
    engine();
    shell.on("take_pending", () => "https://h/a.zip");
    await start();
    expect(shell.listened).toEqual(["orvane-connection", "orvane-event", "tray-action", "orvane-add", "close-requested"]);
    const order = shell.calls.map((c) => (c.cmd === "rpc" ? String(c.args?.method) : c.cmd));
    expect(order.slice(0, 2)).toEqual(["system.info", "download.list"]);
    expect(order.indexOf("system.uiReady")).toBeGreaterThan(order.indexOf("settings.get"));
    expect(order.indexOf("take_pending")).toBeGreaterThan(order.indexOf("system.uiReady"));
    expect(uiStore.getState()).toMatchObject({ connected: true, loaded: true });
    expect(uiStore.getState().dialogs).toContainEqual({ kind: "add", url: "https://h/a.zip" });
  });

  it("a failed system.info waits for the connection event", async () => {
    engine();
    shell.onRpc("system.info", () => {
      throw { code: -32099, message: "the ORVANE engine is not connected", reason: null };
    });
    await start();
    expect(uiStore.getState()).toMatchObject({ connected: false, loaded: false });
    expect(shell.rpcCalls("system.uiReady")).toHaveLength(0);
    shell.onRpc("system.info", () => ({}));
    shell.emit("orvane-connection", true);
    await settle(30);
    expect(uiStore.getState()).toMatchObject({ connected: true, loaded: true });
    expect(shell.rpcCalls("system.uiReady")).toHaveLength(1);
  });

  it("every connection reloads and reports ready again; a loss only clears connected", async () => {
    engine({}, [dl("a")]);
    await start();
    shell.emit("orvane-connection", false);
    expect(uiStore.getState()).toMatchObject({ connected: false, loaded: true });
    shell.emit("orvane-connection", true);
    await settle(30);
    expect(shell.rpcCalls("download.list")).toHaveLength(2);
    expect(shell.rpcCalls("system.uiReady")).toHaveLength(2);
  });

  it("engine events reach the store through its batches", async () => {
    engine({}, [dl("a")]);
    await start();
    shell.emit("orvane-event", { type: "download.removed", id: "a" });
    uiStore.getState().flushEvents();
    expect(uiStore.getState().downloads.has("a")).toBe(false);
  });

  it.each<[string, Record<string, unknown>, boolean]>([
    ["onboarded false opens onboarding", { "general.onboarded": false }, true],
    ["onboarded absent does not", {}, false],
    ["onboarded true does not", { "general.onboarded": true }, false],
  ])("%s, once", async (_name, settings, opens) => {
    engine(settings);
    await start();
    shell.emit("orvane-connection", true);
    await settle(30);
    uiStore.getState().apply({ type: "settings.changed", values: { "general.theme": "dark" } });
    uiStore.getState().flushEvents();
    const onboarding = uiStore.getState().dialogs.filter((d) => d.kind === "onboarding");
    expect(onboarding).toHaveLength(opens ? 1 : 0);
  });

  it("checks for leftovers once per page, not after a reconnection", async () => {
    engine();
    shell.onRpc("system.orphans", () => [{ path: "/d/x.orvanepart", size: 3 }]);
    await start();
    shell.emit("orvane-connection", false);
    shell.emit("orvane-connection", true);
    await settle(30);
    expect(shell.rpcCalls("system.orphans")).toHaveLength(1);
    expect(uiStore.getState().dialogs).toEqual([{ kind: "orphans", items: [{ path: "/d/x.orvanepart", size: 3 }] }]);
  });

  it.each<[string, Record<string, unknown>, string[]]>([
    ["auto check absent runs on stable", {}, ["stable"]],
    ["a null channel is stable", { "update.channel": null }, ["stable"]],
    ["the beta channel", { "update.channel": "beta" }, ["beta"]],
    ["auto check off", { "update.auto_check": false }, []],
  ])("update check: %s", async (_name, settings, channels) => {
    engine(settings);
    shell.on("check_update", () => ({ version: "2.0", notes: null }));
    await start();
    expect(shell.commands("check_update")).toEqual(channels.map((channel) => ({ channel })));
    expect(uiStore.getState().dialogs.filter((d) => d.kind === "update")).toHaveLength(channels.length);
  });

  it("applies language, theme, accent and text size from the settings, and again on a change", async () => {
    engine({ "general.language": "ar", "general.theme": "dark", "general.accent": "blue", "general.font_scale": 115 });
    await start();
    expect(currentLanguage()).toBe("ar");
    expect(root.getAttribute("dir")).toBe("rtl");
    expect(root.getAttribute("data-theme")).toBe("dark");
    expect(root.getAttribute("data-accent")).toBe("blue");
    expect(root.style.getPropertyValue("--font-scale")).toBe("1.15");
    uiStore.getState().apply({ type: "settings.changed", values: { "general.language": "en", "general.accent": "system", "general.theme": null } });
    uiStore.getState().flushEvents();
    expect(currentLanguage()).toBe("en");
    expect(root.getAttribute("dir")).toBe("ltr");
    expect(root.hasAttribute("data-accent")).toBe(false);
    expect(root.hasAttribute("data-theme")).toBe(false);
  });

  it("dialogs the engine asks for go to a popup window, or here when that fails", async () => {
    engine();
    await start();
    uiStore.getState().openExternal({ kind: "add", url: "https://h/a" });
    await settle();
    expect(shell.commands("open_popup")).toEqual([{ dialog: { kind: "add", url: "https://h/a" } }]);
    expect(uiStore.getState().dialogs).toEqual([]);
    shell.on("open_popup", () => {
      throw "the window could not be created";
    });
    uiStore.getState().openExternal({ kind: "video", src: { url: "https://v" } });
    await settle();
    expect(uiStore.getState().dialogs).toEqual([{ kind: "video", src: { url: "https://v" } }]);
  });

  it.each<[string, Record<string, unknown>, string[], unknown[]]>([
    ["close to tray when absent hides", {}, ["plugin:window|hide"], []],
    ["close to tray off opens the quit dialog", { "general.close_to_tray": false }, [], [{ kind: "quit" }]],
  ])("close request: %s", async (_name, settings, commands, dialogs) => {
    engine(settings);
    await start();
    const before = shell.calls.length;
    shell.emit("close-requested");
    await settle();
    expect(shell.calls.slice(before).map((c) => c.cmd)).toEqual(commands);
    expect(uiStore.getState().dialogs).toEqual(dialogs);
  });

  it("tray add_clipboard reads the clipboard into the link rule", async () => {
    engine();
    (document as { execCommand: unknown }).execCommand = (command: string) => {
      (document.activeElement as HTMLTextAreaElement).value = "https://h/1 https://h/2";
      return command === "paste";
    };
    await start();
    shell.emit("tray-action", "add_clipboard");
    await settle(30);
    expect(uiStore.getState().dialogs).toEqual([{ kind: "batch", text: "https://h/1\nhttps://h/2" }]);
  });

  it("the hand-over text of orvane-add becomes a dialog", async () => {
    engine();
    await start();
    shell.emit("orvane-add", "https://h/only");
    expect(uiStore.getState().dialogs).toEqual([{ kind: "add", url: "https://h/only" }]);
  });

  it("a user call while disconnected puts the error descriptor on the stack", async () => {
    const { withErrorDialog } = await import("../engine/errorDialog");
    const { api } = await import("../engine/api");
    shell.on("rpc", () => {
      throw { code: -32099, message: "the ORVANE engine is not connected", reason: null };
    });
    await withErrorDialog(api.pause(["a"]));
    expect(uiStore.getState().dialogs).toEqual([
      { kind: "error", title: "Something went wrong", message: "ORVANE could not complete this action.", code: "the ORVANE engine is not connected" },
    ]);
  });

  it("stopping ends the subscriptions", async () => {
    engine();
    await start();
    stop!();
    stop = null;
    shell.emit("orvane-connection", false);
    expect(uiStore.getState().connected).toBe(true);
  });
});

describe("connection states", () => {
  it("starting shows no banner; live none; engine lost shows the banner and the indicator", async () => {
    engine({}, [dl("a")]);
    shell.onRpc("system.info", () => {
      throw { code: -32099, message: "the ORVANE engine is not connected", reason: null };
    });
    render(<MainWindow />);
    await act(() => settle(30));
    expect(screen.queryByRole("status")).toBeNull();
    expect(screen.getByText("Engine not connected")).toBeTruthy();

    await act(async () => {
      shell.emit("orvane-connection", true);
      await settle(30);
    });
    expect(screen.queryByRole("status")).toBeNull();
    expect(screen.queryByText("Engine not connected")).toBeNull();

    act(() => shell.emit("orvane-connection", false));
    expect(screen.getByRole("status").textContent).toContain(
      "ORVANE's engine is not running. Downloads continue once it is back.",
    );
    expect(screen.getByRole("button", { name: "Restart engine" })).toBeTruthy();
    expect(screen.getByText("Engine not connected")).toBeTruthy();
  });

  it("a loss before any load shows no banner", async () => {
    engine();
    shell.onRpc("system.info", () => {
      throw "x";
    });
    render(<MainWindow />);
    await act(() => settle(30));
    act(() => shell.emit("orvane-connection", false));
    expect(screen.queryByRole("status")).toBeNull();
  });
});
