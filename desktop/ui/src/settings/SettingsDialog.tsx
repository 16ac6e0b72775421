// The settings dialog: sections and search on the start side, the entries on the other; every
// control saves its own key the moment it is changed or left.
import { FolderOpen, Lock } from "lucide-react";
import { memo, startTransition, useEffect, useMemo, useRef, useState, type ComponentType } from "react";
import { Checkbox, Field, IconButton, SelectBox, TextInput } from "../blocks/controls";
import { DialogFrame } from "../blocks/DialogFrame";
import { registerDialog, type DialogProps } from "../dialogs/kinds";
import { api } from "../engine/api";
import { useTranslation } from "../i18n/useTranslation";
import { shellOps } from "../shell/commands";
import { useUi } from "../store/uiStore";
import {
  choiceLabel,
  linesOf,
  numberShown,
  numberToSave,
  numberValid,
  sectionIds,
  selectValue,
  settingsForm,
  shownEntries,
  type FormEntry,
} from "./form";
import { fieldId, LockedContext, saveSetting, useLocked, useSaveOnLeave } from "./save";
import { InterfaceField, LineEditor, PluginsField, SecretField, TokenField, UpdateCheckField } from "./ToolFields";
import "./settings.css";

interface EntryProps {
  entry: FormEntry;
}

const useStored = (key: string) => useUi((s) => s.settings[key]);

function BoolEntry({ entry }: EntryProps) {
  const { t } = useTranslation();
  const locked = useLocked();
  const stored = useStored(entry.key);
  return (
    <div>
      <Checkbox
        label={t(`settings.${entry.label}`)}
        checked={stored === true}
        disabled={locked}
        onChange={(checked) => void saveSetting(entry.key, checked)}
      />
      {entry.warnOff && stored === false ? <p className="setting-warning">{t(`settings.${entry.warnOff}`)}</p> : null}
    </div>
  );
}

function SelectEntry({ entry }: EntryProps) {
  const { t } = useTranslation();
  const locked = useLocked();
  const stored = useStored(entry.key);
  const id = fieldId(entry.key);
  const options = (entry.options ?? []).map((o) => ({ value: String(o.value), label: choiceLabel(o.label, t) }));
  return (
    <Field label={t(`settings.${entry.label}`)} htmlFor={id}>
      <SelectBox
        id={id}
        options={options}
        value={String(stored ?? "")}
        disabled={locked}
        onChange={(e) => void saveSetting(entry.key, selectValue(entry, e.target.value))}
      />
    </Field>
  );
}

function NumberEntry({ entry }: EntryProps) {
  const { t } = useTranslation();
  const locked = useLocked();
  const stored = useStored(entry.key);
  // The typed text stays as typed while the dialog is open.
  const [text, setText] = useState(() => numberShown(entry, stored));
  const saver = useSaveOnLeave(entry.key);
  const id = fieldId(entry.key);
  return (
    <Field label={t(`settings.${entry.label}`)} htmlFor={id}>
      <TextInput
        id={id}
        type="number"
        inputMode="decimal"
        step="any"
        min={entry.min}
        max={entry.max}
        invalid={!numberValid(entry, text)}
        disabled={locked}
        value={text}
        onChange={(e) => {
          setText(e.target.value);
          saver.edited();
        }}
        onBlur={() => {
          const value = numberToSave(entry, text, stored);
          if (value !== null) void saver.leave(value);
        }}
      />
    </Field>
  );
}

function TextEntry({ entry }: EntryProps) {
  const { t } = useTranslation();
  const locked = useLocked();
  const stored = useStored(entry.key);
  const [text, setText] = useState(() => String(stored ?? ""));
  const saver = useSaveOnLeave(entry.key);
  const id = fieldId(entry.key);
  return (
    <Field label={t(`settings.${entry.label}`)} htmlFor={id}>
      <TextInput
        id={id}
        dir={entry.ltr ? "ltr" : undefined}
        className={entry.ltr ? "machine" : undefined}
        disabled={locked}
        value={text}
        onChange={(e) => {
          setText(e.target.value);
          saver.edited();
        }}
        onBlur={() => {
          if (text !== String(stored ?? "")) void saver.leave(text);
        }}
      />
    </Field>
  );
}

function LinesEntry({ entry }: EntryProps) {
  const { t } = useTranslation();
  const locked = useLocked();
  const stored = useStored(entry.key);
  const [text, setText] = useState(() => (Array.isArray(stored) ? stored.map(String).join("\n") : ""));
  const saver = useSaveOnLeave(entry.key);
  const id = fieldId(entry.key);
  return (
    <Field label={t(`settings.${entry.label}`)} htmlFor={id}>
      <textarea
        id={id}
        className="text-area machine"
        rows={4}
        dir="ltr"
        disabled={locked}
        value={text}
        onChange={(e) => {
          setText(e.target.value);
          saver.edited();
        }}
        onBlur={() => void saver.leave(linesOf(text))}
      />
    </Field>
  );
}

function DirEntry({ entry }: EntryProps) {
  const { t } = useTranslation();
  const locked = useLocked();
  const stored = String(useStored(entry.key) ?? "");
  const [text, setText] = useState(stored);
  // The box follows the stored folder, also when another window changed it.
  useEffect(() => setText(stored), [stored]);
  const saver = useSaveOnLeave(entry.key);
  const id = fieldId(entry.key);
  const browse = async () => {
    const chosen = await shellOps
      .openFileDialog(stored === "" ? { directory: true } : { directory: true, defaultPath: stored })
      .catch(() => null);
    const path = Array.isArray(chosen) ? chosen[0] : chosen;
    if (typeof path === "string" && path !== "") void saveSetting(entry.key, path);
  };
  return (
    <Field label={t(`settings.${entry.label}`)} htmlFor={id}>
      <div className="setting-row">
        <TextInput
          id={id}
          dir="ltr"
          className="machine"
          disabled={locked}
          value={text}
          onChange={(e) => {
            setText(e.target.value);
            saver.edited();
          }}
          onBlur={() => {
            if (text !== stored) void saver.leave(text);
          }}
        />
        <IconButton label={t("fileinfo.browse")} icon={<FolderOpen size={16} />} disabled={locked} onClick={() => void browse()} />
      </div>
    </Field>
  );
}

// Each control drawn once: showing or hiding its entry does not draw it again.
const controls: Record<FormEntry["type"], ComponentType<EntryProps>> = {
  bool: memo(BoolEntry),
  select: memo(SelectEntry),
  number: memo(NumberEntry),
  text: memo(TextEntry),
  lines: memo(LinesEntry),
  dir: memo(DirEntry),
  hostmap: memo(LineEditor),
  schedule: memo(LineEditor),
  interface: memo(InterfaceField),
  token: memo(TokenField),
  secret: memo(SecretField),
  plugins: memo(PluginsField),
  updateCheck: memo(UpdateCheckField),
};

export const EntryView = memo(function EntryView({ entry, locked, hidden = false }: { entry: FormEntry; locked: boolean; hidden?: boolean }) {
  const { t } = useTranslation();
  const Control = controls[entry.type];
  if (!locked) {
    return (
      <div className="setting-entry" data-key={entry.key} hidden={hidden}>
        <Control entry={entry} />
      </div>
    );
  }
  return (
    <LockedContext.Provider value={true}>
      <fieldset className="setting-entry setting-locked" data-key={entry.key} disabled hidden={hidden}>
        <legend className="setting-lock">
          <Lock size={12} aria-hidden />
          {t("settings.lockedByPolicy")}
        </legend>
        <Control entry={entry} />
      </fieldset>
    </LockedContext.Provider>
  );
});

const allEntries = settingsForm.flatMap((s) => s.entries);
const entriesPerStep = 12;

const SectionList = memo(function SectionList({ section, searching, onPick }: { section: string; searching: boolean; onPick: (id: string) => void }) {
  const { t } = useTranslation();
  return (
    <ul>
      {settingsForm.map((s) => (
        <li key={s.id}>
          <button
            type="button"
            className="settings-section"
            aria-current={!searching && s.id === section ? "true" : undefined}
            onClick={() => onPick(s.id)}
          >
            {t(`settings.sections.${s.id}`)}
          </button>
        </li>
      ))}
    </ul>
  );
});

export function SettingsDialog({ close, section: given }: DialogProps) {
  const { t, language } = useTranslation();
  const [section, setSection] = useState(() =>
    typeof given === "string" && sectionIds.includes(given) ? given : "general",
  );
  const [search, setSearch] = useState("");
  const [locked, setLocked] = useState<ReadonlySet<string>>(() => new Set());
  // An entry once drawn stays, hidden while it is not shown. When the search box takes the focus
  // every other entry follows behind, a few per task so typing is never kept waiting, and a
  // keystroke then only shows and hides entries that exist.
  const [drawnAhead, setDrawnAhead] = useState(-1);
  const drawnOnce = useRef(new Set<string>());
  useEffect(() => {
    if (drawnAhead < 0 || drawnAhead >= allEntries.length) return;
    const next = setTimeout(() => startTransition(() => setDrawnAhead((n) => n + entriesPerStep)));
    return () => clearTimeout(next);
  }, [drawnAhead]);
  useEffect(() => {
    let live = true;
    api.lockedSettings().then(
      (keys) => live && Array.isArray(keys) && setLocked(new Set(keys.map(String))),
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);
  // The labels searched are those of the current language.
  const shown = useMemo(
    () => new Set(shownEntries(section, search, t).map((m) => m.entry.key)),
    [section, search, t, language],
  );
  for (const key of shown) drawnOnce.current.add(key);
  allEntries.slice(0, Math.max(drawnAhead, 0)).forEach((e) => drawnOnce.current.add(e.key));
  const drawn = allEntries.filter((e) => drawnOnce.current.has(e.key));
  const pick = useMemo(
    () => (id: string) => {
      setSection(id);
      setSearch("");
    },
    [],
  );
  const searching = search.trim() !== "";
  return (
    <DialogFrame title={t("settings.title")} onClose={close} width={860}>
      <div className="settings-body">
        <nav className="settings-nav">
          <TextInput
            type="search"
            placeholder={t("settings.search")}
            aria-label={t("settings.search")}
            value={search}
            onFocus={() => setDrawnAhead((n) => Math.max(n, 0))}
            onChange={(e) => setSearch(e.target.value)}
          />
          <SectionList section={section} searching={searching} onPick={pick} />
        </nav>
        <div className="settings-entries" role="region" aria-label={searching ? t("settings.search") : t(`settings.sections.${section}`)}>
          {drawn.map((entry) => (
            <EntryView key={entry.key} entry={entry} locked={locked.has(entry.key)} hidden={!shown.has(entry.key)} />
          ))}
        </div>
      </div>
    </DialogFrame>
  );
}

registerDialog("settings", SettingsDialog);
