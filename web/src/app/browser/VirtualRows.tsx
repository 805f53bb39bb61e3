// A scrolling body of fixed-height rows that draws only the rows on screen (and a few around
// them), so a list of 50,000 rows costs what a screenful costs. Arrow keys, Page keys, Home
// and End move the selection; Enter opens it.
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";

export const rowHeight = 28;
const overscan = 8;

export function VirtualRows({
  count,
  row,
  selected,
  onSelect,
  onOpen,
  onRange,
  onMenu,
  testId,
}: {
  count: number;
  row: (index: number) => ReactNode;
  selected: number | null;
  onSelect?: (index: number) => void;
  onOpen?: (index: number) => void;
  /** The first row on screen and the number of rows that fit. */
  onRange?: (first: number, visible: number) => void;
  /** A right click on a row: its menu. */
  onMenu?: (index: number, event: React.MouseEvent) => void;
  testId?: string;
}) {
  const box = useRef<HTMLDivElement>(null);
  const [top, setTop] = useState(0);
  const [height, setHeight] = useState(600);
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    setHeight(el.clientHeight || 600);
    const observer = new ResizeObserver(() => setHeight(el.clientHeight || 600));
    observer.observe(el);
    return () => observer.disconnect();
  }, []);
  const visible = Math.ceil(height / rowHeight);
  const first = Math.floor(top / rowHeight);
  useEffect(() => {
    onRange?.(first, visible);
  }, [first, visible, onRange]);
  // Keeps the selected row on screen when the keyboard moves it.
  useEffect(() => {
    const el = box.current;
    if (!el || selected === null) return;
    const y = selected * rowHeight;
    if (y < el.scrollTop) el.scrollTop = y;
    else if (y + rowHeight > el.scrollTop + el.clientHeight) el.scrollTop = y + rowHeight - el.clientHeight;
  }, [selected]);
  const start = Math.max(0, first - overscan);
  const end = Math.min(count, first + visible + overscan);
  const rows: ReactNode[] = [];
  for (let i = start; i < end; i++)
    rows.push(
      <div
        key={i}
        className={`vrow${i === selected ? " selected" : ""}`}
        style={{ transform: `translateY(${i * rowHeight}px)` }}
        onClick={() => {
          onSelect?.(i);
          onOpen?.(i);
        }}
        onContextMenu={
          onMenu &&
          ((e) => {
            e.preventDefault();
            onSelect?.(i);
            onMenu(i, e);
          })
        }
        data-row={i}
      >
        {row(i)}
      </div>,
    );
  const key = (e: React.KeyboardEvent) => {
    if (count === 0) return;
    const at = selected ?? -1;
    const to = (n: number) => {
      e.preventDefault();
      onSelect?.(Math.max(0, Math.min(count - 1, n)));
    };
    if (e.key === "ArrowDown") to(at + 1);
    else if (e.key === "ArrowUp") to(at - 1);
    else if (e.key === "PageDown") to(at + visible);
    else if (e.key === "PageUp") to(at - visible);
    else if (e.key === "Home") to(0);
    else if (e.key === "End") to(count - 1);
    else if (e.key === "Enter" && selected !== null) {
      e.preventDefault();
      onOpen?.(selected);
    }
  };
  return (
    <div
      ref={box}
      className="vbody"
      tabIndex={0}
      onScroll={(e) => setTop(e.currentTarget.scrollTop)}
      onKeyDown={key}
      data-testid={testId}
    >
      <div className="vspace" style={{ height: count * rowHeight }}>
        {rows}
      </div>
    </div>
  );
}
