// The dialog kinds a descriptor may name, and the component each one shows.
import type { ComponentType } from "react";
import type { DialogDescriptor } from "../engine/types";

export const dialogKinds = [
  "add",
  "fileinfo",
  "progress",
  "complete",
  "properties",
  "queues",
  "settings",
  "onboarding",
  "remove",
  "quit",
  "error",
  "about",
  "countdown",
  "video",
  "playlist",
  "batch",
  "grabber",
  "categories",
  "logins",
  "importExport",
  "log",
  "stats",
  "torrent",
  "palette",
  "orphans",
  "update",
] as const;

export type DialogKind = (typeof dialogKinds)[number];

/** The fields of each kind that its dialog is given; anything else in a descriptor stays behind. */
export const dialogFields: Readonly<Record<DialogKind, readonly string[]>> = {
  add: ["url"],
  fileinfo: ["url", "download", "extra"],
  progress: ["id"],
  complete: ["id"],
  properties: ["id"],
  queues: [],
  settings: ["section"],
  onboarding: [],
  remove: ["ids", "withFiles"],
  quit: [],
  error: ["title", "message", "code"],
  about: [],
  countdown: ["action", "seconds"],
  video: ["src"],
  playlist: ["src", "info"],
  batch: ["text"],
  grabber: ["url", "links"],
  categories: [],
  logins: [],
  importExport: [],
  log: [],
  stats: [],
  torrent: ["id"],
  palette: [],
  orphans: ["items"],
  update: ["info"],
};

export interface DialogProps {
  /** Removes this very dialog, wherever it stands in the stack by then. */
  close: () => void;
  [field: string]: unknown;
}

export type DialogComponent = ComponentType<DialogProps>;

const components = new Map<string, DialogComponent>();

/** Each dialog's module puts itself here; a kind without a component shows nothing. */
export function registerDialog(kind: DialogKind, component: DialogComponent): void {
  components.set(kind, component);
}

export function dialogComponent(kind: string): DialogComponent | undefined {
  return (dialogKinds as readonly string[]).includes(kind) ? components.get(kind) : undefined;
}

export function dialogPropsOf(descriptor: DialogDescriptor): Record<string, unknown> {
  const fields = dialogFields[descriptor.kind as DialogKind] ?? [];
  const props: Record<string, unknown> = {};
  for (const field of fields) if (field in descriptor) props[field] = descriptor[field];
  return props;
}
