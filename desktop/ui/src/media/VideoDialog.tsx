// One video of a page: quality or audio format, subtitles, container, embedding, a clip or a live
// recording; the engine extracts and downloads it.
import { ListVideo } from "lucide-react";
import { useEffect, useMemo, useRef, useState } from "react";
import { Button, Checkbox, Field, SelectBox, TextInput } from "../blocks/controls";
import { DialogFrame } from "../blocks/DialogFrame";
import type { DialogProps } from "../dialogs/kinds";
import { api } from "../engine/api";
import { succeeded } from "../engine/errorDialog";
import { useTranslation } from "../i18n/useTranslation";
import { buildQualityOptions, pickQuality } from "../lib/media";
import { formatBytes, formatDuration, settingOr } from "../lib/format";
import { uiStore, useUi } from "../store/uiStore";
import {
  audioFormats,
  checkClip,
  containers,
  hasPlaylistEntries,
  initialSubtitles,
  readSource,
  rememberedDefaults,
  subtitleList,
  videoAddParams,
} from "./model";
import { MediaErrorPanel, Thumbnail, useMediaInfo } from "./parts";

type Tab = "video" | "audio" | "subs";

/** Puts `next` where the dialog `self` stands: opened first, so the window's stack never empties. */
export function replaceDialog(self: () => void, next: { kind: string; [field: string]: unknown }): void {
  uiStore.getState().open(next);
  self();
}

export function VideoDialog({ close, src }: DialogProps) {
  const { t } = useTranslation();
  const source = useMemo(() => readSource(src), [src]);
  const settings = useUi((s) => s.settings);
  const { info, error, retry } = useMediaInfo(source);

  const [tab, setTab] = useState<Tab>("video");
  const [kind, setKind] = useState<"video" | "audio">("video");
  const [quality, setQuality] = useState("");
  const [audioFormat, setAudioFormat] = useState(() => String(settingOr(settings, "media.audio_format", "m4a")));
  const [subs, setSubs] = useState<string[]>([]);
  const [container, setContainer] = useState(() => String(settingOr(settings, "media.container", "mp4")));
  const [embedThumbnail, setEmbedThumbnail] = useState(() => settingOr(settings, "media.embed_thumbnail", true) === true);
  const [embedMetadata, setEmbedMetadata] = useState(() => settingOr(settings, "media.embed_metadata", true) === true);
  const [remember, setRemember] = useState(false);
  const [fromStart, setFromStart] = useState(false);
  const [clipFrom, setClipFrom] = useState("");
  const [clipTo, setClipTo] = useState("");
  const [busy, setBusy] = useState(false);

  const options = useMemo(() => buildQualityOptions(info?.formats ?? []), [info]);
  const subtitles = useMemo(() => subtitleList(info?.subtitles), [info]);
  const live = info?.is_live === true;
  const protectedContent = info?.drm === true;
  const duration = info?.duration ?? null;
  const clip = checkClip(clipFrom, clipTo, duration);
  const option = options.find((o) => o.label === quality);

  const arrived = useRef(false);
  useEffect(() => {
    if (!info || arrived.current) return;
    arrived.current = true;
    if (hasPlaylistEntries(info)) {
      replaceDialog(close, { kind: "playlist", src, info });
      return;
    }
    const now = uiStore.getState().settings;
    setQuality(pickQuality(options, settingOr(now, "media.default_quality", "ask") as string)?.label ?? "");
    if (options.length === 0) {
      setTab("audio");
      setKind("audio");
    }
    setSubs(initialSubtitles(subtitles, settingOr(now, "media.subtitle_langs", [])));
  }, [info, options, subtitles, close, src]);

  const possible =
    info !== null && !protectedContent && !(!live && clip.invalid) && (kind === "audio" || option !== undefined);

  const download = async (start: boolean) => {
    if (!possible || busy) return;
    setBusy(true);
    let ok = true;
    if (remember) {
      ok = await succeeded(() => uiStore.getState().setSettings(rememberedDefaults(kind, option, audioFormat, container)));
    }
    const params = videoAddParams(source, {
      kind,
      option,
      audioFormat,
      container,
      subs,
      embedSubs: settingOr(uiStore.getState().settings, "media.embed_subs", true) === true,
      embedThumbnail,
      embedMetadata,
      live,
      liveFromStart: fromStart,
      clip,
      start,
    });
    const added = await succeeded(api.mediaAdd(params));
    setBusy(false);
    if (ok && added) close();
  };

  const chooseTab = (next: Tab) => {
    setTab(next);
    if (next !== "subs") setKind(next);
  };

  const showPanel = info === null || protectedContent;
  const panelError = info === null ? error : (error ?? { reason: "drm", message: "" });

  return (
    <DialogFrame
      title={t("video.title")}
      onClose={close}
      width={620}
      footer={
        <>
          <Button onClick={close}>{t("dialog.cancel")}</Button>
          <Button disabled={!possible || busy} onClick={() => void download(false)}>
            {t("video.later")}
          </Button>
          <Button variant="primary" autoFocus disabled={!possible || busy} onClick={() => void download(true)}>
            {t(live ? "video.record" : "video.download")}
          </Button>
        </>
      }
    >
      {showPanel ? (
        <MediaErrorPanel error={panelError} retry={retry} />
      ) : (
        <div className="video-dialog">
          <div className="media-header">
            <Thumbnail src={info.thumbnail} width={144} height={81} />
            <div className="media-header-text">
              <div className="media-title" title={info.title}>
                {info.title}
              </div>
              {info.uploader ? <div className="muted media-line">{info.uploader}</div> : null}
              {!live && typeof duration === "number" ? <div className="muted figures">{formatDuration(duration)}</div> : null}
              {live ? <div className="media-live">{`● ${t("video.live")}`}</div> : null}
            </div>
          </div>

          {source.playlist ? (
            <div className="media-in-playlist">
              <ListVideo size={16} aria-hidden />
              <span>{t("video.inPlaylist")}</span>
              <Button
                onClick={() => {
                  const { playlist, ...rest } = source;
                  replaceDialog(close, { kind: "playlist", src: { ...rest, url: playlist } });
                }}
              >
                {t("video.wholePlaylist")}
              </Button>
            </div>
          ) : null}

          {live ? (
            <div className="media-box">
              <Checkbox label={t("video.liveFromStart")} checked={fromStart} onChange={setFromStart} />
              <p className="small muted">{t("video.liveHint")}</p>
            </div>
          ) : null}

          <div className="media-tabs" role="group">
            {(["video", "audio", "subs"] as const).map((name) => (
              <button
                key={name}
                type="button"
                className={`media-tab${tab === name ? " shown" : ""}`}
                aria-pressed={tab === name}
                onClick={() => chooseTab(name)}
              >
                {name === "video"
                  ? t("video.tabVideo")
                  : name === "audio"
                    ? t("video.tabAudio")
                    : t("video.tabSubs", { count: subtitles.length })}
              </button>
            ))}
          </div>

          {tab === "video" ? (
            <div role="radiogroup" aria-label={t("video.tabVideo")} className="media-list">
              {options.length === 0 ? <p className="muted">{t("video.noVideo")}</p> : null}
              {options.map((o) => (
                <label key={o.label} className="media-row">
                  <input
                    type="radio"
                    name="video-quality"
                    checked={quality === o.label && kind === "video"}
                    onChange={() => {
                      setQuality(o.label);
                      setKind("video");
                    }}
                  />
                  <span dir="ltr" className="media-row-label">
                    {o.label}
                  </span>
                  <span className="muted">{o.vcodec ?? ""}</span>
                  <span className="media-row-end figures">
                    {o.size === null ? "" : o.approx ? t("video.approx", { size: formatBytes(o.size) }) : formatBytes(o.size)}
                  </span>
                </label>
              ))}
            </div>
          ) : null}

          {tab === "audio" ? (
            <div role="radiogroup" aria-label={t("video.tabAudio")} className="media-list">
              {audioFormats.map((f) => (
                <label key={f} className="media-row">
                  <input
                    type="radio"
                    name="audio-format"
                    checked={audioFormat === f && kind === "audio"}
                    onChange={() => {
                      setAudioFormat(f);
                      setKind("audio");
                    }}
                  />
                  <span className="media-row-label">{f.toUpperCase()}</span>
                  <span className="muted">{t(`video.audio_${f}`)}</span>
                </label>
              ))}
            </div>
          ) : null}

          {tab === "subs" ? (
            <div className="media-list">
              {subtitles.length === 0 ? <p className="muted">{t("video.noSubs")}</p> : null}
              {subtitles.map((s) => (
                <Checkbox
                  key={s.lang}
                  label={
                    <>
                      {s.name ?? s.lang} <span className="muted">({s.lang})</span>
                      {s.auto ? <span className="media-auto"> {t("video.auto")}</span> : null}
                    </>
                  }
                  checked={subs.includes(s.lang)}
                  onChange={(on) =>
                    setSubs((now) => subtitles.map((x) => x.lang).filter((l) => (l === s.lang ? on : now.includes(l))))
                  }
                />
              ))}
            </div>
          ) : null}

          <div className="media-grid">
            <Field label={t("video.container")} htmlFor="video-container">
              <SelectBox
                id="video-container"
                disabled={kind === "audio"}
                value={container}
                onChange={(e) => setContainer(e.target.value)}
                options={containers.map((c) => ({ value: c, label: c.toUpperCase() }))}
              />
            </Field>
            <div className="media-embed">
              <Checkbox label={t("video.embedThumbnail")} checked={embedThumbnail} onChange={setEmbedThumbnail} />
              <Checkbox label={t("video.embedMetadata")} checked={embedMetadata} onChange={setEmbedMetadata} />
            </div>
          </div>

          {!live ? (
            <Field
              label={t("video.clip")}
              hint={t("video.clipHint")}
              error={clip.invalid ? t("video.clipInvalid") : undefined}
            >
              <div className="media-clip" dir="ltr">
                <TextInput
                  aria-label={t("video.clipFrom")}
                  placeholder="0:00"
                  invalid={clip.startInvalid}
                  value={clipFrom}
                  onChange={(e) => setClipFrom(e.target.value)}
                />
                <span aria-hidden>–</span>
                <TextInput
                  aria-label={t("video.clipTo")}
                  placeholder={duration ? formatDuration(duration) : t("video.clipEnd")}
                  invalid={clip.endInvalid}
                  value={clipTo}
                  onChange={(e) => setClipTo(e.target.value)}
                />
              </div>
            </Field>
          ) : null}

          <Checkbox label={t("video.remember")} checked={remember} onChange={setRemember} />
        </div>
      )}
    </DialogFrame>
  );
}
