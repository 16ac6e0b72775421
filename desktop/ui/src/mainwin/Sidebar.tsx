// The start side of the main window: the add button, the filters with their counts, the speed card.
import { ChevronDown, Plus, Settings as Gear } from "lucide-react";
import { useEffect, useMemo, useRef, useState } from "react";
import { KeyCap } from "../blocks/controls";
import { openTorrentFile } from "../blocks/links";
import { DropdownMenu, menuClasses } from "../blocks/menu";
import { useTranslation } from "../i18n/useTranslation";
import { formatBytes, formatSpeed, type Filter } from "../lib/format";
import { useUi } from "../store/uiStore";
import { Logo } from "../app/Logo";
import { categoryIcon, statusFilterIcons } from "./icons";
import {
  activeCount,
  addSample,
  categoryDisplayName,
  filterCounts,
  filterKey,
  filterShortcutOrder,
  queueDisplayName,
  sameFilter,
  sparklineGeometry,
} from "./model";
import { useDownloadsShape } from "./useShape";

function AddButton() {
  const { t } = useTranslation();
  const connected = useUi((s) => s.connected);
  const open = useUi((s) => s.open);
  return (
    <div className="add-button">
      <button
        type="button"
        className="add-main"
        disabled={!connected}
        title={`${t("toolbar.add")} (Ctrl+N)`}
        onClick={() => open({ kind: "add" })}
      >
        <Plus size={16} />
        <span>{t("toolbar.add")}</span>
      </button>
      <DropdownMenu.Root>
        <DropdownMenu.Trigger className="add-more" aria-label={t("toolbar.addMore")} disabled={!connected}>
          <ChevronDown size={16} />
        </DropdownMenu.Trigger>
        <DropdownMenu.Portal>
          <DropdownMenu.Content className={menuClasses.content} sideOffset={6} align="end">
            <DropdownMenu.Item className={menuClasses.item} onSelect={() => open({ kind: "batch" })}>
              {t("batch.title")}
            </DropdownMenu.Item>
            <DropdownMenu.Item className={menuClasses.item} onSelect={() => open({ kind: "grabber" })}>
              {t("grabber.title")}
            </DropdownMenu.Item>
            <DropdownMenu.Item className={menuClasses.item} onSelect={() => void openTorrentFile()}>
              {t("torrent.openFile")}
            </DropdownMenu.Item>
          </DropdownMenu.Content>
        </DropdownMenu.Portal>
      </DropdownMenu.Root>
    </div>
  );
}

function FilterEntry({ filter, label, icon: Icon, count }: { filter: Filter; label: string; icon: typeof Plus; count: number }) {
  const current = useUi((s) => sameFilter(s.filter, filter));
  const setFilter = useUi((s) => s.setFilter);
  return (
    <button
      type="button"
      className={current ? "filter-entry current" : "filter-entry"}
      aria-current={current ? "true" : undefined}
      onClick={() => setFilter(filter)}
    >
      <Icon size={16} strokeWidth={current ? 2.4 : 1.8} />
      <span className="filter-label">{label}</span>
      {count > 0 ? <span className="filter-count">{count}</span> : null}
    </button>
  );
}

function FilterList() {
  const { t } = useTranslation();
  const categories = useUi((s) => s.categories);
  const queues = useUi((s) => s.queues);
  const order = useMemo(() => filterShortcutOrder(categories, queues), [categories, queues]);
  const counts = useDownloadsShape((downloads) => filterCounts(downloads.values(), order), [order]);
  const count = (f: Filter) => counts.get(filterKey(f)) ?? 0;
  return (
    <nav className="filter-list" aria-label={t("sidebar.status")}>
      {order.slice(0, 5).map((f) => (
        <FilterEntry key={filterKey(f)} filter={f} label={t(`sidebar.${f.kind}`)} icon={statusFilterIcons[f.kind]} count={count(f)} />
      ))}
      <div className="filter-heading">{t("sidebar.categories")}</div>
      {categories.map((c) => {
        const f: Filter = { kind: "category", id: c.id };
        return <FilterEntry key={filterKey(f)} filter={f} label={categoryDisplayName(c)} icon={categoryIcon(c)} count={count(f)} />;
      })}
      <div className="filter-heading">{t("sidebar.queues")}</div>
      {queues.map((q) => {
        const f: Filter = { kind: "queue", id: q.id };
        return <FilterEntry key={filterKey(f)} filter={f} label={queueDisplayName(q)} icon={statusFilterIcons.queue} count={count(f)} />;
      })}
    </nav>
  );
}

export function Sparkline({ samples }: { samples: readonly number[] }) {
  const { dir } = useTranslation();
  const geometry = sparklineGeometry(samples);
  return (
    <svg
      className="sparkline"
      viewBox="0 0 100 32"
      preserveAspectRatio="none"
      aria-hidden="true"
      style={dir === "rtl" ? { transform: "scaleX(-1)" } : undefined}
    >
      {geometry ? (
        <>
          <path d={geometry.area} fill="var(--signal)" fillOpacity={0.15} stroke="none" />
          <path d={geometry.line} fill="none" stroke="var(--signal)" strokeWidth={1.75} vectorEffect="non-scaling-stroke" />
        </>
      ) : null}
    </svg>
  );
}

export function SpeedPanel() {
  const { t } = useTranslation();
  const totalSpeed = useUi((s) => s.totalSpeed);
  const active = useDownloadsShape(activeCount, []);
  const [samples, setSamples] = useState<number[]>(() => [totalSpeed]);
  const last = useRef(totalSpeed);
  useEffect(() => {
    if (totalSpeed === last.current) return;
    last.current = totalSpeed;
    setSamples((list) => addSample(list, totalSpeed));
  }, [totalSpeed]);
  return (
    <section className="speed-panel" role="status">
      <div className="speed-heading">{t("sidebar.speed")}</div>
      <div className="speed-value figures">{totalSpeed > 0 ? formatSpeed(totalSpeed) : t("units.perSecond", { value: formatBytes(0) })}</div>
      <div className="speed-active">
        <span className={active > 0 ? "dot dot-signal pulsing" : "dot dot-muted"} />
        <span>{t("status.active", { count: active })}</span>
      </div>
      <Sparkline samples={samples} />
    </section>
  );
}

export function Sidebar() {
  const { t } = useTranslation();
  const open = useUi((s) => s.open);
  return (
    <aside className="sidebar">
      <header className="sidebar-header">
        <span className="sidebar-logo">
          <Logo size={32} />
        </span>
        <div className="sidebar-names">
          <div className="sidebar-name">{t("app.name")}</div>
          <div className="sidebar-tagline">{t("app.tagline")}</div>
        </div>
      </header>
      <AddButton />
      <FilterList />
      <SpeedPanel />
      <button type="button" className="settings-button" onClick={() => open({ kind: "settings" })}>
        <Gear size={16} />
        <span>{t("toolbar.settings")}</span>
        <KeyCap>Ctrl+,</KeyCap>
      </button>
    </aside>
  );
}
