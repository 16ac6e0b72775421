// Pieces both media dialogs share: fetching the description, its error panel, the helper tools'
// first download and a remote picture.
import { AlertTriangle, ImageOff, RefreshCw, ShieldAlert } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { Button, ProgressBar } from "../blocks/controls";
import { api } from "../engine/api";
import { withErrorDialog } from "../engine/errorDialog";
import { RpcCallError } from "../engine/rpcError";
import { translate } from "../i18n";
import { useTranslation } from "../i18n/useTranslation";
import { formatBytes } from "../lib/format";
import { useUi } from "../store/uiStore";
import { sourceRecord, type MediaInfo, type MediaSource } from "./model";
import "./media.css";

export interface MediaInfoState {
  info: MediaInfo | null;
  error: RpcCallError | null;
  retry: () => void;
}

/** The description of the source: the given one, else fetched; a late answer is dropped. */
export function useMediaInfo(source: MediaSource, given?: MediaInfo | null): MediaInfoState {
  const [info, setInfo] = useState<MediaInfo | null>(given ?? null);
  const [error, setError] = useState<RpcCallError | null>(null);
  const [attempt, setAttempt] = useState(0);
  const latest = useRef(0);
  const record = useRef(sourceRecord(source));
  useEffect(() => {
    if (given && attempt === 0) return;
    const mine = ++latest.current;
    setInfo(null);
    setError(null);
    api.mediaExtract(record.current).then(
      (answer) => latest.current === mine && setInfo((answer ?? {}) as MediaInfo),
      (failure: unknown) => latest.current === mine && setError(RpcCallError.from(failure)),
    );
    return () => {
      // Closing, or a newer fetch: whatever this one answers is no longer wanted.
      latest.current++;
    };
    // The source and the given description are the dialog's own for its whole life.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [attempt]);
  return { info, error, retry: () => setAttempt((n) => n + 1) };
}

export function HelperDownloadProgress() {
  const { t } = useTranslation();
  const helpers = useUi((s) => s.helpers);
  const running = Object.entries(helpers).filter(([, h]) => h.size === null || h.downloaded < h.size);
  return (
    <div role="status" className="helper-progress">
      {running.map(([name, h]) => (
        <div key={name} className="helper-progress-row">
          <div className="small">
            {t("video.helperDownloading", { name, done: formatBytes(h.downloaded), size: formatBytes(h.size) })}
          </div>
          <ProgressBar value={h.downloaded} max={h.size} state="downloading" />
        </div>
      ))}
    </div>
  );
}

/** What the panel says about an error, by its reason. */
export function mediaErrorText(error: { reason?: string | null }): string {
  if (error.reason === "helper_missing") return translate("video.helperMissing");
  if (error.reason) {
    const key = `errors.${error.reason}`;
    const text = translate(key);
    if (text !== key) return text;
  }
  return translate("video.unsupported");
}

export interface MediaErrorPanelProps {
  error: { reason?: string | null; message?: string } | null;
  retry: () => void;
}

export function MediaErrorPanel({ error, retry }: MediaErrorPanelProps) {
  const { t } = useTranslation();
  const [updating, setUpdating] = useState(false);
  if (!error) {
    return (
      <div className="media-panel">
        <p role="status">{t("video.loading")}</p>
        <HelperDownloadProgress />
      </div>
    );
  }
  if (error.reason === "drm") {
    return (
      <div className="media-panel media-drm">
        <ShieldAlert size={20} aria-hidden />
        <p>{t("video.drm")}</p>
      </div>
    );
  }
  const message = error.message ?? "";
  const update = async () => {
    setUpdating(true);
    await withErrorDialog(api.helpersUpdate(["yt-dlp"]));
    setUpdating(false);
    retry();
  };
  return (
    <div className="media-panel">
      <div role="alert" className="media-error">
        <AlertTriangle size={18} aria-hidden />
        <div>
          <p className="media-error-text">{mediaErrorText(error)}</p>
          {message !== "" && !(error.reason && message.includes(error.reason)) ? (
            <p className="small machine media-error-message" dir="ltr">
              {message}
            </p>
          ) : null}
        </div>
      </div>
      {updating ? <HelperDownloadProgress /> : null}
      <div className="media-panel-buttons">
        <Button disabled={updating} onClick={() => void update()}>
          <RefreshCw size={14} aria-hidden className={updating ? "anim-spin" : undefined} />
          {t("video.updateYtdlp")}
        </Button>
        <Button variant="ghost" disabled={updating} onClick={retry}>
          {t("video.retry")}
        </Button>
      </div>
    </div>
  );
}

export interface ThumbnailProps {
  src?: string | null;
  width: number;
  height: number;
}

export function Thumbnail({ src, width, height }: ThumbnailProps) {
  const [failed, setFailed] = useState(false);
  if (!src || failed) {
    return (
      <div className="thumbnail thumbnail-none" style={{ width, height }} aria-hidden>
        <ImageOff size={Math.min(20, height / 2)} />
      </div>
    );
  }
  return (
    <img
      className="thumbnail"
      src={src}
      alt=""
      width={width}
      height={height}
      loading="lazy"
      referrerPolicy="no-referrer"
      onError={() => setFailed(true)}
    />
  );
}
