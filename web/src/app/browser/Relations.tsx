// An object's relations in its detail: links to what it points at, a pod's chain of owners
// up to its top controller, and the pods of a workload (as a drill-down).
import { Button, HTMLTable, Spinner } from "@blueprintjs/core";
import { useEffect, useState } from "react";
import * as api from "../../api/commands";
import type { ClusterRecord, KubeObject, WatchTarget } from "../../api/commands";
import { podSummary } from "../../lib/format";
import { groupOf, linkLabel, linksOf, selectorFilter, type LinkTarget } from "../../lib/links";
import { statusTone } from "../../lib/quantity";
import { noteError } from "../../lib/session";
import { ErrorCallout } from "../ui";

const ownerKinds: Record<string, WatchTarget> = {
  ReplicaSet: { group: "apps", version: "v1", kind: "ReplicaSet", plural: "replicasets", namespaced: true },
  Deployment: { group: "apps", version: "v1", kind: "Deployment", plural: "deployments", namespaced: true },
  StatefulSet: { group: "apps", version: "v1", kind: "StatefulSet", plural: "statefulsets", namespaced: true },
  DaemonSet: { group: "apps", version: "v1", kind: "DaemonSet", plural: "daemonsets", namespaced: true },
  Job: { group: "batch", version: "v1", kind: "Job", plural: "jobs", namespaced: true },
  CronJob: { group: "batch", version: "v1", kind: "CronJob", plural: "cronjobs", namespaced: true },
};

type Owner = { apiVersion?: string; kind: string; name: string; controller?: boolean };
const controllerOf = (o: KubeObject): Owner | undefined => {
  const owners = (o.metadata.ownerReferences ?? []) as Owner[];
  return owners.find((r) => r.controller) ?? owners[0];
};

export function LinksRow({ kind, object, onLink }: { kind: string; object: KubeObject; onLink: (l: LinkTarget) => void }) {
  const links = linksOf(kind, object).filter((l) => l.name);
  if (links.length === 0) return null;
  return (
    <div className="links-row" data-testid="links">
      {links.map((l) => (
        <span key={`${l.relation}-${linkLabel(l)}`} className="link-item">
          <span className="muted">{l.relation}</span>
          <Button size="small" variant="minimal" intent="primary" endIcon="arrow-right" onClick={() => onLink(l)} data-testid={`link-${l.kind}`}>
            {linkLabel(l)}
          </Button>
        </span>
      ))}
    </div>
  );
}

/** A pod's owners from the nearest up: ReplicaSet, then Deployment, and so on. */
export function OwnerChain({ cluster, object, onLink }: { cluster: ClusterRecord; object: KubeObject; onLink: (l: LinkTarget) => void }) {
  const [chain, setChain] = useState<Owner[]>([]);
  useEffect(() => {
    let live = true;
    void (async () => {
      const found: Owner[] = [];
      let at = controllerOf(object);
      while (at && found.length < 5) {
        found.push(at);
        const target = ownerKinds[at.kind];
        if (!target) break;
        try {
          const list = await api.resourceList(cluster.id, target, { namespace: object.metadata.namespace ?? null, fieldSelector: `metadata.name=${at.name}` });
          const owner = list.find((o) => o.metadata.name === at!.name);
          at = owner ? controllerOf(owner) : undefined;
        } catch (e) {
          noteError(e);
          break;
        }
      }
      if (live) setChain(found);
    })();
    return () => {
      live = false;
    };
  }, [cluster.id, object]);
  if (chain.length < 2) return null;
  return (
    <div className="links-row" data-testid="owner-chain">
      <span className="muted">Owner chain</span>
      {chain.map((o, i) => (
        <span key={`${o.kind}/${o.name}`} className="link-item">
          {i > 0 && <span className="muted">→</span>}
          <Button
            size="small"
            variant="minimal"
            intent="primary"
            onClick={() => onLink({ relation: "Owner", group: groupOf(o.apiVersion), kind: o.kind, namespace: object.metadata.namespace ?? null, name: o.name })}
          >
            {o.kind} {o.name}
          </Button>
        </span>
      ))}
    </div>
  );
}

const podTarget: WatchTarget = { group: "", version: "v1", kind: "Pod", plural: "pods", namespaced: true };

/** The pods a workload selects, read again whenever the workload changes. */
export function WorkloadPods({ cluster, object, onLink }: { cluster: ClusterRecord; object: KubeObject; onLink: (l: LinkTarget) => void }) {
  const selector = selectorFilter(((object.spec as { selector?: { matchLabels?: unknown } } | undefined)?.selector ?? {}).matchLabels);
  const [pods, setPods] = useState<KubeObject[] | null>(null);
  const [error, setError] = useState<unknown>(null);
  useEffect(() => {
    if (!selector) return;
    let live = true;
    const read = () =>
      api.resourceList(cluster.id, podTarget, { namespace: object.metadata.namespace ?? null, labelSelector: selector.replace(/ /g, ",") }).then(
        (list) => live && setPods(list.sort((a, b) => a.metadata.name.localeCompare(b.metadata.name))),
        (e) => live && setError(e),
      );
    void read();
    // Pods start and stop after the workload itself changed.
    const again = setTimeout(read, 3000);
    return () => {
      live = false;
      clearTimeout(again);
    };
  }, [cluster.id, object.metadata.namespace, object.metadata.resourceVersion, selector]);
  if (!selector) return <p className="muted">This workload selects no pods by label.</p>;
  if (error) return <ErrorCallout error={error} title="The pods could not be read" />;
  if (!pods) return <Spinner size={20} />;
  if (pods.length === 0) return <p className="muted">No pods match {selector}.</p>;
  return (
    <HTMLTable compact striped className="pods-table" data-testid="workload-pods">
      <thead>
        <tr>
          <th>Pod</th>
          <th>Status</th>
          <th>Ready</th>
          <th>Restarts</th>
          <th>Node</th>
        </tr>
      </thead>
      <tbody>
        {pods.map((p) => {
          const s = podSummary(p);
          const node = String((p.spec as { nodeName?: string } | undefined)?.nodeName ?? "");
          return (
            <tr key={p.metadata.uid}>
              <td>
                <a href="#pod" onClick={(e) => { e.preventDefault(); onLink({ relation: "Pod", group: "", kind: "Pod", namespace: p.metadata.namespace ?? null, name: p.metadata.name }); }}>
                  {p.metadata.name}
                </a>
              </td>
              <td className={`tone-${statusTone(s.status) ?? "none"}`}>{s.status}</td>
              <td>{s.ready}</td>
              <td>{s.restarts}</td>
              <td>{node}</td>
            </tr>
          );
        })}
      </tbody>
    </HTMLTable>
  );
}
