// What the engine's "ui.open" asks for, as a dialog. The payload comes from the browser and may
// carry its cookies: it is read here and never written to any log.
import { splitPlaylistLink } from "../lib/media";
import type { DialogDescriptor } from "../engine/types";

export const grabberLinkLimit = 5000;

function isHttpUrl(value: unknown): value is string {
  if (typeof value !== "string") return false;
  try {
    const { protocol } = new URL(value);
    return protocol === "http:" || protocol === "https:";
  } catch {
    return false;
  }
}

const isObject = (value: unknown): value is Record<string, unknown> =>
  value !== null && typeof value === "object" && !Array.isArray(value);

export interface MediaSource {
  url: string;
  cookies?: string;
  referer?: string;
  headers?: Record<string, string>;
  playlist?: string;
}

export function uiOpenToDialog(screen: unknown, payload: unknown): DialogDescriptor | undefined {
  const p = isObject(payload) ? payload : {};
  const url = isHttpUrl(p.url) ? p.url : undefined;
  let headers: Record<string, string> | undefined;
  if (isObject(p.headers)) {
    headers = {};
    for (const [name, value] of Object.entries(p.headers)) if (typeof value === "string") headers[name] = value;
  }
  const source: MediaSource | undefined = url
    ? drop({
        url,
        cookies: typeof p.cookies === "string" ? p.cookies : undefined,
        referer: isHttpUrl(p.referer) ? p.referer : undefined,
        headers,
      })
    : undefined;

  switch (screen) {
    case "video":
      return source ? { kind: "video", src: { ...source, ...splitPlaylistLink(source.url) } } : undefined;
    case "playlist":
      return source ? { kind: "playlist", src: source } : undefined;
    case "batch": {
      const text = Array.isArray(p.urls)
        ? p.urls.filter((u): u is string => typeof u === "string").join("\n")
        : typeof p.text === "string"
          ? p.text
          : undefined;
      return drop({ kind: "batch", text });
    }
    case "grabber": {
      const links = Array.isArray(p.links) ? p.links.filter(isHttpUrl).slice(0, grabberLinkLimit) : undefined;
      return drop({ kind: "grabber", url: url ?? (isHttpUrl(p.start_url) ? p.start_url : undefined), links });
    }
    case "add":
      return drop({ kind: "add", url });
    default:
      return undefined;
  }
}

function drop<T extends object>(record: T): T {
  for (const key of Object.keys(record) as (keyof T)[]) if (record[key] === undefined) delete record[key];
  return record;
}
