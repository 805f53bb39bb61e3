// Typed wrappers of the observability and monitoring commands.
import { invoke } from "../bridge";

export type Stack = "metrics" | "logs";

export type Storage =
  | { kind: "disk"; storageClass: string | null; sizeGi: number }
  | { kind: "s3"; endpoint: string; bucket: string; region: string; secret: string; pathStyle: boolean; storageClass: string | null };

export interface SetupChoices {
  stack: Stack;
  storage: Storage;
  retentionDays: number;
  registry: string | null;
  pullSecret: string | null;
  chartRepo: string | null;
  alertmanager: boolean;
}

export interface ComponentCost {
  name: string;
  perNode: boolean;
  count: number;
  cpuRequestM: number;
  memoryRequestMi: number;
  memoryLimitMi: number;
}

export interface ObservabilityPlan {
  nodes: number;
  pods: number;
  cost: {
    components: ComponentCost[];
    totalCpuM: number;
    totalMemoryRequestMi: number;
    totalMemoryLimitMi: number;
    suggestedDiskGi: number;
    diskBasis: string;
    logBytesPerSec: number | null;
    series: number | null;
  };
  images: { source: string; pulledFrom: string }[];
  rights: { what: string; allowed: boolean }[];
  values: { release: string; chart: string; version: string; yaml: string }[];
  commands: string;
  storageClasses: string[];
  defaultStorageClass: string | null;
}

export interface InstalledStack {
  stack: Stack;
  namespace: string;
  releases: string[];
  healthy: boolean;
  pods: number;
  podsReady: number;
  cpuMillis: number | null;
  memoryBytes: number | null;
  diskBytes: number;
  choices: SetupChoices | null;
}

export interface ObservabilityStatus {
  hasLogs: boolean;
  hasMetrics: boolean;
  installed: InstalledStack[];
}

export interface InstallProgress {
  pods: { name: string; ready: boolean; state: string }[];
  event: string | null;
}

export interface PromRef {
  namespace: string;
  name: string;
  port: string;
}

export interface MonitoringTarget extends PromRef {
  kind: string;
  version: string | null;
  error: { message: string } | null;
}

export interface PromSeries {
  labels: Record<string, string>;
  points: [number | null, number | null][];
}

export interface QueryResult {
  id: string;
  series: PromSeries[];
  error: { code: string; message: string; detail: string | null } | null;
}

export interface PromAlert {
  name: string;
  state: string;
  severity: string;
  summary: string;
  description: string;
  labels: Record<string, string>;
  activeAt: string | null;
  value: string | null;
}

export const observabilityPlan = (id: string, choices: SetupChoices, measure: number) =>
  invoke<ObservabilityPlan>("observability_plan", { id, choices, measure });
export const observabilityStatus = (id: string) => invoke<ObservabilityStatus>("observability_status", { id });
export const observabilityInstall = (id: string, choices: SetupChoices, logBytesPerSec: number | null, confirmation: string | null) =>
  invoke<string>("observability_install", { id, choices, logBytesPerSec, confirmation });
export const observabilityRemove = (id: string, stack: Stack, deleteData: boolean, confirmation: string | null) =>
  invoke<string>("observability_remove", { id, stack, deleteData, confirmation });
export const observabilityProgress = (id: string, stack: Stack) =>
  invoke<InstallProgress>("observability_progress", { id, stack });
export const monitoringTargets = (id: string) => invoke<MonitoringTarget[]>("monitoring_targets", { id });
export const monitoringQuery = (id: string, target: PromRef, queries: { id: string; expr: string }[]) =>
  invoke<QueryResult[]>("monitoring_query", { id, target, queries });
export const monitoringQueryRange = (
  id: string,
  target: PromRef,
  queries: { id: string; expr: string }[],
  start: number,
  end: number,
  step: number,
) => invoke<QueryResult[]>("monitoring_query_range", { id, target, queries, start, end, step });
export const monitoringAlerts = (id: string, target: PromRef) => invoke<PromAlert[]>("monitoring_alerts", { id, target });

export const refOf = (t: PromRef): PromRef => ({ namespace: t.namespace, name: t.name, port: t.port });
