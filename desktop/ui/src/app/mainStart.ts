// The main window's start: subscriptions, reaching the engine, readiness, and the dialogs offered
// once the store is loaded. Only the main window runs this.
import type { StoreApi } from "zustand/vanilla";
import { api } from "../engine/api";
import type { DialogDescriptor, EngineEvent } from "../engine/types";
import { changeLanguage, resolveLanguage } from "../i18n";
import { handleLinkText, pauseAll, resumeAll } from "../lib/actions";
import { readClipboardText } from "../lib/clipboard";
import { settingOr } from "../lib/format";
import type { Unlisten } from "../shell/bridge";
import { appEvents, shellCommands, shellOps, type TrayAction } from "../shell/commands";
import type { UiState } from "../store/uiStore";
import { applyFontScale, applyThemeSettings } from "../theme/theme";

export interface MainStartOptions {
  /** The event notices, told of each engine event before the store applies it. */
  notify?: (event: EngineEvent) => void;
}

const ignore = () => {};

async function showAndFocus(): Promise<void> {
  await shellOps.showWindow().catch(ignore);
  await shellOps.focusWindow().catch(ignore);
}

export function trayAction(store: StoreApi<UiState>, action: TrayAction): void {
  const { open } = store.getState();
  switch (action) {
    case "add":
      void showAndFocus().then(() => open({ kind: "add" }));
      break;
    case "add_clipboard":
      void showAndFocus()
        .then(readClipboardText)
        .then(
          (text) => (text ? handleLinkText(text) : open({ kind: "add" })),
          () => open({ kind: "add" }),
        );
      break;
    case "pause_all":
      void pauseAll();
      break;
    case "resume_all":
      void resumeAll();
      break;
    case "settings":
      void showAndFocus().then(() => open({ kind: "settings" }));
      break;
    case "quit":
      void showAndFocus().then(() => open({ kind: "quit" }));
      break;
    default:
      break;
  }
}

function closeRequested(store: StoreApi<UiState>): void {
  const { settings, open } = store.getState();
  if (settingOr(settings, "general.close_to_tray", true) === true) void shellOps.hideWindow().catch(ignore);
  else open({ kind: "quit" });
}

function connected(store: StoreApi<UiState>): void {
  store.getState().setConnected(true);
  api.uiReady().catch(ignore);
}

/** Starts the main window; the returned function ends its subscriptions. */
export function startMainWindow(store: StoreApi<UiState>, options: MainStartOptions = {}): () => void {
  const notify = options.notify ?? ignore;
  let stopped = false;
  const unlisteners: Unlisten[] = [];
  const keep = (unlisten: Unlisten) => (stopped ? unlisten() : unlisteners.push(unlisten));

  // 1. Dialogs the engine asks for open in a window of their own, else here.
  store.setState({
    openExternal: (dialog: DialogDescriptor) => {
      shellCommands.openPopup(dialog).catch(() => store.getState().open(dialog));
    },
  });

  // 5 to 8 follow the store: each start-up dialog is offered once per page.
  let orphansChecked = false;
  let updateChecked = false;
  let onboardingChecked = false;
  const followStore = (state: UiState, previous: UiState | null) => {
    if (!previous || state.settings !== previous.settings) {
      changeLanguage(resolveLanguage(state.settings["general.language"]));
      applyThemeSettings(state.settings);
      applyFontScale(state.settings);
    }
    if (state.loaded && !onboardingChecked) {
      onboardingChecked = true;
      if (state.settings["general.onboarded"] === false) state.open({ kind: "onboarding" });
    }
    if (state.connected && state.loaded && !orphansChecked) {
      orphansChecked = true;
      api.orphans().then((items) => {
        if (Array.isArray(items) && items.length > 0) store.getState().open({ kind: "orphans", items });
      }, ignore);
    }
    if (state.loaded && !updateChecked) {
      updateChecked = true;
      if (state.settings["update.auto_check"] !== false) {
        const channel = state.settings["update.channel"];
        shellCommands.checkUpdate(channel == null ? "stable" : String(channel)).then((info) => {
          if (info != null) store.getState().open({ kind: "update", info });
        }, ignore);
      }
    }
  };
  const unsubscribeStore = store.subscribe((state, previous) => followStore(state, previous));

  // 2 to 4, in this order.
  void (async () => {
    const subscriptions: (() => Promise<Unlisten>)[] = [
      () => appEvents.onConnection((up) => (up ? connected(store) : store.getState().setConnected(false))),
      () =>
        appEvents.onEngineEvent((event) => {
          try {
            notify(event);
          } finally {
            store.getState().apply(event);
          }
        }),
      () => appEvents.onTrayAction((action) => trayAction(store, action)),
      () => appEvents.onAdd((text) => handleLinkText(text)),
      () => appEvents.onCloseRequested(() => closeRequested(store)),
    ];
    // Asked for in this order, all at once: each is a round trip through the shell, and the window
    // only needs every one of them in place before it asks for the engine.
    await Promise.all(
      subscriptions.map((subscribe) =>
        subscribe().then(keep, () => {
          // A refused subscription leaves the others working.
        }),
      ),
    );
    if (stopped) return;
    try {
      await api.info();
      connected(store);
    } catch {
      // The next "orvane-connection" brings the window live.
    }
    if (stopped) return;
    try {
      const pending = await shellCommands.takePending();
      if (typeof pending === "string" && pending.trim() !== "") handleLinkText(pending);
    } catch {
      // Nothing was handed over.
    }
  })();

  followStore(store.getState(), null);

  return () => {
    stopped = true;
    unsubscribeStore();
    for (const unlisten of unlisteners.splice(0)) unlisten();
  };
}
