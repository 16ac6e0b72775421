// A batch add that can be sent again after a refusal without adding anything twice. The engine adds
// the items in order and stops at the first it refuses, keeping those before it; after a refusal the
// engine's list tells which leading items it kept, so they are not sent a second time.
import { api, type AddRecord } from "../engine/api";
import { withErrorDialog } from "../engine/errorDialog";
import type { Download } from "../engine/types";
import { uiStore } from "../store/uiStore";

/** An address as the engine stores it: parsed, trimmed, its password hidden. */
export function storedForm(url: string): string {
  try {
    const parsed = new URL(url.trim());
    parsed.password = "";
    return parsed.href;
  } catch {
    return url.trim();
  }
}

/**
 * How many leading items the engine kept: the longest run from the first item each of which has a
 * download that is new since the call (not among `before`), each download counted once.
 */
export function keptPrefix(items: readonly { url: string }[], downloads: readonly Download[], before: ReadonlySet<string>): number {
  const fresh = new Map<string, number>();
  for (const d of downloads) {
    if (before.has(String(d.id))) continue;
    const key = storedForm(String(d.url ?? ""));
    fresh.set(key, (fresh.get(key) ?? 0) + 1);
  }
  let kept = 0;
  for (const item of items) {
    const key = storedForm(item.url);
    const left = fresh.get(key) ?? 0;
    if (left === 0) break;
    fresh.set(key, left - 1);
    kept++;
  }
  return kept;
}

export type BatchOutcome = { ok: true } | { ok: false; kept: number };

/** Sends the batch through the error dialog; after a refusal, also how many leading items stay added. */
export async function addBatchOnce(items: readonly AddRecord[]): Promise<BatchOutcome> {
  // What the store holds when the call goes out; it follows the engine's events, so only a
  // download added elsewhere in the same moment could be missing, and then only its address counts.
  const before = new Set(uiStore.getState().downloads.keys());
  const done = await withErrorDialog(async () => {
    await api.addBatch(items);
    return true;
  });
  if (done === true) return { ok: true };
  const after = await api.list().then(
    (r) => (Array.isArray(r?.items) ? r.items : []),
    () => [] as Download[],
  );
  return { ok: false, kept: keptPrefix(items, after, before) };
}
