// The parsers and choices behind the settings dialog's tool fields.
import { KB } from "./form";

export type Parsed<T> = { ok: true; value: T } | { ok: false };

const lineList = (text: string) =>
  text
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter((l) => l !== "");

const hostLine = /^([A-Za-z0-9.*-]+)[ \t]*=[ \t]*(\d+)$/;

/** Per-site connections: "host = n" a line, n from 1 to 32; a later line for a host wins. */
export function parseHostmap(text: string): Parsed<Record<string, number>> {
  const map: Record<string, number> = {};
  for (const line of lineList(text)) {
    const m = hostLine.exec(line);
    if (!m) return { ok: false };
    const n = Number(m[2]);
    if (n < 1 || n > 32) return { ok: false };
    map[m[1]!.toLowerCase()] = n;
  }
  return { ok: true, value: map };
}

export function formatHostmap(stored: unknown): string {
  if (!stored || typeof stored !== "object" || Array.isArray(stored)) return "";
  return Object.entries(stored as Record<string, unknown>)
    .map(([host, n]) => `${host} = ${String(n)}`)
    .join("\n");
}

export interface SpeedWindow {
  from: string;
  to: string;
  limit: number;
}

const time = "([01]\\d|2[0-3]):[0-5]\\d";
const windowLine = new RegExp(`^(${time})[ \\t]*-[ \\t]*(${time})[ \\t]*=[ \\t]*(\\d+)$`);

/** Speed windows: "HH:MM-HH:MM = KB/s" a line, in line order. */
export function parseSchedule(text: string): Parsed<SpeedWindow[]> {
  const list: SpeedWindow[] = [];
  for (const line of lineList(text)) {
    const m = windowLine.exec(line);
    if (!m) return { ok: false };
    list.push({ from: m[1]!, to: m[3]!, limit: Number(m[5]) * KB });
  }
  return { ok: true, value: list };
}

export function formatSchedule(stored: unknown): string {
  if (!Array.isArray(stored)) return "";
  return stored
    .filter((w): w is SpeedWindow => w !== null && typeof w === "object")
    .map((w) => `${w.from}-${w.to} = ${Math.round(Number(w.limit) / KB)}`)
    .join("\n");
}

export interface NetworkInterface {
  id: string;
  name: string;
  up?: boolean;
  addresses?: string[];
  [field: string]: unknown;
}

export interface AdapterChoice {
  value: string;
  /** A text key to translate, or the adapter's own words. */
  label: { key: string } | { text: string; down: boolean };
  disabled: boolean;
}

/**
 * The adapter box's choices: automatic, the stored adapter when the list has arrived without it,
 * then every adapter; one that is not connected can stay chosen but cannot be chosen.
 */
export function adapterChoices(stored: string, list: readonly NetworkInterface[] | null): AdapterChoice[] {
  const out: AdapterChoice[] = [{ value: "", label: { key: "settings.netInterfaceAuto" }, disabled: false }];
  if (stored !== "" && list === null) {
    // Until the list arrives the box still shows what is stored.
    out.push({ value: stored, label: { text: stored, down: false }, disabled: false });
  }
  const adapters = list ?? [];
  if (stored !== "" && list !== null && !adapters.some((a) => a.id === stored)) {
    out.push({ value: stored, label: { key: "settings.netInterfaceMissing" }, disabled: false });
  }
  for (const a of adapters) {
    const first = Array.isArray(a.addresses) && a.addresses.length > 0 ? ` — ${a.addresses[0]}` : "";
    const down = a.up !== true;
    out.push({ value: a.id, label: { text: `${a.name}${first}`, down }, disabled: down && a.id !== stored });
  }
  return out;
}
