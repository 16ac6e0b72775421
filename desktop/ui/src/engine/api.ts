// Every engine call the interface makes, each sent through the shell's `rpc` command.
import { invoke } from "../shell/bridge";
import { RpcCallError } from "./rpcError";
import type { Category, Download, DownloadId, LogEntry, Queue, Settings } from "./types";

type Params = Record<string, unknown>;
type Ids = readonly DownloadId[];

/** Drops the fields a caller left unset: they are absent, never null. */
export function compact<T extends object>(record: T): Params {
  const out: Params = {};
  for (const [key, value] of Object.entries(record)) if (value !== undefined) out[key] = value;
  return out;
}

/** The one engine call: no time limit and no retry, a rejection becomes an RpcCallError. */
export async function call<T = unknown>(method: string, params: Params = {}): Promise<T> {
  try {
    return (await invoke("rpc", { method, params })) as T;
  } catch (error) {
    throw RpcCallError.from(error);
  }
}

export interface AddRecord {
  url: string;
  filename?: string;
  dir?: string;
  category?: number | string;
  description?: string;
  referer?: string;
  cookies?: string;
  headers?: Record<string, string>;
  connections?: number;
  checksum?: string;
  start?: boolean;
  queue?: number;
  [field: string]: unknown;
}

export interface UpdateRecord {
  id: DownloadId;
  filename?: string;
  dir?: string;
  category_id?: number | null;
  description?: string;
  connections?: number | null;
  speed_limit?: number | null;
  priority?: 0 | 1 | 2;
  queue_id?: number;
  sync?: boolean;
}

export interface ProbeResult {
  final_url: string;
  filename: string;
  size: number | null;
  resumable: boolean;
  mime: string | null;
}

const ids = (list: Ids): Params => ({ ids: [...list] });

export const api = {
  add: (record: AddRecord) => call("download.add", compact(record)),
  addBatch: (items: readonly AddRecord[]) => call("download.addBatch", { items: items.map((i) => compact(i)) }),
  probe: (url: string) => call<ProbeResult>("download.probe", { url }),
  list: (record: Params = {}) => call<{ items: Download[] }>("download.list", compact(record)),
  pause: (list: Ids) => call("download.pause", ids(list)),
  resume: (list: Ids) => call("download.resume", ids(list)),
  restart: (list: Ids) => call("download.restart", ids(list)),
  enqueue: (list: Ids) => call("download.queue", ids(list)),
  remove: (list: Ids, deleteFiles: boolean) =>
    call("download.remove", { ids: [...list], delete_files: deleteFiles === true }),
  update: (record: UpdateRecord) => call("download.update", compact(record)),
  verify: (id: DownloadId, expected?: string) =>
    call<{ algo: string; hash: string; ok: boolean | null }>("download.verify", compact({ id, expected })),
  refreshLink: (id: DownloadId, newUrl: string) => call("download.refreshLink", { id, new_url: newUrl }),
  segments: (id: DownloadId) => call<{ start: number; end: number; done: number }[]>("download.segments", { id }),
  orphans: () => call<{ path: string; size: number }[]>("system.orphans"),
  uiReady: () => call("system.uiReady"),
  cleanOrphans: (paths: readonly string[]) => call("system.cleanOrphans", { paths: [...paths] }),
  queues: () => call<Queue[]>("queue.list"),
  queueStart: (id: number) => call("queue.start", { id }),
  queueStop: (id: number) => call("queue.stop", { id }),
  queueCreate: (name: string) => call<{ id: number }>("queue.create", { name }),
  queueUpdate: (record: {
    id: number;
    name?: string;
    concurrency?: number;
    speed_limit?: number;
    on_finish?: string;
    on_finish_cmd?: string;
  }) => call("queue.update", compact(record)),
  queueDelete: (id: number) => call("queue.delete", { id }),
  scheduleGet: (id: number) => call<Params | null>("schedule.get", { id }),
  scheduleSet: (record: {
    queue_id: number;
    start_time?: string | null;
    stop_time?: string | null;
    days_mask: number;
    once_date?: string | null;
    enabled: boolean;
  }) => call("schedule.set", compact(record)),
  move: (list: Ids, queueId: number, position?: number) =>
    call("download.move", compact({ ids: [...list], queue_id: queueId, position })),
  cancelAction: () => call("system.cancelAction"),
  categories: () => call<Category[]>("category.list"),
  settings: (keys?: readonly string[]) =>
    call<Settings>("settings.get", Array.isArray(keys) ? { keys: [...keys] } : {}),
  setSettings: (values: Settings) => call("settings.set", { values: compact(values) }),
  setGlobalSpeed: (bytesPerSec: number) => call("speed.setGlobal", { bytes_per_sec: bytesPerSec }),
  info: () => call<Params>("system.info"),
  diskFree: (path: string) => call<{ bytes: number | null }>("system.diskFree", { path }),
  shutdown: () => call("system.shutdown"),
  mediaExtract: (record: { url: string; cookies?: string; referer?: string; headers?: Record<string, string> }) =>
    call<Params>("media.extract", compact(record)),
  mediaAdd: (record: Params & { url: string }) => call("media.add", compact(record)),
  helpersUpdate: (names?: readonly string[]) =>
    call("helpers.update", Array.isArray(names) ? { names: [...names] } : {}),
  categoryCreate: (record: { name: string; extensions?: string; dir?: string | null; rules?: unknown[]; [f: string]: unknown }) =>
    call<{ id: number }>("category.create", compact(record)),
  categoryUpdate: (record: { id: number; name?: string; extensions?: string; dir?: string | null; rules?: unknown[]; [f: string]: unknown }) =>
    call<{ id?: number }>("category.update", compact(record)),
  categoryDelete: (id: number) => call("category.delete", { id }),
  logins: () => call<{ id: number; pattern: string; username: string }[]>("logins.list"),
  loginSet: (record: { id?: number; pattern: string; username: string; password?: string; cleartext?: boolean }) =>
    call("logins.set", compact({ ...record, password: record.password === "" ? undefined : record.password })),
  loginDelete: (id: number) => call("logins.delete", { id }),
  setProxyPassword: (password: string) => call("logins.setProxyPassword", { password }),
  stats: (period: "daily" | "weekly" | "monthly") => call<Params>("stats.get", { period }),
  netInterfaces: () => call<Params[]>("net.interfaces"),
  lockedSettings: () => call<string[]>("settings.locked"),
  torrentDetails: (id: DownloadId) => call<Params>("torrent.details", { id }),
  torrentSetFiles: (id: DownloadId, files: readonly number[]) => call("torrent.setFiles", { id, files: [...files] }),
  torrentStop: (id: DownloadId) => call("torrent.stop", { id }),
  plugins: () => call<Params[]>("plugin.list"),
  pluginInstall: (path: string) => call("plugin.install", { path }),
  pluginRemove: (id: string) => call("plugin.remove", { id }),
  extract: (id: DownloadId) => call("archive.extract", { id }),
  convert: (id: DownloadId, to: "mp4" | "compress") => call("media.convert", { id, to }),
  syncCheck: (list: Ids) => call("download.syncCheck", ids(list)),
  addMetalink: (record: { url: string; dir?: string; start?: boolean }) => call("download.addMetalink", compact(record)),
  importPreview: (record: { path: string; format?: string }) => call<Params>("import.preview", compact(record)),
  importRun: (record: { path: string; format?: string }) => call<Params>("import.run", compact(record)),
  exportRun: (record: { path: string; format?: string; what?: string }) =>
    call<{ count: number }>("export.run", compact(record)),
  logQuery: (record: Params = {}) => call<LogEntry[]>("log.query", compact(record)),
  logReport: () => call<{ path: string }>("log.report"),
  grabberRun: (config: Params) => call<{ job: string }>("grabber.run", compact(config)),
  grabberStop: (job: string) => call("grabber.stop", { job }),
  grabberResults: (job: string) => call<Params>("grabber.results", { job }),
  grabberProjects: () => call<Params[]>("grabber.projects.list"),
  grabberProjectSave: (name: string, config: Params) => call("grabber.projects.save", { name, config }),
} as const;

export type Api = typeof api;
