import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { changeLanguage } from "../i18n";
import type { Download } from "../engine/types";
import {
  downloadPath,
  fileNameFromUrl,
  formatBytes,
  formatDateTime,
  formatDateTimeSeconds,
  formatDuration,
  formatNumber,
  formatPercent,
  formatSpeed,
  matchesFilter,
  settingOr,
} from "./format";

beforeEach(() => changeLanguage("en"));
afterEach(() => changeLanguage("en"));

const TB = 1_099_511_627_776;

describe("formatBytes", () => {
  it.each<[number | null | undefined, string]>([
    [null, "—"],
    [undefined, "—"],
    [0, "0 B"],
    [1023, "1,023 B"],
    [1024, "1 KB"],
    [1536, "1.5 KB"],
    [10_485_760, "10 MB"],
    [123_456_789, "117.7 MB"],
    [2000 * TB, "2,000 TB"],
    [-5, "-5 B"],
  ])("%s gives %s", (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });
});

describe("the other formatters", () => {
  it.each<[string, () => string, string]>([
    ["speed of 0 is empty", () => formatSpeed(0), ""],
    ["speed of null is empty", () => formatSpeed(null), ""],
    ["speed", () => formatSpeed(1536), "1.5 KB/s"],
    ["duration of 59.9", () => formatDuration(59.9), "0:59"],
    ["duration of 125", () => formatDuration(125), "2:05"],
    ["duration of 3600", () => formatDuration(3600), "1:00:00"],
    ["duration of 3723", () => formatDuration(3723), "1:02:03"],
    ["duration of infinity", () => formatDuration(Infinity), ""],
    ["duration of NaN", () => formatDuration(NaN), ""],
    ["duration of null", () => formatDuration(null), ""],
    ["percent of 99.5 %", () => formatPercent(995, 1000), "100%"],
    ["percent of 0.5 %", () => formatPercent(5, 1000), "1%"],
    ["percent of 150 of 100", () => formatPercent(150, 100), "100%"],
    ["percent of 5 of 0", () => formatPercent(5, 0), ""],
    ["percent of null total", () => formatPercent(5, null), ""],
    ["date of 0", () => formatDateTime(0), ""],
    ["date of null", () => formatDateTimeSeconds(null), ""],
    ["number keeps no trailing zeros", () => formatNumber(1.5, 2), "1.5"],
  ])("%s", (_name, run, text) => {
    expect(run()).toBe(text);
  });

  it.each(["ar"])("writes Latin digits in %s", (language) => {
    changeLanguage(language);
    const texts = [formatBytes(123_456_789), formatPercent(1, 3), formatDateTime(Date.UTC(2026, 11, 17, 20, 5)), formatNumber(1234567.5, 1)];
    for (const text of texts) {
      expect(text).toMatch(/[0-9]/);
      expect(text).not.toMatch(/[\u0660-\u0669\u06f0-\u06f9]/);
    }
  });

  it("date and time with seconds differ only by the seconds", () => {
    const at = new Date(2026, 0, 2, 3, 4, 5).getTime();
    expect(formatDateTimeSeconds(at)).toContain("05");
    expect(formatDateTime(at)).not.toContain(":05");
  });
});

const d = (fields: Partial<Download>): Download => ({
  id: "x",
  url: "https://h/f",
  filename: "f.zip",
  dir: "/tmp",
  size: null,
  downloaded: 0,
  state: "queued",
  category_id: 2,
  queue_id: 1,
  ...fields,
});

describe("matchesFilter", () => {
  it.each<[string, Partial<Download>, { kind: string; id?: number }, boolean]>([
    ["all", { state: "completed" }, { kind: "all" }, true],
    ["active: merging", { state: "merging" }, { kind: "active" }, true],
    ["active: queued is not", { state: "queued" }, { kind: "active" }, false],
    ["completed", { state: "completed" }, { kind: "completed" }, true],
    ["unfinished: link_expired", { state: "link_expired" }, { kind: "unfinished" }, true],
    ["unfinished: downloading is not", { state: "downloading" }, { kind: "unfinished" }, false],
    ["failed: link_expired", { state: "link_expired" }, { kind: "failed" }, true],
    ["failed: paused is not", { state: "paused" }, { kind: "failed" }, false],
    ["category keeps completed", { state: "completed" }, { kind: "category", id: 2 }, true],
    ["category of another id", {}, { kind: "category", id: 3 }, false],
    ["queue leaves completed out", { state: "completed" }, { kind: "queue", id: 1 }, false],
    ["queue keeps the rest", { state: "paused" }, { kind: "queue", id: 1 }, true],
    ["an unknown kind", {}, { kind: "starred" }, false],
  ])("%s", (_name, fields, filter, expected) => {
    expect(matchesFilter(d(fields), filter)).toBe(expected);
  });
});

describe("settingOr", () => {
  it.each<[unknown, unknown]>([
    [false, false],
    [0, 0],
    ["", ""],
    [null, "dflt"],
    [undefined, "dflt"],
  ])("%s", (value, expected) => {
    const settings = value === undefined ? {} : { k: value };
    expect(settingOr(settings, "k", "dflt")).toBe(expected);
  });
});

describe("downloadPath", () => {
  it.each<[string, string, string]>([
    ["/tmp", "a.zip", "/tmp/a.zip"],
    ["/tmp/", "a.zip", "/tmp/a.zip"],
    // A backslash is a name character in an absolute path here.
    ["/home/u/odd\\name", "a.zip", "/home/u/odd\\name/a.zip"],
    ["C:\\Users\\u\\Downloads", "a.zip", "C:\\Users\\u\\Downloads\\a.zip"],
    ["C:\\Users\\u\\Downloads\\", "a.zip", "C:\\Users\\u\\Downloads\\a.zip"],
    ["", "a.zip", "/a.zip"],
  ])("%s + %s", (dir, filename, path) => {
    expect(downloadPath({ dir, filename })).toBe(path);
  });
});

describe("fileNameFromUrl", () => {
  it.each<[string, string]>([
    ["https://h/dir/my%20file%3F.zip", "my file_.zip"],
    ["https://h/a/b.tar.gz?x=1#y", "b.tar.gz"],
    ["https://h/dir/", ""],
    ["not a url", ""],
    ["https://h/%E0%A4%A", ""],
    ["https://h/a%3Ab%2Fc%7C.txt", "a_b_c_.txt"],
    ["https://h/%20%20name.iso%20", "name.iso"],
  ])("%s", (url, name) => {
    expect(fileNameFromUrl(url)).toBe(name);
  });
});
