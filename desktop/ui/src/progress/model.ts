// The numbers the progress and properties dialogs turn into engine fields.
import type { UpdateRecord } from "../engine/api";
import type { Download } from "../engine/types";

/** A limit box's text for a limit in bytes per second: whole KB, halves up; empty for none. */
export function limitText(speedLimit: unknown): string {
  return typeof speedLimit === "number" && speedLimit > 0 ? String(Math.round(speedLimit / 1024)) : "";
}

/** Bytes per second for the box's KB/s: 0 when empty, negative or not a number. */
export function limitBytes(text: string): number {
  const kb = Number(text.trim());
  return text.trim() === "" || !Number.isFinite(kb) || kb < 0 ? 0 : Math.round(kb * 1024);
}

export interface PropertiesForm {
  filename: string;
  dir: string;
  category: string;
  description: string;
  url: string;
  connections: string;
  limit: string;
}

export function propertiesForm(d: Download): PropertiesForm {
  const connections = typeof d.connections === "number" && d.connections > 0 ? String(d.connections) : "";
  return {
    filename: d.filename,
    dir: d.dir,
    category: String(d.category_id ?? 0),
    description: typeof d.description === "string" ? d.description : "",
    url: d.url,
    connections,
    limit: typeof d.speed_limit === "number" && d.speed_limit > 0 ? limitText(d.speed_limit) : "0",
  };
}

export interface Locks {
  name: boolean;
  url: boolean;
}

const positive = (text: string): number | undefined => {
  const n = Number(text.trim());
  return text.trim() !== "" && Number.isFinite(n) && n > 0 ? n : undefined;
};

/**
 * The fields that changed against the form as it opened, and the name and folder against the
 * download now. An untouched limit is not sent: its box holds whole KB, so sending it back would
 * round a limit such as 1500 B/s to 1024.
 */
export function propertiesUpdate(d: Download, opened: PropertiesForm, form: PropertiesForm, locks: Locks): UpdateRecord | null {
  const record: UpdateRecord = { id: d.id };
  if (!locks.name && form.filename !== d.filename) record.filename = form.filename;
  if (!locks.name && form.dir !== d.dir) record.dir = form.dir;
  if (form.category !== opened.category) {
    const category = positive(form.category);
    if (category !== undefined) record.category_id = category;
  }
  if (form.description !== opened.description) record.description = form.description;
  if (form.connections !== opened.connections) {
    const connections = positive(form.connections);
    if (connections !== undefined) record.connections = connections;
  }
  if (form.limit !== opened.limit) record.speed_limit = limitBytes(form.limit);
  return Object.keys(record).length > 1 ? record : null;
}
