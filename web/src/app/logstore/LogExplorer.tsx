// The log explorer of one cluster: the store (central or found), a label or field picker with
// its values, the query, the time range, the volume histogram and the lines.
import { Button, Callout, FormGroup, HTMLSelect, InputGroup, NonIdealState, Spinner } from "@blueprintjs/core";
import { useCallback, useEffect, useState } from "react";
import type { ClusterRecord } from "../../api/commands";
import { ErrorCallout } from "../ui";
import * as ls from "./api";
import { LogLinesView } from "./LogLinesView";
import { lokiQueryFor, maxShownLines, rangeTimes, ranges, selectorOf, volumeStep, type PodFilter } from "./logic";
import { VolumeChart } from "./VolumeChart";


export function LogExplorer({ cluster, pod }: { cluster: ClusterRecord; pod?: PodFilter | null }) {
  const [targets, setTargets] = useState<ls.LogTarget[] | null>(null);
  const [targetsError, setTargetsError] = useState<unknown>(null);
  const [targetId, setTargetId] = useState<string>("");
  const [range, setRange] = useState(3600);
  const [expr, setExpr] = useState(lokiQueryFor(pod ?? null));
  const [esNamespace, setEsNamespace] = useState(pod?.namespace ?? "");
  const [esPod, setEsPod] = useState(pod?.pod ?? "");
  const [esText, setEsText] = useState("");
  const [labels, setLabels] = useState<string[]>([]);
  const [label, setLabel] = useState("");
  const [values, setValues] = useState<string[]>([]);
  const [lines, setLines] = useState<ls.LogLines | null>(null);
  const [volume, setVolume] = useState<ls.Series[]>([]);
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<unknown>(null);

  useEffect(() => {
    setTargetsError(null);
    ls.logstoreTargets(cluster.id).then(
      (list) => {
        setTargets(list);
        setTargetId((old) => old || list[0]?.id || "");
      },
      setTargetsError,
    );
  }, [cluster.id]);
  const target = targets?.find((t) => t.id === targetId) ?? null;
  const isLoki = target?.kind === "loki";

  useEffect(() => {
    setLabels([]);
    setLabel("");
    setValues([]);
    if (!target) return;
    const { start, end } = rangeTimes(range);
    ls.logstoreLabels(cluster.id, target.id, null, start, end).then(setLabels, () => setLabels([]));
  }, [cluster.id, target, range]);

  useEffect(() => {
    setValues([]);
    if (!target || !label) return;
    const { start, end } = rangeTimes(range);
    ls.logstoreLabels(cluster.id, target.id, label, start, end).then(setValues, () => setValues([]));
  }, [cluster.id, target, label, range]);

  const pickValue = (value: string) => {
    if (isLoki) {
      const selector = `{${label}=${JSON.stringify(value)}}`;
      setExpr(selector);
    } else if (/namespace/.test(label)) setEsNamespace(value);
    else if (/pod/.test(label)) setEsPod(value);
    else setEsText(value);
  };

  const run = useCallback(async () => {
    if (!target) return;
    setRunning(true);
    setError(null);
    const { start, end } = rangeTimes(range);
    const step = volumeStep(range);
    try {
      if (target.kind === "loki") {
        const selector = selectorOf(expr);
        const [found, series] = await Promise.all([
          ls.logstoreLines(cluster.id, target.id, { expr, start, end, limit: maxShownLines, backward: true }),
          selector
            ? ls.logstoreSeries(cluster.id, target.id, `sum by (detected_level) (count_over_time(${selector}[${step}s]))`, start, end, step).catch(() => [])
            : Promise.resolve([]),
        ]);
        setLines(found);
        setVolume(series);
      } else {
        const query: ls.EsQuery = {
          selector: { namespace: esNamespace || null, pod: esPod || null },
          start,
          end,
          limit: maxShownLines,
          text: esText || null,
        };
        const [found, series] = await Promise.all([
          ls.logstoreEsLines(cluster.id, target.id, query),
          ls.logstoreEsVolume(cluster.id, target.id, query, step),
        ]);
        setLines(found);
        setVolume(series);
      }
    } catch (e) {
      setError(e);
      setLines(null);
      setVolume([]);
    } finally {
      setRunning(false);
    }
  }, [cluster.id, target, range, expr, esNamespace, esPod, esText]);

  if (targetsError) return <ErrorCallout error={targetsError} title="The log stores could not be listed" />;
  if (!targets) return <Spinner size={24} />;
  if (targets.length === 0)
    return (
      <NonIdealState
        icon="search-template"
        title="No log store"
        description="Set a central log store in the log-store settings, or install Loki, Elasticsearch or OpenSearch in the cluster."
      />
    );

  return (
    <div className="log-explorer" data-testid="log-explorer">
      <div className="explorer-bar">
        <FormGroup label="Store" inline>
          <HTMLSelect
            value={targetId}
            data-testid="explorer-target"
            onChange={(e) => setTargetId(e.currentTarget.value)}
            options={targets.map((t) => ({ value: t.id, label: t.central ? `${t.label} (${t.place})` : `${t.label}: ${t.place}` }))}
          />
        </FormGroup>
        <FormGroup label={isLoki ? "Label" : "Field"} inline>
          <HTMLSelect
            value={label}
            data-testid="explorer-label"
            onChange={(e) => setLabel(e.currentTarget.value)}
            options={[{ value: "", label: "Choose" }, ...labels.map((l) => ({ value: l, label: l }))]}
          />
        </FormGroup>
        {values.length > 0 && (
          <HTMLSelect
            value=""
            data-testid="explorer-value"
            onChange={(e) => pickValue(e.currentTarget.value)}
            options={[{ value: "", label: "Value" }, ...values.map((v) => ({ value: v, label: v }))]}
          />
        )}
        <HTMLSelect
          value={range}
          data-testid="explorer-range"
          onChange={(e) => setRange(Number(e.currentTarget.value))}
          options={ranges.map((r) => ({ value: r.seconds, label: r.label }))}
        />
      </div>
      <div className="explorer-query">
        {isLoki ? (
          <InputGroup
            fill
            className="mono"
            leftIcon="code"
            value={expr}
            data-testid="explorer-query"
            onValueChange={setExpr}
            onKeyDown={(e) => e.key === "Enter" && run()}
          />
        ) : (
          <>
            <InputGroup placeholder="namespace" value={esNamespace} data-testid="explorer-es-namespace" onValueChange={setEsNamespace} />
            <InputGroup placeholder="pod" value={esPod} data-testid="explorer-es-pod" onValueChange={setEsPod} />
            <InputGroup
              fill
              placeholder="text the lines contain"
              value={esText}
              data-testid="explorer-es-text"
              onValueChange={setEsText}
              onKeyDown={(e) => e.key === "Enter" && run()}
            />
          </>
        )}
        <Button intent="primary" icon="play" loading={running} data-testid="explorer-run" onClick={run}>
          Run
        </Button>
      </div>
      {error !== null && <ErrorCallout error={error} />}
      {volume.length > 0 && <VolumeChart series={volume} />}
      {lines && <LogLinesView lines={lines} />}
      {!lines && !error && !running && (
        <Callout className="slim" icon="info-sign">
          Choose a store and a query, then Run.
        </Callout>
      )}
    </div>
  );
}
