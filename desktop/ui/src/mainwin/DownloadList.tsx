// The list of downloads: a sortable grid of which only the rows in view are drawn.
import { useVirtualizer } from "@tanstack/react-virtual";
import { ArrowDown, ArrowUp } from "lucide-react";
import { memo, useCallback, useEffect, useMemo, useRef, useState, type CSSProperties, type MouseEvent } from "react";
import { Button, ProgressBar } from "../blocks/controls";
import { ContextMenu, menuClasses } from "../blocks/menu";
import type { Category, Download, LiveFigures } from "../engine/types";
import { RecordMap } from "../lib/recordMap";
import { useTranslation } from "../i18n/useTranslation";
import { openDownload } from "../lib/actions";
import { dragDownloadFile } from "../lib/drag";
import { downloadPath, formatBytes, formatDateTime, formatDuration, formatPercent, formatSpeed, isActive } from "../lib/format";
import { Logo } from "../app/Logo";
import { uiStore, useUi } from "../store/uiStore";
import { categoryIcon } from "./icons";
import {
  arrowSelection,
  clickSelection,
  columnKeys,
  columnWidths,
  listMinWidth,
  menuTargets,
  nextSort,
  readColumns,
  readSort,
  refreshRows,
  rightClickSelection,
  shownColumns,
  sortRows,
  toggleColumn,
  writeSort,
  type ColumnKey,
  type Sort,
} from "./model";
import { RowMenuContent } from "./RowMenu";

export const listOverscan = 12;
const noLive = RecordMap.empty<LiveFigures>();
export const rowHeights = { normal: 46, compact: 32 } as const;

function EmptyList() {
  const { t } = useTranslation();
  const search = useUi((s) => s.search);
  const connected = useUi((s) => s.connected);
  if (search.trim() !== "") return <div className="empty-list">{t("empty.noResults")}</div>;
  return (
    <div className="empty-list welcome">
      <Logo size={64} />
      <h2>{t("empty.title")}</h2>
      <p>{t("empty.body")}</p>
      <p className="muted">{t("empty.extension")}</p>
      <Button variant="primary" disabled={!connected} onClick={() => uiStore.getState().open({ kind: "add" })}>
        {t("toolbar.add")}
      </Button>
    </div>
  );
}

interface RowProps {
  // The record as the list's order last saw it; the row shows the store's current one.
  listed: Download;
  columns: readonly ColumnKey[];
  selected: boolean;
  compact: boolean;
  category: Category | undefined;
  // Numbers, not a style object: a row still in view after a scroll keeps equal props and is not
  // drawn again, so a frame costs only the rows that come into view.
  top: number;
  height: number;
  index: number;
  onPress: (id: string, e: MouseEvent) => void;
  onMenu: (id: string) => void;
}

const Row = memo(function Row({ listed, columns, selected, compact, category, top, height, index, onPress, onMenu }: RowProps) {
  const { t } = useTranslation();
  const id = String(listed.id);
  // Each row follows its own record: a progress event renders the rows it moves, not the list.
  const d = useUi((s) => s.downloads.get(id)) ?? listed;
  const live = useUi((s) => s.live.get(id));
  const active = isActive(d);
  const Icon = categoryIcon(category);
  const bad = d.state === "failed" || d.state === "link_expired";
  const cells: Record<ColumnKey, () => JSX.Element> = {
    name: () => (
      <div className="cell cell-name" key="name">
        {compact ? (
          <Icon size={16} className="row-icon muted" />
        ) : (
          <span className="row-tile">
            <Icon size={16} className={d.state === "completed" ? "row-icon" : "row-icon muted"} />
          </span>
        )}
        <span className="row-name" dir="auto" title={d.filename}>
          {d.filename}
        </span>
      </div>
    ),
    size: () => (
      <div className="cell figures" key="size">
        {formatBytes(d.size)}
      </div>
    ),
    progress: () => (
      <div className="cell cell-progress" key="progress">
        <ProgressBar value={d.downloaded} max={d.size} state={String(d.state)} />
        <span className="figures">{formatPercent(d.downloaded, d.size)}</span>
      </div>
    ),
    status: () => (
      <div className={bad ? "cell cell-status bad" : "cell cell-status"} key="status" title={d.error_message ?? undefined}>
        <span className={`dot state-dot state-${d.state}`} />
        <span>{t(`state.${d.state}`, { defaultValue: String(d.state) })}</span>
      </div>
    ),
    speed: () => (
      <div className="cell figures" key="speed">
        {active && live ? formatSpeed(live.speed) : ""}
      </div>
    ),
    eta: () => (
      <div className="cell figures" key="eta">
        {active && live ? formatDuration(live.eta) : ""}
      </div>
    ),
    added: () => (
      <div className="cell figures" key="added">
        {formatDateTime(d.added_at)}
      </div>
    ),
  };
  return (
    <div
      role="row"
      aria-selected={selected}
      aria-rowindex={index + 2}
      data-id={id}
      className={selected ? "list-row selected" : "list-row"}
      style={{ height, transform: `translateY(${top}px)` }}
      draggable={d.state === "completed"}
      onClick={(e) => onPress(id, e)}
      onDoubleClick={() => void openDownload(id)}
      onContextMenu={() => onMenu(id)}
      onDragStart={(e) => {
        e.preventDefault();
        if (d.state === "completed") void dragDownloadFile(downloadPath(d));
      }}
    >
      {columns.map((key) => cells[key]())}
    </div>
  );
});

function HeaderRow({ columns, sort, onSort, minWidth }: { columns: readonly ColumnKey[]; sort: Sort | null; onSort: (key: ColumnKey) => void; minWidth: number }) {
  const { t } = useTranslation();
  return (
    <div role="row" className="list-header" aria-rowindex={1} style={{ minWidth }}>
      {columns.map((key) => {
        const sorted = sort?.key === key;
        return (
          <div role="columnheader" key={key} aria-sort={sorted ? (sort!.desc ? "descending" : "ascending") : "none"}>
            <button type="button" className={sorted ? "header-cell sorted" : "header-cell"} title={t("columns.sortHint")} onClick={() => onSort(key)}>
              {t(`columns.${key}`)}
              {sorted ? sort!.desc ? <ArrowDown size={12} /> : <ArrowUp size={12} /> : null}
            </button>
          </div>
        );
      })}
    </div>
  );
}

/** Test builds mark the frame that first draws rows: the benchmark times exec to it. */
function useFirstRowsMark(count: number): void {
  const marked = useRef(false);
  useEffect(() => {
    if (!__ORVANE_AUTOMATION__ || marked.current || count === 0) return;
    marked.current = true;
    requestAnimationFrame(() => performance.mark("orvane-first-rows"));
  }, [count]);
}

// Sorts whose values a progress event can change: only these follow the records' bytes.
const progressSorts: ReadonlySet<ColumnKey> = new Set(["size", "progress"]);
const liveSorts: ReadonlySet<ColumnKey> = new Set(["speed", "eta"]);

interface ListRowsProps {
  scroller: HTMLDivElement;
  sorted: readonly Download[];
  columns: readonly ColumnKey[];
  minWidth: number;
  scrollTo: { current: (index: number) => void };
  onMenu: (id: string) => void;
}

/** The rows in view and the overscan: the only part of the list a scroll renders again. */
function ListRows({ scroller, sorted, columns, minWidth, scrollTo, onMenu }: ListRowsProps) {
  const selectedIds = useUi((s) => s.selected);
  const compact = useUi((s) => s.settings["general.compact"] === true);
  const categories = useUi((s) => s.categories);
  const selected = useMemo(() => new Set(selectedIds), [selectedIds]);
  const categoryById = useMemo(() => new Map(categories.map((c) => [c.id, c])), [categories]);
  const rowHeight = compact ? rowHeights.compact : rowHeights.normal;
  const order = useMemo(() => sorted.map((d) => String(d.id)), [sorted]);
  const orderRef = useRef(order);
  orderRef.current = order;

  // The virtualizer lays out every row again whenever its key function changes: kept while the
  // order stands, a scroll or a selection costs the rows in view, not all of them.
  const getItemKey = useCallback((index: number) => order[index] ?? index, [order]);
  const estimateSize = useCallback(() => rowHeight, [rowHeight]);
  const virtualizer = useVirtualizer({
    count: sorted.length,
    getScrollElement: () => scroller,
    estimateSize,
    overscan: listOverscan,
    getItemKey,
  });
  useEffect(() => virtualizer.measure(), [rowHeight, virtualizer]);
  scrollTo.current = (index) => virtualizer.scrollToIndex(index);

  const onPress = useCallback((id: string, e: MouseEvent) => {
    const { selected: current, anchor, select } = uiStore.getState();
    const next = clickSelection(orderRef.current, { selected: current, anchor }, id, {
      ctrl: e.ctrlKey || e.metaKey,
      shift: e.shiftKey,
    });
    select(next.selected, next.anchor);
  }, []);

  // Rows are keyed by their slot in the drawn window, the index modulo the most rows drawn at once:
  // a row scrolled out hands its elements to the one scrolled in, instead of a row dropped and
  // another built each frame. Any run of at most `slots` indexes has distinct slots.
  const items = virtualizer.getVirtualItems();
  const slots = useRef(1);
  slots.current = Math.max(slots.current, items.length);
  return (
    <div className="list-body" role="rowgroup" style={{ height: virtualizer.getTotalSize(), minWidth }}>
      {items.map((item) => {
        const d = sorted[item.index];
        return (
          <Row
            key={item.index % slots.current}
            listed={d}
            index={item.index}
            columns={columns}
            selected={selected.has(String(d.id))}
            compact={compact}
            category={categoryById.get(d.category_id as number)}
            top={item.start}
            height={rowHeight}
            onPress={onPress}
            onMenu={onMenu}
          />
        );
      })}
    </div>
  );
}

/**
 * The list of `rows`, in the window's order unless a column sorts them. The rows' records need only
 * be current as of the last change of the downloads' shape: each row reads its own from the store.
 */
export function DownloadList({ rows }: { rows: readonly Download[] }) {
  const { t } = useTranslation();
  const [sort, setSort] = useState<Sort | null>(readSort);
  const [listed, setListed] = useState<ColumnKey[]>(readColumns);
  const [menuRow, setMenuRow] = useState<string | null>(null);
  const [scroller, setScroller] = useState<HTMLDivElement | null>(null);
  const header = useRef<HTMLDivElement>(null);
  const scrollTo = useRef<(index: number) => void>(() => {});

  // Only a sort by bytes or live figures follows the progress events.
  const downloads = useUi((s) => (sort && progressSorts.has(sort.key) ? s.downloads : null));
  const live = useUi((s) => (sort && liveSorts.has(sort.key) ? s.live : noLive));
  const current = useMemo(() => (downloads ? refreshRows(rows, downloads) : rows), [rows, downloads]);
  const sorted = useMemo(() => sortRows(current, sort, live), [current, sort, live]);
  const columns = useMemo(() => shownColumns(listed), [listed]);
  const minWidth = useMemo(() => listMinWidth(columns), [columns]);
  const menuDownload = useUi((s) => (menuRow === null ? undefined : s.downloads.get(menuRow)));
  const menuTargetIds = useUi((s) => s.selected);
  useFirstRowsMark(sorted.length);

  const sortedRef = useRef(sorted);
  sortedRef.current = sorted;

  const onMenu = useCallback((id: string) => {
    const { selected: current, anchor, select } = uiStore.getState();
    const next = rightClickSelection({ selected: current, anchor }, id);
    if (next.selected !== current) select(next.selected, next.anchor);
    setMenuRow(id);
  }, []);

  const onKeyDown = (e: React.KeyboardEvent) => {
    if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
    e.preventDefault();
    const order = sortedRef.current.map((d) => String(d.id));
    const next = arrowSelection(order, uiStore.getState().anchor, e.key === "ArrowDown" ? 1 : -1);
    if (!next) return;
    uiStore.getState().select(next.selected, next.anchor);
    scrollTo.current(order.indexOf(next.anchor!));
  };

  const changeSort = (key: ColumnKey) => {
    const next = nextSort(sort, key);
    writeSort(next);
    setSort(next);
  };

  const gridTemplateColumns = columns.map((key) => columnWidths[key]).join(" ");
  return (
    <div className="download-list" role="grid" aria-multiselectable="true" aria-rowcount={sorted.length + 1} style={{ "--list-columns": gridTemplateColumns } as CSSProperties}>
      <ContextMenu.Root>
        <ContextMenu.Trigger asChild>
          <div ref={header} className="list-header-wrap">
            <HeaderRow columns={columns} sort={sort} onSort={changeSort} minWidth={minWidth} />
          </div>
        </ContextMenu.Trigger>
        <ContextMenu.Portal>
          <ContextMenu.Content className={menuClasses.content} aria-label={t("columns.choose")}>
            <ContextMenu.Label className={menuClasses.label}>{t("columns.choose")}</ContextMenu.Label>
            {columnKeys
              .filter((key) => key !== "name")
              .map((key) => (
                <ContextMenu.CheckboxItem
                  key={key}
                  className={menuClasses.item}
                  checked={columns.includes(key)}
                  onCheckedChange={() => setListed((list) => toggleColumn(list, key))}
                  onSelect={(e) => e.preventDefault()}
                >
                  <span className={menuClasses.check}>
                    <ContextMenu.ItemIndicator>✓</ContextMenu.ItemIndicator>
                  </span>
                  {t(`columns.${key}`)}
                </ContextMenu.CheckboxItem>
              ))}
            <ContextMenu.Separator className={menuClasses.separator} />
            <ContextMenu.Item
              className={menuClasses.item}
              disabled={sort === null}
              onSelect={() => {
                writeSort(null);
                setSort(null);
              }}
            >
              {t("columns.noSort")}
            </ContextMenu.Item>
          </ContextMenu.Content>
        </ContextMenu.Portal>
      </ContextMenu.Root>
      {sorted.length === 0 ? (
        <EmptyList />
      ) : (
        <ContextMenu.Root onOpenChange={(open) => (open ? undefined : setMenuRow(null))}>
          <ContextMenu.Trigger asChild>
            <div
              ref={setScroller}
              className="list-scroll"
              tabIndex={0}
              onKeyDown={onKeyDown}
              onScroll={(e) => {
                // The header stays outside the scroller: it follows sideways only.
                if (header.current) header.current.scrollLeft = e.currentTarget.scrollLeft;
              }}
            >
              {scroller ? (
                <ListRows scroller={scroller} sorted={sorted} columns={columns} minWidth={minWidth} scrollTo={scrollTo} onMenu={onMenu} />
              ) : null}
            </div>
          </ContextMenu.Trigger>
          {menuDownload ? <RowMenuContent row={menuDownload} targets={menuTargets(menuTargetIds, String(menuDownload.id))} /> : null}
        </ContextMenu.Root>
      )}
    </div>
  );
}
