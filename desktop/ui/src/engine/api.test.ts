import { beforeEach, describe, expect, it } from "vitest";
import { freshShell } from "../test/harness";
import type { FakeShell } from "../test/fakeShell";
import { api } from "./api";

let shell: FakeShell;
beforeEach(() => {
  shell = freshShell();
});

type Case = [string, () => Promise<unknown>, string, Record<string, unknown>];

// Each entry, the method it calls and exactly the parameters that arrive at the shell.
const cases: Case[] = [
  ["add with only a url", () => api.add({ url: "https://h/f" }), "download.add", { url: "https://h/f" }],
  [
    "add leaves unset fields out",
    () => api.add({ url: "https://h/f", filename: undefined, dir: "/d", start: false, connections: 4 }),
    "download.add",
    { url: "https://h/f", dir: "/d", start: false, connections: 4 },
  ],
  [
    "addBatch",
    () => api.addBatch([{ url: "https://a", queue: 2 }, { url: "https://b", referer: undefined }]),
    "download.addBatch",
    { items: [{ url: "https://a", queue: 2 }, { url: "https://b" }] },
  ],
  ["probe", () => api.probe("https://h/f"), "download.probe", { url: "https://h/f" }],
  ["list with no filter", () => api.list(), "download.list", {}],
  ["list with a record", () => api.list({ limit: 5, state: undefined }), "download.list", { limit: 5 }],
  ["pause", () => api.pause(["a", "b"]), "download.pause", { ids: ["a", "b"] }],
  ["resume", () => api.resume(["a"]), "download.resume", { ids: ["a"] }],
  ["restart with no ids", () => api.restart([]), "download.restart", { ids: [] }],
  ["enqueue", () => api.enqueue(["a"]), "download.queue", { ids: ["a"] }],
  ["remove keeping files", () => api.remove(["a"], false), "download.remove", { ids: ["a"], delete_files: false }],
  ["remove with files", () => api.remove(["a"], true), "download.remove", { ids: ["a"], delete_files: true }],
  [
    "update sends a null limit, leaves the rest out",
    () => api.update({ id: "a", speed_limit: null, filename: undefined, priority: 2 }),
    "download.update",
    { id: "a", speed_limit: null, priority: 2 },
  ],
  ["verify without expected", () => api.verify("a"), "download.verify", { id: "a" }],
  ["verify with expected", () => api.verify("a", "ab12"), "download.verify", { id: "a", expected: "ab12" }],
  ["refreshLink", () => api.refreshLink("a", "https://n"), "download.refreshLink", { id: "a", new_url: "https://n" }],
  ["segments", () => api.segments("a"), "download.segments", { id: "a" }],
  ["orphans", () => api.orphans(), "system.orphans", {}],
  ["uiReady", () => api.uiReady(), "system.uiReady", {}],
  ["cleanOrphans", () => api.cleanOrphans(["/x.orvanepart"]), "system.cleanOrphans", { paths: ["/x.orvanepart"] }],
  ["queues", () => api.queues(), "queue.list", {}],
  ["queueStart", () => api.queueStart(2), "queue.start", { id: 2 }],
  ["queueStop", () => api.queueStop(2), "queue.stop", { id: 2 }],
  ["queueCreate", () => api.queueCreate("Night"), "queue.create", { name: "Night" }],
  [
    "queueUpdate with one field",
    () => api.queueUpdate({ id: 2, on_finish: "quit", name: undefined }),
    "queue.update",
    { id: 2, on_finish: "quit" },
  ],
  ["queueDelete", () => api.queueDelete(2), "queue.delete", { id: 2 }],
  ["scheduleGet", () => api.scheduleGet(2), "schedule.get", { id: 2 }],
  [
    "scheduleSet without a date",
    () => api.scheduleSet({ queue_id: 2, start_time: "01:00", days_mask: 127, enabled: true, once_date: undefined }),
    "schedule.set",
    { queue_id: 2, start_time: "01:00", days_mask: 127, enabled: true },
  ],
  ["move without a position", () => api.move(["a"], 2), "download.move", { ids: ["a"], queue_id: 2 }],
  ["move to a position", () => api.move(["a"], 2, 0), "download.move", { ids: ["a"], queue_id: 2, position: 0 }],
  ["cancelAction", () => api.cancelAction(), "system.cancelAction", {}],
  ["categories", () => api.categories(), "category.list", {}],
  ["settings with no keys", () => api.settings(), "settings.get", {}],
  ["settings with keys", () => api.settings(["general.theme"]), "settings.get", { keys: ["general.theme"] }],
  [
    "setSettings",
    () => api.setSettings({ "general.theme": "dark", "speed.global_limit": 0 }),
    "settings.set",
    { values: { "general.theme": "dark", "speed.global_limit": 0 } },
  ],
  ["setGlobalSpeed", () => api.setGlobalSpeed(1024), "speed.setGlobal", { bytes_per_sec: 1024 }],
  ["info", () => api.info(), "system.info", {}],
  ["diskFree", () => api.diskFree("/home"), "system.diskFree", { path: "/home" }],
  ["shutdown", () => api.shutdown(), "system.shutdown", {}],
  [
    "mediaExtract",
    () => api.mediaExtract({ url: "https://v", cookies: undefined, referer: "https://p" }),
    "media.extract",
    { url: "https://v", referer: "https://p" },
  ],
  ["mediaAdd", () => api.mediaAdd({ url: "https://v", quality: 720, subs: [] }), "media.add", { url: "https://v", quality: 720, subs: [] }],
  ["helpersUpdate with no names", () => api.helpersUpdate(), "helpers.update", {}],
  ["helpersUpdate with names", () => api.helpersUpdate(["yt-dlp"]), "helpers.update", { names: ["yt-dlp"] }],
  [
    "categoryCreate",
    () => api.categoryCreate({ name: "Books", extensions: "epub", dir: null, rules: [] }),
    "category.create",
    { name: "Books", extensions: "epub", dir: null, rules: [] },
  ],
  ["categoryUpdate", () => api.categoryUpdate({ id: 3, extensions: "epub pdf" }), "category.update", { id: 3, extensions: "epub pdf" }],
  ["categoryDelete", () => api.categoryDelete(3), "category.delete", { id: 3 }],
  ["logins", () => api.logins(), "logins.list", {}],
  [
    "loginSet leaves an empty password out",
    () => api.loginSet({ id: 1, pattern: "*.h", username: "u", password: "" }),
    "logins.set",
    { id: 1, pattern: "*.h", username: "u" },
  ],
  [
    "loginSet of a new login with a password",
    () => api.loginSet({ pattern: "h", username: "u", password: "p" }),
    "logins.set",
    { pattern: "h", username: "u", password: "p" },
  ],
  ["loginDelete", () => api.loginDelete(1), "logins.delete", { id: 1 }],
  ["setProxyPassword", () => api.setProxyPassword("s"), "logins.setProxyPassword", { password: "s" }],
  ["stats", () => api.stats("weekly"), "stats.get", { period: "weekly" }],
  ["netInterfaces", () => api.netInterfaces(), "net.interfaces", {}],
  ["lockedSettings", () => api.lockedSettings(), "settings.locked", {}],
  ["torrentDetails", () => api.torrentDetails("a"), "torrent.details", { id: "a" }],
  ["torrentSetFiles", () => api.torrentSetFiles("a", [0, 2]), "torrent.setFiles", { id: "a", files: [0, 2] }],
  ["torrentStop", () => api.torrentStop("a"), "torrent.stop", { id: "a" }],
  ["plugins", () => api.plugins(), "plugin.list", {}],
  ["pluginInstall", () => api.pluginInstall("/p.wasm"), "plugin.install", { path: "/p.wasm" }],
  ["pluginRemove", () => api.pluginRemove("x"), "plugin.remove", { id: "x" }],
  ["extract", () => api.extract("a"), "archive.extract", { id: "a" }],
  ["convert", () => api.convert("a", "mp4"), "media.convert", { id: "a", to: "mp4" }],
  ["syncCheck", () => api.syncCheck(["a"]), "download.syncCheck", { ids: ["a"] }],
  ["addMetalink", () => api.addMetalink({ url: "https://m", start: true }), "download.addMetalink", { url: "https://m", start: true }],
  ["importPreview", () => api.importPreview({ path: "/l.txt", format: "txt" }), "import.preview", { path: "/l.txt", format: "txt" }],
  ["importRun", () => api.importRun({ path: "/l.txt" }), "import.run", { path: "/l.txt" }],
  [
    "exportRun",
    () => api.exportRun({ path: "/e.json", format: "json", what: "downloads" }),
    "export.run",
    { path: "/e.json", format: "json", what: "downloads" },
  ],
  ["logQuery empty", () => api.logQuery(), "log.query", {}],
  ["logQuery with a level", () => api.logQuery({ level: "warn", search: undefined }), "log.query", { level: "warn" }],
  ["logReport", () => api.logReport(), "log.report", {}],
  ["grabberRun", () => api.grabberRun({ url: "https://s", depth: 2, password: undefined }), "grabber.run", { url: "https://s", depth: 2 }],
  ["grabberStop", () => api.grabberStop("j1"), "grabber.stop", { job: "j1" }],
  ["grabberResults", () => api.grabberResults("j1"), "grabber.results", { job: "j1" }],
  ["grabberProjects", () => api.grabberProjects(), "grabber.projects.list", {}],
  ["grabberProjectSave", () => api.grabberProjectSave("p", { depth: 1 }), "grabber.projects.save", { name: "p", config: { depth: 1 } }],
];

describe("api", () => {
  it.each(cases)("%s", async (_name, run, method, params) => {
    await run();
    expect(shell.calls).toEqual([{ cmd: "rpc", args: { method, params } }]);
  });

  it("has a row in the table for every entry", () => {
    const tested = new Set(cases.map(([, , method]) => method));
    expect(tested.size).toBe(Object.keys(api).length);
  });

  it("never sends null for a field the caller left unset", async () => {
    await api.add({ url: "https://h/f", dir: undefined, cookies: undefined });
    expect(JSON.stringify(shell.calls[0].args)).not.toContain("null");
  });

  it("hands back the engine's result", async () => {
    shell.onRpc("download.probe", () => ({ final_url: "https://h/f", filename: "f", size: null, resumable: true, mime: null }));
    await expect(api.probe("https://h/f")).resolves.toMatchObject({ filename: "f", size: null });
  });
});
