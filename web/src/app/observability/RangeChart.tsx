// One range query's series drawn with uPlot: the union of their times on the x axis, a line
// per series named by its labels.
import { useEffect, useRef } from "react";
import type uPlot from "uplot";
import "uplot/dist/uPlot.min.css";
import type { PromSeries } from "../../api/observability";

const palette = ["#4c90f0", "#32a467", "#ec9a3c", "#e76a6e", "#9d7ff0", "#3fa6da", "#d1980b", "#b6d94c", "#f5498b", "#8abbff"];

export function seriesName(labels: Record<string, string>): string {
  const entries = Object.entries(labels).filter(([k]) => k !== "__name__");
  if (entries.length === 0) return labels.__name__ ?? "{}";
  return entries.map(([k, v]) => `${k}=${v}`).join(", ");
}

/** Columns for uPlot: the sorted union of the times, then one column per series. */
export function alignSeries(series: PromSeries[]): (number | null)[][] {
  const times = new Set<number>();
  for (const s of series) for (const [t] of s.points) if (t !== null) times.add(t);
  const xs = [...times].sort((a, b) => a - b);
  const index = new Map(xs.map((t, i) => [t, i]));
  const columns: (number | null)[][] = [xs];
  for (const s of series) {
    const column: (number | null)[] = new Array(xs.length).fill(null);
    for (const [t, v] of s.points) if (t !== null) column[index.get(t)!] = v;
    columns.push(column);
  }
  return columns;
}

export function RangeChart({ series, unit, height = 220, testId }: { series: PromSeries[]; unit?: (v: number) => string; height?: number; testId?: string }) {
  const host = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = host.current;
    if (!el) return;
    // uPlot reads the screen's pixel ratio when it loads, so it is loaded only when a chart is drawn.
    let plot: uPlot | null = null;
    let resize: ResizeObserver | null = null;
    let gone = false;
    void import("uplot").then(({ default: UPlot }) => {
      if (gone) return;
    const width = Math.max(el.clientWidth, 320);
    const options: uPlot.Options = {
      width,
      height,
      legend: { show: series.length <= 12 },
      scales: { x: { time: true } },
      axes: [
        { stroke: "#abb3bf", grid: { stroke: "#383e47" } },
        { stroke: "#abb3bf", grid: { stroke: "#383e47" }, size: 70, values: unit ? (_u, values) => values.map((v) => unit(v)) : undefined },
      ],
      series: [
        {},
        ...series.map((s, i) => ({
          label: seriesName(s.labels),
          stroke: palette[i % palette.length],
          width: 1.5,
          spanGaps: false,
        })),
      ],
    };
    const drawn = new UPlot(options, alignSeries(series) as uPlot.AlignedData, el);
    plot = drawn;
    resize = new ResizeObserver(() => drawn.setSize({ width: Math.max(el.clientWidth, 320), height }));
    resize.observe(el);
    });
    return () => {
      gone = true;
      resize?.disconnect();
      plot?.destroy();
    };
  }, [series, unit, height]);
  return <div className="range-chart" ref={host} data-testid={testId} />;
}
