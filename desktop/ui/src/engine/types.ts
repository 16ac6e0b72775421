// The engine's records as the interface reads them; fields it does not read stay open.

export type DownloadId = string;

export type DownloadState =
  | "pending"
  | "probing"
  | "queued"
  | "downloading"
  | "paused"
  | "retrying"
  | "merging"
  | "verifying"
  | "completed"
  | "failed"
  | "link_expired";

export interface Download {
  id: DownloadId;
  url: string;
  filename: string;
  dir: string;
  size: number | null;
  downloaded: number;
  state: DownloadState | string;
  category_id?: number | null;
  queue_id?: number | null;
  added_at?: number;
  error_code?: string | null;
  error_message?: string | null;
  [field: string]: unknown;
}

export interface Queue {
  id: number;
  name: string;
  concurrency: number;
  speed_limit: number | null;
  on_finish: string;
  builtin: boolean;
  running: boolean;
  [field: string]: unknown;
}

export interface Category {
  id: number;
  name: string;
  icon: string;
  color?: string | null;
  extensions: string;
  dir: string | null;
  builtin: boolean;
  rules: { kind: string; value: string }[];
  [field: string]: unknown;
}

export type Settings = Record<string, unknown>;

export interface LogEntry {
  [field: string]: unknown;
}

export interface LiveFigures {
  speed: number;
  eta: number | null;
  connections: number;
}

export type EngineEvent =
  | { type: "download.added" | "download.updated" | "download.confirm"; download: Download }
  | {
      type: "download.progress";
      id: DownloadId;
      downloaded: number;
      size: number | null;
      speed: number;
      eta: number | null;
      connections: number;
    }
  | { type: "download.removed"; id: DownloadId }
  | { type: "queue.state"; id: number; running: boolean }
  | { type: "speed.total"; speed: number }
  | { type: "queue.finished"; id: number; action: string; seconds: number }
  | { type: "queue.changed"; queues: Queue[] }
  | { type: "settings.changed"; values: Settings }
  | { type: "category.changed"; categories: Category[] }
  | { type: "helpers.progress"; name: string; downloaded: number; size: number | null }
  | { type: "grabber.progress"; job: string | number; pages: number; files: number; done: boolean }
  | { type: "ui.open"; screen: string; payload: unknown }
  | { type: "log.entry"; entry: LogEntry }
  | { type: "smart.speed"; active: boolean; limit: number }
  | { type: "media.found" | "quota.warning" | "archive.extracted" | "media.converted"; [field: string]: unknown };

/** A dialog descriptor: its kind and the fields that dialog needs. */
export interface DialogDescriptor {
  kind: string;
  [field: string]: unknown;
}
