// Six small dialogs: a short text, at most one action behind the primary button, then closing.
import { useEffect, useMemo, useState } from "react";
import { Button, Checkbox } from "../blocks/controls";
import { DialogFrame } from "../blocks/DialogFrame";
import { api } from "../engine/api";
import { succeeded, withErrorDialog } from "../engine/errorDialog";
import { useTranslation } from "../i18n/useTranslation";
import { writeClipboardText } from "../lib/clipboard";
import { formatBytes, settingOr } from "../lib/format";
import { activeCount } from "../mainwin/model";
import { shellCommands, shellOps } from "../shell/commands";
import { uiStore, useUi } from "../store/uiStore";
import { Logo } from "../app/Logo";
import { registerDialog, type DialogProps } from "./kinds";

const ids = (value: unknown): string[] => (Array.isArray(value) ? value.map(String) : []);

export function RemoveDialog({ close, ids: given, withFiles }: DialogProps) {
  const { t } = useTranslation();
  const list = useMemo(() => ids(given), [given]);
  const [files, setFiles] = useState(withFiles === true);
  const [busy, setBusy] = useState(false);
  const remove = async () => {
    setBusy(true);
    const ok = await succeeded(() => api.remove(list, files));
    setBusy(false);
    if (ok) close();
  };
  return (
    <DialogFrame
      title={t("dialog.removeTitle", { count: list.length })}
      onClose={close}
      width={420}
      footer={
        <>
          <Button onClick={close}>{t("dialog.cancel")}</Button>
          <Button variant="danger" autoFocus disabled={busy} onClick={() => void remove()}>
            {t("dialog.remove")}
          </Button>
        </>
      }
    >
      <Checkbox label={t("dialog.removeFiles")} checked={files} onChange={setFiles} />
    </DialogFrame>
  );
}

export function QuitDialog({ close }: DialogProps) {
  const { t } = useTranslation();
  const downloads = useUi((s) => s.downloads);
  const running = useMemo(() => activeCount(downloads), [downloads]);
  const quit = async () => {
    await api.shutdown().catch(() => {});
    await shellCommands.quit().catch(() => {});
  };
  return (
    <DialogFrame
      title={t("dialog.quitTitle")}
      onClose={close}
      width={420}
      footer={
        <>
          <Button onClick={close}>{t("dialog.cancel")}</Button>
          <Button variant="primary" autoFocus onClick={() => void quit()}>
            {t("dialog.quit")}
          </Button>
        </>
      }
    >
      <p className="dialog-text">{t("dialog.quitBody", { count: running })}</p>
    </DialogFrame>
  );
}

export function ErrorDialog({ close, title, message, code }: DialogProps) {
  const { t } = useTranslation();
  const [copied, setCopied] = useState(false);
  const text = String(message ?? "");
  const detail = typeof code === "string" ? code : "";
  return (
    <DialogFrame
      title={String(title ?? "")}
      onClose={close}
      width={460}
      footer={
        <>
          {detail !== "" ? (
            <Button
              onClick={() =>
                void writeClipboardText(`${text}\n${detail}`).then(() => setCopied(true))
              }
            >
              {t(copied ? "dialog.copied" : "dialog.copy")}
            </Button>
          ) : null}
          <Button variant="primary" autoFocus onClick={close}>
            {t("dialog.ok")}
          </Button>
        </>
      }
    >
      <p className="dialog-text" role="alert">
        {text}
      </p>
      {detail !== "" ? <p className="dialog-code machine selectable">{detail}</p> : null}
    </DialogFrame>
  );
}

export function AboutDialog({ close }: DialogProps) {
  const { t } = useTranslation();
  const [version, setVersion] = useState<string>("");
  const [engine, setEngine] = useState<{ version: string; dataDir: string } | null>(null);
  useEffect(() => {
    let live = true;
    shellOps.appVersion().then(
      (v) => live && setVersion(String(v ?? "")),
      () => {},
    );
    api.info().then(
      (info) => live && setEngine({ version: String(info?.version ?? ""), dataDir: String(info?.data_dir ?? "") }),
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);
  return (
    <DialogFrame
      title={t("about.title")}
      onClose={close}
      width={420}
      footer={
        <Button variant="primary" autoFocus onClick={close}>
          {t("dialog.close")}
        </Button>
      }
    >
      <div className="about">
        <Logo size={64} />
        <h2>{t("app.full")}</h2>
        <p className="muted">{t("app.tagline")}</p>
        <p className="figures">
          {t("about.version", { value: version })}
          {engine ? ` · ${t("about.engine", { value: engine.version })}` : ""}
        </p>
        <p className="muted">{t("about.license")}</p>
        {engine ? <p className="muted small machine selectable">{engine.dataDir}</p> : null}
        <p className="muted">{t("about.madeBy")}</p>
      </div>
    </DialogFrame>
  );
}

interface Orphan {
  path: string;
  size: number;
}

export function OrphansDialog({ close, items }: DialogProps) {
  const { t } = useTranslation();
  const list = useMemo<Orphan[]>(
    () =>
      (Array.isArray(items) ? items : [])
        .filter((i): i is Orphan => i !== null && typeof i === "object" && typeof (i as Orphan).path === "string")
        .map((i) => ({ path: i.path, size: Number(i.size) || 0 })),
    [items],
  );
  const total = formatBytes(list.reduce((sum, i) => sum + i.size, 0));
  const clean = async () => {
    if (await succeeded(() => api.cleanOrphans(list.map((i) => i.path)))) close();
  };
  return (
    <DialogFrame
      title={t("orphans.title")}
      onClose={close}
      width={560}
      footer={
        <>
          <Button onClick={close}>{t("orphans.keep")}</Button>
          <Button variant="danger" autoFocus onClick={() => void clean()}>
            {t("orphans.delete", { size: total })}
          </Button>
        </>
      }
    >
      <p className="dialog-text">{t("orphans.body", { count: list.length, size: total })}</p>
      <ul className="orphan-list">
        {list.map((i) => (
          <li key={i.path}>
            <span className="orphan-path machine" title={i.path}>
              {i.path}
            </span>
            <span className="figures">{formatBytes(i.size)}</span>
          </li>
        ))}
      </ul>
    </DialogFrame>
  );
}

export function UpdateDialog({ close, info }: DialogProps) {
  const { t } = useTranslation();
  const [installing, setInstalling] = useState(false);
  const details = (info ?? {}) as { version?: unknown; notes?: unknown };
  const notes = typeof details.notes === "string" ? details.notes : "";
  const install = async () => {
    setInstalling(true);
    const channel = settingOr(uiStore.getState().settings, "update.channel", "stable");
    await withErrorDialog(() => shellCommands.installUpdate(String(channel)));
    setInstalling(false);
  };
  return (
    <DialogFrame
      title={t("update.title")}
      onClose={close}
      width={480}
      footer={
        <>
          <Button disabled={installing} onClick={close}>
            {t("update.later")}
          </Button>
          <Button variant="primary" autoFocus disabled={installing} onClick={() => void install()}>
            {t(installing ? "update.installing" : "update.install")}
          </Button>
        </>
      }
    >
      <p className="dialog-text">{t("update.body", { version: String(details.version ?? "") })}</p>
      {notes !== "" ? <div className="update-notes selectable">{notes}</div> : null}
    </DialogFrame>
  );
}

registerDialog("remove", RemoveDialog);
registerDialog("quit", QuitDialog);
registerDialog("error", ErrorDialog);
registerDialog("about", AboutDialog);
registerDialog("orphans", OrphansDialog);
registerDialog("update", UpdateDialog);
