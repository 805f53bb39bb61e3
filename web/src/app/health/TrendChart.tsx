// The health score over the stored days, drawn by uPlot.
import { useEffect, useRef } from "react";
import type uPlot from "uplot";
import "uplot/dist/uPlot.min.css";

const day = 86400;

export function TrendChart({ points, height = 160 }: { points: [number, number][]; height?: number }) {
  const box = useRef<HTMLDivElement>(null);
  const chart = useRef<uPlot | null>(null);
  const data = useRef<[number[], number[]]>([[], []]);
  useEffect(() => {
    const el = box.current;
    if (!el) return;
    let plot: uPlot | null = null;
    let resize: ResizeObserver | null = null;
    let gone = false;
    // uPlot reads the screen's pixel ratio when it loads, so it is loaded with the first chart.
    void import("uplot").then(({ default: UPlot }) => {
      if (gone) return;
      plot = draw(UPlot, el);
    });
    return () => {
      gone = true;
      resize?.disconnect();
      plot?.destroy();
      chart.current = null;
    };

    function draw(UPlot: typeof uPlot, el: HTMLDivElement): uPlot {
    const plot = new UPlot(
      {
        width: Math.max(200, el.clientWidth),
        height,
        legend: { show: false },
        cursor: { drag: { x: false, y: false } },
        scales: {
          // One stored day, or a few close together, still get a span of days around them.
          x: { time: true, auto: false },
          y: { range: [0, 100] },
        },
        axes: [
          { stroke: "#abb3bf", grid: { stroke: "rgba(255,255,255,0.06)" }, ticks: { stroke: "rgba(255,255,255,0.1)" } },
          { stroke: "#abb3bf", grid: { stroke: "rgba(255,255,255,0.06)" }, ticks: { stroke: "rgba(255,255,255,0.1)" }, size: 40 },
        ],
        series: [{}, { label: "Score", stroke: "#4c90f0", width: 2, fill: "rgba(76,144,240,0.15)", points: { size: 5 } }],
      },
      [[], []],
      el,
    );
    chart.current = plot;
    show(plot, data.current);
    resize = new ResizeObserver(() => plot.setSize({ width: Math.max(200, el.clientWidth), height }));
    resize.observe(el);
    return plot;
    }
  }, [height]);
  useEffect(() => {
    data.current = [points.map((p) => p[0]), points.map((p) => p[1])];
    if (chart.current) show(chart.current, data.current);
  }, [points]);
  return <div className="trend-chart" ref={box} data-testid="health-trend" />;
}

// One stored day, or a few close together, still get a span of days around them.
function show(plot: uPlot, data: [number[], number[]]) {
  plot.setData(data, false);
  const times = data[0];
  if (times.length === 0) return;
  const first = Math.min(...times);
  const last = Math.max(...times);
  const pad = last - first < 2 * day ? day : 0;
  plot.setScale("x", { min: first - pad, max: last + pad });
}
