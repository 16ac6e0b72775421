// Engine events the user hears of without looking at the list: notices, the chime, dialogs that
// open by themselves. Only the main window runs this, so each event is announced once.
import type { StoreApi } from "zustand/vanilla";
import type { Download, EngineEvent } from "../engine/types";
import { failureNotificationBody, translate } from "../i18n";
import { convertingIds, settingOr } from "../lib/format";
import { uiStore, type UiState } from "../store/uiStore";

/** Downloads whose progress dialog opened by itself in this page; each opens it once at most. */
export const autoOpenedProgressIds = new Set<string>();

let chimeFactory: (() => AudioContext) | null = null;

/** Tests put a recording audio context here. */
export function setAudioContextFactory(factory: (() => AudioContext) | null): void {
  chimeFactory = factory;
}

function newAudioContext(): AudioContext {
  if (chimeFactory) return chimeFactory();
  const Context = window.AudioContext ?? (window as unknown as { webkitAudioContext?: typeof AudioContext }).webkitAudioContext;
  return new Context!();
}

/** Two rising tones; any failure means no sound. */
export function playChime(): void {
  try {
    const context = newAudioContext();
    const now = context.currentTime;
    for (const [frequency, offset] of [
      [660, 0],
      [880, 0.14],
    ] as const) {
      const t = now + offset;
      const tone = context.createOscillator();
      const gain = context.createGain();
      tone.type = "sine";
      tone.frequency.value = frequency;
      gain.gain.setValueAtTime(0.0001, t);
      gain.gain.exponentialRampToValueAtTime(0.12, t + 0.02);
      gain.gain.exponentialRampToValueAtTime(0.0001, t + 0.35);
      tone.connect(gain);
      gain.connect(context.destination);
      tone.start(t);
      tone.stop(t + 0.4);
    }
    setTimeout(() => void Promise.resolve(context.close()).catch(() => {}), 1000);
  } catch {
    // No audio here.
  }
}

async function notificationsAllowed(): Promise<boolean> {
  if (typeof Notification === "undefined") return false;
  if (Notification.permission === "granted") return true;
  try {
    return (await Notification.requestPermission()) === "granted";
  } catch {
    return false;
  }
}

export async function notifyUser(title: string, body: string, store: StoreApi<UiState> = uiStore): Promise<void> {
  if (settingOr(store.getState().settings, "notify.sound", true) === true) playChime();
  try {
    if (!(await notificationsAllowed())) return;
    new Notification(title, { body });
  } catch {
    // No notification service: nothing to tell.
  }
}

const on = (store: StoreApi<UiState>, key: string) => settingOr(store.getState().settings, key, true) === true;

// The store folds events once a frame (and not at all while the window is hidden), so its map can
// lag behind the events already told here: a download added and completed within one frame would
// have no old state and go untold. These are the states reported since the store's last change of
// its downloads, per store; undefined for a removed download.
const unfolded = new WeakMap<StoreApi<UiState>, Map<string, string | undefined>>();

function reportedStates(store: StoreApi<UiState>): Map<string, string | undefined> {
  let states = unfolded.get(store);
  if (!states) {
    const fresh = new Map<string, string | undefined>();
    store.subscribe((state, previous) => {
      if (state.downloads !== previous.downloads) fresh.clear();
    });
    unfolded.set(store, (states = fresh));
  }
  return states;
}

function stateBefore(store: StoreApi<UiState>, id: string): string | undefined {
  const states = reportedStates(store);
  return states.has(id) ? states.get(id) : store.getState().downloads.get(id)?.state;
}

function downloadUpdated(next: Download, store: StoreApi<UiState>): void {
  const state = store.getState();
  const id = String(next.id);
  const old = stateBefore(store, id);
  reportedStates(store).set(id, next.state);
  if (old === next.state || convertingIds.has(id)) return;
  if (
    next.state === "downloading" &&
    !autoOpenedProgressIds.has(id) &&
    state.dialogs.length === 0 &&
    on(store, "download.show_progress") &&
    document.visibilityState === "visible"
  ) {
    autoOpenedProgressIds.add(id);
    state.open({ kind: "progress", id });
  }
  if (next.state === "completed" && old !== undefined && old !== "completed") {
    if (on(store, "notify.complete")) void notifyUser(translate("notify.completed"), next.filename, store);
    if (on(store, "download.show_complete")) store.getState().open({ kind: "complete", id });
  }
  if ((next.state === "failed" || next.state === "link_expired") && on(store, "notify.failed")) {
    void notifyUser(translate("notify.failed"), failureNotificationBody(next.filename, next), store);
  }
}

/** Called for every engine event before the store applies it, so the store holds the old state. */
export function notifyFromEvent(event: EngineEvent, store: StoreApi<UiState> = uiStore): void {
  if (!event || typeof event !== "object") return;
  const e = event as EngineEvent & Record<string, unknown>;
  switch (event.type) {
    case "queue.state": {
      const queue = store.getState().queues.find((q) => q.id === event.id);
      if (!event.running && queue?.running === true && on(store, "notify.queue_done")) {
        void notifyUser(translate("notify.queueDone"), queue.builtin ? translate("queue.main") : queue.name, store);
      }
      break;
    }
    case "media.converted": {
      const id = String(e.id);
      convertingIds.delete(id);
      const name = store.getState().downloads.get(id)?.filename ?? "";
      void notifyUser(translate(e.ok === true ? "notify.converted" : "notify.convertFailed"), name, store);
      break;
    }
    case "archive.extracted": {
      const body = typeof e.dir === "string" ? e.dir : typeof e.error === "string" ? e.error : "";
      void notifyUser(translate(e.ok === true ? "notify.extracted" : "notify.extractFailed"), body, store);
      break;
    }
    case "download.added":
      if (event.download) reportedStates(store).set(String(event.download.id), event.download.state);
      break;
    case "download.updated":
      if (event.download) downloadUpdated(event.download, store);
      break;
    case "download.removed":
      reportedStates(store).set(String(event.id), undefined);
      break;
    default:
      break;
  }
}
