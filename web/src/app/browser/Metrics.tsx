// An object's usage in its detail: CPU and memory against the pod's requests and limits (a
// node's allocatable), and a short history kept while the detail is open, drawn as a chart.
import { HTMLTable, Spinner } from "@blueprintjs/core";
import { useEffect, useRef, useState } from "react";
import type uPlot from "uplot";
import "uplot/dist/uPlot.min.css";
import * as api from "../../api/commands";
import type { ClusterRecord, KubeObject } from "../../api/commands";
import { bytes } from "../../lib/format";
import { cpuMillis, quantity } from "../../lib/quantity";
import { ErrorCallout } from "../ui";

const everyMs = 15000;
const keep = 40;

interface Sample {
  at: number;
  cpu: number;
  memory: number;
}

/** The sums of the containers' requests and limits; null where a container gives none. */
export function podResources(pod: KubeObject) {
  const containers = ((pod.spec as { containers?: { resources?: { requests?: Record<string, string>; limits?: Record<string, string> } }[] } | undefined)?.containers ?? []);
  const sum = (pick: (c: (typeof containers)[number]) => number | null) => {
    let total = 0;
    for (const c of containers) {
      const v = pick(c);
      if (v === null) return null;
      total += v;
    }
    return containers.length ? total : null;
  };
  return {
    cpuRequest: sum((c) => cpuMillis(c.resources?.requests?.cpu)),
    cpuLimit: sum((c) => cpuMillis(c.resources?.limits?.cpu)),
    memoryRequest: sum((c) => quantity(c.resources?.requests?.memory)),
    memoryLimit: sum((c) => quantity(c.resources?.limits?.memory)),
  };
}

const pct = (used: number, of: number | null) => (of ? ` (${Math.round((used / of) * 100)}%)` : "");
const cpu = (m: number | null) => (m === null ? "—" : `${Math.round(m)}m`);

export function Metrics({ cluster, object, node }: { cluster: ClusterRecord; object: KubeObject; node: boolean }) {
  const [samples, setSamples] = useState<Sample[]>([]);
  const [available, setAvailable] = useState<boolean | null>(null);
  const [missing, setMissing] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const name = object.metadata.name;
  const ns = object.metadata.namespace;
  useEffect(() => {
    let live = true;
    const read = () =>
      api.clusterMetrics(cluster.id, node || !ns ? [] : [ns]).then(
        (m) => {
          if (!live) return;
          setError(null);
          setAvailable(m.available);
          const u = (node ? m.nodes : m.pods).find((x) => x.name === name && (node || x.namespace === ns));
          setMissing(!u);
          if (u) setSamples((old) => [...old, { at: Date.now() / 1000, cpu: u.cpuMillis, memory: u.memoryBytes }].slice(-keep));
        },
        (e) => live && setError(e),
      );
    void read();
    const t = setInterval(read, everyMs);
    return () => {
      live = false;
      clearInterval(t);
    };
  }, [cluster.id, node, name, ns]);
  if (error && samples.length === 0) return <ErrorCallout error={error} title="The metrics could not be read" />;
  if (available === null) return <Spinner size={20} />;
  if (!available) return <p className="muted">This cluster serves no metrics (metrics-server is not installed).</p>;
  if (missing && samples.length === 0) return <p className="muted">No usage figures for this object yet.</p>;
  const last = samples[samples.length - 1];
  const r = node
    ? {
        cpuRequest: null,
        cpuLimit: cpuMillis((object.status as { allocatable?: Record<string, string> } | undefined)?.allocatable?.cpu),
        memoryRequest: null,
        memoryLimit: quantity((object.status as { allocatable?: Record<string, string> } | undefined)?.allocatable?.memory),
      }
    : podResources(object);
  return (
    <div data-testid="metrics">
      <HTMLTable compact>
        <thead>
          <tr>
            <th />
            <th>Used</th>
            {!node && <th>Requested</th>}
            <th>{node ? "Allocatable" : "Limit"}</th>
          </tr>
        </thead>
        <tbody>
          <tr>
            <th>CPU</th>
            <td>
              {cpu(last?.cpu ?? null)}
              {last && pct(last.cpu, r.cpuLimit ?? r.cpuRequest)}
            </td>
            {!node && <td>{cpu(r.cpuRequest)}</td>}
            <td>{r.cpuLimit === null ? "none" : cpu(r.cpuLimit)}</td>
          </tr>
          <tr>
            <th>Memory</th>
            <td>
              {last ? bytes(last.memory) : "—"}
              {last && pct(last.memory, r.memoryLimit ?? r.memoryRequest)}
            </td>
            {!node && <td>{r.memoryRequest === null ? "—" : bytes(r.memoryRequest)}</td>}
            <td>{r.memoryLimit === null ? "none" : bytes(r.memoryLimit)}</td>
          </tr>
        </tbody>
      </HTMLTable>
      <UsageChart title="CPU (millicores)" samples={samples} pick={(s) => s.cpu} lines={[r.cpuRequest, r.cpuLimit]} />
      <UsageChart title="Memory (MiB)" samples={samples} pick={(s) => s.memory / 2 ** 20} lines={[r.memoryRequest === null ? null : r.memoryRequest / 2 ** 20, r.memoryLimit === null ? null : r.memoryLimit / 2 ** 20]} />
      <p className="muted">A sample every {everyMs / 1000} seconds while this detail is open.</p>
    </div>
  );
}

/** A small line chart of one figure over the samples, with the request and limit as flat lines. */
function UsageChart({ title, samples, pick, lines }: { title: string; samples: Sample[]; pick: (s: Sample) => number; lines: (number | null)[] }) {
  const box = useRef<HTMLDivElement>(null);
  const plot = useRef<uPlot | null>(null);
  const [request, limit] = lines;
  useEffect(() => {
    const el = box.current;
    if (!el) return;
    let gone = false;
    // The chart library is loaded with the first chart.
    void import("uplot").then(({ default: UPlot }) => {
      if (gone) return;
      draw(UPlot, el);
    });
    return () => {
      gone = true;
      plot.current?.destroy();
      plot.current = null;
    };
  }, [title, request, limit]);
  const draw = (UPlot: typeof uPlot, el: HTMLDivElement) => {
    const series: uPlot.Series[] = [{}, { label: "used", stroke: "#4c90f0", width: 2, fill: "rgba(76,144,240,0.15)" }];
    if (request !== null) series.push({ label: "request", stroke: "#d1980b", dash: [4, 4] });
    if (limit !== null) series.push({ label: "limit", stroke: "#e76a6e", dash: [4, 4] });
    const axis = { stroke: "#abb3bf", grid: { stroke: "rgba(255,255,255,0.06)" }, ticks: { stroke: "rgba(255,255,255,0.1)" } };
    plot.current = new UPlot(
      { title, width: Math.max(280, el.clientWidth), height: 150, series, axes: [axis, axis], legend: { show: true }, cursor: { show: true } },
      dataOf(),
      el,
    );
  };
  const dataOf = () => {
    const xs = samples.map((s) => s.at);
    const data: number[][] = [xs, samples.map(pick)];
    if (request !== null) data.push(xs.map(() => request));
    if (limit !== null) data.push(xs.map(() => limit));
    return data as uPlot.AlignedData;
  };
  useEffect(() => {
    plot.current?.setData(dataOf());
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [samples]);
  return <div className="usage-chart" ref={box} data-testid="usage-chart" />;
}
