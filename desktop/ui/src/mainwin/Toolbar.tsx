// The row above the list: title and count, the download and queue commands, limits, tools, search.
import { CalendarClock, ChevronDown, Gauge, Pause, Play, Search, Square, Trash2, Wrench, PauseOctagon } from "lucide-react";
import { forwardRef } from "react";
import { IconButton, KeyCap } from "../blocks/controls";
import { DropdownMenu, menuClasses } from "../blocks/menu";
import { api } from "../engine/api";
import { withErrorDialog } from "../engine/errorDialog";
import type { Download, Queue } from "../engine/types";
import { useTranslation } from "../i18n/useTranslation";
import { askRemove, pauseAll, pauseDownloads, resumeDownloads } from "../lib/actions";
import { formatSpeed, isActive, matchesFilter, settingOr } from "../lib/format";
import { uiStore, useUi } from "../store/uiStore";
import { filterTitle, queueDisplayName } from "./model";
import { useDownloadsShape } from "./useShape";

const defaultPresets = [1048576, 204800];

export function speedPresets(value: unknown): [number, number] {
  const list = Array.isArray(value) ? value : defaultPresets;
  const at = (i: number) => (typeof list[i] === "number" ? (list[i] as number) : defaultPresets[i]);
  return [at(0), at(1)];
}

export async function setGlobalSpeed(bytesPerSec: number): Promise<void> {
  const done = await withErrorDialog(async () => {
    await api.setGlobalSpeed(bytesPerSec);
    return true;
  });
  if (done) {
    const { settings } = uiStore.getState();
    uiStore.setState({ settings: { ...settings, "speed.global_limit": bytesPerSec } });
  }
}

function SpeedMenu() {
  const { t } = useTranslation();
  const limit = useUi((s) => Number(settingOr(s.settings, "speed.global_limit", 0)));
  const presets = useUi((s) => s.settings["speed.presets"]);
  const [medium, low] = speedPresets(presets);
  const label = limit > 0 ? `${t("toolbar.speed")}: ${formatSpeed(limit)}` : t("toolbar.speed");
  return (
    <DropdownMenu.Root>
      <DropdownMenu.Trigger asChild>
        <IconButton label={label} icon={<Gauge size={18} className={limit > 0 ? "warn" : undefined} />} />
      </DropdownMenu.Trigger>
      <DropdownMenu.Portal>
        <DropdownMenu.Content className={menuClasses.content} sideOffset={6} align="start">
          <DropdownMenu.RadioGroup value={String(limit)} onValueChange={(value) => void setGlobalSpeed(Number(value))}>
            {(
              [
                [0, t("toolbar.unlimited")],
                [medium, t("toolbar.medium", { value: formatSpeed(medium) })],
                [low, t("toolbar.low", { value: formatSpeed(low) })],
              ] as const
            ).map(([value, text]) => (
              <DropdownMenu.RadioItem key={`${value}`} value={String(value)} className={menuClasses.item}>
                <span className={menuClasses.radioDot}>
                  <DropdownMenu.ItemIndicator>
                    <span />
                  </DropdownMenu.ItemIndicator>
                </span>
                {text}
              </DropdownMenu.RadioItem>
            ))}
          </DropdownMenu.RadioGroup>
          <DropdownMenu.Separator className={menuClasses.separator} />
          <DropdownMenu.Item className={menuClasses.item} onSelect={() => uiStore.getState().open({ kind: "settings", section: "speed" })}>
            {t("toolbar.custom")}
          </DropdownMenu.Item>
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}

function QueueButton({ kind }: { kind: "start" | "stop" }) {
  const { t } = useTranslation();
  const queues = useUi((s) => s.queues);
  const main = queues.find((q) => q.builtin);
  const label = t(kind === "start" ? "toolbar.startQueue" : "toolbar.stopQueue");
  const unavailable = (q: Queue) => (kind === "start" ? q.running : !q.running);
  const send = (q: Queue) => void withErrorDialog(kind === "start" ? api.queueStart(q.id) : api.queueStop(q.id));
  return (
    <span className="queue-button">
      <IconButton
        label={label}
        icon={kind === "start" ? <Play size={18} /> : <Square size={16} />}
        disabled={!main || unavailable(main)}
        onClick={() => main && send(main)}
      />
      {queues.length > 1 ? (
        <DropdownMenu.Root>
          <DropdownMenu.Trigger asChild>
            <IconButton className="chevron" label={label} icon={<ChevronDown size={14} />} />
          </DropdownMenu.Trigger>
          <DropdownMenu.Portal>
            <DropdownMenu.Content className={menuClasses.content} sideOffset={6} align="start">
              {queues.map((q) => (
                <DropdownMenu.Item key={q.id} className={menuClasses.item} disabled={unavailable(q)} onSelect={() => send(q)}>
                  {queueDisplayName(q)}
                </DropdownMenu.Item>
              ))}
            </DropdownMenu.Content>
          </DropdownMenu.Portal>
        </DropdownMenu.Root>
      ) : null}
    </span>
  );
}

function ToolsMenu() {
  const { t } = useTranslation();
  const open = (kind: string) => uiStore.getState().open({ kind });
  const item = (kind: string, key: string) => (
    <DropdownMenu.Item className={menuClasses.item} onSelect={() => open(kind)}>
      {t(key)}
    </DropdownMenu.Item>
  );
  return (
    <DropdownMenu.Root>
      <DropdownMenu.Trigger asChild>
        <IconButton label={t("toolbar.tools")} icon={<Wrench size={18} />}>
          <ChevronDown size={12} />
        </IconButton>
      </DropdownMenu.Trigger>
      <DropdownMenu.Portal>
        <DropdownMenu.Content className={menuClasses.content} sideOffset={6} align="start">
          {item("categories", "categories.title")}
          {item("logins", "logins.title")}
          {item("importExport", "io.title")}
          <DropdownMenu.Separator className={menuClasses.separator} />
          {item("stats", "stats.title")}
          {item("log", "log.title")}
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}

export const SearchBox = forwardRef<HTMLInputElement>(function SearchBox(_props, ref) {
  const { t } = useTranslation();
  const search = useUi((s) => s.search);
  const setSearch = useUi((s) => s.setSearch);
  return (
    <label className="search-box">
      <Search size={16} className="muted" />
      <input
        ref={ref}
        type="text"
        value={search}
        placeholder={t("toolbar.search")}
        aria-label={t("toolbar.search")}
        onChange={(e) => setSearch(e.target.value)}
      />
      {search === "" ? <KeyCap>Ctrl+F</KeyCap> : null}
    </label>
  );
});

function selectedDownloads(ids: readonly string[], downloads: { get(id: string): Download | undefined }): Download[] {
  return ids.map((id) => downloads.get(id)).filter((d): d is Download => d !== undefined);
}

export const Toolbar = forwardRef<HTMLInputElement>(function Toolbar(_props, searchRef) {
  const { t } = useTranslation();
  const filter = useUi((s) => s.filter);
  const categories = useUi((s) => s.categories);
  const queues = useUi((s) => s.queues);
  const anySelected = useUi((s) => s.selected.length > 0);
  // Two flags, not the records: bytes moving under the selection leave the toolbar as it is.
  const flags = useUi((s) => {
    const selection = selectedDownloads(s.selected, s.downloads);
    const resume = selection.some((d) => d.state !== "completed" && !isActive(d));
    const pause = selection.some((d) => isActive(d) || d.state === "queued");
    return (resume ? 1 : 0) | (pause ? 2 : 0);
  });
  const canResume = (flags & 1) !== 0;
  const canPause = (flags & 2) !== 0;
  const { count, anyActive } = useDownloadsShape(
    (all) => {
      let n = 0;
      let active = false;
      for (const d of all.values()) {
        if (matchesFilter(d, filter)) n++;
        if (!active && isActive(d)) active = true;
      }
      return { count: n, anyActive: active };
    },
    [filter],
  );
  return (
    <div className="toolbar">
      <h1 className="toolbar-title">
        <span>{filterTitle(filter, categories, queues)}</span>
        <span className="toolbar-count figures">{count}</span>
      </h1>
      <div className="toolbar-group">
        <IconButton label={t("toolbar.resume")} shortcut="Space" icon={<Play size={18} />} disabled={!canResume} onClick={() => void resumeDownloads()} />
        <IconButton label={t("toolbar.pause")} shortcut="Space" icon={<Pause size={18} />} disabled={!canPause} onClick={() => void pauseDownloads()} />
        <IconButton label={t("toolbar.pauseAll")} shortcut="Ctrl+Shift+P" icon={<PauseOctagon size={18} />} disabled={!anyActive} onClick={() => void pauseAll()} />
        <IconButton label={t("toolbar.delete")} shortcut="Delete" icon={<Trash2 size={18} />} disabled={!anySelected} onClick={() => askRemove()} />
      </div>
      <div className="toolbar-group">
        <QueueButton kind="start" />
        <QueueButton kind="stop" />
        <IconButton
          label={t("toolbar.scheduler")}
          icon={<CalendarClock size={18} />}
          disabled={!queues.some((q) => q.builtin)}
          onClick={() => uiStore.getState().open({ kind: "queues" })}
        />
        <SpeedMenu />
      </div>
      <ToolsMenu />
      <SearchBox ref={searchRef} />
    </div>
  );
});
