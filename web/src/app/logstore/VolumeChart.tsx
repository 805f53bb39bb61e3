// The volume histogram of a log query: one bar series per level over time, drawn by uPlot.
import { useEffect, useRef } from "react";
import type uPlot from "uplot";
import "uplot/dist/uPlot.min.css";
import type { Series } from "./api";
import { alignSeries, levelColors, seriesName } from "./logic";


export function VolumeChart({ series, height = 120 }: { series: Series[]; height?: number }) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = box.current;
    if (!el || series.length === 0) return;
    // uPlot reads the screen's pixel ratio when it loads, so it is loaded only when a chart is drawn.
    let chart: uPlot | null = null;
    let observer: ResizeObserver | null = null;
    let gone = false;
    void import("uplot").then(({ default: UPlot }) => {
    if (gone) return;
    const bars = UPlot.paths.bars!({ size: [0.9, 40] });
    const drawn = new UPlot(
      {
        width: el.clientWidth || 600,
        height,
        legend: { show: true },
        cursor: { drag: { x: false, y: false } },
        scales: { x: { time: true } },
        axes: [
          { stroke: "#abb3bf", grid: { stroke: "rgba(255,255,255,0.06)" } },
          { stroke: "#abb3bf", grid: { stroke: "rgba(255,255,255,0.06)" }, size: 40 },
        ],
        series: [
          {},
          ...series.map((s) => {
            const name = seriesName(s);
            const color = levelColors[name.toLowerCase()] ?? "#72ca9b";
            return { label: name, stroke: color, fill: color, paths: bars, points: { show: false } };
          }),
        ],
      },
      alignSeries(series) as uPlot.AlignedData,
      el,
    );
    chart = drawn;
    observer = new ResizeObserver(() => drawn.setSize({ width: el.clientWidth || 600, height }));
    observer.observe(el);
    });
    return () => {
      gone = true;
      observer?.disconnect();
      chart?.destroy();
    };
  }, [series, height]);
  return <div className="volume-chart" ref={box} data-testid="volume-chart" />;
}
