// Many downloads at once: a pasted or imported list, or one address with ranges that expand.
import { FileText, Folder } from "lucide-react";
import { useEffect, useMemo, useRef, useState, type ChangeEvent } from "react";
import { Button, Checkbox, Field, IconButton, SelectBox, TextInput } from "../blocks/controls";
import { DialogFrame } from "../blocks/DialogFrame";
import { registerDialog, type DialogProps } from "../dialogs/kinds";
import { api, type AddRecord } from "../engine/api";
import { useTranslation } from "../i18n/useTranslation";
import { formatBytes } from "../lib/format";
import { categoryDisplayName } from "../mainwin/model";
import { QueuePicker } from "../queues/QueuePicker";
import { shellOps } from "../shell/commands";
import { useUi } from "../store/uiStore";
import { addBatchOnce } from "./addOnce";
import { batchLinkLimit, deriveLinks, previewCount, probesAtOnce, runPool } from "./model";
import "./batch.css";

interface CheckResult {
  /** The links and left-out set it was made for: any change of either discards it. */
  links: readonly string[];
  leftOut: ReadonlySet<string>;
  done: number;
  size: number;
  failed: ReadonlySet<string>;
}

/** A chosen file's text, or null when it cannot be read. */
function readText(file: Blob): Promise<string | null> {
  return new Promise((resolve) => {
    const reader = new FileReader();
    reader.onload = () => resolve(typeof reader.result === "string" ? reader.result : null);
    reader.onerror = () => resolve(null);
    reader.readAsText(file);
  });
}

export function BatchDialog({ close, text }: DialogProps) {
  const { t } = useTranslation();
  const categories = useUi((s) => s.categories);
  const [mode, setMode] = useState<"list" | "pattern">("list");
  const [listText, setListText] = useState(typeof text === "string" ? text : "");
  const [patternText, setPatternText] = useState("");
  const [stepText, setStepText] = useState("1");
  const [padText, setPadText] = useState("");
  const [leftOut, setLeftOut] = useState<ReadonlySet<string>>(new Set());
  // Links a refused batch had already added: they are in the engine's list and are not sent again.
  const [added, setAdded] = useState<ReadonlySet<string>>(new Set());
  const [folder, setFolder] = useState("");
  const [category, setCategory] = useState<number | null>(null);
  const [queue, setQueue] = useState<number | null>(null);
  const [checkSizes, setCheckSizes] = useState(false);
  const [checked, setCheck] = useState<CheckResult | null>(null);
  const [busy, setBusy] = useState(false);
  const closed = useRef(false);
  const file = useRef<HTMLInputElement>(null);

  useEffect(
    () => () => {
      closed.current = true;
    },
    [],
  );

  const derived = useMemo(() => {
    const d = deriveLinks(mode, listText, patternText, stepText, padText);
    return added.size === 0 ? d : { ...d, links: d.links.filter((l) => !added.has(l)) };
  }, [mode, listText, patternText, stepText, padText, added]);
  const { links, reason } = derived;

  const check = checked && checked.links === links && checked.leftOut === leftOut ? checked : null;

  const toAdd = useMemo(
    () => links.filter((l) => !leftOut.has(l) && !(check?.failed.has(l) ?? false)),
    [links, leftOut, check],
  );
  const checking = check !== null && check.done < toAdd.length + check.failed.size;
  const checkFirst = checkSizes && check === null;

  const toggle = (link: string, keep: boolean) =>
    setLeftOut((old) => {
      const next = new Set(old);
      if (keep) next.delete(link);
      else next.add(link);
      return next;
    });

  const browse = async () => {
    let picked: string | string[] | null;
    try {
      picked = await shellOps.openFileDialog(folder.trim() === "" ? { directory: true } : { directory: true, defaultPath: folder.trim() });
    } catch {
      return;
    }
    const path = Array.isArray(picked) ? picked[0] : picked;
    if (typeof path === "string" && path !== "") setFolder(path);
  };

  const importText = async (e: ChangeEvent<HTMLInputElement>) => {
    const chosen = e.target.files?.[0];
    e.target.value = "";
    if (!chosen) return;
    const read = await readText(chosen);
    if (read === null) return;
    setListText((old) => (old.trim() !== "" ? `${old}\n${read}` : read));
    setMode("list");
  };

  const primary = async () => {
    if (toAdd.length === 0 || busy) return;
    setBusy(true);
    if (checkFirst) {
      const probed = toAdd;
      let result: CheckResult = { links, leftOut, done: 0, size: 0, failed: new Set() };
      setCheck(result);
      await runPool(
        probed,
        probesAtOnce,
        async (link) => {
          let size = 0;
          let failed = false;
          try {
            size = (await api.probe(link))?.size ?? 0;
          } catch {
            failed = true;
          }
          if (closed.current) return;
          result = {
            ...result,
            done: result.done + 1,
            size: result.size + size,
            failed: failed ? new Set([...result.failed, link]) : result.failed,
          };
          setCheck(result);
        },
        () => closed.current,
      );
      if (!closed.current) setBusy(false);
      return;
    }
    const dir = folder.trim();
    const items: AddRecord[] = toAdd.map((url) => ({
      url,
      ...(dir !== "" ? { dir } : {}),
      ...(category !== null ? { category } : {}),
      ...(queue !== null ? { queue } : {}),
      start: false,
    }));
    const outcome = await addBatchOnce(items);
    if (closed.current) return;
    setBusy(false);
    if (outcome.ok) close();
    else if (outcome.kept > 0) setAdded((old) => new Set([...old, ...toAdd.slice(0, outcome.kept)]));
  };

  const footer = (
    <>
      <span className="batch-total">{t("batch.total", { count: toAdd.length })}</span>
      <Button onClick={close}>{t("dialog.cancel")}</Button>
      <Button variant="primary" disabled={toAdd.length === 0 || busy || reason !== undefined} onClick={() => void primary()}>
        {checkFirst ? t("batch.check") : t("batch.add", { count: toAdd.length })}
      </Button>
    </>
  );

  const shownLinks = links.slice(0, previewCount);
  return (
    <DialogFrame title={t("batch.title")} width={680} onClose={close} footer={footer}>
      <div className="batch-tabs">
        {(["list", "pattern"] as const).map((m) => (
          <button key={m} type="button" className="batch-tab" aria-pressed={mode === m} onClick={() => setMode(m)}>
            {t(m === "list" ? "batch.methodList" : "batch.methodPattern")}
          </button>
        ))}
      </div>
      {mode === "list" ? (
        <>
          <Field label={t("batch.links")} htmlFor="batch-links" hint={t("batch.linksHint", { max: batchLinkLimit })}>
            <textarea
              id="batch-links"
              className="text-area machine"
              rows={6}
              dir="ltr"
              spellCheck={false}
              autoFocus
              value={listText}
              onChange={(e) => setListText(e.target.value)}
            />
          </Field>
          <Button className="batch-import" onClick={() => file.current?.click()}>
            <FileText size={14} />
            {t("batch.importTxt")}
          </Button>
          <input ref={file} type="file" accept=".txt,text/plain" hidden onChange={(e) => void importText(e)} />
        </>
      ) : (
        <div className="batch-pattern">
          <Field label={t("batch.pattern")} htmlFor="batch-pattern" hint={t("batch.patternHint")}>
            <TextInput
              id="batch-pattern"
              dir="ltr"
              className="machine"
              spellCheck={false}
              autoFocus
              placeholder="https://example.com/photo[001-120].jpg"
              value={patternText}
              onChange={(e) => setPatternText(e.target.value)}
            />
          </Field>
          <Field label={t("batch.step")} htmlFor="batch-step">
            <TextInput id="batch-step" type="number" min={1} value={stepText} onChange={(e) => setStepText(e.target.value)} />
          </Field>
          <Field label={t("batch.pad")} htmlFor="batch-pad">
            <TextInput
              id="batch-pad"
              type="number"
              min={0}
              max={12}
              placeholder={t("batch.padAuto")}
              value={padText}
              onChange={(e) => setPadText(e.target.value)}
            />
          </Field>
        </div>
      )}
      {reason !== undefined ? (
        <div className="batch-error" role="alert">
          {t(`batch.errors.${reason}`, { max: batchLinkLimit })}
        </div>
      ) : null}
      {links.length > 0 ? (
        <div className="batch-preview">
          <div className="batch-preview-head">{t("batch.preview", { count: Math.min(previewCount, links.length) })}</div>
          {/* By place, so a keystroke in the pattern changes the rows' texts, not the rows. */}
          {shownLinks.map((link, at) => (
            <div key={at} className={`machine${check?.failed.has(link) ? " failed" : ""}`} dir="ltr">
              <Checkbox label={link} checked={!leftOut.has(link)} onChange={(keep) => toggle(link, keep)} />
            </div>
          ))}
          {links.length > previewCount ? (
            <div className="batch-more">{t("batch.more", { count: links.length - previewCount })}</div>
          ) : null}
        </div>
      ) : null}
      <div className="batch-grid">
        <div className="wide">
          <Field label={t("batch.folder")} htmlFor="batch-folder" hint={t("batch.folderHint")}>
            <div className="batch-folder">
              <TextInput id="batch-folder" dir="ltr" className="machine" value={folder} onChange={(e) => setFolder(e.target.value)} />
              <IconButton label={t("fileinfo.browse")} icon={<Folder size={16} />} onClick={() => void browse()} />
            </div>
          </Field>
        </div>
        <Field label={t("batch.category")} htmlFor="batch-category">
          <SelectBox
            id="batch-category"
            options={[
              { value: "", label: t("batch.auto") },
              ...categories.map((c) => ({ value: String(c.id), label: categoryDisplayName(c) })),
            ]}
            value={category === null ? "" : String(category)}
            onChange={(e) => setCategory(e.target.value === "" ? null : Number(e.target.value))}
          />
        </Field>
        <Field label={t("batch.queue")} htmlFor="batch-queue">
          <QueuePicker id="batch-queue" value={queue} onChange={setQueue} />
        </Field>
      </div>
      <Checkbox label={t("batch.checkSizes")} checked={checkSizes} onChange={setCheckSizes} />
      {check !== null ? (
        <div>
          {checking ? (
            <span className="batch-checking">{t("batch.checking", { done: check.done, total: toAdd.length + check.failed.size })}</span>
          ) : (
            <span>{t("batch.checked", { size: formatBytes(check.size) })}</span>
          )}
          {check.failed.size > 0 ? (
            <span className="batch-failed"> {t("batch.failed", { count: check.failed.size })}</span>
          ) : null}
        </div>
      ) : null}
    </DialogFrame>
  );
}

registerDialog("batch", BatchDialog);
