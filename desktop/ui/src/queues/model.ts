// What the queues dialog computes from the store and the boxes, kept apart from the views.
import type { Download, Queue } from "../engine/types";
import type { RecordMap } from "../lib/recordMap";

export const endActions = ["none", "quit", "sleep", "hibernate", "shutdown", "command"] as const;

export interface Schedule {
  queue_id: number;
  start_time: string | null;
  stop_time: string | null;
  days_mask: number;
  once_date: string | null;
  enabled: boolean;
}

export function defaultSchedule(queueId: number): Schedule {
  return { queue_id: queueId, start_time: null, stop_time: null, days_mask: 127, once_date: null, enabled: true };
}

/** The schedule as the engine answered it, or the default when it has none stored. */
export function scheduleFrom(queueId: number, answer: unknown): Schedule {
  if (!answer || typeof answer !== "object") return defaultSchedule(queueId);
  const a = answer as Partial<Schedule>;
  const text = (v: unknown) => (typeof v === "string" ? v : null);
  return {
    queue_id: queueId,
    start_time: text(a.start_time),
    stop_time: text(a.stop_time),
    days_mask: typeof a.days_mask === "number" ? a.days_mask : 127,
    once_date: text(a.once_date),
    enabled: a.enabled !== false,
  };
}

const pad2 = (n: number) => String(n).padStart(2, "0");

/** Today's date where the user is: the scheduler compares dates in local time. */
export function localDate(now: Date): string {
  return `${now.getFullYear()}-${pad2(now.getMonth() + 1)}-${pad2(now.getDate())}`;
}

/** Weekdays (0 Sunday … 6 Saturday) in the order the language's week runs. */
export function dayOrder(firstDay: number): number[] {
  return Array.from({ length: 7 }, (_, i) => (firstDay + i) % 7);
}

/** Short weekday names, Sunday first, in the given language. */
export function weekdayNames(language: string): string[] {
  const format = new Intl.DateTimeFormat(language, { weekday: "short", timeZone: "UTC" });
  // 4 January 1970 was a Sunday.
  return Array.from({ length: 7 }, (_, day) => format.format(Date.UTC(1970, 0, 4 + day)));
}

export const toggleDay = (mask: number, day: number) => mask ^ (1 << day);

/** The limit box's first number: KB/s, whole; 0 for a queue without a limit. */
export function speedLimitShown(queue: Pick<Queue, "speed_limit">): string {
  const limit = typeof queue.speed_limit === "number" ? queue.speed_limit : 0;
  return String(Math.round(limit / 1024));
}

/** Bytes per second, whole: nothing typed or a negative number is no limit. */
export function speedLimitToSend(text: string): number {
  const n = Number(text);
  if (text.trim() === "" || !Number.isFinite(n) || n < 0) return 0;
  return Math.round(n * 1024);
}

/** The concurrency to send when the box is left, or null when it did not change. */
export function concurrencyToSend(text: string, current: number): number | null {
  const n = Number(text);
  const value = text.trim() === "" || !Number.isFinite(n) || n === 0 ? 1 : n;
  return value === current ? null : value;
}

/** The queue's unfinished downloads in queue order. */
const inQueue = (d: Download, queueId: number) => d.queue_id === queueId && d.state !== "completed";
const order = (d: Download) => (typeof d.queue_order === "number" ? d.queue_order : 0);

export function queueFiles(downloads: RecordMap<Download>, queueId: number): Download[] {
  const rows: Download[] = [];
  for (const d of downloads.values()) if (inQueue(d, queueId)) rows.push(d);
  return rows.sort((a, b) => order(a) - order(b) || (a.added_at ?? 0) - (b.added_at ?? 0));
}

/**
 * The files again after the store changed. Most changes are progress, which leaves the same
 * downloads in the queue at the same places: then the order found before holds and only the
 * records are read afresh (the same list when none changed), instead of sorting 10,000 of them
 * for every event.
 */
export function queueFilesAfter(downloads: RecordMap<Download>, queueId: number, before: readonly Download[] | null): Download[] {
  if (before === null) return queueFiles(downloads, queueId);
  let members = 0;
  for (const d of downloads.values()) if (inQueue(d, queueId)) members++;
  if (members !== before.length) return queueFiles(downloads, queueId);
  let changed = false;
  const rows = new Array<Download>(before.length);
  for (let i = 0; i < before.length; i++) {
    const old = before[i]!;
    const now = downloads.get(old.id);
    if (now === undefined || !inQueue(now, queueId)) return queueFiles(downloads, queueId);
    if (now !== old) {
      if (order(now) !== order(old) || (now.added_at ?? 0) !== (old.added_at ?? 0)) return queueFiles(downloads, queueId);
      changed = true;
    }
    rows[i] = now;
  }
  return changed ? rows : (before as Download[]);
}
