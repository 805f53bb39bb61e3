// The columns of the resource tables, by kind; every kind gets name, namespace and age.
import type { KubeObject, Usage } from "../../api/commands";
import { age, bytes, podSummary } from "../../lib/format";
import { cpuMillis, quantity, statusTone, usedOf, type Tone } from "../../lib/quantity";

export interface Column {
  id: string;
  title: string;
  width: string;
  value: (o: KubeObject, now: number) => string | number;
  /** May give way in a narrow table: higher goes first; 0 or none stays. */
  drop?: number;
  /** A colour for the cell where the value means trouble or health. */
  tone?: (o: KubeObject, now: number) => Tone;
}

/** What the node columns show beside the objects: usage figures and pods per node. */
export interface NodeFacts {
  usage: Map<string, Usage>;
  pods: Map<string, number>;
}

const get = (o: KubeObject, path: string): unknown =>
  path.split(".").reduce<unknown>((v, k) => (v && typeof v === "object" ? (v as Record<string, unknown>)[k] : undefined), o);
const text = (v: unknown) => (v === undefined || v === null ? "" : typeof v === "object" ? JSON.stringify(v) : String(v));

const name: Column = { id: "name", title: "Name", width: "minmax(140px, 3fr)", value: (o) => o.metadata.name };
const namespace: Column = { id: "namespace", title: "Namespace", width: "minmax(90px, 1fr)", value: (o) => o.metadata.namespace ?? "", drop: 1 };
const ageColumn: Column = { id: "age", title: "Age", width: "52px", value: (o, now) => age(o.metadata.creationTimestamp, now), drop: 2 };
const controlledBy: Column = {
  id: "controlledBy",
  title: "Controlled by",
  width: "minmax(120px, 1.5fr)",
  drop: 3,
  value: (o) => {
    const owner = o.metadata.ownerReferences?.[0];
    return owner ? `${owner.kind}/${owner.name}` : "";
  },
};

function field(id: string, title: string, path: string, width = "minmax(90px, 1fr)"): Column {
  return { id, title, width, value: (o) => text(get(o, path)) };
}

/** "ready/desired" with a warning colour while a workload is below its replicas. */
function replicas(id: string, readyPath: string, desiredPath: string): Column {
  const counts = (o: KubeObject) => [Number(get(o, readyPath) ?? 0) || 0, Number(get(o, desiredPath) ?? 0) || 0];
  return {
    id,
    title: "Ready",
    width: "80px",
    value: (o) => counts(o).join("/"),
    tone: (o) => {
      const [ready, desired] = counts(o);
      return ready < desired ? "warning" : desired > 0 ? "success" : null;
    },
  };
}

type Condition = { type: string; status: string };
const conditionsOf = (o: KubeObject) => (get(o, "status.conditions") as Condition[] | undefined) ?? [];

export function nodeStatus(o: KubeObject): string {
  const ready = conditionsOf(o).find((c) => c.type === "Ready");
  const s = ready?.status === "True" ? "Ready" : "NotReady";
  return get(o, "spec.unschedulable") ? `${s},SchedulingDisabled` : s;
}

export function nodeRoles(o: KubeObject): string {
  const roles = Object.keys(o.metadata.labels ?? {})
    .filter((k) => k.startsWith("node-role.kubernetes.io/"))
    .map((k) => k.slice("node-role.kubernetes.io/".length))
    .filter(Boolean);
  return roles.length ? roles.sort().join(",") : "<none>";
}

/** The conditions other than Ready that are in trouble (pressure, network). */
function nodePressure(o: KubeObject): string {
  return conditionsOf(o)
    .filter((c) => c.type !== "Ready" && c.status === "True")
    .map((c) => c.type)
    .join(", ");
}

function nodeColumns(facts: NodeFacts | undefined): Column[] {
  const use = (o: KubeObject) => facts?.usage.get(o.metadata.name);
  const cpuText = (m: number) => (m >= 1000 ? `${(m / 1000).toFixed(1)}` : `${Math.round(m)}m`);
  return [
    { id: "status", title: "Status", width: "minmax(90px, 1fr)", value: nodeStatus, tone: (o) => statusTone(nodeStatus(o)) },
    { id: "roles", title: "Roles", width: "minmax(80px, 1fr)", value: nodeRoles, drop: 1 },
    {
      id: "cpu",
      title: "CPU used / allocatable",
      width: "minmax(130px, 1.2fr)",
      value: (o) => usedOf(use(o)?.cpuMillis ?? null, cpuMillis(get(o, "status.allocatable.cpu")), cpuText),
    },
    {
      id: "memory",
      title: "Memory used / allocatable",
      width: "minmax(150px, 1.3fr)",
      value: (o) => usedOf(use(o)?.memoryBytes ?? null, quantity(get(o, "status.allocatable.memory")), bytes),
    },
    {
      id: "pods",
      title: "Pods",
      width: "minmax(70px, 0.6fr)",
      value: (o) => {
        const n = facts?.pods.get(o.metadata.name);
        const cap = text(get(o, "status.capacity.pods"));
        return n === undefined ? (cap ? `? / ${cap}` : "") : `${n} / ${cap || "?"}`;
      },
    },
    { id: "conditions", title: "Conditions", width: "minmax(100px, 1fr)", drop: 2, value: nodePressure, tone: (o) => (nodePressure(o) ? "danger" : null) },
    {
      id: "taints",
      title: "Taints",
      width: "minmax(100px, 1fr)",
      drop: 2,
      value: (o) =>
        ((get(o, "spec.taints") as { key: string; value?: string; effect: string }[] | undefined) ?? [])
          .map((t) => `${t.key}${t.value ? `=${t.value}` : ""}:${t.effect}`)
          .join(", "),
    },
    { ...field("version", "Version", "status.nodeInfo.kubeletVersion", "minmax(80px, 0.8fr)"), drop: 3 },
  ];
}

const podStatus: Column = {
  id: "status",
  title: "Status",
  width: "minmax(96px, 1fr)",
  value: (o) => podSummary(o).status,
  tone: (o) => statusTone(podSummary(o).status),
};

const byKind: Record<string, Column[]> = {
  Pod: [
    { id: "ready", title: "Ready", width: "56px", value: (o) => podSummary(o).ready, drop: 2 },
    podStatus,
    { id: "restarts", title: "Restarts", width: "60px", value: (o) => podSummary(o).restarts, tone: (o) => (podSummary(o).restarts > 0 ? "warning" : null) },
    field("node", "Node", "spec.nodeName", "minmax(100px, 1.5fr)"),
    { ...field("ip", "IP", "status.podIP", "minmax(90px, 0.8fr)"), drop: 3 },
    controlledBy,
  ],
  Deployment: [replicas("ready", "status.readyReplicas", "spec.replicas"), field("updated", "Up to date", "status.updatedReplicas", "90px"), field("available", "Available", "status.availableReplicas", "80px")],
  StatefulSet: [replicas("ready", "status.readyReplicas", "spec.replicas")],
  ReplicaSet: [field("desired", "Desired", "spec.replicas", "72px"), replicas("ready", "status.readyReplicas", "spec.replicas"), controlledBy],
  DaemonSet: [field("desired", "Desired", "status.desiredNumberScheduled", "72px"), replicas("ready", "status.numberReady", "status.desiredNumberScheduled")],
  Service: [field("type", "Type", "spec.type"), field("clusterIP", "Cluster IP", "spec.clusterIP"), { id: "selector", title: "Selector", width: "minmax(120px, 1.5fr)", value: (o) => Object.entries((get(o, "spec.selector") as Record<string, string>) ?? {}).map(([k, v]) => `${k}=${v}`).join(" ") }],
  Node: [],
  Event: [field("type", "Type", "type", "80px"), field("reason", "Reason", "reason"), field("note", "Message", "note", "minmax(200px, 3fr)")],
  CronJob: [field("schedule", "Schedule", "spec.schedule"), field("suspend", "Suspended", "spec.suspend", "90px")],
  Job: [field("succeeded", "Succeeded", "status.succeeded", "90px"), controlledBy],
  Secret: [field("type", "Type", "type")],
  Namespace: [{ id: "phase", title: "Status", width: "minmax(90px, 1fr)", value: (o) => text(get(o, "status.phase")), tone: (o) => statusTone(text(get(o, "status.phase"))) }],
  PersistentVolumeClaim: [{ id: "phase", title: "Status", width: "minmax(90px, 1fr)", value: (o) => text(get(o, "status.phase")), tone: (o) => statusTone(text(get(o, "status.phase"))) }, field("volume", "Volume", "spec.volumeName", "minmax(120px, 1.5fr)")],
};

export function columnsFor(kind: string, namespaced: boolean, facts?: NodeFacts): Column[] {
  const own = kind === "Node" ? nodeColumns(facts) : (byKind[kind] ?? []);
  return [name, ...(namespaced ? [namespace] : []), ...own, ageColumn];
}

export function gridTemplate(columns: Column[]): string {
  return columns.map((c) => c.width).join(" ");
}

/** The warning count of each row (warning events and diagnostics findings about it). */
export function warningsColumn(problems: Record<string, number>): Column {
  return {
    id: "problems",
    title: "Warnings",
    width: "72px",
    drop: 2,
    value: (o) => problems[o.metadata.uid] ?? "",
    tone: (o) => ((problems[o.metadata.uid] ?? 0) > 0 ? "danger" : null),
  };
}

/** The kind's columns with the warnings column before the age. */
export function withWarnings(columns: Column[], problems: Record<string, number> | undefined): Column[] {
  if (!problems) return columns;
  const at = columns.findIndex((c) => c.id === "age");
  const out = [...columns];
  out.splice(at < 0 ? out.length : at, 0, warningsColumn(problems));
  return out;
}
