// The cluster-level pages of the browser's sidebar beside the kinds: port forwards, Helm
// releases and charts, Argo CD applications; and the way such a page opens an object of the
// cluster in the browser.
import { useCallback } from "react";
import * as api from "../../api/commands";
import type { ClusterRecord, DiscoveredKind, KubeObject, ManifestObject } from "../../api/commands";
import { ForwardsPage } from "../forwards/Forwards";
import { ArgoPage } from "../argocd/ArgoPage";
import { HelmPage } from "../helm/HelmPage";
import { useNotices } from "../ui";

export type ToolPage = { at: "forwards" } | { at: "helm" } | { at: "argocd" };

const tools: { at: ToolPage["at"]; title: string }[] = [
  { at: "helm", title: "Helm" },
  { at: "argocd", title: "Argo CD" },
  { at: "forwards", title: "Port forwards" },
];

export function ToolsSection({ page, setPage }: { page: { at: string }; setPage: (p: ToolPage) => void }) {
  return (
    <div className="kind-group">
      <div className="kind-group-title">Tools</div>
      {tools.map((t) => (
        <button key={t.at} data-testid={`page-${t.at}`} className={`kind-item${page.at === t.at ? " selected" : ""}`} onClick={() => setPage({ at: t.at })}>
          {t.title}
        </button>
      ))}
    </div>
  );
}

/** An object named by its kind, namespace and name, and its API version where it is known. */
export type ObjectName = Pick<ManifestObject, "kind" | "name" | "namespace"> & { apiVersion?: string };
export type OpenObject = (object: ObjectName) => void;

export function ToolPages({ page, cluster, openObject }: { page: { at: string }; cluster: ClusterRecord; openObject: OpenObject }) {
  switch (page.at) {
    case "forwards":
      return <ForwardsPage cluster={cluster} />;
    case "helm":
      return <HelmPage cluster={cluster} openObject={openObject} />;
    case "argocd":
      return <ArgoPage cluster={cluster} openObject={openObject} />;
    default:
      return null;
  }
}

/** Opens an object in the browser's detail. Without an API version, the kind of that name in
 * the core, apps or batch group is preferred. */
export function useOpenObject(
  cluster: ClusterRecord,
  kinds: DiscoveredKind[] | null,
  show: (kind: DiscoveredKind, object: KubeObject) => void,
): OpenObject {
  const { fail } = useNotices();
  return useCallback(
    (o: ObjectName) => {
      const kind = kindOf(kinds ?? [], o);
      if (!kind) {
        fail(`${o.kind} is not served by this cluster.`, `${o.kind} ${o.name} cannot be opened`);
        return;
      }
      const target = { group: kind.group, version: kind.version, kind: kind.kind, plural: kind.plural, namespaced: kind.namespaced };
      api.resourceList(cluster.id, target, { namespace: kind.namespaced ? o.namespace : null, fieldSelector: `metadata.name=${o.name}` }).then(
        (list) => {
          const object = list.find((found) => found.metadata.name === o.name);
          if (object) show(kind, object);
          else fail(`${o.kind} ${o.name} does not exist.`, `${o.kind} ${o.name} cannot be opened`);
        },
        (e) => fail(e, `${o.kind} ${o.name} cannot be opened`),
      );
    },
    [cluster.id, kinds, show, fail],
  );
}

function kindOf(kinds: DiscoveredKind[], o: ObjectName): DiscoveredKind | undefined {
  if (o.apiVersion !== undefined) {
    const [group, version] = o.apiVersion.includes("/") ? o.apiVersion.split("/") : ["", o.apiVersion];
    return kinds.find((k) => k.group === group && k.kind === o.kind) ?? kinds.find((k) => k.group === group && k.version === version && k.kind === o.kind);
  }
  const candidates = kinds.filter((k) => k.kind === o.kind);
  return candidates.find((k) => k.group === "" || k.group === "apps" || k.group === "batch") ?? candidates[0];
}
