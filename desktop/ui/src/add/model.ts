// What the add dialog makes of its text and advanced boxes, and where a single link goes next.
import type { AddRecord } from "../engine/api";
import type { DialogDescriptor, Download } from "../engine/types";
import { isAcceptableLink, isTorrentLink } from "../blocks/links";
import { isVideoSiteLink, splitPlaylistLink } from "../lib/media";

export interface AdvancedValues {
  filename: string;
  referer: string;
  cookies: string;
  headers: string;
  connections: string;
  checksum: string;
}

export const emptyAdvanced: AdvancedValues = { filename: "", referer: "", cookies: "", headers: "", connections: "", checksum: "" };

export type AddOptions = Pick<AddRecord, "filename" | "referer" | "cookies" | "headers" | "connections" | "checksum">;

export function splitLinks(text: string): string[] {
  return String(text ?? "").split(/\s+/).filter((piece) => piece !== "");
}

/** One header a line, "Name: value"; unreadable lines are skipped and a later name wins. */
export function parseHeaders(text: string): Record<string, string> | undefined {
  const headers: Record<string, string> = {};
  let any = false;
  for (const line of text.split("\n")) {
    const colon = line.indexOf(":");
    if (colon < 0) continue;
    const name = line.slice(0, colon).trim();
    const value = line.slice(colon + 1).trim();
    if (name === "" || value === "") continue;
    headers[name] = value;
    any = true;
  }
  return any ? headers : undefined;
}

export function addOptions(values: AdvancedValues): AddOptions {
  const text = (value: string) => (value.trim() === "" ? undefined : value.trim());
  const connections = values.connections.trim() === "" ? NaN : Number(values.connections);
  const options: AddOptions = {
    filename: text(values.filename),
    referer: text(values.referer),
    cookies: text(values.cookies),
    headers: parseHeaders(values.headers),
    connections: Number.isFinite(connections) && connections > 0 ? connections : undefined,
    checksum: text(values.checksum),
  };
  for (const key of Object.keys(options) as (keyof AddOptions)[]) if (options[key] === undefined) delete options[key];
  return options;
}

export function isInvalid(links: readonly string[]): boolean {
  return links.length > 0 && links.some((link) => !isAcceptableLink(link));
}

/** The listed download with exactly this address, for a text of one link. */
export function duplicateOf(links: readonly string[], downloads: Iterable<Download>): Download | undefined {
  if (links.length !== 1) return undefined;
  for (const d of downloads) if (d.url === links[0]) return d;
  return undefined;
}

export function isMetalinkLink(link: string): boolean {
  const cut = link.search(/[?#]/);
  return /\.(?:meta4|metalink)$/i.test(cut < 0 ? link : link.slice(0, cut));
}

export type Route =
  | { kind: "metalink"; params: { url: string; start: true } }
  | { kind: "dialog"; dialog: DialogDescriptor }
  | { kind: "add"; params: AddRecord };

/** Where one link goes, by the first rule that fits the text as typed. */
export function routeLink(link: string, options: AddOptions): Route {
  if (isMetalinkLink(link)) return { kind: "metalink", params: { url: link, start: true } };
  if (isVideoSiteLink(link)) {
    const src: Record<string, unknown> = { ...splitPlaylistLink(link) };
    for (const key of ["cookies", "referer", "headers"] as const) if (options[key] !== undefined) src[key] = options[key];
    return { kind: "dialog", dialog: { kind: "video", src } };
  }
  if (!/^https?:/i.test(link) || isTorrentLink(link)) return { kind: "add", params: { url: link, ...options } };
  return { kind: "dialog", dialog: { kind: "fileinfo", url: link, extra: options } };
}

/** The batch of several links: the options on every item but the file name, each left waiting. */
export function batchItems(links: readonly string[], options: AddOptions): AddRecord[] {
  const { filename: _name, ...shared } = options;
  return links.map((url) => ({ url, start: false, ...shared }));
}
