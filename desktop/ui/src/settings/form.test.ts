import { describe, expect, it } from "vitest";
import { changeLanguage, languageModules, translate } from "../i18n";
import { lookup } from "../i18n/core";
import {
  choiceLabel,
  linesOf,
  numberShown,
  numberToSave,
  numberValid,
  sectionOf,
  selectValue,
  settingsForm,
  shownEntries,
  toolKeys,
  type FormEntry,
} from "./form";

const entry = (key: string): FormEntry => {
  for (const s of settingsForm) for (const e of s.entries) if (e.key === key) return e;
  throw new Error(`no entry ${key}`);
};
const allEntries = settingsForm.flatMap((s) => s.entries);

describe("settingsForm", () => {
  it("holds each key once, in 17 sections that all have a title, and only three tool entries", () => {
    const keys = allEntries.map((e) => e.key);
    expect(new Set(keys).size).toBe(keys.length);
    expect(settingsForm.map((s) => s.id)).toEqual([
      "general", "downloads", "connection", "speed", "browser", "queues", "notifications", "security",
      "torrent", "video", "network", "quota", "windows", "api", "updates", "plugins", "advanced",
    ]);
    for (const s of settingsForm) expect(lookup(languageModules.en, `settings.sections.${s.id}`), s.id).toBeTruthy();
    expect(allEntries.filter((e) => ["secret", "plugins", "updateCheck"].includes(e.type)).map((e) => e.key).sort()).toEqual(
      [...toolKeys].sort(),
    );
  });

  it("gives every entry a label, and every translated choice a text, in English and Arabic", () => {
    const missing: string[] = [];
    for (const e of allEntries) {
      for (const lang of ["en", "ar"]) {
        if (!lookup(languageModules[lang], `settings.${e.label}`)) missing.push(`${lang}:${e.label}`);
        if (e.warnOff && !lookup(languageModules[lang], `settings.${e.warnOff}`)) missing.push(`${lang}:${e.warnOff}`);
        for (const o of e.options ?? []) {
          // Names written as they are (MP4, Cloudflare, a language's own name) have no text on purpose.
          if (/^[a-z]/.test(o.label) && !["error", "warn", "info", "debug"].includes(o.label) && !lookup(languageModules[lang], `settings.${o.label}`)) {
            missing.push(`${lang}:${o.label}`);
          }
        }
      }
    }
    expect(missing).toEqual([]);
  });

  it("leaves out the engine keys the interface never writes", () => {
    const keys = new Set(allEntries.map((e) => e.key));
    for (const k of ["download.prevent_sleep", "browser.url_exclude", "browser.bypass_key", "media.helpers_last_check", "general.onboarded"]) {
      expect(keys.has(k), k).toBe(false);
    }
    expect(sectionOf("torrent.port")).toBe("torrent");
    expect(sectionOf("browser.watch_clipboard")).toBe("windows");
  });
});

describe("number boxes", () => {
  it.each<[string, unknown, string]>([
    ["download.min_free_space", 524288000, "500"],
    ["browser.min_size", 1048576, "1024"],
    ["speed.global_limit", 150000, "146"],
    ["conn.per_download", undefined, "0"],
  ])("%s stored as %s shows %s", (key, stored, shown) => {
    expect(numberShown(entry(key), stored)).toBe(shown);
  });

  it.each<[string, string, unknown, number | null]>([
    ["download.min_free_space", "1.5", 524288000, 1572864],
    ["download.min_free_space", "500", 524288000, null],
    ["download.min_free_space", "0", 524288000, 0],
    ["speed.global_limit", "0.3", 0, 307],
    ["conn.per_download", "33", 8, null],
    ["conn.per_download", "32", 8, 32],
    ["conn.per_download", "", 8, null],
    ["conn.per_download", "abc", 8, null],
    ["sync.interval_hours", "0", 24, null],
    ["sync.interval_hours", "721", 24, null],
    ["sync.interval_hours", "720", 24, 720],
    ["conn.max_retries", "-1", 20, null],
  ])("%s typed %j over %s saves %s", (key, text, stored, saved) => {
    expect(numberToSave(entry(key), text, stored)).toBe(saved);
  });

  it("marks out-of-range and empty text invalid", () => {
    expect([
      numberValid(entry("conn.per_download"), "33"),
      numberValid(entry("sync.interval_hours"), "0"),
      numberValid(entry("sync.interval_hours"), "721"),
      numberValid(entry("api.port"), ""),
      numberValid(entry("api.port"), "6800"),
    ]).toEqual([false, false, false, false, true]);
  });
});

describe("choices", () => {
  it.each<[string, string, unknown]>([
    ["general.font_scale", "115", 115],
    ["torrent.seed_ratio_pct", "0", 0],
    ["media.default_quality", "1080", "1080"],
    ["net.doh", "", ""],
    ["general.language", "ar", "ar"],
  ])("%s chosen %j saves %j", (key, chosen, saved) => {
    expect(selectValue(entry(key), chosen)).toEqual(saved);
  });

  it.each<[string, string]>([
    ["dohOff", "Off (system DNS)"],
    ["MP4", "MP4"],
    ["Cloudflare", "Cloudflare"],
    ["1080p", "1080p"],
    ["115%", "115%"],
    ["0.5", "0.5"],
    ["info", "info"],
    ["seedNever", "Don't share after downloading"],
  ])("the label %s shows %s", (label, shown) => {
    changeLanguage("en");
    expect(choiceLabel(label, translate)).toBe(shown);
  });
});

describe("line lists and search", () => {
  it.each<[string, string[]]>([
    ["  a \n\n b  ", ["a", "b"]],
    ["a\r\nb\n", ["a", "b"]],
    ["", []],
  ])("%j saves %j", (text, list) => {
    expect(linesOf(text)).toEqual(list);
  });

  it("an empty query shows the section; a query finds by key or by the label in the current language", () => {
    changeLanguage("en");
    expect(shownEntries("speed", "  ", translate).map((m) => m.entry.key)).toEqual(["speed.global_limit", "speed.schedule", "speed.smart"]);
    const port = shownEntries("general", "Port", translate).map((m) => m.entry.key);
    expect(port).toContain("torrent.port");
    expect(port).toContain("api.port");
    expect(shownEntries("general", "certificates", translate).map((m) => m.entry.key)).toEqual(["conn.verify_tls"]);
    changeLanguage("ar");
    const arabic = translate("settings.verifyTls");
    expect(shownEntries("general", arabic, translate).map((m) => m.entry.key)).toContain("conn.verify_tls");
    expect(shownEntries("general", "certificates", translate)).toEqual([]);
    changeLanguage("en");
  });
});
