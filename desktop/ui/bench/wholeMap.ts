// The peer of the window's store in the benchmarks: the same event rule on a plain Map copied whole
// for every change. The node benchmark and the one in the real window both run it.
import type { Download, EngineEvent, LiveFigures } from "../src/engine/types";

export interface WholeMapState {
  downloads: Map<string, Download>;
  live: Map<string, LiveFigures>;
  totalSpeed: number;
}

export function wholeMapState(downloads: Iterable<Download>): WholeMapState {
  const map = new Map<string, Download>();
  for (const d of downloads) map.set(String(d.id), d);
  return { downloads: map, live: new Map(), totalSpeed: 0 };
}

/** One change: both maps copied whole, then the batch's events applied to the copies. */
export function wholeMapFold(state: WholeMapState, batch: readonly EngineEvent[]): WholeMapState {
  const next = { ...state, downloads: new Map(state.downloads), live: new Map(state.live) };
  for (const event of batch) {
    if (event.type === "download.progress") {
      const id = String(event.id);
      const old = next.downloads.get(id);
      if (!old) continue;
      next.downloads.set(id, { ...old, downloaded: event.downloaded, size: event.size ?? old.size });
      next.live.set(id, { speed: event.speed, eta: event.eta, connections: event.connections });
    } else if (event.type === "speed.total") next.totalSpeed = event.speed;
  }
  return next;
}
