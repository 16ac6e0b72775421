// A window's state: the engine's data as last loaded or reported, and the window's own choices.
// State is replaced, never changed in place. Engine events are applied in batches, one new state
// per animation frame, so 50 running downloads cost a few state changes a second, not 200.
import { createStore, type StoreApi } from "zustand/vanilla";
import { useStore } from "zustand";
import { api } from "../engine/api";
import type {
  Category,
  DialogDescriptor,
  Download,
  EngineEvent,
  LiveFigures,
  LogEntry,
  Queue,
  Settings,
} from "../engine/types";
import type { Filter } from "../lib/format";
import { RecordMap } from "../lib/recordMap";
import { uiOpenToDialog } from "./uiOpen";

export const logLimit = 1000;

export interface UiData {
  connected: boolean;
  loaded: boolean;
  downloads: RecordMap<Download>;
  live: RecordMap<LiveFigures>;
  totalSpeed: number;
  smartLimit: number;
  categories: Category[];
  queues: Queue[];
  settings: Settings;
  filter: Filter;
  search: string;
  selected: string[];
  anchor: string | null;
  dialogs: DialogDescriptor[];
  helpers: Readonly<Record<string, { downloaded: number; size: number | null }>>;
  logs: LogEntry[];
  grabber: Readonly<Record<string, { pages: number; files: number; done: boolean }>>;
}

export interface UiActions {
  setConnected(connected: boolean): void;
  load(): Promise<void>;
  /** Queues the event; it takes effect with its batch, at the next frame or `flushEvents`. */
  apply(event: EngineEvent): void;
  /** Applies every queued event now, in arrival order, as one change. */
  flushEvents(): void;
  setSettings(values: Settings): Promise<void>;
  setFilter(filter: Filter): void;
  setSearch(text: string): void;
  select(ids: readonly string[], anchor?: string | null): void;
  open(dialog: DialogDescriptor): void;
  openExternal(dialog: DialogDescriptor): void;
  /**
   * Removes the given dialog (the same object that was opened, or its `dialogIdOf` id), or the top
   * one when none is given. A dialog that closes itself after an awaited call passes its own, since
   * events may have put other dialogs above it meanwhile.
   */
  close(dialog?: DialogDescriptor | number): void;
}

export type UiState = UiData & UiActions;

const descriptorIds = new WeakMap<DialogDescriptor, number>();
let lastDialogId = 0;

/**
 * The descriptor's id in this window, given the first time it is asked for. It is kept beside the
 * descriptor, not in it, so a descriptor still crosses to another window as the plain JSON it was.
 */
export function dialogIdOf(dialog: DialogDescriptor): number {
  let id = descriptorIds.get(dialog);
  if (id === undefined) descriptorIds.set(dialog, (id = ++lastDialogId));
  return id;
}

export type Scheduler = (run: () => void) => void;

/**
 * The next frame; a hidden page draws none, so there a timer stands in (a window in the tray still
 * opens the popups and dialogs its events ask for), also when the page hides before its frame.
 */
export const nextFrame: Scheduler = (run) => {
  if (typeof requestAnimationFrame !== "function" || typeof document === "undefined") {
    setTimeout(run, 16);
    return;
  }
  let ran = false;
  const once = () => {
    if (ran) return;
    ran = true;
    document.removeEventListener("visibilitychange", once);
    run();
  };
  requestAnimationFrame(once);
  if (document.visibilityState === "hidden") setTimeout(once, 16);
  else document.addEventListener("visibilitychange", once);
};

export function initialData(): UiData {
  return {
    connected: false,
    loaded: false,
    downloads: RecordMap.empty(),
    live: RecordMap.empty(),
    totalSpeed: 0,
    smartLimit: 0,
    categories: [],
    queues: [],
    settings: {},
    filter: { kind: "all" },
    search: "",
    selected: [],
    anchor: null,
    dialogs: [],
    helpers: {},
    logs: [],
    grabber: {},
  };
}

type Effect = { open: DialogDescriptor } | { openExternal: DialogDescriptor };

/** Folds a batch of events into one change of the state, with the dialogs they open. */
export function foldEvents(state: UiData, events: readonly EngineEvent[]): { patch: Partial<UiData>; effects: Effect[] } {
  const patch: Partial<UiData> = {};
  const effects: Effect[] = [];
  const downloads = state.downloads.edit();
  const live = state.live.edit();
  const read = <K extends keyof UiData>(key: K): UiData[K] => (key in patch ? patch[key] : state[key]) as UiData[K];

  for (const event of events) {
    switch (event.type) {
      case "download.added":
      case "download.updated":
      case "download.confirm": {
        const d = event.download;
        const id = String(d.id);
        downloads.set(id, d);
        if (d.state !== "downloading") live.delete(id);
        if (event.type === "download.confirm") effects.push({ openExternal: { kind: "fileinfo", url: d.url, download: d } });
        break;
      }
      case "download.progress": {
        const id = String(event.id);
        const old = downloads.get(id);
        if (!old) break;
        downloads.set(id, { ...old, downloaded: event.downloaded, size: event.size ?? old.size });
        live.set(id, { speed: event.speed, eta: event.eta, connections: event.connections });
        break;
      }
      case "download.removed": {
        const id = String(event.id);
        downloads.delete(id);
        live.delete(id);
        const selected = read("selected");
        if (selected.includes(id)) patch.selected = selected.filter((s) => s !== id);
        break;
      }
      case "queue.state":
        patch.queues = read("queues").map((q) => (q.id === event.id ? { ...q, running: event.running } : q));
        break;
      case "speed.total":
        patch.totalSpeed = event.speed;
        break;
      case "queue.finished":
        effects.push({ open: { kind: "countdown", action: event.action, seconds: event.seconds } });
        break;
      case "queue.changed":
        patch.queues = event.queues;
        break;
      case "settings.changed":
        patch.settings = { ...read("settings"), ...event.values };
        break;
      case "category.changed":
        patch.categories = event.categories;
        break;
      case "helpers.progress":
        patch.helpers = { ...read("helpers"), [event.name]: { downloaded: event.downloaded, size: event.size } };
        break;
      case "grabber.progress":
        patch.grabber = {
          ...read("grabber"),
          [String(event.job)]: { pages: event.pages, files: event.files, done: event.done },
        };
        break;
      case "ui.open": {
        const dialog = uiOpenToDialog(event.screen, event.payload);
        if (dialog) effects.push({ openExternal: dialog });
        break;
      }
      case "log.entry": {
        const logs = read("logs");
        patch.logs = [...logs.slice(Math.max(0, logs.length - (logLimit - 1))), event.entry];
        break;
      }
      case "smart.speed":
        patch.smartLimit = event.active ? event.limit : 0;
        break;
      default:
        // "media.found", "quota.warning", "archive.extracted", "media.converted": for the notices only.
        break;
    }
  }
  const nextDownloads = downloads.done();
  const nextLive = live.done();
  if (nextDownloads !== state.downloads) patch.downloads = nextDownloads;
  if (nextLive !== state.live) patch.live = nextLive;
  return { patch, effects };
}

export interface UiStoreOptions {
  schedule?: Scheduler;
}

export function createUiStore(options: UiStoreOptions = {}): StoreApi<UiState> {
  const schedule = options.schedule ?? nextFrame;
  let pending: EngineEvent[] = [];
  let scheduled = false;

  return createStore<UiState>()((set, get) => {
    const flushEvents = () => {
      scheduled = false;
      if (pending.length === 0) return;
      const events = pending;
      pending = [];
      const { patch, effects } = foldEvents(get(), events);
      if (Object.keys(patch).length > 0) set(patch);
      for (const effect of effects) {
        if ("open" in effect) get().open(effect.open);
        else get().openExternal(effect.openExternal);
      }
    };

    return {
      ...initialData(),

      setConnected(connected) {
        set({ connected });
        if (connected) get().load().catch(() => {});
      },

      async load() {
        const [list, categories, queues, settings] = await Promise.all([
          api.list(),
          api.categories(),
          api.queues(),
          api.settings(),
        ]);
        // Events that came while the load was out count for the old map; the load's reply wins.
        flushEvents();
        const items = Array.isArray(list?.items) ? list.items : [];
        set({
          downloads: RecordMap.from(items.map((d) => [String(d.id), d] as const)),
          categories: Array.isArray(categories) ? categories : [],
          queues: Array.isArray(queues) ? queues : [],
          settings: settings && typeof settings === "object" ? settings : {},
          loaded: true,
        });
      },

      apply(event) {
        if (!event || typeof event !== "object") return;
        pending.push(event);
        if (!scheduled) {
          scheduled = true;
          schedule(flushEvents);
        }
      },

      flushEvents,

      async setSettings(values) {
        await api.setSettings(values);
        set({ settings: { ...get().settings, ...values } });
      },

      setFilter(filter) {
        set({ filter, selected: [] });
      },

      setSearch(search) {
        set({ search });
      },

      select(ids, anchor) {
        // A passed anchor replaces the old one, null included; none passed keeps it.
        if (arguments.length > 1) set({ selected: [...ids], anchor: anchor ?? null });
        else set({ selected: [...ids] });
      },

      open(dialog) {
        const dialogs = get().dialogs;
        // The same object opened twice is two dialogs, each with an id of its own.
        const entry = dialogs.includes(dialog) ? { ...dialog } : dialog;
        dialogIdOf(entry);
        set({ dialogs: [...dialogs, entry] });
      },

      openExternal(dialog) {
        get().open(dialog);
      },

      close(dialog) {
        const dialogs = get().dialogs;
        if (dialogs.length === 0) return;
        const at =
          dialog === undefined
            ? dialogs.length - 1
            : typeof dialog === "number"
              ? dialogs.findIndex((d) => dialogIdOf(d) === dialog)
              : dialogs.lastIndexOf(dialog);
        if (at < 0) return;
        set({ dialogs: [...dialogs.slice(0, at), ...dialogs.slice(at + 1)] });
      },
    };
  });
}

/** This window's store. */
export const uiStore = createUiStore();

export function useUi<T>(selector: (state: UiState) => T): T {
  return useStore(uiStore, selector);
}
