// Download lists and the settings in and out through files; the engine reads and writes them.
import { Download, Upload } from "lucide-react";
import { useState } from "react";
import { Button, Field, SelectBox } from "../blocks/controls";
import { DialogFrame } from "../blocks/DialogFrame";
import { registerDialog, type DialogProps } from "../dialogs/kinds";
import { api } from "../engine/api";
import { withErrorDialog } from "../engine/errorDialog";
import { useTranslation } from "../i18n/useTranslation";
import { shellOps } from "../shell/commands";
import "./exchange.css";

export interface ImportItem {
  url: string;
  filename?: string;
  ok: boolean;
  reason?: string | null;
}

export interface ImportAnswer {
  items: ImportItem[];
  added: number;
  failed: number;
}

type Format = "json" | "csv" | "txt";
type Content = "downloads" | "settings";

/** The other manager's own list exists only where it runs. */
export const offersIdm = () => typeof navigator !== "undefined" && navigator.userAgent.includes("Windows");

export function reasonKey(item: ImportItem): string | null {
  const reason = item.reason ?? "invalid";
  return ["invalid", "duplicate", "completed"].includes(reason) ? `io.reason_${reason}` : null;
}

const answerOf = (value: unknown): ImportAnswer | null => {
  if (!value || typeof value !== "object" || !Array.isArray((value as ImportAnswer).items)) return null;
  const a = value as ImportAnswer;
  return { items: a.items, added: Number(a.added) || 0, failed: Number(a.failed) || 0 };
};

function ExportTab({ format, setFormat, content, setContent }: {
  format: Format;
  setFormat: (f: Format) => void;
  content: Content;
  setContent: (c: Content) => void;
}) {
  const { t } = useTranslation();
  return (
    <>
      <div className="io-grid">
        <Field label={t("io.what")} htmlFor="io-what">
          <SelectBox
            id="io-what"
            options={[
              { value: "downloads", label: t("io.whatDownloads") },
              { value: "settings", label: t("io.whatSettings") },
            ]}
            value={content}
            onChange={(e) => setContent(e.target.value as Content)}
          />
        </Field>
        <Field label={t("io.format")} htmlFor="io-format">
          <SelectBox
            id="io-format"
            options={[
              { value: "json", label: "JSON" },
              { value: "csv", label: "CSV" },
              { value: "txt", label: t("io.txt") },
            ]}
            value={content === "settings" ? "json" : format}
            disabled={content === "settings"}
            onChange={(e) => setFormat(e.target.value as Format)}
          />
        </Field>
      </div>
      <p className="field-hint">{t(content === "settings" ? "io.settingsHint" : "io.downloadsHint")}</p>
    </>
  );
}

export function ImportExportDialog({ close }: DialogProps) {
  const { t } = useTranslation();
  const [tab, setTab] = useState<"import" | "export">("import");
  const [format, setFormat] = useState<Format>("json");
  const [content, setContent] = useState<Content>("downloads");
  const [exported, setExported] = useState<number | null>(null);
  const [source, setSource] = useState<string | null>(null);
  const [preview, setPreview] = useState<ImportAnswer | null>(null);
  const [result, setResult] = useState<ImportAnswer | null>(null);

  const sourceParams = (from: string) => (from === "idm" ? { path: "", format: "idm" } : { path: from, format: "auto" });
  const load = async (from: string) => {
    setSource(from);
    setResult(null);
    setPreview(answerOf(await withErrorDialog(() => api.importPreview(sourceParams(from)))));
  };
  const choose = async () => {
    const chosen = await shellOps
      .openFileDialog({
        multiple: false,
        filters: [{ name: t("io.lists"), extensions: ["txt", "csv", "json", "ef2", "aria2", "lst"] }],
      })
      .catch(() => null);
    const path = Array.isArray(chosen) ? chosen[0] : chosen;
    if (typeof path === "string" && path !== "") await load(path);
  };
  const run = async () => {
    if (source === null) return;
    const answer = answerOf(await withErrorDialog(() => api.importRun(sourceParams(source))));
    if (answer) setResult(answer);
  };
  const exportNow = async () => {
    const chosenFormat = content === "settings" ? "json" : format;
    const path = await shellOps
      .saveFileDialog({
        defaultPath: `orvane-${content}.${chosenFormat}`,
        filters: [{ name: chosenFormat.toUpperCase(), extensions: [chosenFormat] }],
      })
      .catch(() => null);
    if (typeof path !== "string" || path === "") return;
    const answer = await withErrorDialog(() => api.exportRun({ path, format: chosenFormat, what: content }));
    if (answer) setExported(Number(answer.count) || 0);
  };

  const shown = result ?? preview;
  const okCount = preview ? preview.items.filter((i) => i.ok).length : 0;
  const footer =
    tab === "export" ? (
      <>
        {exported !== null ? <span className="io-status">{t("io.exported", { count: exported })}</span> : null}
        <Button onClick={close}>{t("dialog.close")}</Button>
        <Button variant="primary" onClick={() => void exportNow()}>
          <Download size={14} />
          {t("io.exportBtn")}
        </Button>
      </>
    ) : (
      <>
        {result ? (
          <span className="io-status">{t("io.result", { added: result.added, failed: result.failed })}</span>
        ) : null}
        <Button onClick={close}>{t("dialog.close")}</Button>
        {result ? null : (
          <Button variant="primary" disabled={okCount === 0} onClick={() => void run()}>
            {t("io.importN", { count: okCount })}
          </Button>
        )}
      </>
    );

  return (
    <DialogFrame title={t("io.title")} onClose={close} width={680} footer={footer}>
      <div className="io-tabs" role="group">
        {(["import", "export"] as const).map((name) => (
          <Button key={name} variant={tab === name ? "primary" : "secondary"} aria-pressed={tab === name} onClick={() => setTab(name)}>
            {t(`io.${name}`)}
          </Button>
        ))}
      </div>
      {tab === "export" ? (
        <ExportTab format={format} setFormat={setFormat} content={content} setContent={setContent} />
      ) : (
        <>
          <p className="field-hint">{t("io.importHint")}</p>
          <div className="io-row">
            <Button onClick={() => void choose()}>
              <Upload size={14} />
              {t("io.choose")}
            </Button>
            {offersIdm() ? <Button onClick={() => void load("idm")}>{t("io.fromIdm")}</Button> : null}
            {source !== null ? (
              <span className="io-source machine muted" dir="ltr" title={source === "idm" ? "IDM" : source}>
                {source === "idm" ? "IDM" : source}
              </span>
            ) : null}
          </div>
          {shown ? (
            <ul className="io-preview" aria-label={t("io.preview")}>
              {shown.items.map((item, i) => {
                const key = reasonKey(item);
                return (
                  <li key={i}>
                    <span className={item.ok ? "io-ok" : "io-bad"}>
                      {item.ok ? t("io.ok") : key ? t(key) : String(item.reason)}
                    </span>
                    <span className="io-url machine" dir="ltr" title={item.url}>
                      {item.url}
                    </span>
                  </li>
                );
              })}
            </ul>
          ) : null}
        </>
      )}
    </DialogFrame>
  );
}

registerDialog("importExport", ImportExportDialog);
