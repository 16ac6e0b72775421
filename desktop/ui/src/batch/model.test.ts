import { describe, expect, it } from "vitest";
import type { Download } from "../engine/types";
import { keptPrefix, storedForm } from "./addOnce";
import { deriveLinks, expandPattern, expandRange, extractLinks, PatternError, runPool } from "./model";

const reasonOf = (run: () => unknown): string | undefined => {
  try {
    run();
    return undefined;
  } catch (error) {
    return error instanceof PatternError ? error.reason : "other";
  }
};

describe("expandPattern", () => {
  it.each<[string, string, number, number, string[]]>([
    ["a three-digit range keeps its digits", "https://h/p/file_[001-003].jpg", 1, 0, ["https://h/p/file_001.jpg", "https://h/p/file_002.jpg", "https://h/p/file_003.jpg"]],
    ["padding 5 fills to five", "https://h/file_[001-003].jpg", 1, 5, ["https://h/file_00001.jpg", "https://h/file_00002.jpg", "https://h/file_00003.jpg"]],
    ["step 2 skips", "https://h/[1-3]", 2, 0, ["https://h/1", "https://h/3"]],
    ["the first range varies slowest", "https://h/[a-b]/x/[1-2].png", 1, 0, ["https://h/a/x/1.png", "https://h/a/x/2.png", "https://h/b/x/1.png", "https://h/b/x/2.png"]],
    ["a start without a zero is not padded", "https://h/[8-10]", 1, 0, ["https://h/8", "https://h/9", "https://h/10"]],
    ["a zero start pads to its width, longer numbers stay", "https://h/[08-10]", 1, 0, ["https://h/08", "https://h/09", "https://h/10"]],
    ["upper-case letters with a step", "https://h/[A-E]", 2, 0, ["https://h/A", "https://h/C", "https://h/E"]],
    ["bracket texts of other forms stay literal", "https://h/[x]/[a-Z]/[1-b]/[1-2]", 1, 0, ["https://h/[x]/[a-Z]/[1-b]/1", "https://h/[x]/[a-Z]/[1-b]/2"]],
    ["white space inside brackets is no range", "https://h/[1 -2]/[3-4]", 1, 0, ["https://h/[1 -2]/3", "https://h/[1 -2]/4"]],
  ])("%s", (_, pattern, step, padding, want) => {
    expect(expandPattern(pattern, step, padding)).toEqual(want);
  });

  it("[01-100] gives 01 to 99 and then 100", () => {
    const got = expandPattern("h[01-100]", 1, 0);
    expect([got.length, got[0], got[98], got[99]]).toEqual([100, "h01", "h99", "h100"]);
  });

  it.each<[string, string, number, string | undefined]>([
    ["the start after the end", "https://h/[3-1]", 1, "range"],
    ["no bracket", "https://h/file.jpg", 1, "noVariable"],
    ["step 0", "https://h/[1-3]", 0, "step"],
    ["step 1.5", "https://h/[1-3]", 1.5, "step"],
    ["step not a number", "https://h/[1-3]", NaN, "step"],
    ["10,100 combinations", "https://h/[1-100][1-101]", 1, "tooMany"],
    ["10,001 in one range", "https://h/[1-10001]", 1, "tooMany"],
    ["10,000 in one range", "https://h/[1-10000]", 1, undefined],
    ["a huge product is refused before it is built", "https://h/[1-10000][1-10000][1-10000]", 1, "tooMany"],
  ])("%s", (_, pattern, step, reason) => {
    expect(reasonOf(() => expandPattern(pattern, step, 0))).toBe(reason);
  });
});

describe("expandRange", () => {
  const count = (args: Parameters<typeof expandRange>): string[] | string => {
    try {
      return expandRange(...args);
    } catch (error) {
      return (error as PatternError).reason;
    }
  };
  it.each<[string, Parameters<typeof expandRange>, string[] | string]>([
    ["letters are never padded", [{ kind: "letter", from: "a", to: "c" }, 1, 3], ["a", "b", "c"]],
    ["a step past the end stops at the last value before it", [{ kind: "number", from: "1", to: "10" }, 4, 0], ["1", "5", "9"]],
    ["explicit padding on a plain start", [{ kind: "number", from: "9", to: "10" }, 1, 3], ["009", "010"]],
    ["10,001 values after the step", [{ kind: "number", from: "1", to: "20001" }, 2, 0], "tooMany"],
    ["a zero step", [{ kind: "number", from: "1", to: "2" }, 0, 0], "step"],
  ])("%s", (_, args, want) => {
    expect(count(args)).toEqual(want);
  });

  it("10,000 values after the step are accepted", () => {
    expect(expandRange({ kind: "number", from: "1", to: "19999" }, 2, 0)).toHaveLength(10000);
  });
});

describe("extractLinks", () => {
  it.each<[string, string, string[]]>([
    ["the same link twice counts once, in first order", "https://h/b https://h/a\nhttps://h/b", ["https://h/b", "https://h/a"]],
    ["words, magnet links and paths are skipped", "see magnet:?xt=urn:btih:1 /tmp/x.bin C:\\x https://h/a", ["https://h/a"]],
    ["the five schemes in any case", "HTTP://h/1 https://h/2 ftp://h/3 FTPS://h/4 sftp://h/5 gopher://h/6", ["HTTP://h/1", "https://h/2", "ftp://h/3", "FTPS://h/4", "sftp://h/5"]],
    ["a scheme with nothing after it is no link", "https:// http://x", ["http://x"]],
  ])("%s", (_, text, want) => {
    expect(extractLinks(text)).toEqual(want);
  });
});

describe("the derived links", () => {
  const many = Array.from({ length: 10001 }, (_, i) => `https://h/${i}`).join("\n");
  it.each<[string, Parameters<typeof deriveLinks>, number, string | undefined]>([
    ["an empty pattern: nothing and no error", ["pattern", "", "   ", "1", ""], 0, undefined],
    ["an empty step box reads as 0", ["pattern", "", "https://h/[1-2]", "", ""], 0, "step"],
    ["padding that is no number is automatic", ["pattern", "", "https://h/[01-02]", "1", "x"], 2, undefined],
    ["a first address that is no link", ["pattern", "", "magnet:?xt=[1-3]", "1", ""], 0, "badUrl"],
    ["10,001 distinct listed links", ["list", many, "", "1", ""], 0, "tooMany"],
    ["the list ignores the pattern", ["list", "https://h/a", "https://h/[3-1]", "1", ""], 1, undefined],
  ])("%s", (_, args, count, reason) => {
    const got = deriveLinks(...args);
    expect([got.links.length, got.reason]).toEqual([count, reason]);
  });
});

describe("runPool", () => {
  it("keeps at most the worker count running and answers in item order", async () => {
    let running = 0;
    let most = 0;
    const gates: (() => void)[] = [];
    const pending = runPool([1, 2, 3, 4, 5, 6], 4, async (n) => {
      running++;
      most = Math.max(most, running);
      await new Promise<void>((r) => gates.push(r));
      running--;
      return n * 10;
    });
    // Released last first: the order of the results is the items', not the finishing order.
    while (gates.length > 0 || running > 0) {
      await Promise.resolve();
      gates.pop()?.();
    }
    expect(await pending).toEqual([10, 20, 30, 40, 50, 60]);
    expect(most).toBe(4);
  });

  it("starts nothing more once stop answers true; started tasks finish", async () => {
    const started: number[] = [];
    const gates: (() => void)[] = [];
    let stopped = false;
    const pending = runPool(
      [0, 1, 2, 3, 4, 5, 6, 7],
      4,
      async (n) => {
        started.push(n);
        await new Promise<void>((r) => gates.push(r));
        return n;
      },
      () => stopped,
    );
    await Promise.resolve();
    expect(started).toEqual([0, 1, 2, 3]);
    stopped = true;
    for (const g of gates.splice(0)) g();
    const results = await pending;
    expect(started).toEqual([0, 1, 2, 3]);
    expect(results.slice(0, 4)).toEqual([0, 1, 2, 3]);
  });

  it("fewer items than workers run once each", async () => {
    const seen: string[] = [];
    expect(await runPool(["a"], 4, async (x) => (seen.push(x), x))).toEqual(["a"]);
    expect(seen).toEqual(["a"]);
  });
});

describe("what a refused batch kept", () => {
  const d = (id: string, url: string) => ({ id, url, filename: "", dir: "", size: null, downloaded: 0, state: "queued" }) as Download;
  const items = ["https://h/a", "https://h/b", "https://h/[bad", "https://h/c"].map((url) => ({ url }));
  it.each<[string, Download[], string[], number]>([
    ["the leading items with new downloads", [d("1", "https://h/a"), d("2", "https://h/b")], [], 2],
    ["a download listed before the call does not count", [d("0", "https://h/a"), d("2", "https://h/b")], ["0"], 0],
    ["another address ends the run", [d("1", "https://h/a"), d("2", "https://h/b/")], [], 1],
    ["nothing kept", [], [], 0],
    ["an item is counted only once", [d("1", "https://h/a")], [], 1],
  ])("%s", (_, downloads, before, kept) => {
    expect(keptPrefix(items, downloads, new Set(before))).toBe(kept);
  });

  it.each<[string, string]>([
    ["https://H/a b", "https://h/a%20b"],
    ["  http://u:pw@h  ", "http://u@h/"],
    ["http://h", "http://h/"],
  ])("%j is stored as %j", (typed, stored) => {
    expect(storedForm(typed)).toBe(stored);
  });

  it("a repeated link in a batch needs two new downloads", () => {
    const twice = [{ url: "https://h/a" }, { url: "https://h/a" }];
    expect(keptPrefix(twice, [d("1", "https://h/a")], new Set())).toBe(1);
  });
});
