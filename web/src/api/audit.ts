// Typed wrappers of the audit commands: the recent entries and the audit sink.
import { invoke } from "../bridge";

export interface AuditEntry {
  time: string;
  user: string;
  clusterId: string;
  clusterName: string;
  environment: string;
  action: string;
  group: string;
  version: string;
  kind: string;
  namespace: string | null;
  name: string;
  force: boolean;
  changeHash: string;
  error: string | null;
}

export type SinkTarget =
  | { kind: "elasticsearch"; url: string; index: string }
  | { kind: "loki"; url: string; labels: Record<string, string> };
export type SinkAuth = { kind: "none" } | { kind: "basic"; username: string } | { kind: "apiKey" };

export interface SinkConfig {
  enabled: boolean;
  target: SinkTarget;
  auth: SinkAuth;
}

export interface SinkStatus {
  config: SinkConfig | null;
  hasSecret: boolean;
  lastOk: string | null;
  lastError: string | null;
  shipped: number;
}

export const auditRecent = (limit: number) => invoke<AuditEntry[]>("audit_recent", { limit });
export const auditSinkGet = () => invoke<SinkStatus>("audit_sink_get");
export const auditSinkSet = (config: SinkConfig | null, secret: string | null) =>
  invoke<SinkStatus>("audit_sink_set", { config, secret });
export const auditSinkTest = (config: SinkConfig, secret: string | null) =>
  invoke<string>("audit_sink_test", { config, secret });
