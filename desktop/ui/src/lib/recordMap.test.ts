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
});
