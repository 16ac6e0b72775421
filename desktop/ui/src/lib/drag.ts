// Dragging a finished file out of the window, as if from the file manager.
import { shellOps } from "../shell/commands";

let icon: Promise<string> | null = null;

function iconDataUrl(): Promise<string> {
  icon ??= fetch("/icon.png")
    .then((response) => (response.ok ? response.blob() : Promise.reject(new Error(String(response.status)))))
    .then(
      (blob) =>
        new Promise<string>((resolve, reject) => {
          const reader = new FileReader();
          reader.onload = () => resolve(String(reader.result));
          reader.onerror = () => reject(reader.error);
          reader.readAsDataURL(blob);
        }),
    );
  // A failed read is tried again at the next drag.
  icon.catch(() => (icon = null));
  return icon;
}

export async function dragDownloadFile(path: string): Promise<void> {
  try {
    await shellOps.startDrag(path, await iconDataUrl());
  } catch {
    // No icon, no file or a refused drag: nothing to tell the user.
  }
}

/** For tests: forget the icon read so far. */
export function resetDragIcon(): void {
  icon = null;
}
