// One save of the settings dialog: one key through the store, a refusal shown as the error dialog.
import { withErrorDialog } from "../engine/errorDialog";
import { uiStore } from "../store/uiStore";
import { createContext, useContext, useRef } from "react";

/** True when the call went through; after a refusal the error dialog is open. */
export async function succeeded(run: () => Promise<unknown>): Promise<boolean> {
  return (
    (await withErrorDialog(async () => {
      await run();
      return true;
    })) === true
  );
}

export function saveSetting(key: string, value: unknown): Promise<boolean> {
  return succeeded(() => uiStore.getState().setSettings({ [key]: value }));
}

/**
 * Saving from a box on leaving it. A value being sent or refused is not sent again until the box
 * is edited: the error dialog of a refusal takes the focus, which can leave the box once more.
 */
export function useSaveOnLeave(key: string) {
  const blocked = useRef<string | null>(null);
  return {
    edited: () => {
      blocked.current = null;
    },
    leave: async (value: unknown) => {
      const text = JSON.stringify(value);
      if (blocked.current === text) return;
      blocked.current = text;
      if (await saveSetting(key, value)) blocked.current = null;
    },
  };
}

/** Inside a locked entry every input is disabled. */
export const LockedContext = createContext(false);

export function useLocked(): boolean {
  return useContext(LockedContext);
}

export const fieldId = (key: string) => `setting-${key.replace(/\./g, "-")}`;
