// A value worked out from the downloads that only their shape decides (not the bytes moving).
import { useMemo } from "react";
import type { Download } from "../engine/types";
import type { RecordMap } from "../lib/recordMap";
import { uiStore, useUi } from "../store/uiStore";
import { shapeVersion } from "./model";

export function useDownloadsShape<T>(compute: (downloads: RecordMap<Download>) => T, deps: readonly unknown[]): T {
  // Subscribed to the shape alone: a batch of progress events does not render the caller again.
  const shape = useUi((s) => shapeVersion(s.downloads));
  // eslint-disable-next-line react-hooks/exhaustive-deps
  return useMemo(() => compute(uiStore.getState().downloads), [shape, ...deps]);
}
