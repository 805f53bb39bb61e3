// The log-store commands: store settings of a cluster, the targets, the store test and the
// log queries of Loki and of Elasticsearch/OpenSearch.
import { invoke } from "../../bridge";

export type StoreKind = "loki" | "elasticsearch" | "openSearch" | "prometheus";
export type LogStoreKind = "loki" | "elasticsearch" | "openSearch";

export type StoreAuth =
  | { kind: "none" }
  | { kind: "apiKey"; namespace: string; name: string; key: string }
  | { kind: "basic"; namespace: string; name: string; userKey: string; passwordKey: string }
  | { kind: "bearer"; namespace: string; name: string; key: string };

export interface SecretKeyRef {
  namespace: string;
  name: string;
  key: string;
}

export interface StoreOptions {
  auth: StoreAuth;
  caPem: string | null;
  caSecret: SecretKeyRef | null;
  insecure: boolean;
  index: string | null;
  tenant: string | null;
}

export interface ClusterLabel {
  name: string;
  value: string;
}

export interface CentralStore {
  kind: StoreKind;
  url: string;
  useProxy: boolean;
  options: StoreOptions;
  clusterLabel: ClusterLabel | null;
}

export interface ClusterStores {
  logs: CentralStore | null;
  metrics: CentralStore | null;
  found: Record<string, StoreOptions>;
}

export interface LogTarget {
  id: string;
  kind: LogStoreKind;
  label: string;
  central: boolean;
  place: string;
  clusterLabel: ClusterLabel | null;
}

export interface EsFieldMap {
  time: string;
  message: string;
  namespace: string | null;
  pod: string | null;
  container: string | null;
  node: string | null;
  level: string | null;
  unit: string | null;
}

export interface StoreTestResult {
  kind: LogStoreKind;
  user: string | null;
  lines: number;
  more: boolean;
  fields: EsFieldMap | null;
  tookMs: number;
}

export interface LogStream {
  namespace: string;
  pod: string;
  container: string;
  node: string;
  unit: string;
  lines: string[];
}

export interface LogLines {
  streams: LogStream[];
  truncated: boolean;
}

export interface Series {
  labels: Record<string, string>;
  points: [number, number | null][];
}

export interface EsSelector {
  namespace?: string | null;
  pod?: string | null;
  podPattern?: string | null;
  units?: string[] | null;
}

export interface EsQuery {
  selector: EsSelector;
  start: string;
  end: string;
  limit: number;
  text?: string | null;
  regex?: boolean;
  exclude?: string | null;
  lucene?: string | null;
}

export const defaultOptions = (): StoreOptions => ({
  auth: { kind: "none" },
  caPem: null,
  caSecret: null,
  insecure: false,
  index: null,
  tenant: null,
});

export const logstoreSettings = (id: string) => invoke<ClusterStores>("logstore_settings", { id });
export const logstoreSettingsSave = (id: string, stores: ClusterStores) =>
  invoke<ClusterStores>("logstore_settings_save", { id, stores });
export const logstoreTargets = (id: string) => invoke<LogTarget[]>("logstore_targets", { id });
export const logstoreTest = (id: string, target: string, draft: ClusterStores) =>
  invoke<StoreTestResult>("logstore_test", { id, target, draft });
export const logstoreLines = (
  id: string,
  target: string,
  query: { expr: string; start: string; end: string; limit: number; backward: boolean },
) => invoke<LogLines>("logstore_lines", { id, target, query });
export const logstoreSeries = (id: string, target: string, expr: string, start: string, end: string, step: number) =>
  invoke<Series[]>("logstore_series", { id, target, expr, start, end, step });
export const logstoreLabels = (id: string, target: string, name: string | null, start: string, end: string) =>
  invoke<string[]>("logstore_labels", { id, target, name, start, end });
export const logstoreEsLines = (id: string, target: string, query: EsQuery) =>
  invoke<LogLines>("logstore_es_lines", { id, target, query });
export const logstoreEsVolume = (id: string, target: string, query: EsQuery, step: number) =>
  invoke<Series[]>("logstore_es_volume", { id, target, query, step });
