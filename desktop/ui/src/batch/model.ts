// Links of the batch dialog: read from a list, or expanded from an address with ranges.

export const batchLinkLimit = 10000;
export const previewCount = 20;
export const probesAtOnce = 4;

export type PatternReason = "range" | "tooMany" | "step" | "noVariable";
export type BatchReason = PatternReason | "badUrl";

export class PatternError extends Error {
  constructor(readonly reason: PatternReason) {
    super(reason);
    this.name = "PatternError";
  }
}

const wholeLink = /^(?:https?|ftps?|sftp):\/\/\S+$/i;

/** The distinct links of a text, in the order they first appear; words and other schemes are skipped. */
export function extractLinks(text: string): string[] {
  const seen = new Set<string>();
  for (const piece of String(text ?? "").split(/\s+/)) {
    if (piece !== "" && wholeLink.test(piece)) seen.add(piece);
  }
  return [...seen];
}

export interface PatternRange {
  kind: "number" | "letter";
  from: string;
  to: string;
}

const rangeAt = /\[(?:(\d+)-(\d+)|([a-z])-([a-z])|([A-Z])-([A-Z]))\]/g;

/** The values of one range; `padding` 0 or not a number is automatic. */
export function expandRange(range: PatternRange, step: number, padding: number, limit = batchLinkLimit): string[] {
  if (!Number.isInteger(step) || step < 1) throw new PatternError("step");
  const number = range.kind === "number";
  const start = number ? Number(range.from) : range.from.charCodeAt(0);
  const end = number ? Number(range.to) : range.to.charCodeAt(0);
  if (start > end) throw new PatternError("range");
  if (Math.floor((end - start) / step) + 1 > limit) throw new PatternError("tooMany");
  const width =
    Number.isFinite(padding) && padding !== 0
      ? padding
      : number && range.from.length > 1 && range.from.startsWith("0")
        ? range.from.length
        : 0;
  const values: string[] = [];
  for (let v = start; v <= end; v += step) {
    values.push(number ? String(v).padStart(width, "0") : String.fromCharCode(v));
  }
  return values;
}

/** Every address the ranges of `pattern` stand for, the first range varying slowest. */
export function expandPattern(pattern: string, step: number, padding: number, limit = batchLinkLimit): string[] {
  if (!Number.isInteger(step) || step < 1) throw new PatternError("step");
  const ranges: PatternRange[] = [];
  const literals: string[] = [];
  let last = 0;
  for (const m of pattern.matchAll(rangeAt)) {
    literals.push(pattern.slice(last, m.index));
    last = m.index! + m[0].length;
    if (m[1] !== undefined) ranges.push({ kind: "number", from: m[1], to: m[2] });
    else ranges.push({ kind: "letter", from: m[3] ?? m[5], to: m[4] ?? m[6] });
  }
  if (ranges.length === 0) throw new PatternError("noVariable");
  literals.push(pattern.slice(last));
  const values = ranges.map((r) => expandRange(r, step, padding, limit));
  // Counted before anything is built: [1-10000][1-10000] must not make 10^8 texts first.
  let total = 1;
  for (const v of values) {
    total *= v.length;
    if (total > limit) throw new PatternError("tooMany");
  }
  let partial = [literals[0]];
  values.forEach((list, i) => {
    const after = literals[i + 1];
    const next: string[] = [];
    for (const head of partial) for (const value of list) next.push(head + value + after);
    partial = next;
  });
  return partial;
}

export interface Derived {
  links: string[];
  reason?: BatchReason;
}

/** A number box's text as a number; NaN when it holds none. */
const numberOf = (text: string): number => (text.trim() === "" ? 0 : Number(text));

export function deriveLinks(mode: "list" | "pattern", listText: string, patternText: string, stepText: string, padText: string): Derived {
  let links: string[];
  if (mode === "list") {
    links = extractLinks(listText);
  } else {
    const pattern = patternText.trim();
    if (pattern === "") return { links: [] };
    const pad = numberOf(padText);
    try {
      links = expandPattern(pattern, numberOf(stepText), Number.isNaN(pad) ? 0 : pad);
    } catch (error) {
      return { links: [], reason: error instanceof PatternError ? error.reason : "badUrl" };
    }
    if (links.length > batchLinkLimit) return { links: [], reason: "tooMany" };
    if (extractLinks(links[0]).length === 0) return { links: [], reason: "badUrl" };
    return { links };
  }
  if (links.length > batchLinkLimit) return { links: [], reason: "tooMany" };
  return { links };
}

/**
 * Runs `task` over `items`, at most `workers` at once, each worker taking the next item until none
 * is left or `stop` says so; results in item order (an item never started stays undefined).
 */
export async function runPool<T, R>(
  items: readonly T[],
  workers: number,
  task: (item: T, index: number) => Promise<R>,
  stop: () => boolean = () => false,
): Promise<R[]> {
  const results: R[] = new Array(items.length);
  let next = 0;
  const worker = async () => {
    while (next < items.length && !stop()) {
      const at = next++;
      results[at] = await task(items[at], at);
    }
  };
  await Promise.all(Array.from({ length: Math.min(workers, items.length) }, worker));
  return results;
}
