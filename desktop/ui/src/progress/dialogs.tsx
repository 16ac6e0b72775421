// Three dialogs about one download: following it live, announcing it finished, editing it.
import { CheckCircle2 } from "lucide-react";
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { Button, Checkbox, Field, ProgressBar, SelectBox, TextInput } from "../blocks/controls";
import { DialogFrame } from "../blocks/DialogFrame";
import { registerDialog, type DialogProps } from "../dialogs/kinds";
import { api } from "../engine/api";
import { succeeded, withErrorDialog } from "../engine/errorDialog";
import type { Download } from "../engine/types";
import { translate } from "../i18n";
import { useTranslation } from "../i18n/useTranslation";
import { openDownload, pauseDownloads, resumeDownloads, showDownloadInFolder } from "../lib/actions";
import {
  downloadPath,
  formatBytes,
  formatDateTime,
  formatDuration,
  formatPercent,
  formatSpeed,
  isActive,
} from "../lib/format";
import { shellCommands } from "../shell/commands";
import { uiStore, useUi } from "../store/uiStore";
import { limitBytes, limitText, propertiesForm, propertiesUpdate, type PropertiesForm } from "./model";
import "./progress.css";

/** The dialog's download as the store holds it now; the dialog closes once it is gone. */
function useDownload(id: unknown, close: () => void): Download | undefined {
  const d = useUi((s) => s.downloads.get(String(id)));
  useEffect(() => {
    if (!d) close();
  }, [d, close]);
  return d;
}

export function InfoRows({ rows }: { rows: readonly [string, ReactNode][] }) {
  return (
    <dl className="info-rows">
      {rows.map(([label, value]) => (
        <div key={label} className="info-row">
          <dt className="muted">{label}</dt>
          <dd>{value}</dd>
        </div>
      ))}
    </dl>
  );
}

type Segment = { start: number; end: number; done: number };

export function SegmentStrip({ id, active, size }: { id: string; active: boolean; size: number | null | undefined }) {
  const { t } = useTranslation();
  const [segments, setSegments] = useState<Segment[]>([]);
  const first = useRef(true);
  useEffect(() => {
    let live = true;
    const fetch = () =>
      api.segments(id).then(
        (list) => live && setSegments(Array.isArray(list) ? list : []),
        () => {},
      );
    // Once when shown, then only while the transfer runs: a paused or finished download's list
    // does not move, so it is not asked for again.
    if (first.current || active) void fetch();
    first.current = false;
    const timer = active ? setInterval(() => void fetch(), 1000) : undefined;
    return () => {
      live = false;
      if (timer !== undefined) clearInterval(timer);
    };
  }, [id, active]);
  if (!size || segments.length < 2) return null;
  const caption = t("progress.segments", { count: segments.length });
  return (
    <div className="segments">
      <div className="small muted">{caption}</div>
      <div className="segment-strip" role="img" aria-label={caption}>
        {segments.map((s, i) => {
          const length = s.end - s.start + 1;
          return (
            <div key={i} className="segment" style={{ flexGrow: length / size, flexBasis: 0 }}>
              <div className="segment-fill" style={{ width: `${Math.min(100, (s.done * 100) / length)}%` }} />
            </div>
          );
        })}
      </div>
    </div>
  );
}

function resumableText(d: Download): string {
  if (d.post) return translate("details.formNoResume");
  return translate(d.resumable ? "details.yes" : "details.no");
}

function errorLine(d: Download): string {
  const key = `errors.${d.error_code ?? ""}`;
  const text = d.error_code ? translate(key) : key;
  return text !== key ? text : String(d.error_message);
}

export function ProgressDialog({ close, id }: DialogProps) {
  const { t } = useTranslation();
  const d = useDownload(id, close);
  const live = useUi((s) => s.live.get(String(id)));
  const [limit, setLimit] = useState(() => limitText(d?.speed_limit));
  if (!d) return null;
  const active = isActive(d);
  const completed = d.state === "completed";
  const dash = "—";
  const apply = () => void withErrorDialog(api.update({ id: d.id, speed_limit: limitBytes(limit) }));
  return (
    <DialogFrame
      title={<bdi>{d.filename}</bdi>}
      onClose={close}
      width={520}
      footer={
        <>
          <Button onClick={close}>{t("progress.hideDetails")}</Button>
          {active ? (
            <Button variant="primary" autoFocus onClick={() => void pauseDownloads([d.id])}>
              {t("menu.pause")}
            </Button>
          ) : completed ? (
            <Button
              variant="primary"
              autoFocus
              onClick={() => {
                void openDownload(d.id);
                close();
              }}
            >
              {t("menu.open")}
            </Button>
          ) : (
            <Button variant="primary" autoFocus onClick={() => void resumeDownloads([d.id])}>
              {t("menu.resume")}
            </Button>
          )}
        </>
      }
    >
      <div className="progress-dialog">
        <div className="progress-line">
          <ProgressBar value={d.downloaded} max={d.size} state={d.state} height={10} />
          <span className="figures progress-percent">{formatPercent(d.downloaded, d.size)}</span>
        </div>
        <SegmentStrip id={d.id} active={active} size={d.size} />
        <InfoRows
          rows={[
            [t("progress.status"), t(`state.${d.state}`)],
            [t("details.downloaded"), `${formatBytes(d.downloaded)} / ${formatBytes(d.size)}`],
            [t("columns.speed"), active ? formatSpeed(live?.speed) || "…" : dash],
            [t("progress.eta"), active ? (live?.eta != null ? formatDuration(live.eta) : "…") : dash],
            [t("progress.connections"), active ? String(live?.connections ?? 0) : dash],
            [t("details.resumable"), resumableText(d)],
            [
              t("details.url"),
              <span key="url" className="machine one-line" dir="ltr" title={d.url}>
                {d.url}
              </span>,
            ],
          ]}
        />
        {d.error_message ? (
          <p role="alert" className="progress-error">
            {errorLine(d)}
          </p>
        ) : null}
        {!completed ? (
          <Field label={t("progress.limitThis")} htmlFor="progress-limit">
            <div className="progress-limit">
              <TextInput
                id="progress-limit"
                type="number"
                min={0}
                placeholder={t("toolbar.unlimited")}
                value={limit}
                onChange={(e) => setLimit(e.target.value)}
              />
              <span className="muted">{t("progress.kbps")}</span>
              <Button onClick={apply}>{t("progress.apply")}</Button>
            </div>
          </Field>
        ) : null}
      </div>
    </DialogFrame>
  );
}

export function CompletionDialog({ close, id }: DialogProps) {
  const { t } = useTranslation();
  const d = useDownload(id, close);
  const [dontShow, setDontShow] = useState(false);
  if (!d) return null;
  const leave = (action?: () => Promise<unknown>) => {
    if (dontShow) void withErrorDialog(uiStore.getState().setSettings({ "download.show_complete": false }));
    if (action) void action();
    close();
  };
  return (
    <DialogFrame
      title={
        <span className="complete-title">
          <CheckCircle2 size={18} aria-hidden className="ok" />
          {t("complete.title")}
        </span>
      }
      onClose={() => leave()}
      footer={
        <>
          <Checkbox label={t("complete.dontShow")} checked={dontShow} onChange={setDontShow} />
          <span className="footer-gap" />
          <Button onClick={() => leave()}>{t("complete.close")}</Button>
          <Button onClick={() => leave(() => showDownloadInFolder(d.id))}>{t("complete.openFolder")}</Button>
          <Button
            variant="primary"
            autoFocus
            onClick={() => leave(() => withErrorDialog(shellCommands.openFile(downloadPath(d))))}
          >
            {t("complete.open")}
          </Button>
        </>
      }
    >
      <p className="complete-name">
        <bdi>{d.filename}</bdi>
      </p>
      <InfoRows
        rows={[
          [t("columns.size"), formatBytes(d.size)],
          [
            t("details.folder"),
            <span key="dir" className="machine one-line" dir="ltr" title={d.dir}>
              {d.dir}
            </span>,
          ],
        ]}
      />
    </DialogFrame>
  );
}

export function ChecksumCheck({ id }: { id: string }) {
  const { t } = useTranslation();
  const [expected, setExpected] = useState("");
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<{ hash: string; ok: boolean | null } | null>(null);
  const verify = async () => {
    setBusy(true);
    const wanted = expected.trim();
    const answer = await withErrorDialog(api.verify(id, wanted === "" ? undefined : wanted));
    setBusy(false);
    if (answer) setResult({ hash: String(answer.hash), ok: answer.ok ?? null });
  };
  return (
    <Field label={t("properties.checksum")} hint={t("add.checksumHint")} htmlFor="properties-checksum">
      <div className="checksum-row">
        <TextInput
          id="properties-checksum"
          dir="ltr"
          spellCheck={false}
          value={expected}
          onChange={(e) => setExpected(e.target.value)}
        />
        <Button disabled={busy} onClick={() => void verify()}>
          {t("properties.verify")}
        </Button>
      </div>
      <p role="status" className={`small machine checksum-result${result?.ok === true ? " ok" : result?.ok === false ? " bad" : " muted"}`} dir="ltr">
        {result ? `${result.ok === true ? "✓ " : result.ok === false ? "✗ " : ""}${result.hash}` : ""}
      </p>
    </Field>
  );
}

export function PropertiesDialog({ close, id }: DialogProps) {
  const { t } = useTranslation();
  const d = useDownload(id, close);
  const categories = useUi((s) => s.categories);
  const opened = useRef<PropertiesForm | null>(d ? propertiesForm(d) : null);
  const [form, setForm] = useState<PropertiesForm | null>(opened.current);
  const categoryOptions = useMemo(
    () => [
      { value: "0", label: "—" },
      ...categories.map((c) => ({ value: String(c.id), label: c.builtin ? t(`category.${c.name}`) : c.name })),
    ],
    [categories, t],
  );
  if (!d || !form || !opened.current) return null;
  const active = isActive(d);
  const nameLocked = active || d.state === "completed";
  const urlLocked = active;
  const edit = (field: keyof PropertiesForm) => (e: { target: { value: string } }) =>
    setForm((now) => (now ? { ...now, [field]: e.target.value } : now));

  const save = async () => {
    const record = propertiesUpdate(d, opened.current!, form, { name: nameLocked, url: urlLocked });
    let ok = true;
    if (record) ok = await succeeded(api.update(record));
    const url = form.url.trim();
    // The address goes also when the other fields were refused: the two are separate calls.
    if (!urlLocked && url !== d.url) ok = (await succeeded(api.refreshLink(d.id, url))) && ok;
    if (ok) close();
  };

  return (
    <DialogFrame
      title={t("properties.title")}
      onClose={close}
      width={600}
      footer={
        <>
          {d.state === "completed" ? <Button onClick={() => void openDownload(d.id)}>{t("menu.open")}</Button> : null}
          <span className="footer-gap" />
          <Button onClick={close}>{t("dialog.cancel")}</Button>
          <Button variant="primary" onClick={() => void save()}>
            {t("properties.save")}
          </Button>
        </>
      }
    >
      <div className="properties-dialog">
        <h3 className="properties-heading">{t("properties.general")}</h3>
        {active ? <p className="muted small">{t("properties.renameRunning")}</p> : null}
        <div className="properties-grid">
          <Field label={t("fileinfo.name")} htmlFor="prop-name">
            <TextInput id="prop-name" disabled={nameLocked} value={form.filename} onChange={edit("filename")} />
          </Field>
          <Field label={t("fileinfo.category")} htmlFor="prop-category">
            <SelectBox id="prop-category" value={form.category} onChange={edit("category")} options={categoryOptions} />
          </Field>
          <div className="span2">
            <Field label={t("fileinfo.folder")} htmlFor="prop-dir">
              <TextInput id="prop-dir" dir="ltr" disabled={nameLocked} value={form.dir} onChange={edit("dir")} />
            </Field>
          </div>
          <div className="span2">
            <Field label={t("properties.newUrl")} htmlFor="prop-url">
              <TextInput id="prop-url" dir="ltr" disabled={urlLocked} value={form.url} onChange={edit("url")} />
            </Field>
          </div>
          <div className="span2">
            <Field label={t("fileinfo.description")} htmlFor="prop-description">
              <TextInput id="prop-description" value={form.description} onChange={edit("description")} />
            </Field>
          </div>
        </div>
        <h3 className="properties-heading">{t("properties.connection")}</h3>
        <div className="properties-grid">
          <Field label={t("add.connections")} htmlFor="prop-connections">
            <TextInput id="prop-connections" type="number" min={1} max={32} value={form.connections} onChange={edit("connections")} />
          </Field>
          <Field label={t("properties.speedLimit")} htmlFor="prop-limit">
            <TextInput id="prop-limit" type="number" min={0} value={form.limit} onChange={edit("limit")} />
          </Field>
        </div>
        {d.state === "completed" ? <ChecksumCheck id={d.id} /> : null}
        <h3 className="properties-heading">{t("properties.info")}</h3>
        <InfoRows
          rows={[
            [t("progress.status"), t(`state.${d.state}`)],
            [t("columns.size"), formatBytes(d.size)],
            [t("properties.mime"), typeof d.mime === "string" && d.mime !== "" ? d.mime : "—"],
            [t("properties.added"), formatDateTime(d.added_at)],
            [t("properties.completedAt"), formatDateTime(d.completed_at as number | null) || "—"],
          ]}
        />
      </div>
    </DialogFrame>
  );
}

registerDialog("progress", ProgressDialog);
registerDialog("complete", CompletionDialog);
registerDialog("properties", PropertiesDialog);
