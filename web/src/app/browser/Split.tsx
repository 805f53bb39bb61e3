// The list and the detail side by side: the line between them can be dragged (the width is
// kept for the next start), and the detail can take the whole width.
import { useRef, useState, type ReactNode } from "react";
import { pageStore } from "../../lib/columnSettings";

const widthKey = "velor.detailWidth";
const minDetail = 320;
const minList = 520;
// Until the person drags the line, the detail takes this share of the width.
const defaultShare = 0.34;

export function clampDetail(width: number, total: number): number {
  return Math.round(Math.max(minDetail, Math.min(width, total - minList)));
}

export function Split({ list, detail, maximised }: { list: ReactNode; detail: ReactNode | null; maximised: boolean }) {
  const box = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState<number | null>(() => Number(pageStore().getItem(widthKey)) || null);
  const drag = (e: React.PointerEvent) => {
    e.preventDefault();
    const el = box.current;
    if (!el) return;
    const right = el.getBoundingClientRect().right;
    let last = width ?? el.clientWidth * defaultShare;
    const move = (ev: PointerEvent) => {
      last = clampDetail(right - ev.clientX, el.clientWidth);
      setWidth(last);
    };
    const stop = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", stop);
      pageStore().setItem(widthKey, String(last));
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", stop);
  };
  const keys = (e: React.KeyboardEvent) => {
    const el = box.current;
    if (!el || (e.key !== "ArrowLeft" && e.key !== "ArrowRight")) return;
    e.preventDefault();
    const next = clampDetail((width ?? el.clientWidth * defaultShare) + (e.key === "ArrowLeft" ? 40 : -40), el.clientWidth);
    setWidth(next);
    pageStore().setItem(widthKey, String(next));
  };
  const total = box.current?.clientWidth ?? 1200;
  const shownWidth = clampDetail(width ?? total * defaultShare, total);
  return (
    <div className="split" ref={box}>
      {!(detail && maximised) && <div className="split-list">{list}</div>}
      {detail && !maximised && (
        <div
          className="splitter"
          role="separator"
          aria-orientation="vertical"
          aria-label="Width of the detail (arrow keys)"
          tabIndex={0}
          onPointerDown={drag}
          onKeyDown={keys}
          data-testid="splitter"
        />
      )}
      {detail && (
        <div className={`split-detail${maximised ? " maximised" : ""}`} style={maximised ? undefined : { width: `${shownWidth}px` }}>
          {detail}
        </div>
      )}
    </div>
  );
}
