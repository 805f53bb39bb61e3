// The columns of the resource tables, by kind; every kind gets name, namespace and age.
import type { KubeObject } from "../../api/commands";
import { age, podSummary } from "../../lib/format";

export interface Column {
  id: string;
  title: string;
  width: string;
  value: (o: KubeObject, now: number) => string | number;
}

const get = (o: KubeObject, path: string): unknown =>
  path.split(".").reduce<unknown>((v, k) => (v && typeof v === "object" ? (v as Record<string, unknown>)[k] : undefined), o);
const text = (v: unknown) => (v === undefined || v === null ? "" : typeof v === "object" ? JSON.stringify(v) : String(v));

const name: Column = { id: "name", title: "Name", width: "minmax(200px, 3fr)", value: (o) => o.metadata.name };
const namespace: Column = { id: "namespace", title: "Namespace", width: "minmax(120px, 1fr)", value: (o) => o.metadata.namespace ?? "" };
const ageColumn: Column = { id: "age", title: "Age", width: "70px", value: (o, now) => age(o.metadata.creationTimestamp, now) };

function field(id: string, title: string, path: string, width = "minmax(90px, 1fr)"): Column {
  return { id, title, width, value: (o) => text(get(o, path)) };
}

const byKind: Record<string, Column[]> = {
  Pod: [
    { id: "ready", title: "Ready", width: "70px", value: (o) => podSummary(o).ready },
    { id: "status", title: "Status", width: "minmax(110px, 1fr)", value: (o) => podSummary(o).status },
    { id: "restarts", title: "Restarts", width: "80px", value: (o) => podSummary(o).restarts },
    field("node", "Node", "spec.nodeName"),
  ],
  Deployment: [
    { id: "ready", title: "Ready", width: "80px", value: (o) => `${text(get(o, "status.readyReplicas")) || 0}/${text(get(o, "spec.replicas")) || 0}` },
    field("updated", "Up to date", "status.updatedReplicas", "90px"),
  ],
  StatefulSet: [
    { id: "ready", title: "Ready", width: "80px", value: (o) => `${text(get(o, "status.readyReplicas")) || 0}/${text(get(o, "spec.replicas")) || 0}` },
  ],
  ReplicaSet: [field("desired", "Desired", "spec.replicas", "80px"), field("ready", "Ready", "status.readyReplicas", "80px")],
  DaemonSet: [field("desired", "Desired", "status.desiredNumberScheduled", "80px"), field("ready", "Ready", "status.numberReady", "80px")],
  Service: [field("type", "Type", "spec.type"), field("clusterIP", "Cluster IP", "spec.clusterIP")],
  Node: [
    {
      id: "status",
      title: "Status",
      width: "minmax(90px, 1fr)",
      value: (o) => {
        const conditions = (get(o, "status.conditions") as { type: string; status: string }[] | undefined) ?? [];
        const ready = conditions.find((c) => c.type === "Ready");
        const s = ready?.status === "True" ? "Ready" : "NotReady";
        return get(o, "spec.unschedulable") ? `${s},SchedulingDisabled` : s;
      },
    },
    field("version", "Version", "status.nodeInfo.kubeletVersion"),
  ],
  Event: [field("type", "Type", "type", "80px"), field("reason", "Reason", "reason"), field("note", "Message", "note", "minmax(200px, 3fr)")],
  CronJob: [field("schedule", "Schedule", "spec.schedule"), field("suspend", "Suspended", "spec.suspend", "90px")],
  Job: [field("succeeded", "Succeeded", "status.succeeded", "90px")],
  Secret: [field("type", "Type", "type")],
  Namespace: [field("phase", "Status", "status.phase")],
};

export function columnsFor(kind: string, namespaced: boolean): Column[] {
  return [name, ...(namespaced ? [namespace] : []), ...(byKind[kind] ?? []), ageColumn];
}

export function gridTemplate(columns: Column[]): string {
  return columns.map((c) => c.width).join(" ");
}
