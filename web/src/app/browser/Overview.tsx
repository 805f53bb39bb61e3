// The cluster's overview: object counts of the common kinds, its health at a glance and the
// usage of the nodes; an unreachable cluster is said to be so and tried again until it answers.
import { Button, Callout, Card, HTMLTable, Spinner } from "@blueprintjs/core";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import * as api from "../../api/commands";
import type { ClusterHealth, ClusterRecord, DiscoveredKind, MetricsReply } from "../../api/commands";
import { bytes } from "../../lib/format";
import { isAppError } from "../../bridge";
import { isUnreachable, retryDelay } from "../../lib/backoff";
import type { LinkTarget } from "../../lib/links";
import { ErrorCallout } from "../ui";
import { OverviewHealth, type OverviewOpen } from "./OverviewHealth";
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
  onLink,
}: {
  cluster: ClusterRecord;
  kinds: DiscoveredKind[];
  namespaces: string[];
  open: OverviewOpen;
  onLink: (l: LinkTarget) => void;
}) {
  const shown = useMemo(
    () => overviewKinds.map(([g, p]) => kinds.find((k) => k.group === g && k.plural === p)).filter((k): k is DiscoveredKind => !!k),
    [kinds],
  );
  const [counts, setCounts] = useState<(number | null)[] | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [metrics, setMetrics] = useState<MetricsReply | null>(null);
  const [health, setHealth] = useState<ClusterHealth | null>(null);
  const [round, setRound] = useState(0);
  const reach = useReachability();
  const load = useCallback(() => {
    if (shown.length === 0) return;
    setError(null);
    const failed = (e: unknown) => {
      setError(e);
      reach.failed(e);
    };
    api.resourceCounts(cluster.id, shown.map(targetOf), namespaces).then(async (c) => {
      // No count at all: the cluster may be down. The probe tells that from a refusal.
      if (c.length > 0 && c.every((n) => n === null)) {
        try {
          await api.clustersHealth(cluster.id);
        } catch (e) {
          if (isUnreachable(e)) return failed(e);
        }
      }
      setCounts(c);
      reach.answered();
    }, failed);
    api.clusterMetrics(cluster.id, namespaces).then(setMetrics, () => setMetrics(null));
    setRound((r) => r + 1);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [cluster.id, shown, namespaces.join(",")]);
  useEffect(load, [load]);
  useEffect(() => {
    api.clustersHealth(cluster.id).then(setHealth, (e) => {
      if (!isUnreachable(e)) setError(e);
    });
  }, [cluster.id, reach.recovered]);
  // An unreachable cluster is tried again, waiting longer each time, until it answers.
  useEffect(() => {
    if (reach.retryAt === null) return;
    const t = setTimeout(load, Math.max(0, reach.retryAt - Date.now()));
    return () => clearTimeout(t);
  }, [reach.retryAt, load]);
  const unreachable = reach.retryAt !== null;
  return (
    <div className="overview" data-testid="overview">
      <div className="list-head">
        <h3>Overview</h3>
        <Button size="small" variant="minimal" icon="refresh" onClick={load} aria-label="Count again" />
      </div>
      {unreachable ? <Unreachable cluster={cluster} error={error} retryAt={reach.retryAt!} attempt={reach.attempt} retry={load} /> : <ErrorCallout error={error} />}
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
      {counts && !unreachable && <OverviewHealth cluster={cluster} kinds={kinds} namespaces={namespaces} metrics={metrics} round={round} open={open} onLink={onLink} />}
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
      {metrics && !metrics.available && !unreachable && <p className="muted">This cluster serves no metrics (metrics-server is not installed).</p>}
    </div>
  );
}

/** Whether the cluster answers: after a failure to reach it, when to try again. */
function useReachability() {
  const attempts = useRef(0);
  const [retryAt, setRetryAt] = useState<number | null>(null);
  const [recovered, setRecovered] = useState(0);
  return {
    attempt: attempts.current,
    retryAt,
    recovered,
    answered: () => {
      if (attempts.current > 0) setRecovered((r) => r + 1);
      attempts.current = 0;
      setRetryAt(null);
    },
    failed: (e: unknown) => {
      if (!isUnreachable(e)) return;
      setRetryAt(Date.now() + retryDelay(attempts.current));
      attempts.current += 1;
    },
  };
}

function Unreachable({ cluster, error, retryAt, attempt, retry }: { cluster: ClusterRecord; error: unknown; retryAt: number; attempt: number; retry: () => void }) {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, []);
  const seconds = Math.max(0, Math.ceil((retryAt - now) / 1000));
  const message = isAppError(error) ? error.message : "";
  return (
    <Callout intent="danger" icon="offline" title={`${cluster.name} is unreachable`} data-testid="unreachable">
      <p>
        The cluster's API server did not answer{message ? ` (${message})` : ""}. Velor tries again in {seconds} s (attempt {attempt}), waiting longer
        each time, and shows the overview as soon as it answers.
      </p>
      <Button size="small" icon="refresh" onClick={retry} data-testid="retry-now">
        Try now
      </Button>
    </Callout>
  );
}
