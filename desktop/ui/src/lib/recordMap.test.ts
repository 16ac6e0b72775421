import { describe, expect, it } from "vitest";
import { RecordMap } from "./recordMap";

describe("RecordMap", () => {
  it("a change makes a new map and leaves the old one as it was", () => {
    const a = RecordMap.from(Array.from({ length: 1000 }, (_, i) => [`k${i}`, { i }] as const));
    const b = a.set("k5", { i: -5 }).delete("k6").set("new", { i: 1000 });
    expect(a.get("k5")).toEqual({ i: 5 });
    expect(a.has("k6")).toBe(true);
    expect(a.has("new")).toBe(false);
    expect(a.size).toBe(1000);
    expect(b.get("k5")).toEqual({ i: -5 });
    expect(b.has("k6")).toBe(false);
    expect(b.size).toBe(1000);
    expect(b.get("k7")).toBe(a.get("k7"));
  });

  it("an edit with no change gives back the same map", () => {
    const a = RecordMap.from([["x", 1]]);
    expect(a.edit().delete("missing").done()).toBe(a);
  });

  it("counts overwrites once and iterates every entry", () => {
    const m = RecordMap.empty<number>().edit().set("a", 1).set("a", 2).set("b", 3).delete("b").set("c", 4).done();
    expect(m.size).toBe(2);
    expect(new Map(m)).toEqual(new Map([["a", 2], ["c", 4]]));
    expect([...m.keys()].sort()).toEqual(["a", "c"]);
    expect([...m.values()].sort()).toEqual([2, 4]);
  });

  it.each<[string, (m: RecordMap<number>) => RecordMap<number>, string[]]>([
    ["no change: nothing", (m) => m, []],
    ["a change and an addition: both among the visited", (m) => m.set("k3", -3).set("new", 1), ["k3", "new"]],
    ["a deletion: the deleted key is not visited", (m) => m.delete("k4"), []],
  ])("touchedSince, %s", (_name, change, expected) => {
    const before = RecordMap.from(Array.from({ length: 1000 }, (_, i) => [`k${i}`, i] as const));
    const after = change(before);
    const visited = new Map(after.touchedSince(before));
    for (const key of expected) expect(visited.get(key)).toBe(after.get(key));
    expect(visited.has("k4") && !after.has("k4")).toBe(false);
    // Only the touched buckets: a thousand entries in 256 buckets put a few in each.
    expect(visited.size).toBeLessThan(30);
  });

  it("touchedSince a map built afresh visits every entry", () => {
    const a = RecordMap.from([["a", 1], ["b", 2]]);
    const b = RecordMap.from([["a", 1], ["b", 2]]);
    expect(new Map(b.touchedSince(a))).toEqual(new Map([["a", 1], ["b", 2]]));
  });
});
