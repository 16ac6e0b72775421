// The main window: sidebar, and beside it the sheet of toolbar, list, details and status bar.
import { useCallback, useEffect, useMemo, useRef, useState, type DragEvent } from "react";
import { EngineBanner } from "../app/ConnectionStatus";
import { DialogHost } from "../dialogs/DialogHost";
import { handleLinkText } from "../lib/actions";
import { shellOps } from "../shell/commands";
import { uiStore, useUi, type UiState } from "../store/uiStore";
import { DetailsPane, StatusBar } from "./DetailsPane";
import { DownloadList } from "./DownloadList";
import { displayedRows, filterShortcutOrder, refreshRows, shapeVersion, taskbarProgress } from "./model";
import { runShortcut } from "./shortcuts";
import { Sidebar } from "./Sidebar";
import { Toolbar } from "./Toolbar";
import "./mainwin.css";

export const detailsStorageKey = "orvane.details";

function readDetailsOpen(): boolean {
  try {
    return localStorage.getItem(detailsStorageKey) !== "0";
  } catch {
    return true;
  }
}

function writeDetailsOpen(open: boolean): void {
  try {
    localStorage.setItem(detailsStorageKey, open ? "1" : "0");
  } catch {
    // The toggle still works until the page reloads.
  }
}

/** Keeps the taskbar's progress with the active downloads; sends only when the figure changes. */
function TaskbarProgress(): null {
  // Worked out once per change of the downloads, not for every change of the store.
  const last = useRef<{ of: UiState["downloads"]; progress: number | null } | null>(null);
  const progress = useUi((s) => {
    if (last.current?.of !== s.downloads) last.current = { of: s.downloads, progress: taskbarProgress(s.downloads.values()) };
    return last.current.progress;
  });
  const sent = useRef<number | null | undefined>(undefined);
  useEffect(() => {
    if (progress === sent.current) return;
    sent.current = progress;
    shellOps.setProgressBar(progress).catch(() => {});
  }, [progress]);
  return null;
}

/** The details of the one selected download: only this follows its bytes, not the window. */
function SelectedDetails() {
  const single = useUi((s) => (s.selected.length === 1 ? s.downloads.get(s.selected[0]) : undefined));
  return single ? <DetailsPane download={single} /> : null;
}

function readText(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result ?? ""));
    reader.onerror = () => reject(reader.error);
    reader.readAsText(file);
  });
}

function dropText(e: DragEvent): void {
  const file = e.dataTransfer.files?.[0];
  if (file && /\.txt$/i.test(file.name)) {
    readText(file).then(
      (text) => handleLinkText(text),
      () => {},
    );
    return;
  }
  const text = e.dataTransfer.getData("text/uri-list") || e.dataTransfer.getData("text/plain");
  if (text) handleLinkText(text);
}

export function MainWindowView() {
  // The window follows the downloads' shape only: bytes moving re-render just the rows and figures
  // that show them, so a batch of progress events costs next to nothing beside a frame.
  const shape = useUi((s) => shapeVersion(s.downloads));
  const filter = useUi((s) => s.filter);
  const search = useUi((s) => s.search);
  const categories = useUi((s) => s.categories);
  const queues = useUi((s) => s.queues);
  // The rows' membership and order; their records as of the last change of shape.
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const rows = useMemo(() => displayedRows(uiStore.getState().downloads.values(), filter, search), [shape, filter, search]);
  const filterOrder = useMemo(() => filterShortcutOrder(categories, queues), [categories, queues]);
  const [detailsOpen, setDetailsOpen] = useState(readDetailsOpen);
  const searchRef = useRef<HTMLInputElement>(null);
  const current = useRef({ rows, filterOrder });
  current.current = { rows, filterOrder };

  const toggleDetails = useCallback(() => {
    setDetailsOpen((open) => {
      writeDetailsOpen(!open);
      return !open;
    });
  }, []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const matched = runShortcut(e, {
        rows: () => refreshRows(current.current.rows, uiStore.getState().downloads),
        filterOrder: () => current.current.filterOrder,
        focusSearch: () => searchRef.current?.focus(),
      });
      if (matched) e.preventDefault();
    };
    const onPaste = (e: ClipboardEvent) => {
      if (uiStore.getState().dialogs.length > 0) return;
      if (e.target instanceof Element && e.target.closest("input, textarea")) return;
      const text = e.clipboardData?.getData("text/plain") ?? "";
      if (text.trim() !== "") handleLinkText(text);
    };
    window.addEventListener("keydown", onKey);
    window.addEventListener("paste", onPaste);
    return () => {
      window.removeEventListener("keydown", onKey);
      window.removeEventListener("paste", onPaste);
    };
  }, []);

  return (
    <div
      className="main-window"
      onDragOver={(e) => e.preventDefault()}
      onDrop={(e) => {
        e.preventDefault();
        dropText(e);
      }}
    >
      <EngineBanner />
      <div className="main-body">
        <Sidebar />
        <main className="sheet">
          <Toolbar ref={searchRef} />
          <DownloadList rows={rows} />
          {detailsOpen ? <SelectedDetails /> : null}
          <StatusBar detailsOpen={detailsOpen} onToggleDetails={toggleDetails} />
        </main>
      </div>
      <DialogHost />
      <TaskbarProgress />
    </div>
  );
}

