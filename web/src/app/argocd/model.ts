// The Argo CD screens' logic: the live application list kept from the watch's events, its
// filters, the resource tree built from the nodes' parent references with each node's sync
// state, and which registered cluster an application's destination is.
import type { ArgoAppResource, ArgoAppSummary, ArgoTreeNode, ArgoWatchEvent, ClusterRecord } from "../../api/commands";

export const appKey = (a: { namespace: string; name: string }) => `${a.namespace}/${a.name}`;

/** The list after one watch event; the order is by name, then namespace. */
export function applyWatchEvent(apps: ArgoAppSummary[] | null, event: ArgoWatchEvent): ArgoAppSummary[] | null {
  let next: Map<string, ArgoAppSummary>;
  if (event.type === "snapshot") next = new Map((event.apps as ArgoAppSummary[]).map((a) => [appKey(a), a]));
  else if (event.type === "upsert") {
    next = new Map((apps ?? []).map((a) => [appKey(a), a]));
    for (const a of event.apps as ArgoAppSummary[]) next.set(appKey(a), a);
  } else if (event.type === "deleted") {
    next = new Map((apps ?? []).map((a) => [appKey(a), a]));
    for (const k of event.keys as string[]) next.delete(k);
  } else return apps;
  return [...next.values()].sort((a, b) => a.name.localeCompare(b.name) || a.namespace.localeCompare(b.namespace));
}

export interface AppFilter {
  text: string;
  health: string;
  sync: string;
  project: string;
}

export function filterApps(apps: ArgoAppSummary[], f: AppFilter): ArgoAppSummary[] {
  const words = f.text.toLowerCase().split(/\s+/).filter(Boolean);
  return apps.filter((a) => {
    if (f.health && a.health !== f.health) return false;
    if (f.sync && a.sync !== f.sync) return false;
    if (f.project && a.project !== f.project) return false;
    const hay = `${a.name} ${a.namespace} ${a.project} ${a.destNamespace ?? ""} ${a.destName ?? a.destServer ?? ""} ${a.sources.map((s) => s.repoUrl).join(" ")}`.toLowerCase();
    return words.every((w) => hay.includes(w));
  });
}

export const distinct = (values: string[]) => [...new Set(values)].sort();

export interface TreeItem {
  node: ArgoTreeNode;
  sync: string | null;
  children: TreeItem[];
}

const resourceKey = (r: { group: string; kind: string; namespace: string; name: string }) => `${r.group}/${r.kind}/${r.namespace}/${r.name}`;

/** The nodes as a forest: a node goes under each parent that is in the tree; a node without
 * one is a root. Children are ordered by kind, then name; a cycle is cut where it closes. */
export function buildTree(nodes: ArgoTreeNode[], resources: ArgoAppResource[] = []): TreeItem[] {
  const syncOf = new Map(resources.map((r) => [resourceKey(r), r.sync]));
  const byUid = new Map(nodes.map((n) => [n.uid, n]));
  const children = new Map<string, ArgoTreeNode[]>();
  const roots: ArgoTreeNode[] = [];
  for (const n of nodes) {
    const parents = n.parents.filter((p) => p && p !== n.uid && byUid.has(p));
    if (parents.length === 0) roots.push(n);
    for (const p of new Set(parents)) children.set(p, [...(children.get(p) ?? []), n]);
  }
  const order = (a: ArgoTreeNode, b: ArgoTreeNode) => a.kind.localeCompare(b.kind) || a.name.localeCompare(b.name);
  const build = (n: ArgoTreeNode, path: Set<string>): TreeItem => {
    const inner = new Set(path).add(n.uid);
    return {
      node: n,
      sync: syncOf.get(resourceKey(n)) ?? null,
      children: (children.get(n.uid) ?? [])
        .filter((c) => !inner.has(c.uid))
        .sort(order)
        .map((c) => build(c, inner)),
    };
  };
  // Nodes only reachable through a cycle get a root of their own.
  const forest = roots.sort(order).map((r) => build(r, new Set()));
  const seen = new Set<string>();
  const mark = (t: TreeItem) => {
    seen.add(t.node.uid);
    t.children.forEach(mark);
  };
  forest.forEach(mark);
  for (const n of nodes) if (!seen.has(n.uid)) {
    const t = build(n, new Set());
    mark(t);
    forest.push(t);
  }
  return forest;
}

export function healthIntent(health: string | null): "success" | "danger" | "warning" | "primary" | "none" {
  switch (health) {
    case "Healthy":
      return "success";
    case "Degraded":
    case "Missing":
      return "danger";
    case "Progressing":
      return "primary";
    case "Suspended":
      return "warning";
    default:
      return "none";
  }
}

export const syncIntent = (sync: string | null) => (sync === "Synced" ? "success" : sync === "OutOfSync" ? "warning" : "none");

const sameServer = (a: string, b: string) => a.replace(/\/+$/, "").toLowerCase() === b.replace(/\/+$/, "").toLowerCase();

/** The registered cluster an application deploys to: by the instance's links, else by address. */
export function linkedCluster(
  destServer: string | null,
  links: Record<string, string>,
  clusters: Pick<ClusterRecord, "id" | "server">[],
): string | null {
  if (!destServer) return null;
  for (const key of Object.keys(links).sort()) if (sameServer(key, destServer)) return clusters.find((c) => c.id === links[key])?.id ?? null;
  return clusters.find((c) => sameServer(c.server, destServer))?.id ?? null;
}
