// The settings dialog's table: every section, entry and control in the order shown. The command
// palette searches the same table, so a key lives here once.
import { offeredLanguages } from "../i18n";

export type EntryType =
  | "bool"
  | "select"
  | "number"
  | "text"
  | "lines"
  | "dir"
  | "hostmap"
  | "schedule"
  | "interface"
  | "token"
  | "secret"
  | "plugins"
  | "updateCheck";

export interface Choice {
  value: number | string;
  /** A text key below "settings." when it starts with a letter (see `choiceLabel`), else shown as written. */
  label: string;
}

export interface FormEntry {
  key: string;
  /** Its text is `settings.<label>`. */
  label: string;
  type: EntryType;
  options?: readonly Choice[];
  min?: number;
  max?: number;
  /** The number is typed in KB (1024) or MB (1048576) and stored in bytes. */
  scale?: 1024 | 1048576;
  ltr?: boolean;
  /** A warning (below "settings.") shown while the switch is off. */
  warnOff?: string;
}

export interface FormSection {
  id: string;
  entries: readonly FormEntry[];
}

export const KB = 1024;
export const MB = 1048576;

const bool = (key: string, label: string, warnOff?: string): FormEntry =>
  warnOff ? { key, label, type: "bool", warnOff } : { key, label, type: "bool" };
const text = (key: string, label: string): FormEntry => ({ key, label, type: "text", ltr: true });
const lines = (key: string, label: string): FormEntry => ({ key, label, type: "lines" });
const dir = (key: string, label: string): FormEntry => ({ key, label, type: "dir" });
const number = (key: string, label: string, min?: number, max?: number, scale?: 1024 | 1048576): FormEntry => {
  const entry: FormEntry = { key, label, type: "number" };
  if (min !== undefined) entry.min = min;
  if (max !== undefined) entry.max = max;
  if (scale !== undefined) entry.scale = scale;
  return entry;
};
const select = (key: string, label: string, options: readonly Choice[]): FormEntry => ({ key, label, type: "select", options });
const tool = (key: string, label: string, type: EntryType): FormEntry => ({ key, label, type });
const percents = (values: readonly number[]): Choice[] => values.map((v) => ({ value: v, label: `${v}%` }));
const asWritten = (values: readonly string[]): Choice[] => values.map((v) => ({ value: v, label: v }));

export const settingsForm: readonly FormSection[] = [
  {
    id: "general",
    entries: [
      select("general.language", "language", [
        { value: "system", label: "languageSystem" },
        ...offeredLanguages.map((l) => ({ value: l.code, label: l.name })),
      ]),
      select("general.theme", "theme", [
        { value: "system", label: "themeSystem" },
        { value: "light", label: "themeLight" },
        { value: "dark", label: "themeDark" },
      ]),
      select("general.font_scale", "fontScale", percents([90, 100, 115, 130])),
      select("general.accent", "accent", [
        { value: "system", label: "accentSystem" },
        { value: "green", label: "accentGreen" },
        { value: "blue", label: "accentBlue" },
        { value: "purple", label: "accentPurple" },
        { value: "pink", label: "accentPink" },
      ]),
      bool("general.compact", "compact"),
      bool("general.close_to_tray", "closeToTray"),
      bool("general.autostart", "autostart"),
      bool("general.start_minimized", "startMinimized"),
    ],
  },
  {
    id: "downloads",
    entries: [
      dir("download.dir", "dir"),
      bool("download.subdir_by_category", "subdir"),
      bool("download.show_confirm", "showConfirm"),
      bool("download.show_complete", "showComplete"),
      bool("download.show_progress", "showProgress"),
      select("download.on_conflict", "onConflict", [
        { value: "rename", label: "conflictRename" },
        { value: "overwrite", label: "conflictOverwrite" },
      ]),
      number("download.min_free_space", "minFree", 0, undefined, MB),
      dir("download.temp_dir", "tempDir"),
      bool("download.preallocate", "preallocate"),
      bool("download.ignore_mtime_change", "ignoreMtime"),
      number("sync.interval_hours", "syncInterval", 1, 720),
      bool("archive.extract", "extract"),
      bool("archive.delete_after", "extractDelete"),
    ],
  },
  {
    id: "connection",
    entries: [
      number("conn.per_download", "perDownload", 1, 32),
      number("conn.max_retries", "retries", 0),
      text("conn.user_agent", "userAgent"),
      number("conn.max_total", "maxTotal", 1, 512),
      tool("conn.per_host_overrides", "perHost", "hostmap"),
      number("conn.connect_timeout", "connectTimeout", 1, 300),
      number("conn.read_timeout", "readTimeout", 5, 3600),
      bool("conn.verify_tls", "verifyTls", "verifyTlsOff"),
    ],
  },
  {
    id: "speed",
    entries: [
      number("speed.global_limit", "globalLimit", 0, undefined, KB),
      tool("speed.schedule", "speedSchedule", "schedule"),
      bool("speed.smart", "smartSpeed"),
    ],
  },
  {
    id: "browser",
    entries: [
      bool("browser.capture", "capture"),
      text("browser.extensions", "extensions"),
      number("browser.min_size", "minSize", 0, undefined, KB),
      lines("browser.blocklist", "blocklist"),
      bool("browser.video_button", "videoButton"),
      number("media.min_duration", "minDuration", 0, 3600),
      lines("browser.video_button_exclude", "videoButtonExclude"),
    ],
  },
  {
    id: "queues",
    entries: [number("queue.main_concurrency", "concurrency", 1, 32), bool("queue.resume_on_start", "resumeOnStart")],
  },
  {
    id: "notifications",
    entries: [
      bool("notify.complete", "notifyComplete"),
      bool("notify.failed", "notifyFailed"),
      bool("notify.queue_done", "notifyQueue"),
      bool("notify.sound", "notifySound"),
    ],
  },
  {
    id: "security",
    entries: [bool("security.av_scan", "avScan"), text("security.av_path", "avPath"), text("security.av_args", "avArgs")],
  },
  {
    id: "torrent",
    entries: [
      number("torrent.upload_limit", "torrentUpload", 0, undefined, KB),
      select("torrent.seed_ratio_pct", "seedRatio", [
        { value: 0, label: "seedNever" },
        { value: 50, label: "0.5" },
        { value: 100, label: "1.0" },
        { value: 150, label: "1.5" },
        { value: 200, label: "2.0" },
        { value: 300, label: "3.0" },
        { value: 500, label: "5.0" },
      ]),
      number("torrent.seed_minutes", "seedMinutes", 0),
      number("torrent.port", "torrentPort", 0, 65535),
      bool("torrent.dht", "torrentDht"),
      bool("torrent.lsd", "torrentLsd"),
    ],
  },
  {
    id: "video",
    entries: [
      select("media.default_quality", "videoQuality", [
        { value: "ask", label: "qualityAsk" },
        { value: "best", label: "qualityBest" },
        ...["2160", "1440", "1080", "720", "480", "360"].map((h) => ({ value: h, label: `${h}p` })),
      ]),
      select("media.container", "videoContainer", [
        { value: "mp4", label: "MP4" },
        { value: "mkv", label: "MKV" },
        { value: "webm", label: "WebM" },
      ]),
      select("media.audio_format", "audioFormat", [
        { value: "m4a", label: "M4A" },
        { value: "mp3", label: "MP3" },
        { value: "opus", label: "Opus" },
        { value: "flac", label: "FLAC" },
      ]),
      lines("media.subtitle_langs", "subtitleLangs"),
      bool("media.embed_subs", "embedSubs"),
      bool("media.embed_thumbnail", "embedThumbnail"),
      bool("media.embed_metadata", "embedMetadata"),
      text("media.filename_template", "videoTemplate"),
      bool("media.auto_update_ytdlp", "autoUpdateYtdlp"),
      bool("media.use_browser_cookies", "useBrowserCookies"),
      text("media.ytdlp_path", "ytdlpPath"),
      text("media.ffmpeg_path", "ffmpegPath"),
    ],
  },
  {
    id: "network",
    entries: [
      select("proxy.mode", "proxyMode", [
        { value: "system", label: "proxySystem" },
        { value: "none", label: "proxyNone" },
        { value: "manual", label: "proxyManual" },
        { value: "pac", label: "proxyPac" },
      ]),
      text("proxy.pac_url", "proxyPacUrl"),
      text("proxy.url", "proxyUrl"),
      text("proxy.username", "proxyUser"),
      tool("proxy.password", "proxyPassword", "secret"),
      lines("proxy.bypass", "proxyBypass"),
      select("net.doh", "doh", [
        { value: "", label: "dohOff" },
        { value: "cloudflare", label: "Cloudflare" },
        { value: "google", label: "Google" },
        { value: "quad9", label: "Quad9" },
      ]),
      tool("net.interface", "netInterface", "interface"),
    ],
  },
  {
    id: "quota",
    entries: [
      number("speed.quota", "quotaMonthly", 0, undefined, MB),
      number("speed.quota_reset_day", "quotaResetDay", 1, 28),
      number("speed.quota_window", "quotaWindow", 0, undefined, MB),
      number("speed.quota_window_hours", "quotaWindowHours", 1, 168),
      number("speed.quota_warn_pct", "quotaWarn", 1, 100),
      bool("speed.pause_on_metered", "pauseMetered"),
    ],
  },
  {
    id: "windows",
    entries: [
      bool("general.floating_window", "floatingWindow"),
      bool("general.floating_on_top", "floatingOnTop"),
      select("general.floating_opacity", "floatingOpacity", percents([100, 90, 75, 60, 40])),
      bool("browser.watch_clipboard", "watchClipboard"),
    ],
  },
  {
    id: "api",
    entries: [
      bool("api.enabled", "apiEnabled"),
      number("api.port", "apiPort", 1024, 65535),
      tool("api.token", "apiToken", "token"),
    ],
  },
  {
    id: "updates",
    entries: [
      bool("update.auto_check", "autoCheck"),
      select("update.channel", "updateChannel", [
        { value: "stable", label: "channelStable" },
        { value: "beta", label: "channelBeta" },
      ]),
      tool("update.check_now", "checkNow", "updateCheck"),
    ],
  },
  { id: "plugins", entries: [tool("plugins", "plugins", "plugins")] },
  {
    id: "advanced",
    entries: [
      text("advanced.post_command", "postCommand"),
      number("advanced.auto_clean_days", "autoClean", 0),
      select("advanced.log_level", "logLevel", asWritten(["error", "warn", "info", "debug"])),
      number("advanced.log_retention_days", "logRetention", 1, 365),
      bool("advanced.crash_reports", "crashReports"),
    ],
  },
];

/** Entries that are tools, not settings: the engine has no such keys and never receives them. */
export const toolKeys: ReadonlySet<string> = new Set(["proxy.password", "plugins", "update.check_now"]);

export const sectionIds: readonly string[] = settingsForm.map((s) => s.id);

export function sectionOf(key: string): string | undefined {
  return settingsForm.find((s) => s.entries.some((e) => e.key === key))?.id;
}

const logLevels = new Set(["error", "warn", "info", "debug"]);

/** The text key of a choice's label, or null when the label is shown as written. */
export function choiceTextKey(label: string): string | null {
  return /^\p{L}/u.test(label) && !logLevels.has(label) ? `settings.${label}` : null;
}

type Translate = (key: string, options?: { defaultValue?: string }) => string;

export function choiceLabel(label: string, t: Translate): string {
  const key = choiceTextKey(label);
  return key === null ? label : t(key, { defaultValue: label });
}

export interface Match {
  section: string;
  entry: FormEntry;
}

/**
 * What the dialog shows: the section's entries for an empty query, else every entry whose label in
 * the interface language or whose key holds the query.
 */
export function shownEntries(section: string, search: string, t: Translate): Match[] {
  const query = search.trim().toLowerCase();
  if (query === "") {
    const found = settingsForm.find((s) => s.id === section) ?? settingsForm[0]!;
    return found.entries.map((entry) => ({ section: found.id, entry }));
  }
  const out: Match[] = [];
  for (const s of settingsForm) {
    for (const entry of s.entries) {
      if (t(`settings.${entry.label}`).toLowerCase().includes(query) || entry.key.includes(query)) {
        out.push({ section: s.id, entry });
      }
    }
  }
  return out;
}

/** The number box's first text: the stored bytes in the entry's unit, whole. */
export function numberShown(entry: FormEntry, stored: unknown): string {
  const value = typeof stored === "number" && Number.isFinite(stored) ? stored : 0;
  return String(Math.round(value / (entry.scale ?? 1)));
}

export function numberValid(entry: FormEntry, text: string): boolean {
  if (text.trim() === "") return false;
  const n = Number(text);
  if (!Number.isFinite(n)) return false;
  if (entry.min !== undefined && n < entry.min) return false;
  if (entry.max !== undefined && n > entry.max) return false;
  return true;
}

/** The value to save when a number box is left, or null when nothing is sent. */
export function numberToSave(entry: FormEntry, text: string, stored: unknown): number | null {
  if (!numberValid(entry, text)) return null;
  const value = Math.round(Number(text) * (entry.scale ?? 1));
  return value === stored ? null : value;
}

/** The value a select box saves: a number when the entry's choices are numbers. */
export function selectValue(entry: FormEntry, chosen: string): number | string {
  return typeof entry.options?.[0]?.value === "number" ? Number(chosen) : chosen;
}

/** A line list as saved: each line trimmed, the empty ones dropped. */
export function linesOf(text: string): string[] {
  return text
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter((l) => l !== "");
}
