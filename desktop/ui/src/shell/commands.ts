// The shell's own commands and built-in operations; replies and rejections pass through as they come.
import { invoke, listen, type Unlisten } from "./bridge";
import type { DialogDescriptor, EngineEvent } from "../engine/types";

export interface UpdateInfo {
  version: string;
  notes: string | null;
}

export interface FileFilter {
  name: string;
  extensions: string[];
}

export const shellCommands = {
  openFile: (path: string) => invoke("open_file", { path }),
  showInFolder: (path: string) => invoke("show_in_folder", { path }),
  quit: () => invoke("quit"),
  showMain: () => invoke("show_main"),
  openPopup: (dialog: DialogDescriptor) => invoke("open_popup", { dialog }),
  takePopup: () => invoke("take_popup") as Promise<DialogDescriptor | null>,
  takePending: () => invoke("take_pending") as Promise<string | null>,
  clipOffer: () => invoke("clip_offer") as Promise<string | null>,
  addLink: (text: string) => invoke("add_link", { text }),
  floatingMenu: () => invoke("floating_menu"),
  saveText: (path: string, text: string) => invoke("save_text", { path, text }),
  checkUpdate: (channel: string) => invoke("check_update", { channel }) as Promise<UpdateInfo | null>,
  installUpdate: (channel: string) => invoke("install_update", { channel }),
};

export const shellOps = {
  openFileDialog: (options: { multiple?: boolean; filters?: FileFilter[] } | { directory: true; defaultPath?: string }) =>
    invoke("plugin:dialog|open", options) as Promise<string | string[] | null>,
  saveFileDialog: (options: { defaultPath?: string; filters?: FileFilter[] }) =>
    invoke("plugin:dialog|save", options) as Promise<string | null>,
  appVersion: () => invoke("plugin:app|version") as Promise<string>,
  startDrag: (path: string, image: string, mode = "copy") =>
    invoke("plugin:drag|start_drag", { item: [path], image, options: { mode } }),
  showWindow: () => invoke("plugin:window|show"),
  focusWindow: () => invoke("plugin:window|set_focus"),
  hideWindow: () => invoke("plugin:window|hide"),
  closeWindow: () => invoke("plugin:window|close"),
  unminimizeWindow: () => invoke("plugin:window|unminimize"),
  setProgressBar: (progress: number | null) =>
    invoke(
      "plugin:window|set_progress_bar",
      progress === null ? { status: "none" } : { status: "normal", progress: Math.round(progress) },
    ),
};

export type TrayAction = "add" | "add_clipboard" | "pause_all" | "resume_all" | "settings" | "quit";

export const appEvents = {
  onEngineEvent: (handler: (event: EngineEvent) => void): Promise<Unlisten> =>
    listen("orvane-event", (payload) => handler(payload as EngineEvent)),
  onConnection: (handler: (connected: boolean) => void): Promise<Unlisten> =>
    listen("orvane-connection", (payload) => handler(payload === true)),
  onTrayAction: (handler: (action: TrayAction) => void): Promise<Unlisten> =>
    listen("tray-action", (payload) => handler(payload as TrayAction)),
  onCloseRequested: (handler: () => void): Promise<Unlisten> => listen("close-requested", () => handler()),
  onAdd: (handler: (text: string) => void): Promise<Unlisten> =>
    listen("orvane-add", (payload) => handler(typeof payload === "string" ? payload : "")),
  onClipLink: (handler: (link: string) => void): Promise<Unlisten> =>
    listen("clip-link", (payload) => handler(typeof payload === "string" ? payload : "")),
};
