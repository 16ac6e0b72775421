// What the video and playlist dialogs derive from a media description and the user's choices.
import { parseClipTime, type MediaFormat, type QualityOption } from "../lib/media";
import type { MediaSource } from "../store/uiOpen";

export type { MediaSource };

export interface Subtitle {
  lang: string;
  name?: string;
  auto?: boolean;
}

export interface PlaylistEntry {
  index: number;
  title?: string;
  duration?: number | null;
  thumbnail?: string;
}

export interface MediaInfo {
  title?: string;
  uploader?: string;
  duration?: number | null;
  thumbnail?: string;
  formats?: MediaFormat[];
  subtitles?: Subtitle[];
  playlist?: { title?: string; entries?: PlaylistEntry[] } | null;
  drm?: boolean;
  is_live?: boolean;
}

export const audioFormats = ["mp3", "m4a", "opus", "flac"] as const;
export const containers = ["mp4", "mkv", "webm"] as const;
export const rememberedHeights = ["2160", "1440", "1080", "720", "480", "360"] as const;
export const playlistLadder = ["best", "2160", "1440", "1080", "720", "480", "360", "audio"] as const;

/** The source as a descriptor carries it; anything else is left behind. */
export function readSource(value: unknown): MediaSource {
  const v = (value !== null && typeof value === "object" ? value : {}) as Record<string, unknown>;
  const source: MediaSource = { url: typeof v.url === "string" ? v.url : "" };
  if (typeof v.cookies === "string") source.cookies = v.cookies;
  if (typeof v.referer === "string") source.referer = v.referer;
  if (v.headers !== null && typeof v.headers === "object" && !Array.isArray(v.headers)) {
    source.headers = Object.fromEntries(
      Object.entries(v.headers as Record<string, unknown>).filter((e): e is [string, string] => typeof e[1] === "string"),
    );
  }
  if (typeof v.playlist === "string" && v.playlist !== "") source.playlist = v.playlist;
  return source;
}

/** The fields of the source the engine is given. */
export function sourceRecord(source: MediaSource): { url: string; cookies?: string; referer?: string; headers?: Record<string, string> } {
  return { url: source.url, cookies: source.cookies, referer: source.referer, headers: source.headers };
}

export function hasPlaylistEntries(info: MediaInfo | null | undefined): boolean {
  return (info?.playlist?.entries?.length ?? 0) > 0;
}

/** One entry per language in the order first seen: its first manual entry, else its last one. */
export function subtitleList(subtitles: readonly Subtitle[] | undefined): Subtitle[] {
  const byLang = new Map<string, Subtitle>();
  for (const s of subtitles ?? []) {
    const held = byLang.get(s.lang);
    // A manual entry, once held, stays; an automatic one gives way to any later entry.
    if (held === undefined || held.auto === true) byLang.set(s.lang, s);
  }
  return [...byLang.values()];
}

/** The manual subtitles of the wanted languages, in list order. */
export function initialSubtitles(list: readonly Subtitle[], wanted: unknown): string[] {
  const langs = Array.isArray(wanted) ? wanted.map(String) : [];
  return list.filter((s) => s.auto !== true && langs.includes(s.lang)).map((s) => s.lang);
}

export interface ClipCheck {
  start?: number;
  end?: number;
  startInvalid: boolean;
  endInvalid: boolean;
  invalid: boolean;
}

export function checkClip(fromText: string, toText: string, duration: number | null | undefined): ClipCheck {
  const start = parseClipTime(fromText);
  const end = parseClipTime(toText);
  const startInvalid = start === null;
  const endInvalid = end === null;
  let invalid = startInvalid || endInvalid;
  if (!invalid && start !== undefined && end !== undefined && end! <= start!) invalid = true;
  if (!invalid && typeof duration === "number" && Number.isFinite(duration)) {
    if ((start ?? 0) >= duration || (end ?? 0) > duration + 1) invalid = true;
  }
  return {
    start: start ?? undefined,
    end: end ?? undefined,
    startInvalid,
    endInvalid,
    invalid,
  };
}

/** The settings "Remember as default" saves. */
export function rememberedDefaults(
  kind: "video" | "audio",
  option: QualityOption | undefined,
  audioFormat: string,
  container: string,
): Record<string, string> {
  if (kind === "audio") return { "media.audio_format": audioFormat };
  const height = option ? String(option.height) : "";
  return {
    "media.default_quality": (rememberedHeights as readonly string[]).includes(height) ? height : "best",
    "media.container": container,
  };
}

export interface VideoChoice {
  kind: "video" | "audio";
  option?: QualityOption;
  audioFormat: string;
  container: string;
  subs: readonly string[];
  embedSubs: boolean;
  embedThumbnail: boolean;
  embedMetadata: boolean;
  live: boolean;
  liveFromStart: boolean;
  clip: ClipCheck;
  start: boolean;
}

export function videoAddParams(source: MediaSource, c: VideoChoice): Record<string, unknown> & { url: string } {
  const params: Record<string, unknown> & { url: string } = { ...sourceRecord(source) };
  if (c.kind === "audio") {
    params.audio_only = c.audioFormat;
  } else if (c.option) {
    params.format_id = c.option.format_id;
    params.quality = c.option.height;
    params.container = c.container;
  }
  if (c.subs.length > 0) params.subs = [...c.subs];
  params.embed_subs = c.embedSubs;
  params.embed_thumbnail = c.embedThumbnail;
  params.embed_metadata = c.embedMetadata;
  if (c.live) {
    params.live_from_start = c.liveFromStart;
  } else {
    params.clip_start = c.clip.start;
    params.clip_end = c.clip.end;
  }
  params.start = c.start;
  return params;
}

export function initialPlaylistQuality(setting: unknown): string {
  const value = String(setting ?? "");
  return (playlistLadder as readonly string[]).includes(value) ? value : "best";
}

export interface PlaylistChoice {
  selected: ReadonlySet<number>;
  entries: readonly PlaylistEntry[];
  itemRanges: string;
  template: string;
  subfolder: boolean;
  title?: string;
  queue: number | null;
  quality: string;
  audioFormat: string;
  start: boolean;
}

export function playlistAddParams(source: MediaSource, c: PlaylistChoice): Record<string, unknown> & { url: string } {
  const params: Record<string, unknown> & { url: string } = { ...sourceRecord(source) };
  const all = c.entries.length > 0 && c.entries.every((e) => c.selected.has(e.index));
  if (!all) params.playlist_items = c.itemRanges;
  const template = c.template.trim();
  if (template !== "") params.name_template = template;
  if (c.subfolder && c.title !== undefined) params.subfolder = c.title;
  if (c.queue !== null) params.queue = c.queue;
  params.start = c.start;
  if (c.quality === "audio") params.audio_only = c.audioFormat;
  else if (c.quality !== "best") params.quality = Number(c.quality);
  return params;
}
