// The strips under the list: the facts of the one selected download, and the window's status.
import { PanelBottomClose, PanelBottomOpen } from "lucide-react";
import { useEffect, useState, type ReactNode } from "react";
import { IconButton, ProgressBar } from "../blocks/controls";
import { api } from "../engine/api";
import type { Download } from "../engine/types";
import { errorText, hasErrorToShow } from "../i18n";
import { useTranslation } from "../i18n/useTranslation";
import { formatBytes, formatDateTime, formatDuration, formatPercent, formatSpeed, isActive, settingOr } from "../lib/format";
import { useUi } from "../store/uiStore";

export const diskFreeIntervalMs = 30_000;

function Line({ label, children, title, className }: { label?: string; children: ReactNode; title?: string; className?: string }) {
  return (
    <div className="details-line">
      <span className="details-label">{label ?? ""}</span>
      <span className={className ? `details-value ${className}` : "details-value"} title={title}>
        {children}
      </span>
    </div>
  );
}

export function DetailsPane({ download: d }: { download: Download }) {
  const { t } = useTranslation();
  const live = useUi((s) => s.live.get(String(d.id)));
  const active = isActive(d);
  const mirrors = Array.isArray(d.mirrors) ? d.mirrors.length : 0;
  const resumable = d.post === true ? t("details.formNoResume") : d.resumable === true ? t("details.yes") : t("details.no");
  return (
    <section className="details-pane" aria-label={t("details.title")}>
      <div className="details-column">
        <Line label={t("details.url")} title={d.url} className="machine">
          {d.url}
        </Line>
        <Line label={t("details.folder")} title={d.dir} className="machine">
          {d.dir}
        </Line>
        <Line label={t("details.resumable")}>{resumable}</Line>
        {mirrors > 0 ? <Line label={t("details.mirrors")}>{t("details.mirrorsCount", { count: mirrors + 1 })}</Line> : null}
        {d.sync === true ? (
          <Line label={t("details.sync")}>
            {d.synced_at ? t("details.syncedAt", { when: formatDateTime(d.synced_at as number) }) : t("details.syncPending")}
          </Line>
        ) : null}
        {hasErrorToShow(d) ? (
          <Line label={t("details.error")} className="bad">
            {errorText("details", { code: d.error_code, message: d.error_message })}
          </Line>
        ) : null}
      </div>
      <div className="details-column">
        <Line label={t("details.downloaded")}>
          <span className="figures">
            {`${formatBytes(d.downloaded)} / ${d.size == null ? "\u2014" : formatBytes(d.size)}  ${formatPercent(d.downloaded, d.size)}`}
          </span>
        </Line>
        <div className="details-bar">
          <ProgressBar value={d.downloaded} max={d.size} state={String(d.state)} margin="4px 0" />
        </div>
        {active ? (
          <>
            <Line label={t("columns.speed")}>{live && live.speed ? formatSpeed(live.speed) : ""}</Line>
            <Line label={t("columns.eta")}>{live ? formatDuration(live.eta) : ""}</Line>
            <Line label={t("details.connections")}>{String(live?.connections ?? 0)}</Line>
          </>
        ) : null}
      </div>
    </section>
  );
}

/** Asks for the free space now and every 30 s while connected; the last figure stays. */
export function useDiskFree(connected: boolean, dir: string): number | null {
  const [bytes, setBytes] = useState<number | null>(null);
  useEffect(() => {
    if (!connected || dir === "") return;
    let stopped = false;
    const ask = () =>
      api.diskFree(dir).then(
        (answer) => {
          if (!stopped && typeof answer?.bytes === "number") setBytes(answer.bytes);
        },
        () => {},
      );
    void ask();
    const timer = setInterval(ask, diskFreeIntervalMs);
    return () => {
      stopped = true;
      clearInterval(timer);
    };
  }, [connected, dir]);
  return bytes;
}

export function StatusBar({ detailsOpen, onToggleDetails }: { detailsOpen: boolean; onToggleDetails: () => void }) {
  const { t } = useTranslation();
  const connected = useUi((s) => s.connected);
  const smartLimit = useUi((s) => s.smartLimit);
  const dir = useUi((s) => String(settingOr(s.settings, "download.dir", "")));
  const limit = useUi((s) => Number(settingOr(s.settings, "speed.global_limit", 0)));
  const free = useDiskFree(connected, dir);
  return (
    <footer className="status-bar" role="status">
      {free !== null ? <span className="figures">{t("status.free", { value: formatBytes(free) })}</span> : null}
      {limit > 0 ? <span className="warn">{t("status.limited", { value: formatSpeed(limit) })}</span> : null}
      {smartLimit > 0 ? (
        <span className="warn" title={t("status.smartHint")}>
          {t("status.smart", { value: formatSpeed(smartLimit) })}
        </span>
      ) : null}
      <span className="status-end">
        <span className={connected ? "dot dot-ok" : "dot dot-bad"} />
        <span>{t(connected ? "status.connected" : "status.disconnected")}</span>
      </span>
      <IconButton
        className="details-toggle"
        label={t(detailsOpen ? "details.hide" : "details.show")}
        icon={detailsOpen ? <PanelBottomClose size={14} /> : <PanelBottomOpen size={14} />}
        onClick={onToggleDetails}
      />
    </footer>
  );
}
