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

// ---- shells, terminals and port forwards ---------------------------------------------------

export type ShellEvent =
  | { type: "output"; data: string }
  | { type: "exit"; code: number | null; reason: string }
  | { type: "error"; error: unknown };
export type ExecShell = "auto" | "bash" | "sh";
export type TerminalProfile = { kind: "cmd" } | { kind: "powerShell" } | { kind: "wsl"; distro: string };
export interface NodeShellInfo {
  session: number;
  pod: string;
  namespace: string;
  image: string;
}

export const execStart = (a: {
  id: string;
  namespace: string;
  pod: string;
  container: string;
  shell: ExecShell;
  cols: number;
  rows: number;
  confirmed: boolean;
  onEvent: Channel<ShellEvent>;
}) => invoke<number>("exec_start", a);
export const execInput = (session: number, data: string) => invoke<null>("exec_input", { session, data });
export const execResize = (session: number, cols: number, rows: number) =>
  invoke<null>("exec_resize", { session, cols, rows });
export const execStop = (session: number) => invoke<null>("exec_stop", { session });
export const terminalStart = (a: {
  id: string;
  namespace: string | null;
  profile: TerminalProfile;
  cols: number;
  rows: number;
  onEvent: Channel<ShellEvent>;
}) => invoke<number>("terminal_start", a);
export const terminalInput = (session: number, data: string) =>
  invoke<null>("terminal_input", { session, data });
export const terminalResize = (session: number, cols: number, rows: number) =>
  invoke<null>("terminal_resize", { session, cols, rows });
export const terminalStop = (session: number) => invoke<null>("terminal_stop", { session });
export const nodeShellStart = (a: {
  id: string;
  node: string;
  registryPrefix: string;
  cols: number;
  rows: number;
  confirmation: string | null;
  onEvent: Channel<ShellEvent>;
}) => invoke<NodeShellInfo>("node_shell_start", a);
export const nodeShellStop = (session: number) => invoke<null>("node_shell_stop", { session });
export const clipboardReadText = () => invoke<string | null>("clipboard_read_text");

export type ForwardKind = "pod" | "service";
export interface PortForwardInfo {
  id: number;
  clusterId: string;
  namespace: string;
  target: string;
  pod: string;
  remotePort: number;
  localPort: number;
  saved: string;
  https: boolean;
}
export interface SavedForward {
  id: string;
  clusterId: string;
  namespace: string;
  kind: ForwardKind;
  name: string;
  port: number;
  localPort: number;
  https: boolean;
}
export interface SavedForwardStatus {
  saved: SavedForward;
  running: PortForwardInfo | null;
  error: string | null;
}

export const portforwardStart = (a: {
  id: string;
  namespace: string;
  kind: ForwardKind;
  name: string;
  port: number;
  localPort: number;
  https: boolean;
}) => invoke<PortForwardInfo>("portforward_start", a);
export const portforwardList = () => invoke<PortForwardInfo[]>("portforward_list");
export const portforwardStop = (forward: number) => invoke<null>("portforward_stop", { forward });
export const portforwardOpen = (forward: number) => invoke<null>("portforward_open", { forward });
export const portforwardSaved = (id: string) => invoke<SavedForwardStatus[]>("portforward_saved", { id });
export const portforwardEdit = (entry: string, localPort: number, https: boolean) =>
  invoke<PortForwardInfo | null>("portforward_edit", { entry, localPort, https });
export const portforwardResume = (entry: string) => invoke<PortForwardInfo>("portforward_resume", { entry });
export const portforwardRemove = (entries: string[]) => invoke<null>("portforward_remove", { entries });

// ---- Helm ----------------------------------------------------------------------------------

export interface ManifestObject {
  apiVersion: string;
  kind: string;
  name: string;
  namespace: string | null;
}
export interface ReleaseSummary {
  name: string;
  namespace: string;
  revision: number;
  status: string;
  chart: string;
  chartVersion: string;
  appVersion: string;
  firstDeployed: string | null;
  updated: string | null;
  description: string;
  workloads: ManifestObject[];
}
export interface ReleaseRevision {
  revision: number;
  status: string;
  chart: string;
  chartVersion: string;
  appVersion: string;
  updated: string | null;
  description: string;
}
export interface ReleaseDetails {
  release: ReleaseSummary;
  notes: string;
  userValues: string;
  allValues: string;
  manifest: string;
  resources: ManifestObject[];
  history: ReleaseRevision[];
}
export interface RevisionValues {
  revision: number;
  userValues: string;
  allValues: string;
  manifest: string;
}
export interface HelmChangeResult {
  output: string;
  manifest: string | null;
}
export interface ChartRow {
  repo: string;
  name: string;
  version: string;
  appVersion: string;
  description: string;
  deprecated: boolean;
  versions: number;
  created: string | null;
  home: string;
  hasIcon: boolean;
}
export interface RepoStatus {
  name: string;
  url: string;
  updated: string | null;
  charts: number;
  error: string | null;
}
export interface ChartList {
  charts: ChartRow[];
  repos: RepoStatus[];
  configFile: string;
}
export interface ChartVersion {
  version: string;
  appVersion: string;
  created: string | null;
  description: string;
  deprecated: boolean;
}
export interface ChartInfo {
  meta: {
    version: string;
    appVersion: string;
    description: string;
    home: string;
    sources: string[];
    keywords: string[];
    maintainers: string[];
  };
  readme: string;
}

export const helmReleases = (id: string, namespaces: string[]) =>
  invoke<ReleaseSummary[]>("helm_releases", { id, namespaces });
export const helmRelease = (id: string, namespace: string, name: string) =>
  invoke<ReleaseDetails>("helm_release", { id, namespace, name });
export const helmRevision = (id: string, namespace: string, name: string, revision: number) =>
  invoke<RevisionValues>("helm_revision", { id, namespace, name, revision });
export const helmExport = (id: string, namespace: string, name: string, revision: number | null, what: string) =>
  invoke<string | null>("helm_export", { id, namespace, name, revision, what });
export const helmInstall = (a: {
  id: string;
  namespace: string;
  name: string;
  repo: string;
  chart: string;
  version: string;
  values: string;
  createNamespace: boolean;
  dryRun: boolean;
  confirmation: string | null;
}) => invoke<HelmChangeResult>("helm_install", a);
export const helmUpgrade = (a: {
  id: string;
  namespace: string;
  name: string;
  values: string;
  target: { repo: string; version: string } | null;
  dryRun: boolean;
  confirmation: string | null;
}) => invoke<HelmChangeResult>("helm_upgrade", a);
export const helmUninstall = (id: string, namespace: string, name: string, confirmation: string | null) =>
  invoke<HelmChangeResult>("helm_uninstall", { id, namespace, name, confirmation });
export const helmRollback = (a: {
  id: string;
  namespace: string;
  name: string;
  revision: number;
  dryRun: boolean;
  confirmation: string | null;
}) => invoke<HelmChangeResult>("helm_rollback", a);
export const helmCharts = (refresh: boolean, force = false) => invoke<ChartList>("helm_charts", { refresh, force });
export const helmChartVersions = (repo: string, chart: string) =>
  invoke<ChartVersion[]>("helm_chart_versions", { repo, chart });
export const helmChartInfo = (repo: string, chart: string, version: string) =>
  invoke<ChartInfo>("helm_chart_info", { repo, chart, version });
export const helmChartValues = (repo: string, chart: string, version: string) =>
  invoke<string>("helm_chart_values", { repo, chart, version });
export const helmChartIcon = (repo: string, chart: string) => invoke<string | null>("helm_chart_icon", { repo, chart });
export const helmRepoList = () => invoke<{ name: string; url: string }[]>("helm_repo_list");
export const helmRepoAdd = (repo: { name: string; url: string; username: string | null; password: string | null }) =>
  invoke<null>("helm_repo_add", { repo });
export const helmRepoRemove = (name: string) => invoke<null>("helm_repo_remove", { name });

// ---- Argo CD -------------------------------------------------------------------------------

export interface ArgoInstance {
  id: string;
  name: string;
  url: string;
  environment: Environment;
  caPem: string | null;
  insecure: boolean;
  useProxy: boolean;
  username: string | null;
  clusterLinks: Record<string, string>;
  alerts: boolean;
}
export interface ArgoInstanceView {
  instance: ArgoInstance;
  hasCredential: boolean;
}
export interface ArgoInstanceInput {
  id: string | null;
  name: string;
  url: string;
  environment: Environment;
  insecure: boolean;
  useProxy: boolean;
  alerts: boolean;
  caPem: string | null;
}
export type ArgoCredentials = { kind: "token"; token: string } | { kind: "password"; username: string; password: string };
export interface ArgoTestResult {
  version: string;
  username: string | null;
  permissions: { get: boolean; sync: boolean; update: boolean; logs: boolean };
}
export interface ArgoAppSource {
  repoUrl: string;
  path: string | null;
  chart: string | null;
  targetRevision: string;
  sourceType: string;
  overrides: string[];
}
export interface ArgoAppSummary {
  name: string;
  namespace: string;
  project: string;
  labels: Record<string, string>;
  createdAt: string | null;
  sync: string;
  health: string;
  healthMessage: string | null;
  revision: string | null;
  sources: ArgoAppSource[];
  destServer: string | null;
  destName: string | null;
  destNamespace: string | null;
  autoSync: boolean;
  selfHeal: boolean;
  autoPrune: boolean;
  syncOptions: string[];
  operation: {
    phase: string;
    message: string;
    startedAt: string | null;
    finishedAt: string | null;
    revision: string | null;
    initiatedBy: string | null;
    automated: boolean;
    dryRun: boolean;
    prune: boolean;
    results: unknown[];
  } | null;
  reconciledAt: string | null;
  images: string[];
  externalUrls: string[];
  conditions: { kind: string; message: string }[];
  appSet: string | null;
  resourceCount: number;
  outOfSyncCount: number;
  unhealthyCount: number;
  refreshing: boolean;
  deployedAt: string[];
}
export type ArgoWatchEvent =
  | { type: "snapshot"; apps: ArgoAppSummary[] }
  | { type: "upsert"; apps: ArgoAppSummary[] }
  | { type: "deleted"; keys: string[] }
  | { type: "live" }
  | { type: string; [key: string]: unknown };
export interface ArgoAppResource {
  group: string;
  version: string;
  kind: string;
  namespace: string;
  name: string;
  sync: string;
  health: string | null;
  healthMessage: string | null;
  hook: boolean;
  requiresPruning: boolean;
}
export interface ArgoHistoryEntry {
  id: number;
  revision: string;
  deployedAt: string | null;
  deployStartedAt: string | null;
  source: ArgoAppSource | null;
  initiatedBy: string | null;
  automated: boolean;
}
export interface ArgoAppDetail {
  app: ArgoAppSummary;
  resources: ArgoAppResource[];
  history: ArgoHistoryEntry[];
  activeWindows: { kind: string; schedule: string; duration: string; manualSync: boolean }[];
  canSync: boolean;
}
export interface ArgoTreeNode {
  uid: string;
  group: string;
  version: string;
  kind: string;
  namespace: string;
  name: string;
  parents: string[];
  health: string | null;
  healthMessage: string | null;
  info: string[];
  images: string[];
  createdAt: string | null;
  orphaned: boolean;
}
export interface ArgoResourceDiff {
  group: string;
  kind: string;
  namespace: string;
  name: string;
  live: string;
  desired: string;
  modified: boolean;
}
export interface ArgoAppEvent {
  app: string;
  appNamespace: string;
  kind: string;
  reason: string;
  message: string;
  time: string | null;
  count: number;
}
export interface ArgoRevisionMeta {
  author: string | null;
  date: string | null;
  message: string | null;
  tags: string[];
}
export interface ArgoLogLine {
  pod: string;
  time: string | null;
  text: string;
}
export interface ArgoAppRef {
  namespace: string;
  name: string;
}
export interface ArgoAppResult extends ArgoAppRef {
  error: unknown;
}
export interface ArgoSyncOptions {
  prune: boolean;
  dryRun: boolean;
  force: boolean;
  applyOnly: boolean;
  replace: boolean;
  serverSideApply: boolean;
  revision?: string | null;
  resources?: { group: string; kind: string; namespace: string; name: string }[] | null;
}

export const argocdInstances = () => invoke<ArgoInstanceView[]>("argocd_instances");
export const argocdInstanceTest = (input: ArgoInstanceInput, credentials: ArgoCredentials | null) =>
  invoke<ArgoTestResult>("argocd_instance_test", { input, credentials });
export const argocdInstanceSave = (input: ArgoInstanceInput, credentials: ArgoCredentials | null) =>
  invoke<unknown>("argocd_instance_save", { input, credentials });
export const argocdInstanceDelete = (id: string) => invoke<null>("argocd_instance_delete", { id });
export const argocdInstanceOpen = (id: string, namespace: string | null, name: string | null) =>
  invoke<null>("argocd_instance_open", { id, namespace, name });
export const argocdWatch = (id: string, onEvent: Channel<ArgoWatchEvent>) => invoke<number>("argocd_watch", { id, onEvent });
export const argocdUnwatch = (subscription: number) => invoke<null>("argocd_unwatch", { subscription });
export const argocdApp = (id: string, namespace: string, name: string) => invoke<ArgoAppDetail>("argocd_app", { id, namespace, name });
export const argocdTree = (id: string, namespace: string, name: string) => invoke<ArgoTreeNode[]>("argocd_tree", { id, namespace, name });
export const argocdDiff = (id: string, namespace: string, name: string) =>
  invoke<ArgoResourceDiff[]>("argocd_diff", { id, namespace, name });
export const argocdEvents = (id: string, namespace: string, name: string) =>
  invoke<ArgoAppEvent[]>("argocd_events", { id, namespace, name });
export const argocdActivity = (id: string) => invoke<ArgoAppEvent[]>("argocd_activity", { id });
export const argocdRevision = (id: string, namespace: string, name: string, revision: string) =>
  invoke<ArgoRevisionMeta>("argocd_revision", { id, namespace, name, revision });
export const argocdLogs = (
  id: string,
  namespace: string,
  name: string,
  query: { namespace: string; pod?: string | null; group?: string | null; kind?: string | null; resourceName?: string | null; container?: string | null; tail: number },
) => invoke<ArgoLogLine[]>("argocd_logs", { id, namespace, name, query });
export const argocdIsProd = (id: string, apps: ArgoAppRef[]) => invoke<boolean>("argocd_is_prod", { id, apps });
export const argocdSync = (id: string, apps: ArgoAppRef[], options: ArgoSyncOptions, confirmation: string | null) =>
  invoke<ArgoAppResult[]>("argocd_sync", { id, apps, options, confirmation });
export const argocdRefresh = (id: string, apps: ArgoAppRef[], hard: boolean) =>
  invoke<ArgoAppResult[]>("argocd_refresh", { id, apps, hard });
export const argocdTerminate = (id: string, app: ArgoAppRef, confirmation: string | null) =>
  invoke<unknown>("argocd_terminate", { id, app, confirmation });
export const argocdRollback = (id: string, app: ArgoAppRef, historyId: number, prune: boolean, dryRun: boolean, confirmation: string | null) =>
  invoke<unknown>("argocd_rollback", { id, app, historyId, prune, dryRun, confirmation });
export const argocdSyncPolicy = (id: string, app: ArgoAppRef, autoSync: boolean, selfHeal: boolean, prune: boolean, confirmation: string | null) =>
  invoke<unknown>("argocd_sync_policy", { id, app, autoSync, selfHeal, prune, confirmation });
export const argocdClusterLink = (id: string, server: string, cluster: string | null) =>
  invoke<ArgoInstance>("argocd_cluster_link", { id, server, cluster });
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
