// Records the component tests share.
import type { ClusterRecord } from "../api/commands";

/** A registered production cluster that confirms changes; `over` changes any field. */
export function clusterRecord(over: Partial<ClusterRecord> = {}): ClusterRecord {
  return {
    id: "c1",
    name: "Payments",
    environment: "prod",
    color: null,
    defaultNamespace: null,
    confirmChanges: true,
    readOnly: false,
    kubeconfigFile: "f",
    context: "ctx",
    server: "https://127.0.0.1",
    order: 0,
    argocdUrl: null,
    group: null,
    ...over,
  };
}
