import { describe, expect, it } from "vitest";
import { adapterChoices, formatHostmap, formatSchedule, parseHostmap, parseSchedule } from "./tools";

describe("the per-site editor", () => {
  it.each<[string, Record<string, number> | null]>([
    ["Mirror-A = 2\n\nmirror-a=4", { "mirror-a": 4 }],
    ["*.cdn.example.com = 32\nexample.org=1", { "*.cdn.example.com": 32, "example.org": 1 }],
    ["", {}],
    ["a.example = 0", null],
    ["a.example = 33", null],
    ["a_b.example = 2", null],
    ["a.example =", null],
    ["a.example 2", null],
    ["good.example = 2\nbad line", null],
  ])("%j", (text, map) => {
    const parsed = parseHostmap(text);
    expect(parsed.ok ? parsed.value : null).toEqual(map);
  });

  it("writes a stored map one host a line", () => {
    expect(formatHostmap({ "a.example": 4, "b.example": 2 })).toBe("a.example = 4\nb.example = 2");
    expect(formatHostmap(null)).toBe("");
  });
});

describe("the speed schedule editor", () => {
  it.each<[string, unknown]>([
    ["22:00-06:00 = 100", [{ from: "22:00", to: "06:00", limit: 102400 }]],
    ["08:00 - 18:00=200\n\n00:00-01:30 = 0", [{ from: "08:00", to: "18:00", limit: 204800 }, { from: "00:00", to: "01:30", limit: 0 }]],
    ["8:00-18:00 = 200", null],
    ["08:00-18:00", null],
    ["24:00-06:00 = 1", null],
    ["08:60-09:00 = 1", null],
  ])("%j", (text, list) => {
    const parsed = parseSchedule(text);
    expect(parsed.ok ? parsed.value : null).toEqual(list);
  });

  it("shows a stored limit in whole KB/s", () => {
    expect(formatSchedule([{ from: "08:00", to: "18:00", limit: 150000 }])).toBe("08:00-18:00 = 146");
  });
});

describe("the adapter choice", () => {
  const list = [
    { id: "eth0", name: "eth0", up: true, addresses: ["192.168.1.5", "fe80::1"] },
    { id: "wlan0", name: "wlan0", up: false, addresses: [] },
  ];
  const rows = (stored: string, l: typeof list | null) =>
    adapterChoices(stored, l).map((c) => [c.value, "key" in c.label ? c.label.key : c.label.text, c.disabled, "down" in c.label && c.label.down]);

  it.each<[string, string, typeof list | null, unknown[]]>([
    ["nothing stored", "", list, [["", "settings.netInterfaceAuto", false, false], ["eth0", "eth0 — 192.168.1.5", false, false], ["wlan0", "wlan0", true, true]]],
    ["a stored adapter that is gone", "tun9", list, [["", "settings.netInterfaceAuto", false, false], ["tun9", "settings.netInterfaceMissing", false, false], ["eth0", "eth0 — 192.168.1.5", false, false], ["wlan0", "wlan0", true, true]]],
    ["the stored adapter not connected stays choosable", "wlan0", list, [["", "settings.netInterfaceAuto", false, false], ["eth0", "eth0 — 192.168.1.5", false, false], ["wlan0", "wlan0", false, true]]],
    ["the list failed", "eth0", [], [["", "settings.netInterfaceAuto", false, false], ["eth0", "settings.netInterfaceMissing", false, false]]],
    ["the list not yet there", "eth0", null, [["", "settings.netInterfaceAuto", false, false], ["eth0", "eth0", false, false]]],
  ])("%s", (_name, stored, l, want) => {
    expect(rows(stored, l)).toEqual(want);
  });
});
