import "../test/domStubs";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { DialogHost } from "../dialogs/DialogHost";
import { changeLanguage } from "../i18n";
import { uiStore } from "../store/uiStore";
import { settingsForm } from "./form";
import type { FakeShell } from "../test/fakeShell";
import { freshShell, settle } from "../test/harness";

let shell: FakeShell;
let stored: Record<string, unknown>;

beforeEach(() => {
  shell = freshShell();
  changeLanguage("en");
  stored = {
    "download.min_free_space": 524288000,
    "conn.per_download": 8,
    "conn.verify_tls": true,
    "sync.interval_hours": 24,
    "general.font_scale": 100,
    "media.default_quality": "ask",
    "net.doh": "cloudflare",
    "browser.blocklist": ["x.example"],
    "proxy.mode": "system",
    "proxy.url": "",
    "conn.per_host_overrides": {},
    "api.token": "",
    "update.channel": "beta",
  };
  uiStore.setState({ settings: { ...stored } });
  shell.onRpc("settings.locked", () => []);
  shell.onRpc("settings.set", () => ({ ok: true }));
  shell.onRpc("net.interfaces", () => []);
  shell.onRpc("plugin.list", () => []);
});

async function openSettings(section?: string) {
  uiStore.getState().open(section ? { kind: "settings", section } : { kind: "settings" });
  const view = render(<DialogHost />);
  await act(() => settle());
  return view;
}

const sets = () => shell.rpcCalls("settings.set").map((c) => c.params);
const box = (name: string) => screen.getByLabelText(name) as HTMLInputElement;
const entries = () => [...document.querySelectorAll<HTMLElement>(".setting-entry:not([hidden])")].map((e) => e.dataset.key);

async function leave(el: HTMLElement, value: string) {
  act(() => el.focus());
  fireEvent.change(el, { target: { value } });
  act(() => el.blur());
  await act(() => settle());
}

describe("what the dialog shows", () => {
  it("opens at its section; a search spans all sections and a section title empties it", async () => {
    await openSettings("speed");
    expect(entries()).toEqual(["speed.global_limit", "speed.schedule", "speed.smart"]);
    const search = screen.getByRole("searchbox", { name: "Search settings" });
    fireEvent.change(search, { target: { value: "port" } });
    expect(entries()).toEqual(expect.arrayContaining(["torrent.port", "api.port"]));
    expect(screen.getByRole("button", { name: "Speed" }).getAttribute("aria-current")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Notifications" }));
    expect((search as HTMLInputElement).value).toBe("");
    expect(entries()).toEqual(["notify.complete", "notify.failed", "notify.queue_done", "notify.sound"]);
    expect(screen.getByRole("button", { name: "Notifications" }).getAttribute("aria-current")).toBe("true");
  });

  // Focusing the search box draws every entry behind the shown ones: what shows must not change.
  it.each<[string, boolean]>([
    ["typed into at once", false],
    ["focused first", true],
  ])("search box %s: only the found entries and then only the chosen section show", async (_name, focusFirst) => {
    await openSettings("speed");
    const search = screen.getByRole("searchbox", { name: "Search settings" });
    if (focusFirst) {
      // The entries follow a few per timer task: each task run in turn.
      vi.useFakeTimers();
      try {
        act(() => search.focus());
        for (let step = 0; step < 20; step++) act(() => void vi.runOnlyPendingTimers());
      } finally {
        vi.useRealTimers();
      }
      await act(() => settle());
      expect(document.querySelectorAll(".setting-entry")).toHaveLength(settingsForm.flatMap((section) => section.entries).length);
    }
    fireEvent.change(search, { target: { value: "certificates" } });
    expect(entries()).toEqual(["conn.verify_tls"]);
    fireEvent.change(search, { target: { value: "" } });
    expect(entries()).toEqual(["speed.global_limit", "speed.schedule", "speed.smart"]);
    fireEvent.click(screen.getByRole("button", { name: "Notifications" }));
    expect(entries()).toEqual(["notify.complete", "notify.failed", "notify.queue_done", "notify.sound"]);
    expect(screen.queryByRole("checkbox", { name: "Check website certificates" })).toBeNull();
    expect(document.querySelectorAll(".setting-entry").length > 5).toBe(true);
    expect(shell.rpcCalls("plugin.list")).toHaveLength(focusFirst ? 1 : 0);
  });

  it("draws a locked key disabled under the notice and leaves the rest of the section editable", async () => {
    shell.onRpc("settings.locked", () => ["proxy.mode"]);
    await openSettings("network");
    const locked = document.querySelector<HTMLElement>('[data-key="proxy.mode"]')!;
    expect(within(locked).getByText("Set by your organisation")).toBeTruthy();
    expect((within(locked).getByLabelText("Proxy") as HTMLSelectElement).disabled).toBe(true);
    expect(document.querySelectorAll(".setting-locked")).toHaveLength(1);
    expect(box("PAC script address").disabled).toBe(false);
  });

  it("shows the certificate warning only while checks are off", async () => {
    await openSettings("connection");
    const warning = "Turning this off lets anyone between you and the site read or change what you download.";
    expect(screen.queryByText(warning)).toBeNull();
    fireEvent.click(screen.getByRole("checkbox", { name: "Check website certificates" }));
    await act(() => settle());
    expect(sets()).toEqual([{ values: { "conn.verify_tls": false } }]);
    expect(screen.getByText(warning)).toBeTruthy();
  });
});

describe("each control saves one key", () => {
  it.each<[string, string, string, unknown[]]>([
    ["downloads", "Stop when free space falls below (MB)", "1.5", [{ "download.min_free_space": 1572864 }]],
    ["downloads", "Stop when free space falls below (MB)", "500", []],
    ["connection", "Connections per download (1–32)", "33", []],
    ["downloads", "Check files kept in sync every (hours)", "0", []],
    ["downloads", "Check files kept in sync every (hours)", "721", []],
    ["network", "Proxy address (for example http://proxy.example.com:8080 or socks5://127.0.0.1:1080)", " http://p:1 ", [{ "proxy.url": " http://p:1 " }]],
    ["network", "Proxy address (for example http://proxy.example.com:8080 or socks5://127.0.0.1:1080)", "", []],
    ["browser", "Never capture downloads from these sites (one per line, *.example.com for every sub-domain)", " a \n\n b ", [{ "browser.blocklist": ["a", "b"] }]],
    ["browser", "Never capture downloads from these sites (one per line, *.example.com for every sub-domain)", "x.example", [{ "browser.blocklist": ["x.example"] }]],
  ])("%s: %s left at %j", async (section, label, value, saved) => {
    await openSettings(section);
    await leave(box(label), value);
    expect(sets()).toEqual(saved.map((values) => ({ values })));
  });

  it("marks an out-of-range number and keeps what was typed", async () => {
    await openSettings("connection");
    const input = box("Connections per download (1–32)");
    await leave(input, "33");
    expect(input.getAttribute("aria-invalid")).toBe("true");
    expect(input.value).toBe("33");
  });

  it.each<[string, string, string, unknown]>([
    ["general", "Text size", "115", 115],
    ["video", "Default quality", "1080", "1080"],
    ["network", "Encrypted DNS (DNS over HTTPS)", "", ""],
  ])("%s: choosing in %s saves %j", async (section, label, value, saved) => {
    await openSettings(section);
    const select = box(label) as unknown as HTMLSelectElement;
    const option = [...select.options].find((o) => o.value === value)!;
    fireEvent.change(select, { target: { value } });
    await act(() => settle());
    expect(option.textContent).toBe(value === "115" ? "115%" : value === "1080" ? "1080p" : "Off (system DNS)");
    expect(sets()).toEqual([{ values: { [select.id.replace(/^setting-/, "").replace(/-/g, ".")]: saved } }]);
  });

  it("a refusal opens the error dialog and the stored value stays", async () => {
    shell.onRpc("settings.set", () => {
      throw { code: -32000, message: "conn.per_download is set by policy", reason: "policy_locked" };
    });
    await openSettings("connection");
    await leave(box("Connections per download (1–32)"), "5");
    expect(sets()).toEqual([{ values: { "conn.per_download": 5 } }]);
    expect(uiStore.getState().dialogs.map((d) => d.kind)).toEqual(["settings", "error"]);
    expect(uiStore.getState().dialogs[1]!.message).toBe("This setting is set by your organisation and cannot be changed here.");
    expect(uiStore.getState().settings["conn.per_download"]).toBe(8);
    // Left again as it is, the refused value is not sent again; once edited, it is.
    act(() => uiStore.getState().close());
    const input = box("Connections per download (1–32)");
    act(() => input.focus());
    act(() => input.blur());
    await act(() => settle());
    expect(sets()).toHaveLength(1);
    await leave(input, "6");
    expect(sets()).toEqual([{ values: { "conn.per_download": 5 } }, { values: { "conn.per_download": 6 } }]);
  });

  it("a second window's change through settings.changed reaches the switches", async () => {
    await openSettings("connection");
    act(() => {
      uiStore.getState().apply({ type: "settings.changed", values: { "conn.verify_tls": false } });
      uiStore.getState().flushEvents();
    });
    expect((screen.getByRole("checkbox", { name: "Check website certificates" }) as HTMLInputElement).checked).toBe(false);
  });
});

describe("tool fields", () => {
  it("the line editor saves a valid text on leaving, and an invalid one not at all", async () => {
    await openSettings("connection");
    const area = box("Connections for specific sites");
    await leave(area, "Mirror-A = 2\n\nmirror-a=4");
    expect(sets()).toEqual([{ values: { "conn.per_host_overrides": { "mirror-a": 4 } } }]);
    await leave(area, "mirror-a = 33");
    expect(screen.getByText("A line is not in the expected form.")).toBeTruthy();
    expect(area.getAttribute("aria-invalid")).toBe("true");
    expect(sets()).toHaveLength(1);
  });

  it("the token: hidden, shown, copied, and regenerated as the empty text", async () => {
    const copied: string[] = [];
    Object.defineProperty(navigator, "clipboard", { configurable: true, value: { writeText: (t: string) => Promise.resolve(void copied.push(t)) } });
    await openSettings("api");
    const token = box("Access token");
    expect(token.value).toBe("Created when the API is enabled");
    expect((screen.getByRole("button", { name: "Show" }) as HTMLButtonElement).disabled).toBe(true);
    act(() => uiStore.setState({ settings: { ...uiStore.getState().settings, "api.token": "ab".repeat(32) } }));
    expect(token.value).toBe("\u2022".repeat(24));
    fireEvent.click(screen.getByRole("button", { name: "Show" }));
    expect(token.value).toBe("ab".repeat(32));
    fireEvent.click(screen.getByRole("button", { name: "Copy" }));
    fireEvent.click(screen.getByRole("button", { name: "Regenerate" }));
    await act(() => settle());
    expect(copied).toEqual(["ab".repeat(32)]);
    expect(sets()).toEqual([{ values: { "api.token": "" } }]);
  });

  it("the proxy password: saved through the keychain call, the box emptied, the hint back on typing", async () => {
    shell.onRpc("logins.setProxyPassword", () => ({ ok: true }));
    await openSettings("network");
    const input = box("Proxy password");
    fireEvent.change(input, { target: { value: "s3cret" } });
    fireEvent.click(within(input.closest(".field")!).getByRole("button", { name: "Save" }));
    await act(() => settle());
    expect(shell.rpcCalls("logins.setProxyPassword")).toEqual([{ method: "logins.setProxyPassword", params: { password: "s3cret" } }]);
    expect(sets()).toEqual([]);
    expect(input.value).toBe("");
    expect(screen.getByText("Saved in the keychain.")).toBeTruthy();
    fireEvent.change(input, { target: { value: "x" } });
    expect(screen.getByText("Kept in the system keychain.")).toBeTruthy();
  });

  it("plugins: listed with their hosts, installed from a chosen file and removed, the list read again each time", async () => {
    let list = [{ id: "p1", name: "Mirror finder", version: "1.2", description: "", matches: ["*://a.test/*"], hosts: [] as string[] }];
    shell.onRpc("plugin.list", () => list);
    shell.on("plugin:dialog|open", () => "/tmp/two.wasm");
    shell.onRpc("plugin.install", () => {
      list = [...list, { id: "p2", name: "Two", version: "0.1", description: "d", matches: ["*://b.test/*"], hosts: ["cdn.b.test"] }];
      return { id: "p2" };
    });
    shell.onRpc("plugin.remove", () => ({ ok: true }));
    await openSettings("plugins");
    expect(screen.getByText("nothing (works offline)")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Install plugin…" }));
    await act(() => settle());
    expect(shell.commands("plugin:dialog|open")).toEqual([{ multiple: false, filters: [{ name: "WebAssembly", extensions: ["wasm"] }] }]);
    expect(shell.rpcCalls("plugin.install")[0]!.params).toEqual({ path: "/tmp/two.wasm" });
    expect(within(screen.getByRole("group", { name: "Two" })).getByText("cdn.b.test")).toBeTruthy();
    fireEvent.click(within(screen.getByRole("group", { name: "Mirror finder" })).getByRole("button", { name: "Remove" }));
    await act(() => settle());
    expect(shell.rpcCalls("plugin.remove")[0]!.params).toEqual({ id: "p1" });
    expect(shell.rpcCalls("plugin.list")).toHaveLength(3);
  });

  it.each<[string, unknown, string[], boolean]>([
    ["current", null, ["settings"], true],
    ["an update", { version: "9.0.0", notes: "n" }, ["settings", "update"], false],
  ])("Check now finding %s", async (_name, answer, dialogs, upToDate) => {
    shell.on("check_update", () => answer);
    await openSettings("updates");
    fireEvent.click(screen.getByRole("button", { name: "Check now" }));
    await act(() => settle());
    expect(shell.commands("check_update")).toEqual([{ channel: "beta" }]);
    expect(uiStore.getState().dialogs.map((d) => d.kind)).toEqual(dialogs);
    expect(screen.queryByText("ORVANE is up to date") !== null).toBe(upToDate);
  });

  it("the adapter box keeps a stored adapter that is gone, and offers a down one disabled", async () => {
    shell.onRpc("net.interfaces", () => [{ id: "wlan0", name: "wlan0", up: false, addresses: [] }]);
    uiStore.setState({ settings: { ...stored, "net.interface": "tun9" } });
    await openSettings("network");
    const select = box("Network adapter for downloads") as unknown as HTMLSelectElement;
    expect(select.value).toBe("tun9");
    expect([...select.options].map((o) => [o.textContent, o.disabled])).toEqual([
      ["Automatic (the system decides)", false],
      ["Saved adapter (not available now)", false],
      ["wlan0 (not connected)", true],
    ]);
  });
});
