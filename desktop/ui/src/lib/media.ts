// Shaping what the user picks before a video or playlist download; the engine does the rest.

export const videoSiteHosts = [
  "youtube.com",
  "youtu.be",
  "vimeo.com",
  "dailymotion.com",
  "twitch.tv",
  "tiktok.com",
  "soundcloud.com",
  "bilibili.com",
] as const;

function httpUrl(text: string): URL | null {
  try {
    const url = new URL(text);
    return url.protocol === "http:" || url.protocol === "https:" ? url : null;
  } catch {
    return null;
  }
}

export function isVideoSiteLink(link: string): boolean {
  const url = httpUrl(link);
  if (!url) return false;
  const host = url.hostname.toLowerCase();
  return videoSiteHosts.some((site) => host === site || host.endsWith("." + site));
}

export function splitPlaylistLink(link: string): { url: string; playlist?: string } {
  let url: URL;
  try {
    url = new URL(link);
  } catch {
    return { url: link };
  }
  const host = url.hostname.toLowerCase().replace(/^(?:www|m|music)\./, "");
  const video = url.searchParams.get("v");
  const list = url.searchParams.get("list");
  if (host === "youtube.com" && url.pathname === "/watch" && video && list) {
    return { url: `https://www.youtube.com/watch?v=${encodeURIComponent(video)}`, playlist: link };
  }
  return { url: link };
}

export interface MediaFormat {
  id: string;
  ext?: string;
  kind: "video" | "audio" | "both" | string;
  height?: number | null;
  fps?: number | null;
  vcodec?: string | null;
  acodec?: string | null;
  tbr?: number | null;
  size?: number | null;
  size_approx?: boolean;
  protocol?: string;
  note?: string;
}

export interface QualityOption {
  label: string;
  height: number;
  format_id: string;
  vcodec: string | null;
  size: number | null;
  approx: boolean;
}

const isDirect = (f: MediaFormat) => f.protocol === "http" || f.protocol === "https";
const rankKey = (f: MediaFormat) => f.tbr ?? f.size ?? 0;

/** Positive when a is preferred to b. */
export function compareFormats(a: MediaFormat, b: MediaFormat): number {
  const direct = Number(isDirect(a)) - Number(isDirect(b));
  if (direct !== 0) return direct;
  return rankKey(a) - rankKey(b);
}

export function buildQualityOptions(formats: readonly MediaFormat[]): QualityOption[] {
  let audio: MediaFormat | undefined;
  for (const f of formats) if (f.kind === "audio" && (!audio || compareFormats(f, audio) > 0)) audio = f;

  const kept = new Map<string, MediaFormat>();
  for (const f of formats) {
    if (f.kind === "audio" || !f.height) continue;
    const label = `${f.height}p${(f.fps ?? 0) >= 50 ? "60" : ""}`;
    const held = kept.get(label);
    if (!held || compareFormats(f, held) > 0) kept.set(label, f);
  }

  const options: QualityOption[] = [];
  for (const [label, f] of kept) {
    const merged = f.kind === "video" && audio !== undefined;
    const size =
      f.size == null || (merged && audio!.size == null) ? null : f.size + (merged ? (audio!.size as number) : 0);
    options.push({
      label,
      height: f.height as number,
      format_id: merged ? `${f.id}+${audio!.id}` : f.id,
      vcodec: f.vcodec ? f.vcodec.split(".")[0] : null,
      size,
      approx: f.size_approx === true || (merged && audio!.size_approx === true),
    });
  }
  return options.sort((a, b) => b.height - a.height || b.label.length - a.label.length);
}

export function pickQuality(options: readonly QualityOption[], preferred: number | string | null | undefined): QualityOption | undefined {
  if (options.length === 0) return undefined;
  const wanted = typeof preferred === "number" ? preferred : Number(preferred);
  if (!Number.isFinite(wanted) || wanted === 0 || preferred === "" || preferred == null) return options[0];
  return options.find((o) => o.height <= wanted) ?? options[options.length - 1];
}

export function parseItemRanges(text: string, highest: number): number[] | null {
  const found = new Set<number>();
  for (const raw of text.split(",")) {
    const piece = raw.trim();
    if (piece === "") continue;
    const m = /^(\d+)(?:\s*-\s*(\d+))?$/.exec(piece);
    if (!m) return null;
    const start = Number(m[1]);
    const end = m[2] === undefined ? start : Number(m[2]);
    if (start < 1 || end < start) return null;
    for (let n = start; n <= Math.min(end, highest); n++) found.add(n);
  }
  return [...found].sort((a, b) => a - b);
}

export function formatItemRanges(numbers: readonly number[]): string {
  const sorted = [...new Set(numbers)].sort((a, b) => a - b);
  const runs: string[] = [];
  for (let i = 0; i < sorted.length; ) {
    let j = i;
    while (j + 1 < sorted.length && sorted[j + 1] === sorted[j] + 1) j++;
    runs.push(j > i ? `${sorted[i]}-${sorted[j]}` : `${sorted[i]}`);
    i = j + 1;
  }
  return runs.join(",");
}

/** Seconds; undefined for an empty text (no bound), null for one that is not a time. */
export function parseClipTime(text: string): number | null | undefined {
  const trimmed = text.trim();
  if (trimmed === "") return undefined;
  if (!/^\d+(?::(?:[0-5]\d|\d)){0,2}(?:\.\d+)?$/.test(trimmed)) return null;
  return trimmed.split(":").reduce((value, part) => value * 60 + Number(part), 0);
}
