import "../test/domStubs";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { DialogHost } from "../dialogs/DialogHost";
import { changeLanguage } from "../i18n";
import { buildQualityOptions } from "../lib/media";
import { uiStore } from "../store/uiStore";
import type { FakeShell } from "../test/fakeShell";
import { freshShell, settle } from "../test/harness";
import { checkClip, initialSubtitles, playlistAddParams, rememberedDefaults, subtitleList, type MediaInfo } from "./model";
import { mediaErrorText } from "./parts";

let shell: FakeShell;
beforeEach(() => {
  shell = freshShell();
  changeLanguage("en");
});

const page = { url: "https://video.example/watch/1", referer: "https://video.example/" };
const fmt = (id: string, height: number, fps = 30) => ({ id, kind: "both", height, fps, protocol: "https", tbr: height, size: height * 1000 });
const ladder = [fmt("a", 1080, 60), fmt("b", 1080), fmt("c", 720), fmt("d", 480)];
const video = (extra: Partial<MediaInfo> = {}): MediaInfo => ({ title: "Clip", duration: 200, formats: ladder, subtitles: [], ...extra });

const kinds = () => uiStore.getState().dialogs.map((d) => d.kind);
const button = (name: string | RegExp) => screen.getByRole("button", { name }) as HTMLButtonElement;
const radio = (label: string) => screen.getByRole("radio", { name: new RegExp(`^${label}\\b`) }) as HTMLInputElement;
const box = (name: string) => screen.getByRole("textbox", { name }) as HTMLInputElement;
const type = (el: HTMLInputElement, value: string) => fireEvent.change(el, { target: { value } });

async function openVideo(info: MediaInfo | (() => Promise<MediaInfo>), settings: Record<string, unknown> = {}) {
  uiStore.setState({ settings });
  shell.onRpc("media.extract", typeof info === "function" ? info : () => info);
  shell.onRpc("media.add", () => ({ ids: ["x"] }));
  shell.onRpc("settings.set", () => ({ ok: true }));
  uiStore.getState().open({ kind: "video", src: page });
  render(<DialogHost />);
  await act(() => settle());
}

const added = () => shell.rpcCalls("media.add").map((c) => c.params as Record<string, unknown>);

describe("what the dialogs derive", () => {
  it("lists each language once, its manual entry before automatic ones", () => {
    const list = subtitleList([
      { lang: "en", auto: true, name: "English (auto)" },
      { lang: "en", auto: false, name: "English" },
      { lang: "fr", auto: true },
      { lang: "de", auto: true, name: "first" },
      { lang: "de", auto: true, name: "last" },
    ]);
    expect(list.map((s) => [s.lang, s.name])).toEqual([
      ["en", "English"],
      ["fr", undefined],
      ["de", "last"],
    ]);
    // Only manual entries of the wanted languages start chosen.
    expect(initialSubtitles(list, ["en", "fr"])).toEqual(["en"]);
  });

  it.each<[string, string, string, number | null, boolean, number?, number?]>([
    ["1:30 to 2:45", "1:30", "2:45", null, false, 90, 165],
    ["no bounds", "", "", 100.4, false],
    ["end before start", "2:00", "1:00", null, true],
    ["end equal to start", "1:00", "1:00", null, true],
    ["end within a second past the duration", "", "1:41", 100.4, false, undefined, 101],
    ["end more than a second past it", "", "1:42", 100.4, true],
    ["start just inside the duration", "1:40", "", 100.4, false, 100],
    ["start past the duration", "1:41", "", 100.4, true],
    ["a minute of 75 seconds", "1:75", "", null, true],
  ])("clip %s", (_name, from, to, duration, invalid, start, end) => {
    const c = checkClip(from, to, duration);
    expect(c.invalid).toBe(invalid);
    if (!invalid) expect([c.start, c.end]).toEqual([start, end]);
  });

  it("marks the very box that does not hold a time", () => {
    expect(checkClip("1:75", "2:00", null)).toMatchObject({ startInvalid: true, endInvalid: false });
    expect(checkClip("0:10", "x", null)).toMatchObject({ startInvalid: false, endInvalid: true });
  });

  it.each<[string, "video" | "audio", number | null, Record<string, string>]>([
    ["1080p60 as 1080", "video", 1080, { "media.default_quality": "1080", "media.container": "mkv" }],
    ["a height off the list as best", "video", 4320, { "media.default_quality": "best", "media.container": "mkv" }],
    ["audio only its format", "audio", 1080, { "media.audio_format": "opus" }],
  ])("Remember saves %s", (_name, kind, height, want) => {
    const option = height === null ? undefined : buildQualityOptions([fmt("z", height, 60)])[0];
    expect(rememberedDefaults(kind, option, "opus", "mkv")).toEqual(want);
  });

  it.each<[string, string | undefined, string]>([
    ["helper_missing", "helper_missing", "The video tools could not be installed. Check your connection."],
    ["a reason with a text", "private_video", "This video is private."],
    ["a reason without one", "no_such_reason", "This site is not supported, or the video is private."],
    ["no reason", undefined, "This site is not supported, or the video is private."],
  ])("the error panel for %s", (_name, reason, text) => {
    expect(mediaErrorText({ reason })).toBe(text);
  });
});

describe("video dialog", () => {
  it.each<[string, unknown, string]>([
    ["720 chooses 720p", "720", "720p"],
    ["ask chooses the highest", "ask", "1080p60"],
    ["best chooses the highest", "best", "1080p60"],
    ["a height below all chooses the lowest", "240", "480p"],
  ])("default quality %s", async (_name, setting, label) => {
    await openVideo(video(), { "media.default_quality": setting });
    expect(radio(label).checked).toBe(true);
    fireEvent.click(button("Download"));
    await act(() => settle());
    const option = buildQualityOptions(ladder).find((o) => o.label === label)!;
    expect(added()).toEqual([
      {
        ...page,
        format_id: option.format_id,
        quality: option.height,
        container: "mp4",
        embed_subs: true,
        embed_thumbnail: true,
        embed_metadata: true,
        start: true,
      },
    ]);
    expect(kinds()).toEqual([]);
  });

  it("sends a typed clip in seconds and blocks an invalid one", async () => {
    await openVideo(video());
    type(box("From"), "1:75");
    expect(box("From").getAttribute("aria-invalid")).toBe("true");
    expect(button("Download").disabled).toBe(true);
    type(box("From"), "1:30");
    type(box("To"), "2:45");
    fireEvent.click(button("Download later"));
    await act(() => settle());
    expect(added()[0]).toMatchObject({ clip_start: 90, clip_end: 165, start: false });
  });

  it("a live video records from the start and sends no clip", async () => {
    await openVideo(video({ is_live: true, duration: null }));
    expect(screen.queryByRole("textbox", { name: "From" })).toBeNull();
    fireEvent.click(screen.getByRole("checkbox", { name: /Record from the beginning/ }));
    fireEvent.click(button("Start recording"));
    await act(() => settle());
    const sent = added()[0];
    expect(sent.live_from_start).toBe(true);
    expect("clip_start" in sent || "clip_end" in sent).toBe(false);
  });

  it("only audio formats open the audio tab, ready to download", async () => {
    await openVideo(video({ formats: [{ id: "snd", kind: "audio", protocol: "https", tbr: 128 }] }), { "media.audio_format": "opus" });
    expect(button("Audio only").getAttribute("aria-pressed")).toBe("true");
    fireEvent.click(button("Download"));
    await act(() => settle());
    expect(added()[0]).toMatchObject({ audio_only: "opus" });
    expect("format_id" in added()[0]).toBe(false);
  });

  it("lists subtitles en then fr and starts with the wanted manual ones", async () => {
    await openVideo(
      video({ subtitles: [{ lang: "en", auto: true }, { lang: "en", name: "English" }, { lang: "fr", auto: true, name: "French" }] }),
      { "media.subtitle_langs": ["en", "fr"] },
    );
    fireEvent.click(button("Subtitles (2)"));
    const boxes = screen.getAllByRole("checkbox").filter((b) => /\((en|fr)\)/.test(b.parentElement!.textContent ?? ""));
    expect(boxes.map((b) => [b.parentElement!.textContent, (b as HTMLInputElement).checked])).toEqual([
      ["English (en)", true],
      ["French (fr) auto-generated", false],
    ]);
    fireEvent.click(boxes[1]);
    fireEvent.click(button("Download"));
    await act(() => settle());
    expect(added()[0].subs).toEqual(["en", "fr"]);
  });

  it("Remember saves the defaults, then adds", async () => {
    await openVideo(video());
    fireEvent.click(screen.getByRole("checkbox", { name: "Remember as default" }));
    fireEvent.click(button("Download"));
    await act(() => settle());
    expect(shell.rpcCalls("settings.set").map((c) => c.params)).toEqual([
      { values: { "media.default_quality": "1080", "media.container": "mp4" } },
    ]);
    expect(added()).toHaveLength(1);
  });

  it("a failed add keeps the dialog under the error", async () => {
    await openVideo(video());
    shell.onRpc("media.add", () => {
      throw { code: -32000, message: "disk full", reason: "disk_full" };
    });
    fireEvent.click(button("Download"));
    await act(() => settle());
    expect(kinds()).toEqual(["video", "error"]);
    expect((screen.getByRole("button", { name: "Download", hidden: true }) as HTMLButtonElement).disabled).toBe(false);
  });

  it("protected content shows only its message", async () => {
    await openVideo(video({ drm: true }));
    expect(screen.getByText("This content is protected and cannot be downloaded.")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Try again" })).toBeNull();
    expect(button("Download").disabled).toBe(true);
  });

  it("a page with playlist entries becomes the playlist dialog without a second extraction", async () => {
    await openVideo(video({ playlist: { title: "Mix", entries: [{ index: 1, title: "one" }] } }));
    expect(kinds()).toEqual(["playlist"]);
    expect(shell.rpcCalls("media.extract")).toHaveLength(1);
    expect(screen.getByText("Mix")).toBeTruthy();
  });

  it("drops an answer that comes after the dialog closed, or after a newer fetch", async () => {
    const answers: ((info: MediaInfo) => void)[] = [];
    const failures: ((e: unknown) => void)[] = [];
    await openVideo(
      () =>
        new Promise<MediaInfo>((resolve, reject) => {
          answers.push(resolve);
          failures.push(reject);
        }),
    );
    // The first fetch fails; "Try again" starts a second; the first's late answer means nothing.
    failures[0]({ code: -32000, message: "boom", reason: "extract_failed" });
    await act(() => settle());
    fireEvent.click(button("Try again"));
    await act(() => settle());
    answers[0](video({ title: "stale" }));
    await act(() => settle());
    expect(screen.queryByText("stale")).toBeNull();
    expect(screen.getByText("Fetching available qualities…")).toBeTruthy();

    act(() => uiStore.getState().close());
    answers[1](video({ playlist: { title: "late", entries: [{ index: 1 }] } }));
    await act(() => settle());
    expect(kinds()).toEqual([]);
  });

  it("while the extractor is fetched for first use, the loading panel shows its progress until it is complete", async () => {
    uiStore.setState({ helpers: { "yt-dlp": { downloaded: 1024, size: 4096 }, ffmpeg: { downloaded: 10, size: 10 } } });
    await openVideo(() => new Promise<MediaInfo>(() => {}));
    const panel = document.querySelector(".helper-progress")!;
    expect(panel.textContent).toBe("Downloading yt-dlp for first use: 1 KB of 4 KB");
    expect(panel.querySelectorAll('[role="progressbar"]')).toHaveLength(1);
    act(() => uiStore.setState({ helpers: { "yt-dlp": { downloaded: 4096, size: 4096 } } }));
    expect(panel.textContent).toBe("");
  });

  it("hands the whole playlist over with its address", async () => {
    shell.onRpc("media.extract", () => video());
    uiStore.getState().open({ kind: "video", src: { ...page, playlist: "https://video.example/list/9" } });
    render(<DialogHost />);
    await act(() => settle());
    fireEvent.click(button("Download the whole playlist"));
    expect(uiStore.getState().dialogs).toEqual([{ kind: "playlist", src: { ...page, url: "https://video.example/list/9" } }]);
  });
});

describe("playlist dialog", () => {
  const entries = Array.from({ length: 30 }, (_, i) => ({ index: i + 1, title: `video ${i + 1}`, duration: 60 }));
  const list: MediaInfo = { title: "Thirty", playlist: { title: "Thirty", entries } };

  async function openPlaylist(settings: Record<string, unknown> = {}) {
    uiStore.setState({ settings });
    shell.onRpc("media.add", () => ({ ids: ["x"] }));
    uiStore.getState().open({ kind: "playlist", src: page, info: list });
    render(<DialogHost />);
    await act(() => settle());
  }
  const range = (text: string) => {
    type(box("Range"), text);
    fireEvent.click(button("Select"));
  };

  it.each<[string, string | null, string, Record<string, unknown>]>([
    ["all selected sends no items", null, "30 selected", {}],
    ["1-5 and 7", "1-5, 7", "6 selected", { playlist_items: "1-5,7" }],
    ["a range past the end stops at it", "25-40", "6 selected", { playlist_items: "25-30" }],
  ])("%s", async (_name, text, count, want) => {
    await openPlaylist({ "media.default_quality": "ask" });
    if (text !== null) range(text);
    expect(screen.getByText(count)).toBeTruthy();
    fireEvent.click(button("Download"));
    await act(() => settle());
    expect(added()).toEqual([{ ...page, name_template: "{index} - {title}", subfolder: "Thirty", start: true, ...want }]);
  });

  it("an open range is refused and the selection stays", async () => {
    await openPlaylist();
    range("3-4");
    range("5-");
    expect(screen.getByRole("alert").textContent).toBe("Use numbers and ranges, e.g. 5-20, 25");
    expect(screen.getByText("2 selected")).toBeTruthy();
    expect(box("Range").getAttribute("aria-invalid")).toBe("true");
  });

  it.each<[string, string | null, Record<string, unknown>]>([
    ["a remembered height", null, { quality: 720 }],
    ["audio only", "audio", { audio_only: "flac" }],
    ["best", "best", {}],
  ])("an empty template, no folder, quality %s", async (_name, choose, want) => {
    await openPlaylist({ "media.default_quality": "720", "media.audio_format": "flac" });
    type(screen.getByRole("textbox", { name: "File names" }) as HTMLInputElement, "  ");
    fireEvent.click(screen.getByRole("checkbox", { name: "Save in a folder named “Thirty”" }));
    if (choose !== null) fireEvent.change(screen.getByRole("combobox", { name: "Quality" }), { target: { value: choose } });
    fireEvent.click(button("Download later"));
    await act(() => settle());
    expect(added()).toEqual([{ ...page, start: false, ...want }]);
  });

  it("None disables the download", async () => {
    await openPlaylist();
    fireEvent.click(button("None"));
    expect(button("Download").disabled).toBe(true);
    expect(button("Download later").disabled).toBe(true);
  });

  it("a single video opened here becomes the video dialog, which fetches again", async () => {
    shell.onRpc("media.extract", () => video());
    uiStore.getState().open({ kind: "playlist", src: page });
    render(<DialogHost />);
    await act(() => settle());
    expect(kinds()).toEqual(["video"]);
    expect(shell.rpcCalls("media.extract")).toHaveLength(2);
  });

  it("builds the quality fields from the ladder", () => {
    const base = { selected: new Set([1]), entries: [{ index: 1 }], itemRanges: "1", template: "", subfolder: false, queue: 3, audioFormat: "m4a", start: true };
    expect(playlistAddParams(page, { ...base, quality: "best" })).toEqual({ ...page, queue: 3, start: true });
  });
});
