// Typed wrappers of the backend commands the pages call. Record shapes follow the backend's
// JSON writers (camelCase keys).
import { Channel, invoke } from "../bridge";

export interface AppInfo {
  version: string;
  logDir: string;
}

// ---- account ------------------------------------------------------------------------------

export interface AccountStatus {
  exists: boolean;
  signedIn: boolean;
  profile: { firstName: string; lastName: string; userName: string } | null;
  sessionUntil: number | null;
  needsNewAuthenticator: boolean;
}

export interface AuthenticatorSetup {
  qrSvg: string;
  manualKey: string;
}

export const appInfo = () => invoke<AppInfo>("app_info");
export const accountStatus = () => invoke<AccountStatus>("account_status");
export const accountCreateBegin = (a: {
  firstName: string;
  lastName: string;
  userName: string;
  password: string;
}) => invoke<AuthenticatorSetup>("account_create_begin", a);
export const accountCreateFinish = (code: string) =>
  invoke<string[]>("account_create_finish", { code });
export const accountSignIn = (userName: string, password: string, code: string) =>
  invoke<AccountStatus>("account_sign_in", { userName, password, code });
export const accountSignOut = () => invoke<null>("account_sign_out");
export const accountRecover = (userName: string, password: string, recoveryCode: string) =>
  invoke<AccountStatus>("account_recover", { userName, password, recoveryCode });
export const accountResetPassword = (userName: string, recoveryCode: string, newPassword: string) =>
  invoke<string[]>("account_reset_password", { userName, recoveryCode, newPassword });
export const accountResetAccount = () => invoke<AccountStatus>("account_reset_account");
export const accountTotpBegin = () => invoke<AuthenticatorSetup>("account_totp_begin");
export const accountTotpFinish = (code: string) => invoke<string[]>("account_totp_finish", { code });

/** Saves text through the native save dialog; the path written, or null when cancelled. */
export const fileSaveText = (name: string, extension: string, content: string) =>
  invoke<string | null>("file_save_text", { name, extension, content });

// ---- clusters -----------------------------------------------------------------------------

export type Environment = "prod" | "preprod" | "test" | "vyn";
export const environments: Environment[] = ["prod", "preprod", "test", "vyn"];

export interface ClusterRecord {
  id: string;
  name: string;
  environment: Environment;
  color: string | null;
  defaultNamespace: string | null;
  confirmChanges: boolean;
  readOnly: boolean;
  kubeconfigFile: string;
  context: string;
  server: string;
  order: number;
  argocdUrl: string | null;
  group: string | null;
}

export interface ClusterUpdate {
  name?: string;
  environment?: Environment;
  color?: string;
  defaultNamespace?: string;
  confirmChanges?: boolean;
  readOnly?: boolean;
  order?: number;
  argocdUrl?: string;
  group?: string;
}

export interface ScanEntry {
  path: string;
  location: string;
  fileName: string;
  contextCount: number;
  newContexts: number;
  modifiedMs: number;
}

export type ContextAuth =
  | { kind: "token" | "clientCertificate" | "basic" | "none" }
  | { kind: "exec"; command: string }
  | { kind: "authProvider"; name: string };

export interface ContextSummary {
  name: string;
  cluster: string;
  user: string;
  server: string;
  namespace: string | null;
  auth: ContextAuth;
  hasCaData: boolean;
  insecureSkipTlsVerify: boolean;
  proxyUrl: string | null;
  viaRancher: boolean;
  warnings: string[];
}

export interface InspectResult {
  sessionId: string;
  summary: {
    currentContext: string | null;
    contexts: ContextSummary[];
    invalid: { name: string; reason: string }[];
  };
  sourceLabel: string;
}

export type ImportSource = { kind: "pasted"; text: string } | { kind: "file"; path: string };

export interface ImportItem {
  context: string;
  name: string;
  environment: Environment;
  color?: string | null;
  defaultNamespace?: string | null;
  confirmChanges?: boolean | null;
  readOnly?: boolean | null;
  group?: string | null;
}

export interface ClusterHealth {
  serverVersion: string;
  platform: string;
  nodeCount: number | null;
  notes: string[];
  latencyMs: number;
  tlsTrust: "disabled" | "kubeconfig" | "system";
  viaRancher: boolean;
  proxyUrl: string | null;
}

export const clustersList = () => invoke<ClusterRecord[]>("clusters_list");
export const clustersImport = (sessionId: string, items: ImportItem[]) =>
  invoke<ClusterRecord[]>("clusters_import", { sessionId, items });
export const clustersUpdate = (id: string, patch: ClusterUpdate) =>
  invoke<ClusterRecord>("clusters_update", { id, patch });
export const clustersRemove = (id: string) => invoke<null>("clusters_remove", { id });
export const clustersReimport = (id: string, sessionId: string, context: string) =>
  invoke<ClusterRecord>("clusters_reimport", { id, sessionId, context });
export const clustersExport = (id: string) => invoke<string | null>("clusters_export", { id });
export const clustersHealth = (id: string) => invoke<ClusterHealth>("clusters_health", { id });
export const clusterDisconnect = (id: string) => invoke<null>("cluster_disconnect", { id });
export const kubeconfigScan = () => invoke<ScanEntry[]>("kubeconfig_scan");
export const kubeconfigInspect = (source: ImportSource) =>
  invoke<InspectResult>("kubeconfig_inspect", { source });
export const kubeconfigTest = (sessionId: string, context: string) =>
  invoke<ClusterHealth>("kubeconfig_test", { sessionId, context });
export const kubeconfigDiscard = (sessionId: string) =>
  invoke<null>("kubeconfig_discard", { sessionId });

// ---- resource views -----------------------------------------------------------------------

export interface WatchTarget {
  group: string;
  version: string;
  kind: string;
  plural: string;
  namespaced: boolean;
}

export interface DiscoveredKind extends WatchTarget {
  verbs: string[];
}

/** A Kubernetes object in the form the backend hands out (Secret values blanked). */
export interface KubeObject {
  apiVersion?: string;
  kind?: string;
  metadata: {
    uid: string;
    name: string;
    namespace?: string;
    creationTimestamp?: string;
    resourceVersion?: string;
    labels?: Record<string, string>;
    deletionTimestamp?: string;
    ownerReferences?: { kind: string; name: string }[];
  };
  // Kinds differ below the metadata.
  [key: string]: unknown;
}

export interface WireError {
  code: string;
  message: string;
  detail: string | null;
  hint: string | null;
}

export type ListEvent =
  | { seq: number; type: "reset" | "resetChunk"; items: KubeObject[] }
  | { seq: number; type: "resetBegin" | "resetEnd" }
  | { seq: number; type: "batch"; upserts: KubeObject[]; deletes: string[] }
  | { seq: number; type: "error"; error: WireError };

export interface WindowView {
  filter: string;
  caseSensitive: boolean;
  regex: boolean;
  quick: string | null;
  sortColumn: string;
  desc: boolean;
  pin: boolean;
  offset: number;
  limit: number;
  keep: string[];
}

export interface Usage {
  namespace: string | null;
  name: string;
  cpuMillis: number;
  memoryBytes: number;
}

export interface WindowContext {
  now: number;
  problems: Record<string, number>;
  metrics: Usage[];
}

export type WindowEvent =
  | {
      seq: number;
      type: "view";
      total: number;
      attention: number;
      chips: number[];
      invalid: boolean;
      capped: number | null;
      offset: number;
      uids: string[];
      kept: string[];
      objects: KubeObject[];
    }
  | { seq: number; type: "error"; error: WireError };

export interface RowsPage {
  total: number;
  next: number;
  objects: KubeObject[];
}

export interface LogRequest {
  namespace: string;
  pod: string;
  container: string | null;
  previous: boolean;
  sinceSeconds: number | null;
  sinceTime: string | null;
  tailLines: number | null;
  follow: boolean;
  timestamps: boolean;
}

export type LogEvent =
  | { type: "started" }
  | { type: "lines"; lines: string[] }
  | { type: "end" }
  | { type: "error"; error: WireError };

export interface MetricsReply {
  available: boolean;
  pods: Usage[];
  nodes: Usage[];
}

export interface FsStats {
  capacityBytes: number | null;
  usedBytes: number | null;
  availableBytes: number | null;
}

export interface NodeDisk {
  name: string;
  fs: FsStats | null;
  imageFs: FsStats | null;
  error?: WireError | null;
}

export const clusterDiscovery = (id: string, refresh: boolean) =>
  invoke<DiscoveredKind[]>("cluster_discovery", { id, refresh });
export const resourceWatch = (
  id: string,
  target: WatchTarget,
  namespaces: string[],
  onEvent: Channel<ListEvent>,
) => invoke<number>("resource_watch", { id, target, namespaces, onEvent });
export const resourceWatchAck = (subscription: number, seq: number) =>
  invoke<null>("resource_watch_ack", { subscription, seq });
export const resourceWatchIdle = (subscription: number, idle: boolean) =>
  invoke<boolean>("resource_watch_idle", { subscription, idle });
export const resourceUnwatch = (subscription: number) =>
  invoke<null>("resource_unwatch", { subscription });
export const resourceWindowWatch = (
  id: string,
  target: WatchTarget,
  namespaces: string[],
  view: WindowView,
  context: WindowContext,
  onEvent: Channel<WindowEvent>,
) => invoke<number>("resource_window_watch", { id, target, namespaces, view, context, onEvent });
export const resourceWindowView = (subscription: number, view: WindowView) =>
  invoke<boolean>("resource_window_view", { subscription, view });
export const resourceWindowContext = (subscription: number, context: WindowContext) =>
  invoke<boolean>("resource_window_context", { subscription, context });
export const resourceWindowRows = (subscription: number, offset: number, limit: number) =>
  invoke<RowsPage>("resource_window_rows", { subscription, offset, limit });
export interface ListQuery {
  namespace?: string | null;
  fieldSelector?: string | null;
  labelSelector?: string | null;
}

export const resourceList = (id: string, target: WatchTarget, query: ListQuery) =>
  invoke<KubeObject[]>("resource_list", { id, target, query });
export const resourceCounts = (id: string, targets: WatchTarget[], namespaces: string[]) =>
  invoke<(number | null)[]>("resource_counts", { id, targets, namespaces });
export const resourceDescribe = (
  id: string,
  target: WatchTarget,
  namespace: string | null,
  name: string,
) => invoke<string>("resource_describe", { id, target, namespace, name });
export const podLogs = (id: string, request: LogRequest, onEvent: Channel<LogEvent>) =>
  invoke<number>("pod_logs", { id, request, onEvent });
export const clusterMetrics = (id: string, namespaces: string[]) =>
  invoke<MetricsReply>("cluster_metrics", { id, namespaces });
export const nodeDisks = (id: string) => invoke<NodeDisk[]>("node_disks", { id });

// ---- resource changes ---------------------------------------------------------------------

export type ObjectAction =
  | { type: "scale"; replicas: number }
  | { type: "restart" | "cordon" | "uncordon" | "drain" | "evict" | "trigger" | "suspend" | "resume" }
  | { type: "rollback"; revision: number }
  | { type: "delete"; graceSeconds?: number | null };

export interface ActionResult {
  message: string;
  items: { name: string; ok: boolean; outcome: string }[];
}

export type SecretKeyChange = { type: "set"; value: string; binary: boolean } | { type: "remove" };

export const resourceAction = (a: {
  id: string;
  target: WatchTarget;
  namespace: string | null;
  name: string;
  action: ObjectAction;
  confirmation: string | null;
}) => invoke<ActionResult>("resource_action", a);
export const resourceCreate = (a: {
  id: string;
  target: WatchTarget;
  manifest: unknown;
  dryRun: boolean;
  confirmation: string | null;
}) => invoke<KubeObject>("resource_create", a);
export const resourceApply = (a: {
  id: string;
  target: WatchTarget;
  manifest: unknown;
  dryRun: boolean;
  force: boolean;
  confirmation: string | null;
}) => invoke<KubeObject>("resource_apply", a);
export const secretReveal = (id: string, namespace: string, name: string, key: string) =>
  invoke<{ value: string; binary: boolean }>("secret_reveal", { id, namespace, name, key });
export const secretChangeKey = (a: {
  id: string;
  namespace: string;
  name: string;
  key: string;
  change: SecretKeyChange;
  confirmation: string | null;
}) => invoke<null>("secret_change_key", a);
export interface RememberedScale {
  group: string;
  plural: string;
  namespace: string | null;
  name: string;
  replicas: number;
}

export const scaleMemoryList = (id: string) => invoke<RememberedScale[]>("scale_memory_list", { id });

// ---- preferences, notes, audit ------------------------------------------------------------

export interface NotesTab {
  id: string;
  title: string;
  text: string;
}
export interface Notes {
  tabs: NotesTab[];
  active: string | null;
}

export const preferencesGet = () => invoke<Record<string, unknown>>("preferences_get");
export const preferencesSet = (preferences: unknown) =>
  invoke<Record<string, unknown>>("preferences_set", { preferences });
export const preferencesReset = () => invoke<Record<string, unknown>>("preferences_reset");
export const notesGet = () => invoke<Notes>("notes_get");
export const notesSet = (notes: Notes) => invoke<unknown>("notes_set", { notes });
export const auditRecent = (limit: number) =>
  invoke<Record<string, unknown>[]>("audit_recent", { limit });

// ---- diagnostics --------------------------------------------------------------------------

export interface FindingObject {
  kind: string;
  namespace: string | null;
  name: string;
  uid: string;
}

export interface DiagnosticsEvent {
  type: "findings";
  findings: { id: string; rule: string; severity: string; object: FindingObject; title: string }[];
  ready: boolean;
  error: WireError | null;
}

export const diagnosticsWatch = (id: string, onEvent: Channel<DiagnosticsEvent>) =>
  invoke<number>("diagnostics_watch", { id, onEvent });
export const diagnosticsUnwatch = (subscription: number) => invoke<null>("diagnostics_unwatch", { subscription });
