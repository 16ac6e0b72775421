// How every view writes sizes, speeds, times and dates, and the download groups they share.
import { currentLanguage, translate } from "../i18n";
import type { Download, Settings } from "../engine/types";

const numberFormats = new Map<string, Intl.NumberFormat>();

function latinLocale(language: string): string {
  return `${language}-u-nu-latn`;
}

/** Written for the interface language, always with the digits 0 to 9. */
export function formatNumber(value: number, maxFractionDigits = 0): string {
  const language = currentLanguage();
  const key = `${language}|${maxFractionDigits}`;
  let format = numberFormats.get(key);
  if (!format) {
    format = new Intl.NumberFormat(latinLocale(language), { maximumFractionDigits: maxFractionDigits });
    numberFormats.set(key, format);
  }
  return format.format(value);
}

const units = ["B", "KB", "MB", "GB", "TB"] as const;

export function formatBytes(bytes: number | null | undefined): string {
  if (bytes === null || bytes === undefined) return "\u2014";
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  const digits = unit === 0 ? 0 : value < 10 ? 2 : 1;
  return `${formatNumber(value, digits)} ${translate(`units.${units[unit]}`)}`;
}

export function formatSpeed(bytesPerSecond: number | null | undefined): string {
  if (!bytesPerSecond) return "";
  return translate("units.perSecond", { value: formatBytes(bytesPerSecond) });
}

const pad2 = (n: number) => String(n).padStart(2, "0");

export function formatDuration(seconds: number | null | undefined): string {
  if (seconds === null || seconds === undefined || !Number.isFinite(seconds)) return "";
  const h = Math.floor(seconds / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  const s = Math.floor(seconds % 60);
  return h > 0 ? `${h}:${pad2(m)}:${pad2(s)}` : `${m}:${pad2(s)}`;
}

const dateFormats = new Map<string, Intl.DateTimeFormat>();

function dateFormat(withSeconds: boolean): Intl.DateTimeFormat {
  const language = currentLanguage();
  const key = `${language}|${withSeconds}`;
  let format = dateFormats.get(key);
  if (!format) {
    format = new Intl.DateTimeFormat(latinLocale(language), {
      dateStyle: "short",
      timeStyle: withSeconds ? "medium" : "short",
    });
    dateFormats.set(key, format);
  }
  return format;
}

export function formatDateTime(ms: number | null | undefined): string {
  return ms ? dateFormat(false).format(ms) : "";
}

export function formatDateTimeSeconds(ms: number | null | undefined): string {
  return ms ? dateFormat(true).format(ms) : "";
}

export function formatPercent(done: number, total: number | null | undefined): string {
  if (!total) return "";
  const share = Math.min(100, (done * 100) / total);
  // Halves away from zero, so 99.5 % shows as 100%.
  const whole = Math.sign(share) * Math.round(Math.abs(share));
  return `${formatNumber(whole, 0)}%`;
}

export const activeStates: ReadonlySet<string> = new Set(["downloading", "probing", "retrying", "merging", "verifying"]);
export const unfinishedStates: ReadonlySet<string> = new Set(["paused", "queued", "pending", "failed", "link_expired"]);

/** Downloads whose conversion the user started from this window. */
export const convertingIds = new Set<string>();

export function isActive(d: Pick<Download, "state">): boolean {
  return activeStates.has(d.state);
}

export type Filter =
  | { kind: "all" | "active" | "completed" | "unfinished" | "failed" }
  | { kind: "category" | "queue"; id: number };

export function matchesFilter(d: Download, filter: Filter | { kind: string; id?: unknown }): boolean {
  switch (filter.kind) {
    case "all":
      return true;
    case "active":
      return isActive(d);
    case "completed":
      return d.state === "completed";
    case "unfinished":
      return unfinishedStates.has(d.state);
    case "failed":
      return d.state === "failed" || d.state === "link_expired";
    case "category":
      return d.category_id === (filter as { id?: unknown }).id;
    case "queue":
      return d.queue_id === (filter as { id?: unknown }).id && d.state !== "completed";
    default:
      return false;
  }
}

export function settingOr<T>(settings: Settings, key: string, fallback: T): T {
  const value = settings[key];
  return value === undefined || value === null ? fallback : (value as T);
}

/**
 * The download's full path. A backslash is an ordinary name character on this system, so it
 * counts as the separator only in a folder that is not an absolute path here.
 */
export function downloadPath(d: Pick<Download, "dir" | "filename">): string {
  const dir = d.dir ?? "";
  const separator = !dir.startsWith("/") && dir.includes("\\") ? "\\" : "/";
  return dir.endsWith(separator) ? dir + d.filename : `${dir}${separator}${d.filename}`;
}

export function fileNameFromUrl(text: string): string {
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return "";
  }
  const last = url.pathname.slice(url.pathname.lastIndexOf("/") + 1);
  let name: string;
  try {
    name = decodeURIComponent(last);
  } catch {
    return "";
  }
  return name.replace(/[/:*?"<>|]/g, "_").trim();
}
