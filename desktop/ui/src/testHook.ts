// Test builds only (`--mode automation`): WebDriver reads the window's store through this.
import { readClipboardText } from "./lib/clipboard";
import { useShellBinding } from "./shell/bridge";
import { uiStore } from "./store/uiStore";

declare global {
  interface Window {
    __orvaneTest?: unknown;
  }
}

export function exposeForTests(): void {
  window.__orvaneTest = {
    store: uiStore,
    state: () => {
      const s = uiStore.getState();
      return {
        connected: s.connected,
        loaded: s.loaded,
        downloads: s.downloads.size,
        dialogs: s.dialogs,
        settings: s.settings,
      };
    },
    readClipboardText,
    // The benchmark puts a timing binding around the window's own.
    useShellBinding,
  };
}
