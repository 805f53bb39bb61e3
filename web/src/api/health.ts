// Typed wrappers of the diagnostics and health commands: the live diagnostics stream, the
// health preferences and the accepted findings.
import { Channel, invoke } from "../bridge";
import type { WireError } from "./commands";

export type Severity = "critical" | "warning" | "info";
export type Category = "workloads" | "pods" | "nodes" | "network" | "storage" | "security";

export interface ObjectRef {
  kind: string;
  namespace: string | null;
  name: string;
  uid: string;
}

export interface Finding {
  id: string;
  rule: string;
  severity: Severity;
  object: ObjectRef;
  container: string | null;
  title: string;
  detail: string;
  suggestion: string;
  facts: { label: string; value: string }[];
  since: string | null;
}

export interface CategoryScore {
  category: Category;
  score: number | null;
  objects: number;
  critical: number;
  warnings: number;
  unchecked: boolean;
}

export interface FindingGroup {
  rule: string;
  title: string;
  severity: Severity;
  category: Category;
  suggestion: string;
  items: { id: string; object: ObjectRef; container: string | null; detail: string }[];
}

export interface NamespaceScore {
  namespace: string;
  score: number;
  critical: number;
  warnings: number;
}

export interface HealthReport {
  score: number;
  grade: string;
  categories: CategoryScore[];
  groups: FindingGroup[];
  namespaces: NamespaceScore[];
  accepted: number;
  excluded: string[];
  /** [seconds since the epoch, score] */
  trend: [number, number][];
}

export interface DiagnosticsEvent {
  type: "findings";
  findings: Finding[];
  ready: boolean;
  error: WireError | null;
  health: HealthReport | null;
}

export interface HealthPrefs {
  excluded: string[];
  registries: string[];
}

export type AcceptScope =
  | { scope: "rule" }
  | { scope: "namespace"; namespace: string }
  | { scope: "object"; kind: string; namespace: string | null; name: string };

/** An accepted finding as the commands give it: the scope's keys beside the others. */
export type Acceptance = {
  id: string;
  rule: string;
  title: string;
  reason: string;
  until: string | null;
  created: string;
} & AcceptScope;

export const diagnosticsWatch = (id: string, onEvent: Channel<DiagnosticsEvent>) =>
  invoke<number>("diagnostics_watch", { id, onEvent });
export const diagnosticsUnwatch = (subscription: number) =>
  invoke<null>("diagnostics_unwatch", { subscription });
export const healthPrefs = () => invoke<HealthPrefs>("health_prefs");
export const healthPrefsSave = (prefs: HealthPrefs) => invoke<HealthPrefs>("health_prefs_save", { prefs });
export const healthAccepted = (id: string) => invoke<Acceptance[]>("health_accepted", { id });
export const healthAccept = (id: string, acceptance: Acceptance) =>
  invoke<Acceptance>("health_accept", { id, acceptance });
export const healthUnaccept = (id: string, acceptance: string) =>
  invoke<null>("health_unaccept", { id, acceptance });
