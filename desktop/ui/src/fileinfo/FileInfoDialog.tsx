// What a link will download, before it starts: name, category and folder, then start now or later.
// Two roads lead here: a new link from the add dialog, which this dialog probes and adds, and a
// download the engine holds paused for confirmation, which it updates and starts, or removes.
import { AlertTriangle, Folder } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { Button, Checkbox, Field, IconButton, SelectBox, TextInput } from "../blocks/controls";
import { DialogFrame } from "../blocks/DialogFrame";
import { registerDialog, type DialogProps } from "../dialogs/kinds";
import { api, type AddRecord, type ProbeResult, type UpdateRecord } from "../engine/api";
import { RpcCallError } from "../engine/rpcError";
import type { Category, Download } from "../engine/types";
import { errorText } from "../i18n";
import { useTranslation } from "../i18n/useTranslation";
import { fileNameFromUrl, formatBytes, settingOr } from "../lib/format";
import { categoryDisplayName } from "../mainwin/model";
import { succeeded } from "../settings/save";
import { shellOps } from "../shell/commands";
import { uiStore, useUi } from "../store/uiStore";
import { guessCategory, isSuspiciousName, previewFolder, recentFolders, rememberFolder } from "./model";
import "./fileinfo.css";

type Facts = Pick<ProbeResult, "final_url" | "filename" | "size" | "resumable" | "mime">;

function factsOf(d: Download): Facts {
  return {
    final_url: typeof d.final_url === "string" && d.final_url !== "" ? d.final_url : d.url,
    filename: d.filename,
    size: d.size,
    resumable: d.resumable === true,
    mime: typeof d.mime === "string" ? d.mime : null,
  };
}

/** What the confirmation road changes of the waiting download: only what differs. */
export function confirmedChanges(
  d: Download,
  form: { name: string; folder: string; category: number | null; description: string },
): UpdateRecord {
  const record: UpdateRecord = { id: d.id };
  if (form.name !== d.filename) record.filename = form.name;
  if (form.folder !== d.dir) record.dir = form.folder;
  if (form.category !== null) record.category_id = form.category;
  if (form.description.trim() !== "") record.description = form.description.trim();
  return record;
}

/** The add of the new-link road: the add options, then what the user chose here. */
export function newLinkRecord(
  url: string,
  extra: Partial<AddRecord> | undefined,
  form: { name: string; folder: string; folderEdited: boolean; category: number | null; description: string },
  start: boolean,
): AddRecord {
  const record: AddRecord = { ...(extra ?? {}), url, start };
  delete record.filename;
  if (form.name !== "") record.filename = form.name;
  if (form.category !== null) record.category = form.category;
  if (form.folderEdited) record.dir = form.folder;
  if (form.description.trim() !== "") record.description = form.description.trim();
  return record;
}

export function FileInfoDialog({ close, url, download, extra }: DialogProps) {
  const { t } = useTranslation();
  const link = String(url ?? "");
  const waiting = download && typeof download === "object" ? (download as Download) : undefined;
  const options = extra && typeof extra === "object" ? (extra as Partial<AddRecord>) : undefined;
  const categories = useUi((s) => s.categories);
  const settings = useUi((s) => s.settings);
  // The waiting download as the engine reports it now, for what differs at confirmation.
  const current = useUi((s) => (waiting ? (s.downloads.get(String(waiting.id)) ?? waiting) : undefined));

  const [facts, setFacts] = useState<Facts | null>(waiting ? factsOf(waiting) : null);
  const [probeError, setProbeError] = useState<string | null>(null);
  const [name, setName] = useState(waiting ? waiting.filename : typeof options?.filename === "string" ? options.filename : "");
  const [category, setCategory] = useState<number | null>(
    typeof waiting?.category_id === "number" ? waiting.category_id : null,
  );
  const [folderText, setFolderText] = useState(waiting ? waiting.dir : "");
  const [folderEdited, setFolderEdited] = useState(false);
  const [description, setDescription] = useState("");
  const [dontShow, setDontShow] = useState(false);
  const [free, setFree] = useState<number | null>(null);
  const [busy, setBusy] = useState(false);
  const suggestions = useMemo(() => recentFolders(), []);
  const nameNow = useRef(name);
  nameNow.current = name;

  useEffect(() => {
    if (waiting) return;
    let live = true;
    api.probe(link).then(
      (answer) => {
        if (!live) return;
        setFacts(answer);
        if (nameNow.current === "" && typeof answer?.filename === "string") setName(answer.filename);
      },
      (error: unknown) => {
        if (!live) return;
        const failure = RpcCallError.from(error);
        setProbeError(failure.reason ? errorText("fileinfo", { code: failure.reason, message: failure.message }) : failure.message);
        if (nameNow.current === "") setName(fileNameFromUrl(link));
      },
    );
    return () => {
      live = false;
    };
  }, []);

  // The guess picks a category once; after that the choice stays whatever the name becomes.
  useEffect(() => {
    if (waiting || category !== null || name === "") return;
    const guessed = guessCategory(name, categories);
    if (guessed) setCategory(guessed.id);
  }, [name, categories, category]);

  const chosen: Category | undefined = categories.find((c) => c.id === category);
  const preview = previewFolder(
    String(settingOr(settings, "download.dir", "")),
    settingOr<unknown>(settings, "download.subdir_by_category", true) !== false,
    chosen,
  );
  const shown = waiting || folderEdited ? folderText : preview;

  useEffect(() => {
    if (shown === "") return;
    let live = true;
    api.diskFree(shown).then(
      (answer) => live && setFree(typeof answer?.bytes === "number" ? answer.bytes : null),
      () => live && setFree(null),
    );
    // A later folder's answer wins over an earlier one that comes late.
    return () => {
      live = false;
    };
  }, [shown]);

  const size = facts?.size ?? null;
  const tooBig = size !== null && free !== null && size > free;
  const ready = facts !== null || probeError !== null;

  // Start download takes the focus as soon as it can: when it is drawn (the frame's portal draws
  // after the first pass), or when the probe has answered.
  const focused = useRef(false);
  const startButton = useCallback(
    (button: HTMLButtonElement | null) => {
      if (!button || !ready || focused.current) return;
      focused.current = true;
      button.focus();
    },
    [ready],
  );

  const editFolder = (value: string) => {
    setFolderText(value);
    setFolderEdited(true);
  };

  const browse = async () => {
    let picked: string | string[] | null;
    try {
      picked = await shellOps.openFileDialog(shown === "" ? { directory: true } : { directory: true, defaultPath: shown });
    } catch {
      return;
    }
    const path = Array.isArray(picked) ? picked[0] : picked;
    if (typeof path === "string" && path !== "") editFolder(path);
  };

  const confirm = async (now: boolean) => {
    if (busy) return;
    setBusy(true);
    // Each step runs only when the one before went through: a download must not start under a name
    // or folder that failed to change, and a second press must not add the link twice.
    let ok = true;
    if (dontShow) ok = await succeeded(() => uiStore.getState().setSettings({ "download.show_confirm": false }));
    if (ok && shown !== "") rememberFolder(shown);
    if (ok && waiting && current) {
      const form = { name, folder: folderText, category, description };
      ok = await succeeded(() => api.update(confirmedChanges(current, form)));
      if (ok) ok = await succeeded(() => (now ? api.resume([waiting.id]) : api.enqueue([waiting.id])));
    } else if (ok) {
      const form = { name, folder: folderText, folderEdited, category, description };
      ok = await succeeded(() => api.add(newLinkRecord(link, options, form, now)));
    }
    setBusy(false);
    if (ok) close();
  };

  const cancel = async () => {
    if (!waiting) {
      close();
      return;
    }
    if (await succeeded(() => api.remove([waiting.id], false))) close();
  };

  const footer = (
    <>
      <Checkbox label={t("fileinfo.dontShow")} checked={dontShow} onChange={setDontShow} />
      <span className="footer-gap" />
      <Button onClick={() => void cancel()}>{t("dialog.cancel")}</Button>
      <Button disabled={busy || !ready} onClick={() => void confirm(false)}>
        {t("fileinfo.later")}
      </Button>
      <Button ref={startButton} variant="primary" disabled={busy || !ready || tooBig} onClick={() => void confirm(true)}>
        {t("fileinfo.start")}
      </Button>
    </>
  );

  return (
    <DialogFrame title={t("fileinfo.title")} width={600} onClose={() => void cancel()} footer={footer}>
      <div className="fileinfo-url machine" dir="ltr" title={link}>
        {link}
      </div>
      {!ready ? <div className="fileinfo-status">{t("add.checking")}</div> : null}
      {probeError !== null ? (
        <div className="fileinfo-error" role="alert">
          {probeError}
        </div>
      ) : null}
      <Field label={t("fileinfo.name")} htmlFor="fileinfo-name">
        <TextInput id="fileinfo-name" value={name} onChange={(e) => setName(e.target.value)} />
      </Field>
      {isSuspiciousName(name) ? (
        <div className="fileinfo-warning">
          <AlertTriangle size={16} />
          <span>{t("fileinfo.suspicious", { name })}</span>
        </div>
      ) : null}
      <div className="fileinfo-facts">
        <span className="fileinfo-size">
          {t("fileinfo.size")}: {size !== null ? formatBytes(size) : t("fileinfo.unknown")}
        </span>
        {facts ? (
          facts.resumable ? (
            <span className="good">{t("fileinfo.resumable")}</span>
          ) : (
            <span className="poor">{t("fileinfo.notResumable")}</span>
          )
        ) : null}
      </div>
      <div className="fileinfo-grid">
        <Field label={t("fileinfo.category")} htmlFor="fileinfo-category">
          <SelectBox
            id="fileinfo-category"
            options={[
              ...(category === null ? [{ value: "", label: "" }] : []),
              ...categories.map((c) => ({ value: String(c.id), label: categoryDisplayName(c) })),
            ]}
            value={category === null ? "" : String(category)}
            onChange={(e) => setCategory(e.target.value === "" ? null : Number(e.target.value))}
          />
        </Field>
        <Field
          label={t("fileinfo.folder")}
          htmlFor="fileinfo-folder"
          hint={free !== null ? t("fileinfo.free", { value: formatBytes(free) }) : undefined}
          error={tooBig ? t("fileinfo.notEnough") : undefined}
        >
          <div className="fileinfo-folder">
            <TextInput
              id="fileinfo-folder"
              dir="ltr"
              className="machine"
              list="fileinfo-recent"
              value={shown}
              onChange={(e) => editFolder(e.target.value)}
            />
            <IconButton label={t("fileinfo.browse")} icon={<Folder size={16} />} onClick={() => void browse()} />
          </div>
          <datalist id="fileinfo-recent">
            {suggestions.map((f) => (
              <option key={f} value={f} />
            ))}
          </datalist>
        </Field>
      </div>
      <Field label={t("fileinfo.description")} htmlFor="fileinfo-description">
        <TextInput id="fileinfo-description" value={description} onChange={(e) => setDescription(e.target.value)} />
      </Field>
    </DialogFrame>
  );
}

registerDialog("fileinfo", FileInfoDialog);
