// The videos of a playlist: which to take, one quality for all, the queue and the file names.
import { useEffect, useMemo, useRef, useState } from "react";
import { Button, Checkbox, Field, SelectBox, TextInput } from "../blocks/controls";
import { DialogFrame } from "../blocks/DialogFrame";
import type { DialogProps } from "../dialogs/kinds";
import { api } from "../engine/api";
import { succeeded } from "../engine/errorDialog";
import { useTranslation } from "../i18n/useTranslation";
import { formatDuration, settingOr } from "../lib/format";
import { formatItemRanges, parseItemRanges } from "../lib/media";
import { QueuePicker } from "../queues/QueuePicker";
import { VirtualTable } from "../queues/VirtualTable";
import { uiStore, useUi } from "../store/uiStore";
import { initialPlaylistQuality, playlistAddParams, playlistLadder, readSource, type MediaInfo } from "./model";
import { MediaErrorPanel, Thumbnail, useMediaInfo } from "./parts";
import { replaceDialog } from "./VideoDialog";

export function PlaylistDialog({ close, src, info: given }: DialogProps) {
  const { t } = useTranslation();
  const source = useMemo(() => readSource(src), [src]);
  const settings = useUi((s) => s.settings);
  const { info, error, retry } = useMediaInfo(source, (given as MediaInfo | undefined) ?? null);

  const [selected, setSelected] = useState<ReadonlySet<number>>(new Set());
  const [range, setRange] = useState("");
  const [rangeInvalid, setRangeInvalid] = useState(false);
  const [quality, setQuality] = useState(() => initialPlaylistQuality(settingOr(settings, "media.default_quality", "ask")));
  const [subfolder, setSubfolder] = useState(true);
  const [template, setTemplate] = useState("{index} - {title}");
  const [queue, setQueue] = useState<number | null>(null);
  const [busy, setBusy] = useState(false);

  const playlist = info?.playlist ?? null;
  const entries = useMemo(() => playlist?.entries ?? [], [playlist]);
  const total = entries.reduce((sum, e) => sum + (e.duration ?? 0), 0);
  const allSelected = entries.length > 0 && entries.every((e) => selected.has(e.index));

  const handled = useRef<MediaInfo | null>(null);
  useEffect(() => {
    if (!info || handled.current === info) return;
    handled.current = info;
    if (!info.playlist) {
      replaceDialog(close, { kind: "video", src });
      return;
    }
    setSelected(new Set((info.playlist.entries ?? []).map((e) => e.index)));
  }, [info, close, src]);

  const selectAll = () => setSelected(new Set(entries.map((e) => e.index)));
  const selectNone = () => setSelected(new Set());
  const selectRange = () => {
    if (range.trim() === "") return;
    const highest = entries.reduce((m, e) => Math.max(m, e.index), 0);
    const numbers = parseItemRanges(range, highest);
    if (numbers === null) {
      setRangeInvalid(true);
      return;
    }
    setRangeInvalid(false);
    const known = new Set(entries.map((e) => e.index));
    setSelected(new Set(numbers.filter((n) => known.has(n))));
  };
  const toggle = (index: number, on: boolean) =>
    setSelected((now) => {
      const next = new Set(now);
      if (on) next.add(index);
      else next.delete(index);
      return next;
    });

  const download = async (start: boolean) => {
    if (!playlist || selected.size === 0 || busy) return;
    setBusy(true);
    const params = playlistAddParams(source, {
      selected,
      entries,
      itemRanges: formatItemRanges([...selected]),
      template,
      subfolder,
      title: playlist.title,
      queue,
      quality,
      audioFormat: String(settingOr(uiStore.getState().settings, "media.audio_format", "m4a")),
      start,
    });
    const added = await succeeded(api.mediaAdd(params));
    setBusy(false);
    if (added) close();
  };

  const title = playlist?.title ?? "";
  const qualityLabel = (q: string) =>
    q === "best" ? t("playlist.best") : q === "audio" ? t("playlist.audioOnly") : t("playlist.upTo", { height: q });

  return (
    <DialogFrame
      title={t("playlist.title")}
      onClose={close}
      width={760}
      footer={
        <>
          {playlist ? <span className="muted playlist-count">{t("playlist.selected", { count: selected.size })}</span> : null}
          <span className="footer-gap" />
          <Button onClick={close}>{t("dialog.cancel")}</Button>
          <Button disabled={selected.size === 0 || busy} onClick={() => void download(false)}>
            {t("video.later")}
          </Button>
          <Button variant="primary" disabled={selected.size === 0 || busy} onClick={() => void download(true)}>
            {t("video.download")}
          </Button>
        </>
      }
    >
      {!playlist ? (
        <MediaErrorPanel error={info === null ? error : null} retry={retry} />
      ) : (
        <div className="playlist-dialog">
          <div>
            <div className="media-title">{title}</div>
            <div className="muted small">
              {t("playlist.count", { count: entries.length })}
              {total > 0 ? ` · ${formatDuration(total)}` : ""}
            </div>
          </div>
          <div className="playlist-bar">
            <Button variant="ghost" onClick={selectAll}>
              {t("playlist.all")}
            </Button>
            <Button variant="ghost" onClick={selectNone}>
              {t("playlist.none")}
            </Button>
            <span className="footer-gap" />
            <TextInput
              dir="ltr"
              className="playlist-range"
              aria-label={t("playlist.range")}
              placeholder="5-20"
              invalid={rangeInvalid}
              value={range}
              onChange={(e) => setRange(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === "Enter") {
                  e.preventDefault();
                  selectRange();
                }
              }}
            />
            <Button disabled={range.trim() === ""} onClick={selectRange}>
              {t("playlist.selectRange")}
            </Button>
          </div>
          {rangeInvalid ? (
            <p role="alert" className="field-error">
              {t("playlist.rangeInvalid")}
            </p>
          ) : null}
          <VirtualTable
            count={entries.length}
            rowHeight={44}
            height={300}
            label={title}
            cols="24px 40px 60px 1fr 64px"
            header={[
              <input
                key="all"
                type="checkbox"
                aria-label={t("playlist.all")}
                checked={allSelected}
                onChange={(e) => (e.target.checked ? selectAll() : selectNone())}
              />,
              "#",
              "",
              t("playlist.colTitle"),
              t("playlist.colDuration"),
            ]}
            row={(i) => {
              const e = entries[i];
              return [
                <input
                  key="box"
                  type="checkbox"
                  aria-label={e.title ?? String(e.index)}
                  checked={selected.has(e.index)}
                  onChange={(ev) => toggle(e.index, ev.target.checked)}
                />,
                <span key="n" className="muted figures">
                  {e.index}
                </span>,
                <Thumbnail key="pic" src={e.thumbnail} width={56} height={32} />,
                <span key="title" className="playlist-entry-title" title={e.title}>
                  {e.title}
                </span>,
                <span key="d" className="muted figures">
                  {formatDuration(e.duration)}
                </span>,
              ];
            }}
          />
          <div className="media-grid two">
            <Field label={t("playlist.quality")} htmlFor="playlist-quality">
              <SelectBox
                id="playlist-quality"
                value={quality}
                onChange={(e) => setQuality(e.target.value)}
                options={playlistLadder.map((q) => ({ value: q, label: qualityLabel(q) }))}
              />
            </Field>
            <Field label={t("playlist.queue")} htmlFor="playlist-queue">
              <QueuePicker id="playlist-queue" value={queue} onChange={setQueue} />
            </Field>
            <Field label={t("playlist.template")} hint={t("playlist.templateHint")} htmlFor="playlist-template">
              <TextInput
                id="playlist-template"
                dir="ltr"
                spellCheck={false}
                value={template}
                onChange={(e) => setTemplate(e.target.value)}
              />
            </Field>
            <div className="media-embed">
              <Checkbox label={t("playlist.subfolder", { name: title })} checked={subfolder} onChange={setSubfolder} />
            </div>
          </div>
        </div>
      )}
    </DialogFrame>
  );
}
