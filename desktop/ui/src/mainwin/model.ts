// What the main window works out from the store: rows, order, selection, menus, counts, progress.
import type { Category, Download, LiveFigures, Queue } from "../engine/types";
import { translate } from "../i18n";
import { isActive, matchesFilter, type Filter } from "../lib/format";
import type { RecordMap } from "../lib/recordMap";

// ---- rows

export function matchesSearch(d: Download, search: string): boolean {
  const needle = search.trim().toLowerCase();
  if (needle === "") return true;
  return String(d.filename ?? "").toLowerCase().includes(needle) || String(d.url ?? "").toLowerCase().includes(needle);
}

/** The downloads of the filter and the search, newest first. */
export function displayedRows(downloads: Iterable<Download>, filter: Filter, search: string): Download[] {
  const rows: Download[] = [];
  for (const d of downloads) if (matchesFilter(d, filter) && matchesSearch(d, search)) rows.push(d);
  return rows.sort((a, b) => (b.added_at ?? 0) - (a.added_at ?? 0));
}

export function activeCount(downloads: RecordMap<Download>): number {
  let n = 0;
  for (const d of downloads.values()) if (isActive(d)) n++;
  return n;
}

// ---- columns and sort

export const columnKeys = ["name", "size", "progress", "status", "speed", "eta", "added"] as const;
export type ColumnKey = (typeof columnKeys)[number];
export const columnWidths: Readonly<Record<ColumnKey, string>> = {
  name: "minmax(220px, 1fr)",
  size: "88px",
  progress: "150px",
  status: "128px",
  speed: "96px",
  eta: "84px",
  added: "132px",
};

// The list's grid: the gap between tracks and the padding at each end (mainwin.css).
const trackGap = 12;
const listPadding = 16;

/**
 * The narrowest the grid of the shown columns gets. At the default window size all seven are wider
 * than the sheet: the header and the rows then scroll sideways together at this width.
 */
export function listMinWidth(columns: readonly ColumnKey[]): number {
  const tracks = columns.reduce((sum, key) => sum + Number(/(\d+)px/.exec(columnWidths[key])?.[1] ?? 0), 0);
  return tracks + trackGap * Math.max(0, columns.length - 1) + 2 * listPadding;
}

export interface Sort {
  key: ColumnKey;
  desc: boolean;
}

export const sortStorageKey = "orvane.sort";
export const columnsStorageKey = "orvane.columns";

function readStored(key: string): unknown {
  try {
    const text = localStorage.getItem(key);
    return text === null ? undefined : JSON.parse(text);
  } catch {
    return undefined;
  }
}

function writeStored(key: string, value: unknown): void {
  try {
    localStorage.setItem(key, JSON.stringify(value));
  } catch {
    // Kept until the page reloads.
  }
}

const isColumnKey = (value: unknown): value is ColumnKey => (columnKeys as readonly unknown[]).includes(value);

/** The stored column list as the user left it, unknown keys dropped; all columns when unreadable. */
export function readColumns(): ColumnKey[] {
  const stored = readStored(columnsStorageKey);
  if (!Array.isArray(stored)) return [...columnKeys];
  return stored.filter(isColumnKey);
}

/** The shown columns: `name` always, every one in the fixed order. */
export function shownColumns(listed: readonly ColumnKey[]): ColumnKey[] {
  return columnKeys.filter((key) => key === "name" || listed.includes(key));
}

export function toggleColumn(listed: readonly ColumnKey[], key: ColumnKey): ColumnKey[] {
  const next = listed.includes(key) ? listed.filter((k) => k !== key) : [...listed, key];
  writeStored(columnsStorageKey, next);
  return next;
}

export function readSort(): Sort | null {
  const stored = readStored(sortStorageKey) as { key?: unknown; desc?: unknown } | null | undefined;
  if (!stored || typeof stored !== "object" || !isColumnKey(stored.key) || typeof stored.desc !== "boolean") return null;
  return { key: stored.key, desc: stored.desc };
}

export function writeSort(sort: Sort | null): void {
  writeStored(sortStorageKey, sort);
}

/** One click on a header: ascending, then descending, then none. */
export function nextSort(sort: Sort | null, key: ColumnKey): Sort | null {
  if (!sort || sort.key !== key) return { key, desc: false };
  return sort.desc ? null : { key, desc: true };
}

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });

type SortValue = string | number | null;

function sortValue(d: Download, key: ColumnKey, live: RecordMap<LiveFigures>): SortValue {
  switch (key) {
    case "name":
      return String(d.filename ?? "");
    case "size":
      return d.size ?? null;
    case "progress":
      if (d.size) return d.downloaded / d.size;
      return d.state === "completed" ? 1 : null;
    case "status":
      return String(d.state);
    case "speed":
      return live.get(String(d.id))?.speed ?? null;
    case "eta":
      return live.get(String(d.id))?.eta ?? null;
    case "added":
      return d.added_at ?? null;
  }
}

export function sortRows(rows: readonly Download[], sort: Sort | null, live: RecordMap<LiveFigures>): Download[] {
  if (!sort) return rows as Download[];
  const keyed = rows.map((d, position) => ({ d, position, value: sortValue(d, sort.key, live) }));
  const sign = sort.desc ? -1 : 1;
  keyed.sort((a, b) => {
    if (a.value === null || b.value === null) {
      if (a.value === b.value) return a.position - b.position;
      // No value goes last whichever the direction.
      return a.value === null ? 1 : -1;
    }
    const order =
      typeof a.value === "string" || typeof b.value === "string"
        ? collator.compare(String(a.value), String(b.value))
        : a.value - b.value;
    return order === 0 ? a.position - b.position : sign * order;
  });
  return keyed.map((k) => k.d);
}

// ---- selection

export interface Selection {
  selected: string[];
  anchor: string | null;
}

export function clickSelection(
  order: readonly string[],
  current: Selection,
  id: string,
  mods: { ctrl: boolean; shift: boolean },
): Selection {
  const anchorAt = current.anchor === null ? -1 : order.indexOf(current.anchor);
  if (mods.shift && anchorAt >= 0) {
    const at = order.indexOf(id);
    const [from, to] = anchorAt <= at ? [anchorAt, at] : [at, anchorAt];
    return { selected: order.slice(from, to + 1), anchor: current.anchor };
  }
  if (mods.ctrl) {
    const selected = current.selected.includes(id) ? current.selected.filter((s) => s !== id) : [...current.selected, id];
    return { selected, anchor: id };
  }
  return { selected: [id], anchor: id };
}

/** A right click keeps a selection it falls into; elsewhere it selects that row alone. */
export function rightClickSelection(current: Selection, id: string): Selection {
  return current.selected.includes(id) ? current : { selected: [id], anchor: id };
}

export function arrowSelection(order: readonly string[], anchor: string | null, step: 1 | -1): Selection | null {
  if (order.length === 0) return null;
  const at = anchor === null ? -1 : order.indexOf(anchor);
  const next = at < 0 ? 0 : Math.max(0, Math.min(order.length - 1, at + step));
  return { selected: [order[next]], anchor: order[next] };
}

/** What the row menu acts on: the selection when the row is in it, else the row alone. */
export function menuTargets(selected: readonly string[], id: string): string[] {
  return selected.includes(id) ? [...selected] : [id];
}

// ---- row menu

const archiveName = /\.(zip|7z|rar)$/i;
const videoName = /\.(mp4|mkv|webm|mov|avi|flv|ts|m4v|wmv|3gp)$/i;

export interface RowMenuModel {
  openEnabled: boolean;
  torrent: boolean;
  resumeEnabled: boolean;
  pauseEnabled: boolean;
  restartEnabled: boolean;
  refreshLinkEnabled: boolean;
  syncTicked: boolean;
  syncEnabled: boolean;
  syncNow: boolean;
  extract: boolean;
  convertMp4: boolean;
  compress: boolean;
}

/** Presence and enabled state come from the right-clicked row only. */
export function rowMenuModel(row: Download): RowMenuModel {
  const completed = row.state === "completed";
  const active = isActive(row);
  const name = String(row.filename ?? "");
  const video = completed && videoName.test(name);
  return {
    openEnabled: completed,
    torrent: row.kind === "torrent",
    resumeEnabled: !completed && !active,
    pauseEnabled: active || row.state === "queued",
    restartEnabled: !active,
    refreshLinkEnabled: !active && !completed,
    syncTicked: row.sync === true,
    syncEnabled: completed,
    syncNow: row.sync === true && completed,
    extract: completed && archiveName.test(name),
    convertMp4: video && !/\.mp4$/i.test(name),
    compress: video,
  };
}

// ---- sidebar

export function categoryDisplayName(c: Category): string {
  return c.builtin ? translate(`category.${c.name}`, { defaultValue: c.name }) : c.name;
}

export function queueDisplayName(q: Queue): string {
  return q.builtin ? translate("queue.main") : q.name;
}

export const statusFilterKinds = ["all", "active", "completed", "unfinished", "failed"] as const;

export function filterShortcutOrder(categories: readonly Category[], queues: readonly Queue[]): Filter[] {
  return [
    ...statusFilterKinds.map((kind) => ({ kind }) as Filter),
    ...categories.map((c) => ({ kind: "category", id: c.id }) as Filter),
    ...queues.map((q) => ({ kind: "queue", id: q.id }) as Filter),
  ];
}

export function filterTitle(filter: Filter, categories: readonly Category[], queues: readonly Queue[]): string {
  if (filter.kind === "category") {
    const c = categories.find((x) => x.id === filter.id);
    return c ? categoryDisplayName(c) : "";
  }
  if (filter.kind === "queue") {
    const q = queues.find((x) => x.id === filter.id);
    return q ? queueDisplayName(q) : "";
  }
  return translate(`sidebar.${filter.kind}`);
}

export function sameFilter(a: Filter, b: Filter): boolean {
  return a.kind === b.kind && (a as { id?: number }).id === (b as { id?: number }).id;
}

export function filterKey(f: Filter): string {
  return "id" in f ? `${f.kind}:${f.id}` : f.kind;
}

/** The count of each entry of the filter order, by `filterKey`. */
export function filterCounts(downloads: Iterable<Download>, filters: readonly Filter[]): Map<string, number> {
  const counts = new Map<string, number>(filters.map((f) => [filterKey(f), 0]));
  for (const d of downloads) {
    for (const f of filters) if (matchesFilter(d, f)) counts.set(filterKey(f), (counts.get(filterKey(f)) ?? 0) + 1);
  }
  return counts;
}

export const sparklineSamples = 60;

export interface SparklineGeometry {
  points: [number, number][];
  line: string;
  area: string;
}

export function sparklineGeometry(samples: readonly number[]): SparklineGeometry | null {
  if (samples.length < 2) return null;
  const largest = Math.max(...samples);
  const top = largest < 1 ? 1.35 : largest * 1.35;
  const points = samples.map((v, i) => [(i / (sparklineSamples - 1)) * 100, 30 - (v / top) * 26] as [number, number]);
  const fmt = (n: number) => String(Math.round(n * 1000) / 1000);
  const line = points.map(([x, y], i) => `${i === 0 ? "M" : "L"}${fmt(x)},${fmt(y)}`).join(" ");
  const lastX = points[points.length - 1][0];
  return { points, line, area: `${line} L${fmt(lastX)},32 L0,32 Z` };
}

export function addSample(samples: readonly number[], value: number): number[] {
  const next = [...samples, value];
  return next.length > sparklineSamples ? next.slice(next.length - sparklineSamples) : next;
}

// ---- taskbar

/**
 * The share of the active downloads' bytes, or null when none is active. A download without a
 * size adds its bytes and no size, as the taskbar has always counted it.
 */
export function taskbarProgress(downloads: Iterable<Download>): number | null {
  let done = 0;
  let total = 0;
  let any = false;
  for (const d of downloads) {
    if (!isActive(d)) continue;
    any = true;
    done += d.downloaded ?? 0;
    if (typeof d.size === "number") total += d.size;
  }
  if (!any) return null;
  if (total === 0) return 0;
  return Math.min(100, Math.round((done * 100) / total));
}

// ---- what a progress event does not change

const shapeFields = ["state", "filename", "url", "category_id", "queue_id", "added_at"] as const;

/**
 * Whether a download came or went, or changed a field that filters, search, counts or the
 * newest-first order read. Progress events change none of these, so with many rows the order and
 * the counts are kept while bytes move. Records the change did not touch keep their identity.
 */
export function shapeChanged(before: RecordMap<Download>, after: RecordMap<Download>): boolean {
  if (before === after) return false;
  if (before.size !== after.size) return true;
  for (const [id, d] of after.touchedSince(before)) {
    const old = before.get(id);
    if (old === d) continue;
    if (old === undefined) return true;
    for (const field of shapeFields) if (old[field] !== d[field]) return true;
  }
  return false;
}

let lastShapeMap: RecordMap<Download> | null = null;
let lastShapeVersion = 0;

/** A number that moves on whenever `shapeChanged` would say so, for memo keys. */
export function shapeVersion(downloads: RecordMap<Download>): number {
  if (downloads !== lastShapeMap) {
    if (lastShapeMap === null || shapeChanged(lastShapeMap, downloads)) lastShapeVersion++;
    lastShapeMap = downloads;
  }
  return lastShapeVersion;
}

/** The same rows in the same order, each as the map now holds it. */
export function refreshRows(rows: readonly Download[], downloads: RecordMap<Download>): Download[] {
  return rows.map((d) => downloads.get(String(d.id)) ?? d);
}
