// The view of a popup window: one dialog the main window handed over, and what it opens in turn.
import { useEffect, useState } from "react";
import type { StoreApi } from "zustand/vanilla";
import { PopupModeContext } from "../blocks/DialogFrame";
import type { DialogDescriptor, EngineEvent } from "../engine/types";
import { changeLanguage, resolveLanguage } from "../i18n";
import type { Unlisten } from "../shell/bridge";
import { appEvents, shellCommands, shellOps } from "../shell/commands";
import { uiStore, useUi, type UiState } from "../store/uiStore";
import { applyFontScale, applyThemeSettings } from "../theme/theme";
import { DialogHost } from "./DialogHost";

export const popupCloseDelayMs = 150;

/** Engine events a popup leaves to the main window, so each opens one window only. */
const mainWindowOnly = new Set(["ui.open", "download.confirm"]);

const ignore = () => {};

function isDescriptor(value: unknown): value is DialogDescriptor {
  return value !== null && typeof value === "object" && typeof (value as { kind?: unknown }).kind === "string";
}

/** Starts the popup window; `ready` runs once its descriptor is on the stack, or known to be none. */
export function startPopupWindow(store: StoreApi<UiState>, ready: () => void): () => void {
  let stopped = false;
  let unlisten: Unlisten | null = null;

  store.setState({ openExternal: ignore });

  const unsubscribe = store.subscribe((state, previous) => {
    if (state.settings === previous.settings) return;
    changeLanguage(resolveLanguage(state.settings["general.language"]));
    applyThemeSettings(state.settings);
    applyFontScale(state.settings);
  });

  void (async () => {
    try {
      const off = await appEvents.onEngineEvent((event: EngineEvent) => {
        if (event && !mainWindowOnly.has(event.type)) store.getState().apply(event);
      });
      if (stopped) off();
      else unlisten = off;
    } catch {
      // Without events the dialog still works on what it loads.
    }
    if (stopped) return;
    try {
      await store.getState().load();
      store.getState().setConnected(true);
    } catch {
      // The engine is away: the dialog opens on an empty store.
    }
    if (stopped) return;
    let descriptor: unknown = null;
    try {
      descriptor = await shellCommands.takePopup();
    } catch {
      // Nothing to host: the window closes itself as for none.
    }
    if (stopped) return;
    if (isDescriptor(descriptor)) store.getState().open(descriptor);
    ready();
  })();

  return () => {
    stopped = true;
    unsubscribe();
    unlisten?.();
  };
}

export function PopupWindowView() {
  const [ready, setReady] = useState(false);
  const empty = useUi((s) => s.dialogs.length === 0);

  useEffect(() => startPopupWindow(uiStore, () => setReady(true)), []);

  useEffect(() => {
    if (!ready || !empty) return;
    const timer = setTimeout(() => void shellOps.closeWindow().catch(ignore), popupCloseDelayMs);
    return () => clearTimeout(timer);
  }, [ready, empty]);

  return (
    <PopupModeContext.Provider value={true}>
      <div className="popup-window">
        <DialogHost />
      </div>
    </PopupModeContext.Provider>
  );
}
