// The cluster's metrics as range charts: CPU, memory and network per node, namespace or pod,
// and a free PromQL box, over a chosen time range, from a target of `monitoring_targets`.
import { Button, Callout, HTMLSelect, InputGroup, NonIdealState, Spinner, Tag } from "@blueprintjs/core";
import { useCallback, useEffect, useState } from "react";
import type { ClusterRecord } from "../../api/commands";
import * as obs from "../../api/observability";
import type { QueryResult } from "../../api/observability";
import { bytes } from "../../lib/format";
import { ErrorCallout } from "../ui";
import { RangeChart } from "./RangeChart";
import { TargetChoice, useTargets } from "./targets";

export const ranges: { label: string; seconds: number }[] = [
  { label: "Last 15 minutes", seconds: 900 },
  { label: "Last hour", seconds: 3600 },
  { label: "Last 6 hours", seconds: 6 * 3600 },
  { label: "Last 24 hours", seconds: 86400 },
  { label: "Last 7 days", seconds: 7 * 86400 },
];

type Grouping = "node" | "namespace" | "pod";

export function chartQueries(by: Grouping): { id: string; title: string; expr: string; unit: (v: number) => string }[] {
  const cores = (v: number) => `${v.toFixed(2)} cores`;
  const perSec = (v: number) => `${bytes(v)}/s`;
  if (by === "node")
    return [
      { id: "cpu", title: "CPU per node", expr: 'sum by (instance) (rate(node_cpu_seconds_total{mode!="idle"}[5m]))', unit: cores },
      { id: "memory", title: "Memory per node", expr: "sum by (instance) (node_memory_MemTotal_bytes - node_memory_MemAvailable_bytes)", unit: bytes },
      { id: "network", title: "Network received per node", expr: 'sum by (instance) (rate(node_network_receive_bytes_total{device!="lo"}[5m]))', unit: perSec },
    ];
  const label = by;
  const pick = (e: string) => (by === "pod" ? `topk(10, ${e})` : e);
  return [
    { id: "cpu", title: `CPU per ${by}`, expr: pick(`sum by (${label}) (rate(container_cpu_usage_seconds_total{container!=""}[5m]))`), unit: cores },
    { id: "memory", title: `Memory per ${by}`, expr: pick(`sum by (${label}) (container_memory_working_set_bytes{container!=""})`), unit: bytes },
    { id: "network", title: `Network received per ${by}`, expr: pick(`sum by (${label}) (rate(container_network_receive_bytes_total[5m]))`), unit: perSec },
  ];
}

function Chart({ title, result, unit, testId }: { title: string; result: QueryResult | undefined; unit?: (v: number) => string; testId: string }) {
  return (
    <div className="metric-chart" data-testid={testId}>
      <div className="metric-chart-title">
        {title} {result && !result.error && <Tag minimal>{result.series.length} series</Tag>}
      </div>
      {!result && <Spinner size={20} />}
      {result?.error && (
        <Callout intent="warning" title={result.error.message}>
          {result.error.detail}
        </Callout>
      )}
      {result && !result.error && result.series.length === 0 && <div className="muted">No data in this range.</div>}
      {result && !result.error && result.series.length > 0 && <RangeChart series={result.series} unit={unit} testId={`${testId}-plot`} />}
    </div>
  );
}

export function MetricsPage({ cluster }: { cluster: ClusterRecord }) {
  const { targets, error, target, chosen, setChosen } = useTargets(cluster.id);
  const [range, setRange] = useState(3600);
  const [by, setBy] = useState<Grouping>("namespace");
  const [results, setResults] = useState<Record<string, QueryResult>>({});
  const [queryError, setQueryError] = useState<unknown>(null);
  const [expr, setExpr] = useState("");
  const [free, setFree] = useState<{ expr: string; result?: QueryResult } | null>(null);

  const window_ = useCallback(() => {
    const end = Math.floor(Date.now() / 1000);
    return { start: end - range, end, step: Math.max(Math.ceil(range / 300), 15) };
  }, [range]);

  useEffect(() => {
    if (!target) return;
    setResults({});
    setQueryError(null);
    const { start, end, step } = window_();
    const queries = chartQueries(by);
    obs.monitoringQueryRange(cluster.id, obs.refOf(target), queries.map(({ id, expr }) => ({ id, expr })), start, end, step).then(
      (list) => setResults(Object.fromEntries(list.map((r) => [r.id, r]))),
      setQueryError,
    );
  }, [cluster.id, target, by, window_]);

  const runFree = useCallback(
    (text: string) => {
      if (!target || !text.trim()) return;
      setFree({ expr: text });
      const { start, end, step } = window_();
      obs.monitoringQueryRange(cluster.id, obs.refOf(target), [{ id: "free", expr: text }], start, end, step).then(
        (list) => setFree({ expr: text, result: list[0] }),
        (e) => setFree({ expr: text, result: { id: "free", series: [], error: { code: "internal", message: String((e as { message?: string })?.message ?? e), detail: null } } }),
      );
    },
    [cluster.id, target, window_],
  );
  useEffect(() => {
    if (free) runFree(free.expr);
    // The free query follows the range and the target; its text is kept.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [range, target]);

  return (
    <div data-testid="metrics-page" className="obs-page">
      <div className="list-head">
        <h3>Metrics</h3>
        {targets && targets.length > 0 && <TargetChoice targets={targets} chosen={chosen} setChosen={setChosen} />}
        <HTMLSelect data-testid="metrics-range" value={range} onChange={(e) => setRange(Number(e.currentTarget.value))}>
          {ranges.map((r) => (
            <option key={r.seconds} value={r.seconds}>
              {r.label}
            </option>
          ))}
        </HTMLSelect>
        <HTMLSelect data-testid="metrics-by" value={by} onChange={(e) => setBy(e.currentTarget.value as Grouping)}>
          <option value="node">Per node</option>
          <option value="namespace">Per namespace</option>
          <option value="pod">Per pod (top 10)</option>
        </HTMLSelect>
      </div>
      <ErrorCallout error={error} />
      {!targets && !error && <Spinner size={20} />}
      {targets && targets.length === 0 && (
        <NonIdealState icon="timeline-line-chart" title="No Prometheus in this cluster" description="Install the metrics stack on the Observability page, or set a central metrics store." />
      )}
      {target && (
        <>
          <div className="promql-box">
            <InputGroup
              data-testid="promql"
              className="mono"
              placeholder="PromQL, e.g. sum by (job) (up)"
              value={expr}
              onValueChange={setExpr}
              onKeyDown={(e) => e.key === "Enter" && runFree(expr)}
            />
            <Button data-testid="promql-run" icon="play" onClick={() => runFree(expr)} disabled={!expr.trim()}>
              Run
            </Button>
          </div>
          {free && <Chart title={free.expr} result={free.result} testId="chart-free" />}
          <ErrorCallout error={queryError} />
          <div className="metric-grid">
            {chartQueries(by).map((q) => (
              <Chart key={q.id} title={q.title} result={results[q.id]} unit={q.unit} testId={`chart-${q.id}`} />
            ))}
          </div>
        </>
      )}
    </div>
  );
}
