// The main window's keyboard: one handler, tested in table order.
import type { Download } from "../engine/types";
import { askRemove, openDownload, pauseAll, resumeAll, showDownloadInFolder, togglePauseSelection } from "../lib/actions";
import type { Filter } from "../lib/format";
import { uiStore } from "../store/uiStore";

export interface ShortcutContext {
  rows: () => readonly Download[];
  filterOrder: () => readonly Filter[];
  focusSearch: () => void;
}

/** Fields take their keys as typing; an open menu takes Enter, Space and the arrows for itself. */
export function isEditable(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  if (target.closest('input, textarea, select, [role="menu"]')) return true;
  const editable = target.closest("[contenteditable]");
  return editable !== null && editable.getAttribute("contenteditable") !== "false";
}

/** Runs the shortcut the key stands for; true when one matched (its default is then prevented). */
export function runShortcut(e: KeyboardEvent, ctx: ShortcutContext): boolean {
  const store = uiStore.getState();
  // A key some control has already handled (a menu item chosen with Enter) is no shortcut.
  if (store.dialogs.length > 0 || e.defaultPrevented) return false;
  const ctrl = e.ctrlKey || e.metaKey;
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;

  if (ctrl && key === "n" && !e.shiftKey) store.open({ kind: "add" });
  else if (ctrl && key === "f") ctx.focusSearch();
  else if (ctrl && key === ",") store.open({ kind: "settings" });
  else if (ctrl && e.shiftKey && key === "p") void pauseAll();
  else if (ctrl && e.shiftKey && key === "r") void resumeAll();
  else if (ctrl && /^[1-9]$/.test(e.key)) {
    const filter = ctx.filterOrder()[Number(e.key) - 1];
    if (filter) store.setFilter(filter);
  } else if (ctrl && key === "k") store.open({ kind: "palette" });
  else if (isEditable(e.target)) return false;
  else if (ctrl && key === "a") store.select(ctx.rows().map((d) => String(d.id)));
  else if (ctrl && key === "e") void showDownloadInFolder();
  else if (key === " ") void togglePauseSelection();
  else if (e.altKey && key === "Enter") {
    const first = store.selected[0];
    if (first !== undefined) store.open({ kind: "properties", id: first });
  } else if (key === "Enter") void openDownload();
  else if (e.shiftKey && key === "Delete") {
    if (store.selected.length > 0) store.open({ kind: "remove", ids: [...store.selected], withFiles: true });
  } else if (key === "Delete") askRemove();
  else return false;
  return true;
}
