// Dragging a finished file out of the window, as if from the file manager.
import { shellOps } from "../shell/commands";

let icon: Promise<string> | null = null;

async function readIcon(): Promise<string> {
  const response = await fetch("/icon.png");
  if (!response.ok) throw new Error(`icon: ${response.status}`);
  const bytes = new Uint8Array(await response.arrayBuffer());
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return `data:image/png;base64,${btoa(binary)}`;
}

function iconDataUrl(): Promise<string> {
  if (!icon) {
    icon = readIcon();
    // A failed read is tried again at the next drag.
    icon.catch(() => (icon = null));
  }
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
