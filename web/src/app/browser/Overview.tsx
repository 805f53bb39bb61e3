// The cluster's overview: object counts of the common kinds and the usage of the nodes.
import { Button, Card, HTMLTable, Spinner } from "@blueprintjs/core";
import { useCallback, useEffect, useMemo, useState } from "react";
import * as api from "../../api/commands";
import type { ClusterHealth, ClusterRecord, DiscoveredKind, MetricsReply } from "../../api/commands";
import { bytes } from "../../lib/format";
import { ErrorCallout } from "../ui";
import { HealthView } from "../clusters/ClusterRail";
import { targetOf } from "./Browser";
import { HealthCard } from "../health/HealthBadge";

const overviewKinds = [
  ["", "nodes"],
  ["", "namespaces"],
  ["", "pods"],
  ["apps", "deployments"],
  ["apps", "statefulsets"],
  ["apps", "daemonsets"],
  ["batch", "jobs"],
  ["batch", "cronjobs"],
  ["", "services"],
  ["networking.k8s.io", "ingresses"],
  ["", "configmaps"],
  ["", "secrets"],
  ["", "persistentvolumeclaims"],
];

function plural(kind: string): string {
  if (/(s|x|ch|sh)$/.test(kind)) return `${kind}es`;
  if (/[^aeiou]y$/.test(kind)) return `${kind.slice(0, -1)}ies`;
  return `${kind}s`;
}

export function Overview({
  cluster,
  kinds,
  namespaces,
  open,
}: {
  cluster: ClusterRecord;
  kinds: DiscoveredKind[];
  namespaces: string[];
  open: (k: DiscoveredKind) => void;
}) {
  const shown = useMemo(
    () => overviewKinds.map(([g, p]) => kinds.find((k) => k.group === g && k.plural === p)).filter((k): k is DiscoveredKind => !!k),
    [kinds],
  );
  const [counts, setCounts] = useState<(number | null)[] | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [metrics, setMetrics] = useState<MetricsReply | null>(null);
  const [health, setHealth] = useState<ClusterHealth | null>(null);
  const load = useCallback(() => {
    if (shown.length === 0) return;
    setError(null);
    api.resourceCounts(cluster.id, shown.map(targetOf), namespaces).then(setCounts, setError);
    api.clusterMetrics(cluster.id, namespaces).then(setMetrics, () => setMetrics(null));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [cluster.id, shown, namespaces.join(",")]);
  useEffect(load, [load]);
  useEffect(() => {
    api.clustersHealth(cluster.id).then(setHealth, setError);
  }, [cluster.id]);
  return (
    <div className="overview" data-testid="overview">
      <div className="list-head">
        <h3>Overview</h3>
        <Button size="small" variant="minimal" icon="refresh" onClick={load} aria-label="Count again" />
      </div>
      <ErrorCallout error={error} />
      {shown.length > 0 && !counts && !error && <Spinner size={20} />}
      <div className="count-cards">
        {counts &&
          shown.map((k, i) => (
            <Card key={k.plural} interactive className="count-card" onClick={() => open(k)} data-testid={`count-${k.plural}`}>
              <div className="count-value">{counts[i] ?? "—"}</div>
              <div className="muted">{plural(k.kind)}</div>
            </Card>
          ))}
      </div>
      <HealthCard clusterId={cluster.id} />
      {health && (
        <Card className="overview-card">
          <h4>Connection</h4>
          <HealthView health={health} />
        </Card>
      )}
      {metrics?.available && metrics.nodes.length > 0 && (
        <Card className="overview-card">
          <h4>Node usage</h4>
          <HTMLTable compact striped>
            <thead>
              <tr>
                <th>Node</th>
                <th>CPU</th>
                <th>Memory</th>
              </tr>
            </thead>
            <tbody>
              {metrics.nodes.map((n) => (
                <tr key={n.name}>
                  <td>{n.name}</td>
                  <td>{Math.round(n.cpuMillis)}m</td>
                  <td>{bytes(n.memoryBytes)}</td>
                </tr>
              ))}
            </tbody>
          </HTMLTable>
        </Card>
      )}
      {metrics && !metrics.available && <p className="muted">This cluster serves no metrics (metrics-server is not installed).</p>}
    </div>
  );
}
