// The add dialog: one link or several, a few request options, and the hand-over by kind of link.
import { AlertTriangle, ChevronDown } from "lucide-react";
import { useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { Button, Field, TextInput } from "../blocks/controls";
import { DialogFrame } from "../blocks/DialogFrame";
import { isAcceptableLink } from "../blocks/links";
import { addBatchOnce } from "../batch/addOnce";
import { registerDialog, type DialogProps } from "../dialogs/kinds";
import { api } from "../engine/api";
import { withErrorDialog } from "../engine/errorDialog";
import { useTranslation } from "../i18n/useTranslation";
import { readClipboardText } from "../lib/clipboard";
import { uiStore, useUi } from "../store/uiStore";
import {
  addOptions,
  batchItems,
  duplicateOf,
  emptyAdvanced,
  isInvalid,
  routeLink,
  splitLinks,
  type AdvancedValues,
} from "./model";
import "./add.css";

export function AddDialog({ close, url }: DialogProps) {
  const { t } = useTranslation();
  const [text, setText] = useState(typeof url === "string" ? url : "");
  const [open, setOpen] = useState(false);
  const [values, setValues] = useState<AdvancedValues>(emptyAdvanced);
  const [acknowledged, setAcknowledged] = useState(false);
  const [busy, setBusy] = useState(false);
  const downloads = useUi((s) => s.downloads);
  const box = useRef<HTMLTextAreaElement>(null);
  const textNow = useRef(text);
  textNow.current = text;

  useEffect(() => {
    box.current?.focus();
    if (typeof url === "string") return;
    let live = true;
    void readClipboardText().then((clip) => {
      const link = clip.trim();
      // What the user typed meanwhile is never replaced.
      if (live && textNow.current === "" && isAcceptableLink(link)) setText(link);
    });
    return () => {
      live = false;
    };
  }, []);

  const links = useMemo(() => splitLinks(text), [text]);
  const invalid = isInvalid(links);
  const duplicate = useMemo(() => duplicateOf(links, downloads.values()), [links, downloads]);
  const banner = duplicate !== undefined && !acknowledged;
  const blocked = links.length === 0 || invalid || banner || busy;
  const set = (key: keyof AdvancedValues) => (value: string) => setValues((v) => ({ ...v, [key]: value }));

  const next = async () => {
    if (blocked) return;
    const options = addOptions(values);
    if (links.length > 1) {
      const items = batchItems(links, options);
      setBusy(true);
      const outcome = await addBatchOnce(items);
      setBusy(false);
      if (outcome.ok) close();
      // The links the engine kept are in the list now: continuing again sends only the rest.
      else if (outcome.kept > 0) setText(links.slice(outcome.kept).join("\n"));
      return;
    }
    const route = routeLink(links[0], options);
    close();
    if (route.kind === "metalink") await withErrorDialog(() => api.addMetalink(route.params));
    else if (route.kind === "add") await withErrorDialog(() => api.add(route.params));
    else uiStore.getState().open(route.dialog);
  };

  const onKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key !== "Enter" || e.shiftKey) return;
    e.preventDefault();
    void next();
  };

  const showExisting = () => {
    if (!duplicate) return;
    const store = uiStore.getState();
    const id = String(duplicate.id);
    store.setFilter({ kind: "all" });
    store.select([id], id);
    close();
  };

  const footer = (
    <>
      <Button onClick={close}>{t("dialog.cancel")}</Button>
      <Button variant="primary" disabled={blocked} onClick={() => void next()}>
        {t("add.next")}
      </Button>
    </>
  );

  return (
    <DialogFrame title={t("add.title")} width={560} onClose={close} footer={footer}>
      <Field label={t("add.url")} htmlFor="add-url" hint={t("add.urlHint")} error={invalid ? t("add.invalid") : undefined}>
        <textarea
          id="add-url"
          ref={box}
          className={`text-area add-address machine${invalid ? " invalid" : ""}`}
          rows={3}
          dir="ltr"
          spellCheck={false}
          aria-invalid={invalid ? true : undefined}
          value={text}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={onKey}
        />
      </Field>
      {banner ? (
        <div className="add-duplicate" role="alert">
          <AlertTriangle size={16} />
          <span>{t("add.duplicate")}</span>
          <Button variant="ghost" onClick={showExisting}>
            {t("add.openExisting")}
          </Button>
          <Button variant="ghost" onClick={() => setAcknowledged(true)}>
            {t("add.downloadAgain")}
          </Button>
        </div>
      ) : null}
      <Button variant="ghost" className="add-toggle" aria-expanded={open} onClick={() => setOpen(!open)}>
        {t("add.advanced")}
        <ChevronDown size={14} />
      </Button>
      {open ? (
        <div className="add-grid">
          <Field label={t("add.filename")} htmlFor="add-filename">
            <TextInput id="add-filename" value={values.filename} onChange={(e) => set("filename")(e.target.value)} />
          </Field>
          <Field label={t("add.connections")} htmlFor="add-connections">
            <TextInput
              id="add-connections"
              type="number"
              min={1}
              max={32}
              value={values.connections}
              onChange={(e) => set("connections")(e.target.value)}
            />
          </Field>
          <Field label={t("add.referer")} htmlFor="add-referer">
            <TextInput id="add-referer" dir="ltr" className="machine" value={values.referer} onChange={(e) => set("referer")(e.target.value)} />
          </Field>
          <Field label={t("add.cookies")} htmlFor="add-cookies">
            <TextInput id="add-cookies" dir="ltr" className="machine" value={values.cookies} onChange={(e) => set("cookies")(e.target.value)} />
          </Field>
          <div className="wide">
            <Field label={t("add.checksum")} htmlFor="add-checksum" hint={t("add.checksumHint")}>
              <TextInput
                id="add-checksum"
                dir="ltr"
                className="machine"
                spellCheck={false}
                value={values.checksum}
                onChange={(e) => set("checksum")(e.target.value)}
              />
            </Field>
          </div>
          <div className="wide">
            <Field label={t("add.headers")} htmlFor="add-headers">
              <textarea
                id="add-headers"
                className="text-area machine"
                dir="ltr"
                rows={2}
                value={values.headers}
                onChange={(e) => set("headers")(e.target.value)}
              />
            </Field>
          </div>
        </div>
      ) : null}
    </DialogFrame>
  );
}

registerDialog("add", AddDialog);
