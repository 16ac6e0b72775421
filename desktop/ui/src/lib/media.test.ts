import { describe, expect, it } from "vitest";
import {
  buildQualityOptions,
  formatItemRanges,
  isVideoSiteLink,
  parseClipTime,
  parseItemRanges,
  pickQuality,
  splitPlaylistLink,
  type MediaFormat,
  type QualityOption,
} from "./media";

describe("isVideoSiteLink", () => {
  it.each<[string, boolean]>([
    ["https://www.youtube.com/watch?v=1", true],
    ["https://youtu.be/1", true],
    ["http://player.vimeo.com/video/1", true],
    ["https://WWW.TWITCH.TV/x", true],
    ["https://www.bilibili.com/video/1", true],
    ["https://notyoutube.com/watch", false],
    ["https://youtube.com.evil.example/watch", false],
    ["ftp://youtube.com/v", false],
    ["youtube.com/watch", false],
  ])("%s", (link, expected) => {
    expect(isVideoSiteLink(link)).toBe(expected);
  });
});

describe("splitPlaylistLink", () => {
  it.each<[string, { url: string; playlist?: string }]>([
    [
      "https://m.youtube.com/watch?v=ab%20c&list=PL1&t=3",
      { url: "https://www.youtube.com/watch?v=ab%20c", playlist: "https://m.youtube.com/watch?v=ab%20c&list=PL1&t=3" },
    ],
    [
      "https://music.youtube.com/watch?list=PL1&v=xyz",
      { url: "https://www.youtube.com/watch?v=xyz", playlist: "https://music.youtube.com/watch?list=PL1&v=xyz" },
    ],
    ["https://www.youtube.com/watch?v=xyz", { url: "https://www.youtube.com/watch?v=xyz" }],
    ["https://www.youtube.com/watch?list=PL1", { url: "https://www.youtube.com/watch?list=PL1" }],
    ["https://www.youtube.com/playlist?v=x&list=PL1", { url: "https://www.youtube.com/playlist?v=x&list=PL1" }],
    ["https://vimeo.com/watch?v=x&list=y", { url: "https://vimeo.com/watch?v=x&list=y" }],
    ["not a link", { url: "not a link" }],
  ])("%s", (link, expected) => {
    expect(splitPlaylistLink(link)).toEqual(expected);
  });
});

const f = (fields: Partial<MediaFormat> & { id: string }): MediaFormat => ({ kind: "video", protocol: "https", ...fields });

describe("buildQualityOptions", () => {
  it("merges video-only formats with the best audio, best first", () => {
    const options = buildQualityOptions([
      f({ id: "a1", kind: "audio", tbr: 64, size: 10 }),
      f({ id: "a2", kind: "audio", tbr: 128, size: 20, size_approx: true }),
      f({ id: "v720", height: 720, tbr: 900, size: 100, vcodec: "avc1.64001F" }),
      f({ id: "v1080", height: 1080, fps: 30, tbr: 2000, size: 300, vcodec: "vp9" }),
      f({ id: "v1080p60", height: 1080, fps: 60, tbr: 3000, size: null }),
    ]);
    expect(options).toEqual([
      { label: "1080p60", height: 1080, format_id: "v1080p60+a2", vcodec: null, size: null, approx: true },
      { label: "1080p", height: 1080, format_id: "v1080+a2", vcodec: "vp9", size: 320, approx: true },
      { label: "720p", height: 720, format_id: "v720+a2", vcodec: "avc1", size: 120, approx: true },
    ]);
  });

  it("never merges formats that carry their own audio", () => {
    const [option] = buildQualityOptions([f({ id: "a", kind: "audio", tbr: 128 }), f({ id: "b", kind: "both", height: 480, size: 5 })]);
    expect(option).toMatchObject({ format_id: "b", size: 5, approx: false });
  });

  it("prefers a direct format to a streamed one of higher bit rate", () => {
    const [option] = buildQualityOptions([
      f({ id: "hls", kind: "both", height: 720, tbr: 5000, protocol: "m3u8_native" }),
      f({ id: "direct", kind: "both", height: 720, tbr: 1000, protocol: "https" }),
    ]);
    expect(option.format_id).toBe("direct");
  });

  it("a merged option whose audio has no size has none", () => {
    const [option] = buildQualityOptions([f({ id: "a", kind: "audio", size: null }), f({ id: "v", height: 360, size: 50 })]);
    expect(option.size).toBeNull();
  });

  it("keeps the first of equal formats and skips those without a height", () => {
    const options = buildQualityOptions([
      f({ id: "first", kind: "both", height: 480, tbr: 100 }),
      f({ id: "second", kind: "both", height: 480, tbr: 100 }),
      f({ id: "nohigh", kind: "both", height: 0, tbr: 900 }),
    ]);
    expect(options.map((o) => o.format_id)).toEqual(["first"]);
  });
});

describe("pickQuality", () => {
  const options = [2160, 1080, 720].map(
    (height): QualityOption => ({ label: `${height}p`, height, format_id: String(height), vcodec: null, size: null, approx: false }),
  );
  it.each<[number | string | null, number | undefined]>([
    [1440, 1080],
    [240, 720],
    ["best", 2160],
    ["1080", 1080],
    [0, 2160],
    [null, 2160],
  ])("preferred %s gives %s", (preferred, height) => {
    expect(pickQuality(options, preferred)?.height).toBe(height);
  });

  it("gives nothing for no options", () => {
    expect(pickQuality([], 720)).toBeUndefined();
  });
});

describe("item ranges", () => {
  it.each<[string, number, number[] | null]>([
    ["3-1", 10, null],
    ["0", 10, null],
    ["2-5,4", 4, [2, 3, 4]],
    [" 1 - 3 , 7 ,, ", 10, [1, 2, 3, 7]],
    ["a", 10, null],
    ["1-", 10, null],
    [" ", 10, []],
    ["", 10, []],
    ["9-12", 5, []],
  ])("parse %j over %s", (text, highest, expected) => {
    expect(parseItemRanges(text, highest)).toEqual(expected);
  });

  it.each<[number[], string]>([
    [[1, 2, 3, 5, 7, 8], "1-3,5,7-8"],
    [[8, 7, 1], "1,7-8"],
    [[], ""],
  ])("format %j", (numbers, text) => {
    expect(formatItemRanges(numbers)).toBe(text);
  });
});

describe("parseClipTime", () => {
  it.each<[string, number | null | undefined]>([
    ["", undefined],
    ["   ", undefined],
    ["90", 90],
    ["12.5", 12.5],
    ["1:30", 90],
    ["1:5", 65],
    ["1:02:03.5", 3723.5],
    ["1:60", null],
    ["1:2:3:4", null],
    ["1:", null],
    ["-5", null],
    ["1.5:00", null],
  ])("%j", (text, seconds) => {
    expect(parseClipTime(text)).toBe(seconds);
  });
});
