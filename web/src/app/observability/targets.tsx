// The Prometheus targets of a cluster, as a choice shared by the metrics and alerts pages.
import { HTMLSelect } from "@blueprintjs/core";
import { useEffect, useState } from "react";
import * as obs from "../../api/observability";
import type { MonitoringTarget } from "../../api/observability";

export const targetKey = (t: obs.PromRef) => `${t.namespace}/${t.name}:${t.port}`;

export function useTargets(clusterId: string) {
  const [targets, setTargets] = useState<MonitoringTarget[] | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [chosen, setChosen] = useState<string>("");
  useEffect(() => {
    setTargets(null);
    setError(null);
    obs.monitoringTargets(clusterId).then((list) => {
      setTargets(list);
      setChosen((c) => c || (list[0] ? targetKey(list[0]) : ""));
    }, setError);
  }, [clusterId]);
  const target = targets?.find((t) => targetKey(t) === chosen) ?? null;
  return { targets, error, target, chosen, setChosen };
}

export function TargetChoice({ targets, chosen, setChosen }: { targets: MonitoringTarget[]; chosen: string; setChosen: (v: string) => void }) {
  return (
    <HTMLSelect data-testid="metrics-target" value={chosen} onChange={(e) => setChosen(e.currentTarget.value)}>
      {targets.map((t) => (
        <option key={targetKey(t)} value={targetKey(t)}>
          {t.name === "central" && !t.namespace ? "Central store" : `${t.namespace}/${t.name}:${t.port}`} · {t.kind}
          {t.version ? ` · ${t.version}` : t.error ? ` · ${t.error.message}` : ""}
        </option>
      ))}
    </HTMLSelect>
  );
}
