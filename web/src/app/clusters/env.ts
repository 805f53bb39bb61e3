import type { Intent } from "@blueprintjs/core";
import type { ClusterRecord, Environment } from "../../api/commands";

export const environmentIntent: Record<Environment, Intent> = {
  prod: "danger",
  preprod: "warning",
  test: "success",
  vyn: "primary",
};

export const environmentLabel: Record<Environment, string> = {
  prod: "PROD",
  preprod: "PREPROD",
  test: "TEST",
  vyn: "VYN",
};

export const environmentColor: Record<Environment, string> = {
  prod: "#e5484d",
  preprod: "#f5a524",
  test: "#30a46c",
  vyn: "#3e8ed0",
};

export function clusterColor(c: Pick<ClusterRecord, "color" | "environment">): string {
  return c.color ?? environmentColor[c.environment];
}

/** The rail's groups: a cluster's group label, else its environment; in list order. */
export function groupClusters(clusters: ClusterRecord[]): { label: string; clusters: ClusterRecord[] }[] {
  const groups = new Map<string, ClusterRecord[]>();
  for (const c of [...clusters].sort((a, b) => a.order - b.order)) {
    const label = c.group ?? environmentLabel[c.environment];
    const list = groups.get(label) ?? [];
    list.push(c);
    groups.set(label, list);
  }
  return [...groups].map(([label, list]) => ({ label, clusters: list }));
}
