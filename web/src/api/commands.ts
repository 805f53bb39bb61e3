// Typed wrappers of the backend commands the pages call. Record shapes follow the backend's
// JSON writers (camelCase keys).
import { invoke } from "../bridge";

export interface AppInfo {
  version: string;
  logDir: string;
}

export type Environment = "prod" | "preprod" | "test" | "vyn";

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

export const appInfo = () => invoke<AppInfo>("app_info");
export const clustersList = () => invoke<ClusterRecord[]>("clusters_list");
