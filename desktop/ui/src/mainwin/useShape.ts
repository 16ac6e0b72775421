// A value worked out from the downloads that only their shape decides (not the bytes moving).
import { useMemo, useRef } from "react";
import type { Download } from "../engine/types";
import type { RecordMap } from "../lib/recordMap";
import { useUi } from "../store/uiStore";
import { shapeVersion } from "./model";

export function useDownloadsShape<T>(compute: (downloads: RecordMap<Download>) => T, deps: readonly unknown[]): T {
  const downloads = useUi((s) => s.downloads);
  const shape = shapeVersion(downloads);
  const current = useRef(downloads);
  current.current = downloads;
  // eslint-disable-next-line react-hooks/exhaustive-deps
  return useMemo(() => compute(current.current), [shape, ...deps]);
}
