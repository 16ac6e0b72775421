// A table whose rows exist only while in view: long lists cost the rows on screen, not all rows.
import { useVirtualizer } from "@tanstack/react-virtual";
import { useRef, type ReactNode } from "react";
import "./queues.css";

export interface VirtualTableProps {
  count: number;
  rowHeight: number;
  /** The largest height of the row area. */
  height: number;
  header: readonly ReactNode[];
  label: string;
  /** One grid template shared by the header and the rows. */
  cols: string;
  row: (index: number) => readonly ReactNode[];
}

export const tableOverscan = 10;

export function rowAreaHeight(count: number, rowHeight: number, height: number): number {
  return Math.min(height, Math.max(rowHeight, count * rowHeight));
}

export function VirtualTable({ count, rowHeight, height, header, label, cols, row }: VirtualTableProps) {
  const scroller = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({
    count,
    getScrollElement: () => scroller.current,
    estimateSize: () => rowHeight,
    overscan: tableOverscan,
  });
  return (
    <div className="vtable" role="table" aria-label={label} aria-rowcount={count + 1}>
      <div className="vtable-head" role="row" aria-rowindex={1} style={{ gridTemplateColumns: cols }}>
        {header.map((cell, i) => (
          <div key={i} role="columnheader" className="vtable-cell">
            {cell}
          </div>
        ))}
      </div>
      <div ref={scroller} className="vtable-scroll" style={{ height: rowAreaHeight(count, rowHeight, height) }}>
        <div className="vtable-rows" style={{ height: count * rowHeight }}>
          {virtualizer.getVirtualItems().map((item) => (
            <div
              key={item.key}
              role="row"
              aria-rowindex={item.index + 2}
              className="vtable-row"
              style={{ top: item.index * rowHeight, height: rowHeight, gridTemplateColumns: cols }}
            >
              {row(item.index).map((cell, i) => (
                <div key={i} role="cell" className="vtable-cell">
                  {cell}
                </div>
              ))}
            </div>
          ))}
        </div>
      </div>
    </div>
  );
}
