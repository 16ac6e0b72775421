// Link tests shared by the sidebar, the palette and the add dialog, and opening a local torrent file.
import { api } from "../engine/api";
import { withErrorDialog } from "../engine/errorDialog";
import { shellOps } from "../shell/commands";

export function isTorrentLink(text: string): boolean {
  const value = String(text ?? "");
  if (/^magnet:/i.test(value)) return true;
  const cut = value.search(/[?#]/);
  const path = cut < 0 ? value : value.slice(0, cut);
  return /\.torrent$/i.test(path);
}

const refusedSchemes = new Set(["file:", "javascript:", "data:", "blob:", "about:"]);

export function isAcceptableLink(text: string): boolean {
  const value = String(text ?? "");
  let url: URL;
  try {
    url = new URL(value);
  } catch {
    return false;
  }
  if (url.protocol === "magnet:") return true;
  return value.includes("://") && !refusedSchemes.has(url.protocol);
}

export function fileUrlFromPath(path: string): string {
  const slashed = String(path ?? "").replace(/\\/g, "/").replace(/^\/+/, "");
  return `file:///${encodeURI(slashed)}`.replace(/\?/g, "%3F").replace(/#/g, "%23");
}

export async function openTorrentFile(): Promise<void> {
  let chosen: string | string[] | null;
  try {
    chosen = await shellOps.openFileDialog({ multiple: false, filters: [{ name: "Torrent", extensions: ["torrent"] }] });
  } catch {
    return;
  }
  const path = Array.isArray(chosen) ? chosen[0] : chosen;
  if (typeof path !== "string" || path === "") return;
  await withErrorDialog(() => api.add({ url: fileUrlFromPath(path), start: true }));
}
