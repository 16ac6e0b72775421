// The categories dialog's form: a copy of one category, the size rules in MB, and the body Save sends.
import type { Category } from "../engine/types";

export const ruleKinds = ["domain", "name_regex", "min_size", "max_size", "mime"] as const;

export interface Rule {
  kind: string;
  value: string;
}

export interface CategoryForm {
  id?: number;
  name: string;
  extensions: string;
  dir: string;
  rules: Rule[];
  builtin: boolean;
}

export const emptyForm = (): CategoryForm => ({ name: "", extensions: "", dir: "", rules: [], builtin: false });

export function formOf(c: Category): CategoryForm {
  return {
    id: c.id,
    name: c.name,
    extensions: c.extensions ?? "",
    dir: c.dir ?? "",
    rules: (c.rules ?? []).map((r) => ({ kind: r.kind, value: r.value })),
    builtin: c.builtin === true,
  };
}

const MB = 1048576;
export const isSizeRule = (kind: string) => kind === "min_size" || kind === "max_size";

/** A stored byte count as the box shows it, in MB; nothing for 0 or what is not a number. */
export function sizeShown(stored: string): string {
  const n = Number(stored) / MB;
  return stored.trim() === "" || !Number.isFinite(n) || n === 0 ? "" : String(n);
}

/** What a keystroke in a size box stores: whole bytes as text, or nothing. */
export function sizeStored(typed: string): string {
  const n = Math.round(Number(typed) * MB);
  return typed.trim() === "" || !Number.isFinite(n) || n === 0 ? "" : String(n);
}

export interface CategoryBody {
  [field: string]: unknown;
  id?: number;
  name: string;
  extensions: string;
  dir?: string;
  rules: Rule[];
  icon?: string;
  color?: string;
}

/**
 * The body of Save. The dialog has no controls for the icon and colour, and the engine stores
 * what it is given, so an update sends the category's current ones back.
 */
export function saveBody(form: CategoryForm, stored: Category | undefined): CategoryBody {
  const body: CategoryBody = {
    name: form.name.trim(),
    extensions: form.extensions,
    rules: form.rules.filter((r) => r.value.trim() !== ""),
  };
  if (form.id !== undefined) body.id = form.id;
  const dir = form.dir.trim();
  if (dir !== "") body.dir = dir;
  if (form.id !== undefined && stored) {
    if (typeof stored.icon === "string") body.icon = stored.icon;
    if (typeof stored.color === "string") body.color = stored.color;
  }
  return body;
}
