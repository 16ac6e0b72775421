// Operations on downloads that the list, toolbar, shortcuts, tray and palette share.
import { api } from "../engine/api";
import { withErrorDialog } from "../engine/errorDialog";
import type { Download, DownloadId } from "../engine/types";
import { shellCommands } from "../shell/commands";
import { uiStore } from "../store/uiStore";
import { writeClipboardText } from "./clipboard";
import { downloadPath, isActive } from "./format";

type Ids = readonly DownloadId[] | null | undefined;

/** The given ids, or the selection when none were given; an empty list stays empty. */
export function targetIds(ids?: Ids): string[] {
  return ids == null ? [...uiStore.getState().selected] : ids.map(String);
}

function targets(ids?: Ids): Download[] {
  const { downloads } = uiStore.getState();
  return targetIds(ids)
    .map((id) => downloads.get(id))
    .filter((d): d is Download => d !== undefined);
}

export async function resumeDownloads(ids?: Ids): Promise<void> {
  const list = targets(ids).filter((d) => d.state !== "completed" && !isActive(d));
  if (list.length > 0) await withErrorDialog(api.resume(list.map((d) => d.id)));
}

export async function pauseDownloads(ids?: Ids): Promise<void> {
  const list = targets(ids).filter((d) => isActive(d) || d.state === "queued" || d.state === "pending");
  if (list.length > 0) await withErrorDialog(api.pause(list.map((d) => d.id)));
}

export async function togglePauseSelection(): Promise<void> {
  if (targets().some(isActive)) await pauseDownloads();
  else await resumeDownloads();
}

export const pauseAll = () => pauseDownloads([...uiStore.getState().downloads.keys()]);
export const resumeAll = () => resumeDownloads([...uiStore.getState().downloads.keys()]);

export function askRemove(ids?: Ids): void {
  const list = targetIds(ids);
  if (list.length > 0) uiStore.getState().open({ kind: "remove", ids: list });
}

export async function restartDownloads(ids?: Ids): Promise<void> {
  await withErrorDialog(api.restart(targetIds(ids)));
}

function oneDownload(id?: DownloadId | null): Download | undefined {
  const { downloads, selected } = uiStore.getState();
  const wanted = id ?? selected[0];
  return wanted === undefined ? undefined : downloads.get(String(wanted));
}

export async function openDownload(id?: DownloadId | null): Promise<void> {
  const d = oneDownload(id);
  if (!d) return;
  if (d.state === "completed") await withErrorDialog(shellCommands.openFile(downloadPath(d)));
  else uiStore.getState().open({ kind: "progress", id: d.id });
}

export async function showDownloadInFolder(id?: DownloadId | null): Promise<void> {
  const d = oneDownload(id);
  if (d) await withErrorDialog(shellCommands.showInFolder(downloadPath(d)));
}

export async function copyLinks(ids?: Ids): Promise<void> {
  const list = targets(ids);
  if (list.length > 0) await writeClipboardText(list.map((d) => d.url).join("\n"));
}

const linkPattern = /^(?:https?|ftps?|sftp):\/\/\S+$/i;

/** Text that reached the main window becomes an add dialog, or a batch dialog for two links or more. */
export function handleLinkText(text: string): void {
  const links = String(text ?? "")
    .split(/\s+/)
    .filter((word) => linkPattern.test(word));
  const { open } = uiStore.getState();
  if (links.length >= 2) open({ kind: "batch", text: links.join("\n") });
  else open(links.length === 1 ? { kind: "add", url: links[0] } : { kind: "add" });
}
