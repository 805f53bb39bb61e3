// The objects an object points at, as links the browser can follow: its controller, the node
// of a pod, the pods a Service or a workload selects, the object an event is about.
import type { KubeObject } from "../api/commands";

/** Where a link goes: a kind (by API group and kind name), a namespace, and one object by name or a list filter. */
export interface LinkTarget {
  relation: string;
  group: string;
  kind: string;
  namespace: string | null;
  name?: string;
  /** A filter for the kind's list, such as label terms "app=web tier=front". */
  filter?: string;
}

export function groupOf(apiVersion: string | undefined): string {
  if (!apiVersion || !apiVersion.includes("/")) return "";
  return apiVersion.slice(0, apiVersion.indexOf("/"));
}

const record = (v: unknown): Record<string, unknown> => (v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {});
const textOf = (v: unknown): string | null => (typeof v === "string" && v !== "" ? v : null);

/** Label terms of a selector map, in the list filter's "key=value" form; null when empty. */
export function selectorFilter(selector: unknown): string | null {
  const entries = Object.entries(record(selector)).filter(([, v]) => typeof v === "string");
  if (entries.length === 0) return null;
  return entries.map(([k, v]) => `${k}=${v as string}`).join(" ");
}

const workloads = new Set(["Deployment", "StatefulSet", "DaemonSet", "ReplicaSet", "Job"]);

/** Every link of one object of the given kind. */
export function linksOf(kind: string, object: KubeObject): LinkTarget[] {
  const ns = object.metadata.namespace ?? null;
  const links: LinkTarget[] = [];
  const owners = (object.metadata.ownerReferences ?? []) as { apiVersion?: string; kind: string; name: string; controller?: boolean }[];
  for (const o of owners)
    links.push({ relation: o.controller === false ? "Owned by" : "Controlled by", group: groupOf(o.apiVersion), kind: o.kind, namespace: ns, name: o.name });
  const spec = record(object.spec);
  if (kind === "Pod") {
    const node = textOf(spec.nodeName);
    if (node) links.push({ relation: "Node", group: "", kind: "Node", namespace: null, name: node });
  }
  if (kind === "Service") {
    const filter = selectorFilter(spec.selector);
    if (filter) links.push({ relation: "Selects pods", group: "", kind: "Pod", namespace: ns, filter });
  }
  if (workloads.has(kind)) {
    const filter = selectorFilter(record(spec.selector).matchLabels);
    if (filter) links.push({ relation: "Pods", group: "", kind: "Pod", namespace: ns, filter });
  }
  if (kind === "Event") {
    const about = record(object.regarding ?? object.involvedObject);
    const aboutKind = textOf(about.kind);
    const aboutName = textOf(about.name);
    if (aboutKind && aboutName)
      links.push({
        relation: "About",
        group: groupOf(textOf(about.apiVersion) ?? undefined),
        kind: aboutKind,
        namespace: textOf(about.namespace) ?? ns,
        name: aboutName,
      });
  }
  return links;
}

export function linkLabel(link: LinkTarget): string {
  return link.name ? `${link.kind} ${link.name}` : `${link.kind}s with ${link.filter}`;
}
