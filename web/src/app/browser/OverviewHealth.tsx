// The cluster's health at a glance on the overview: CPU and memory used against what the
// nodes can give, nodes not ready, workloads below their replicas, pods in trouble by
// reason and the latest warning events; each leads into the list or object behind it.
import { Button, Card, HTMLTable, ProgressBar, Spinner, Tag } from "@blueprintjs/core";
import { useEffect, useMemo, useState } from "react";
import * as api from "../../api/commands";
import type { ClusterRecord, DiscoveredKind, KubeObject, MetricsReply, WatchTarget } from "../../api/commands";
import { age, bytes, podSummary } from "../../lib/format";
import { linksOf, type LinkTarget } from "../../lib/links";
import { cpuMillis, quantity } from "../../lib/quantity";
import { noteError } from "../../lib/session";
import { targetOf } from "./Browser";
import { nodeStatus } from "./columns";
import { initialView } from "./WindowTable";
import { usePageHidden, useWindow } from "./hooks";

export interface OverviewOpen {
  (kind: DiscoveredKind, filter?: string, quick?: string): void;
}

const find = (kinds: DiscoveredKind[], group: string, plural: string) => kinds.find((k) => k.group === group && k.plural === plural);

/** Lists a kind in the namespaces in view: one cluster-wide call, or one per namespace. */
async function listIn(clusterId: string, target: WatchTarget, namespaces: string[]): Promise<KubeObject[]> {
  if (namespaces.length === 0 || !target.namespaced) return api.resourceList(clusterId, target, {});
  const parts = await Promise.all(namespaces.map((n) => api.resourceList(clusterId, target, { namespace: n })));
  return parts.flat();
}

interface Below {
  kind: DiscoveredKind;
  object: KubeObject;
  ready: number;
  desired: number;
}

function below(kind: DiscoveredKind, o: KubeObject): Below | null {
  const status = (o.status ?? {}) as Record<string, number | undefined>;
  const spec = (o.spec ?? {}) as { replicas?: number };
  const desired = kind.plural === "daemonsets" ? (status.desiredNumberScheduled ?? 0) : (spec.replicas ?? 1);
  const ready = kind.plural === "daemonsets" ? (status.numberReady ?? 0) : (status.readyReplicas ?? 0);
  return ready < desired ? { kind, object: o, ready, desired } : null;
}

export function OverviewHealth({
  cluster,
  kinds,
  namespaces,
  metrics,
  round,
  open,
  onLink,
}: {
  cluster: ClusterRecord;
  kinds: DiscoveredKind[];
  namespaces: string[];
  metrics: MetricsReply | null;
  round: number;
  open: OverviewOpen;
  onLink: (l: LinkTarget) => void;
}) {
  const [nodes, setNodes] = useState<KubeObject[] | null>(null);
  const [workloads, setWorkloads] = useState<Below[] | null>(null);
  const nodeKind = find(kinds, "", "nodes");
  const podKind = find(kinds, "", "pods");
  const eventKind = find(kinds, "events.k8s.io", "events");
  const workloadKinds = useMemo(
    () => [find(kinds, "apps", "deployments"), find(kinds, "apps", "statefulsets"), find(kinds, "apps", "daemonsets")].filter((k): k is DiscoveredKind => !!k),
    [kinds],
  );
  const nsKey = namespaces.join(",");
  useEffect(() => {
    if (!nodeKind) return;
    api.resourceList(cluster.id, targetOf(nodeKind), {}).then(setNodes, (e) => {
      noteError(e);
      setNodes(null);
    });
  }, [cluster.id, nodeKind, round]);
  useEffect(() => {
    let live = true;
    Promise.all(workloadKinds.map((k) => listIn(cluster.id, targetOf(k), namespaces).then((list) => list.map((o) => below(k, o)))))
      .then((all) => live && setWorkloads(all.flat().filter((b): b is Below => !!b)))
      .catch((e) => {
        noteError(e);
        if (live) setWorkloads(null);
      });
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [cluster.id, workloadKinds, nsKey, round]);

  const capacity = useMemo(() => {
    if (!nodes) return null;
    let cpu = 0;
    let memory = 0;
    for (const n of nodes) {
      const a = ((n.status ?? {}) as { allocatable?: Record<string, string> }).allocatable ?? {};
      cpu += cpuMillis(a.cpu) ?? 0;
      memory += quantity(a.memory) ?? 0;
    }
    return { cpu, memory };
  }, [nodes]);
  const used = metrics?.available ? metrics.nodes.reduce((s, u) => ({ cpu: s.cpu + u.cpuMillis, memory: s.memory + u.memoryBytes }), { cpu: 0, memory: 0 }) : null;
  const notReady = nodes?.filter((n) => nodeStatus(n).startsWith("NotReady")) ?? [];

  return (
    <div className="health-grid" data-testid="overview-health">
      <Card className="health-card">
        <h4>Capacity</h4>
        {!capacity && <Spinner size={16} />}
        {capacity && (
          <>
            <UsageBar label="CPU" used={used?.cpu ?? null} total={capacity.cpu} show={(m) => `${(m / 1000).toFixed(1)} cores`} />
            <UsageBar label="Memory" used={used?.memory ?? null} total={capacity.memory} show={bytes} />
            {!used && <p className="muted">Usage needs metrics-server; allocatable is shown.</p>}
          </>
        )}
      </Card>
      <Card className="health-card">
        <h4>
          Nodes{" "}
          <Tag minimal round intent={notReady.length ? "danger" : "success"} data-testid="nodes-not-ready">
            {nodes ? `${notReady.length} not ready of ${nodes.length}` : "…"}
          </Tag>
        </h4>
        {notReady.slice(0, 6).map((n) => (
          <Button key={n.metadata.uid} size="small" variant="minimal" intent="danger" onClick={() => onLink({ relation: "Node", group: "", kind: "Node", namespace: null, name: n.metadata.name })}>
            {n.metadata.name}: {nodeStatus(n)}
          </Button>
        ))}
        {nodeKind && notReady.length > 0 && (
          <Button size="small" variant="minimal" onClick={() => open(nodeKind, "NotReady")}>
            All nodes not ready →
          </Button>
        )}
        {nodes && notReady.length === 0 && <p className="muted">Every node is ready.</p>}
      </Card>
      <Card className="health-card">
        <h4>
          Workloads below their replicas{" "}
          <Tag minimal round intent={workloads?.length ? "warning" : "success"} data-testid="workloads-below">
            {workloads ? workloads.length : "…"}
          </Tag>
        </h4>
        {workloads?.length === 0 && <p className="muted">Every workload has its replicas ready.</p>}
        {workloads && workloads.length > 0 && (
          <HTMLTable compact className="health-table">
            <tbody>
              {workloads.slice(0, 8).map((w) => (
                <tr key={w.object.metadata.uid}>
                  <td>
                    <a href="#workload" onClick={(e) => { e.preventDefault(); onLink({ relation: w.kind.kind, group: w.kind.group, kind: w.kind.kind, namespace: w.object.metadata.namespace ?? null, name: w.object.metadata.name }); }}>
                      {w.kind.kind} {w.object.metadata.namespace}/{w.object.metadata.name}
                    </a>
                  </td>
                  <td className="tone-warning">
                    {w.ready}/{w.desired}
                  </td>
                </tr>
              ))}
            </tbody>
          </HTMLTable>
        )}
      </Card>
      {podKind && <TroublePods cluster={cluster} kind={podKind} namespaces={namespaces} open={open} />}
      {eventKind && <WarningEvents cluster={cluster} kind={eventKind} namespaces={namespaces} open={open} onLink={onLink} />}
    </div>
  );
}

function UsageBar({ label, used, total, show }: { label: string; used: number | null; total: number; show: (n: number) => string }) {
  const share = used !== null && total > 0 ? used / total : null;
  return (
    <div className="usage-bar">
      <span className="usage-label">{label}</span>
      <ProgressBar value={share ?? 0} stripes={false} animate={false} intent={share === null ? "none" : share > 0.9 ? "danger" : share > 0.75 ? "warning" : "success"} />
      <span className="mono usage-figure">
        {used !== null ? `${show(used)} of ${show(total)} (${Math.round((share ?? 0) * 100)}%)` : `${show(total)} allocatable`}
      </span>
    </div>
  );
}

/** Pods that need attention, counted by their status, from a window of the backend. */
function TroublePods({ cluster, kind, namespaces, open }: { cluster: ClusterRecord; kind: DiscoveredKind; namespaces: string[]; open: OverviewOpen }) {
  const hidden = usePageHidden();
  const target = useMemo(() => targetOf(kind), [kind]);
  const view = useMemo(() => ({ ...initialView(true), quick: "attention", limit: 300 }), []);
  const now = useMemo(() => Date.now(), []);
  const context = useMemo(() => ({ now, problems: {}, metrics: [] }), [now]);
  const { model, round } = useWindow(cluster.id, target, namespaces, view, context, hidden);
  const reasons = useMemo(() => {
    const by = new Map<string, number>();
    if (model) for (let i = 0; i < Math.min(model.total, 300); i++) {
      const o = model.rowAt(i);
      if (o) by.set(podSummary(o).status, (by.get(podSummary(o).status) ?? 0) + 1);
    }
    return [...by].sort((a, b) => b[1] - a[1]);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [model, round]);
  const total = model?.ready ? model.total : null;
  return (
    <Card className="health-card">
      <h4>
        Pods in trouble{" "}
        <Tag minimal round intent={total ? "danger" : "success"} data-testid="pods-in-trouble">
          {total ?? "…"}
        </Tag>
      </h4>
      {total === 0 && <p className="muted">No pod needs attention.</p>}
      {reasons.map(([reason, n]) => (
        <Button key={reason} size="small" variant="minimal" intent="danger" onClick={() => open(kind, "", "attention")}>
          {reason}: {n}
        </Button>
      ))}
      {total !== null && total > 300 && <p className="muted">Reasons counted over the first 300.</p>}
    </Card>
  );
}

function WarningEvents({ cluster, kind, namespaces, open, onLink }: { cluster: ClusterRecord; kind: DiscoveredKind; namespaces: string[]; open: OverviewOpen; onLink: (l: LinkTarget) => void }) {
  const hidden = usePageHidden();
  const target = useMemo(() => targetOf(kind), [kind]);
  const view = useMemo(() => ({ ...initialView(false), quick: "attention", limit: 8 }), []);
  const now = useMemo(() => Date.now(), []);
  const context = useMemo(() => ({ now, problems: {}, metrics: [] }), [now]);
  const { model, round } = useWindow(cluster.id, target, namespaces, view, context, hidden);
  void round;
  const rows: KubeObject[] = [];
  if (model) for (let i = 0; i < Math.min(8, model.total); i++) {
    const o = model.rowAt(i);
    if (o) rows.push(o);
  }
  return (
    <Card className="health-card wide">
      <h4>
        Recent warning events{" "}
        <Tag minimal round intent={model?.total ? "warning" : "success"} data-testid="warning-events">
          {model?.ready ? model.total : "…"}
        </Tag>
        <Button size="small" variant="minimal" onClick={() => open(kind, "", "attention")}>
          All warnings →
        </Button>
      </h4>
      {model?.ready && rows.length === 0 && <p className="muted">No warning events.</p>}
      {rows.length > 0 && (
        <HTMLTable compact className="health-table">
          <tbody>
            {rows.map((e) => {
              const about = linksOf("Event", e)[0];
              const seen = String((e.series as { lastObservedTime?: string } | undefined)?.lastObservedTime ?? e.deprecatedLastTimestamp ?? e.eventTime ?? e.metadata.creationTimestamp ?? "");
              return (
                <tr key={e.metadata.uid}>
                  <td className="muted">{age(seen, Date.now())}</td>
                  <td className="tone-warning">{String(e.reason ?? "")}</td>
                  <td>
                    {about ? (
                      <a href="#object" onClick={(ev) => { ev.preventDefault(); onLink(about); }}>
                        {about.kind} {about.name}
                      </a>
                    ) : null}
                  </td>
                  <td className="event-note">{String(e.note ?? "")}</td>
                </tr>
              );
            })}
          </tbody>
        </HTMLTable>
      )}
    </Card>
  );
}
