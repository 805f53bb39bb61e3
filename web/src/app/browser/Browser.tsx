// The resource browser of one cluster: the kinds it serves (built-in and custom, grouped),
// the namespace choice, the overview with counts, the lists, and the detail of an object.
import { Button, Callout, HTMLSelect, InputGroup, Spinner, Tag } from "@blueprintjs/core";
import { useCallback, useEffect, useMemo, useState } from "react";
import * as api from "../../api/commands";
import type { ClusterRecord, DiscoveredKind, KubeObject, WatchTarget } from "../../api/commands";
import { clusterColor, environmentIntent, environmentLabel } from "../clusters/env";
import { ErrorCallout, useNotices } from "../ui";
import { ApplyDialog } from "../changes/ApplyDialog";
import { Detail } from "./Detail";
import { LiveTable } from "./LiveTable";
import { NodeDisks } from "./NodeDisks";
import { Overview } from "./Overview";
import { WindowTable, hasWindow } from "./WindowTable";
import { AlertsPage } from "../observability/AlertsPage";
import { MetricsPage } from "../observability/MetricsPage";
import { ObservabilityPage } from "../observability/ObservabilityPage";
import type { PodFilter } from "../logstore/logic";
import { LogStorePage } from "../logstore/LogStorePage";

export type Page =
  | { at: "overview" }
  | { at: "disks" }
  | { at: "observability" }
  | { at: "metrics" }
  | { at: "alerts" }
  | { at: "kind"; kind: DiscoveredKind }
  | { at: "logs"; pod?: PodFilter | null };

const builtInGroups = new Set([
  "",
  "apps",
  "batch",
  "autoscaling",
  "policy",
  "networking.k8s.io",
  "rbac.authorization.k8s.io",
  "storage.k8s.io",
  "events.k8s.io",
  "discovery.k8s.io",
  "coordination.k8s.io",
  "scheduling.k8s.io",
  "node.k8s.io",
  "apiextensions.k8s.io",
  "admissionregistration.k8s.io",
  "apiregistration.k8s.io",
  "certificates.k8s.io",
  "flowcontrol.apiserver.k8s.io",
  "metrics.k8s.io",
]);

// Kinds that a person does not browse: review and token requests, bindings.
const hiddenPlurals = new Set(["bindings", "tokenreviews", "selfsubjectaccessreviews", "selfsubjectrulesreviews", "subjectaccessreviews", "localsubjectaccessreviews", "componentstatuses"]);

export function groupKinds(kinds: DiscoveredKind[]): { title: string; custom: boolean; kinds: DiscoveredKind[] }[] {
  const groups = new Map<string, DiscoveredKind[]>();
  for (const k of kinds) {
    if (!k.verbs.includes("list") || !k.verbs.includes("watch") || hiddenPlurals.has(k.plural)) continue;
    // Core events are listed through events.k8s.io.
    if (k.group === "" && k.plural === "events" && kinds.some((o) => o.group === "events.k8s.io" && o.plural === "events")) continue;
    const list = groups.get(k.group) ?? [];
    list.push(k);
    groups.set(k.group, list);
  }
  return [...groups]
    .map(([group, list]) => ({
      title: group === "" ? "Core" : group,
      custom: !builtInGroups.has(group),
      kinds: list.sort((a, b) => a.kind.localeCompare(b.kind)),
    }))
    .sort((a, b) => Number(a.custom) - Number(b.custom) || (a.title === "Core" ? -1 : b.title === "Core" ? 1 : a.title.localeCompare(b.title)));
}

export function Browser({ cluster }: { cluster: ClusterRecord }) {
  const [kinds, setKinds] = useState<DiscoveredKind[] | null>(null);
  const [kindsError, setKindsError] = useState<unknown>(null);
  const [page, setPage] = useState<Page>({ at: "overview" });
  const [namespace, setNamespace] = useState<string>(cluster.defaultNamespace ?? "");
  const [namespaces, setNamespaces] = useState<string[]>([]);
  const [kindFilter, setKindFilter] = useState("");
  const [detail, setDetail] = useState<{ kind: DiscoveredKind; object: KubeObject } | null>(null);
  const [applying, setApplying] = useState<DiscoveredKind | null>(null);
  const { fail } = useNotices();

  const discover = useCallback(
    (refresh: boolean) => {
      setKindsError(null);
      api.clusterDiscovery(cluster.id, refresh).then(setKinds, (e) => {
        setKindsError(e);
        fail(e, `The kinds of ${cluster.name} could not be read`);
      });
    },
    [cluster.id, cluster.name, fail],
  );
  useEffect(() => discover(false), [discover]);
  useEffect(() => {
    api
      .resourceList(cluster.id, { group: "", version: "v1", kind: "Namespace", plural: "namespaces", namespaced: false }, {})
      .then((list) => setNamespaces(list.map((n) => n.metadata.name).sort()), () => setNamespaces([]));
  }, [cluster.id]);

  const groups = useMemo(() => (kinds ? groupKinds(kinds) : []), [kinds]);
  const shownGroups = groups
    .map((g) => ({ ...g, kinds: g.kinds.filter((k) => k.kind.toLowerCase().includes(kindFilter.toLowerCase())) }))
    .filter((g) => g.kinds.length > 0);
  const chosenNamespaces = namespace ? [namespace] : [];
  const prod = cluster.environment === "prod";

  return (
    <div className={`browser${prod ? " is-prod" : ""}`} data-testid="browser">
      <div className="cluster-band" style={{ borderColor: clusterColor(cluster) }}>
        <Tag large intent={environmentIntent[cluster.environment]} minimal={!prod} data-testid="env-badge">
          {environmentLabel[cluster.environment]}
        </Tag>
        <span className="band-name">{cluster.name}</span>
        {prod && <span className="band-warning">Production: every change asks for the cluster name.</span>}
        {cluster.readOnly && (
          <Tag icon="lock" minimal>
            read-only
          </Tag>
        )}
        <span className="spacer" />
        <label className="ns-choice">
          Namespace
          <HTMLSelect
            value={namespace}
            data-testid="namespace"
            onChange={(e) => setNamespace(e.currentTarget.value)}
            options={[{ value: "", label: "All namespaces" }, ...namespaces.map((n) => ({ value: n, label: n }))]}
          />
        </label>
      </div>
      <div className="browser-main">
        <aside className="kinds" data-testid="kinds">
          <InputGroup
            size="small"
            leftIcon="search"
            placeholder="Kinds"
            value={kindFilter}
            onValueChange={setKindFilter}
          />
          <div className="kinds-list">
            <button className={`kind-item${page.at === "overview" ? " selected" : ""}`} onClick={() => setPage({ at: "overview" })}>
              Overview
            </button>
            <button className={`kind-item${page.at === "disks" ? " selected" : ""}`} onClick={() => setPage({ at: "disks" })}>
              Node disks
            </button>
            {(["observability", "metrics", "alerts"] as const).map((at) => (
              <button key={at} data-testid={`page-${at}`} className={`kind-item${page.at === at ? " selected" : ""}`} onClick={() => setPage({ at })}>
                {at === "observability" ? "Observability" : at === "metrics" ? "Metrics" : "Alerts"}
              </button>
            ))}
            <button
              className={`kind-item${page.at === "logs" ? " selected" : ""}`}
              data-testid="page-logs"
              onClick={() => setPage({ at: "logs" })}
            >
              Log stores
            </button>
            {!kinds && !kindsError && <Spinner size={20} />}
            {kindsError !== null && (
              <Button size="small" icon="refresh" onClick={() => discover(true)}>
                Read the kinds again
              </Button>
            )}
            {shownGroups.map((g) => (
              <div key={g.title} className="kind-group">
                <div className="kind-group-title">
                  {g.title} {g.custom && <Tag minimal>custom</Tag>}
                </div>
                {g.kinds.map((k) => (
                  <button
                    key={`${k.group}/${k.plural}`}
                    data-testid={`kind-${k.group || "core"}-${k.plural}`}
                    className={`kind-item${page.at === "kind" && page.kind.plural === k.plural && page.kind.group === k.group ? " selected" : ""}`}
                    onClick={() => {
                      setPage({ at: "kind", kind: k });
                      setDetail(null);
                    }}
                  >
                    {k.kind}
                  </button>
                ))}
              </div>
            ))}
          </div>
          {kinds && (
            <Button size="small" variant="minimal" icon="refresh" onClick={() => discover(true)}>
              Refresh kinds
            </Button>
          )}
        </aside>
        <div className="list-area">
          {page.at === "overview" && <Overview cluster={cluster} kinds={kinds ?? []} namespaces={chosenNamespaces} open={(k) => setPage({ at: "kind", kind: k })} />}
          {page.at === "disks" && <NodeDisks cluster={cluster} />}
          {page.at === "observability" && <ObservabilityPage cluster={cluster} />}
          {page.at === "metrics" && <MetricsPage cluster={cluster} />}
          {page.at === "alerts" && <AlertsPage cluster={cluster} />}
          {page.at === "logs" && <LogStorePage cluster={cluster} pod={page.pod} />}
          {page.at === "kind" && (
            <>
              <div className="list-head">
                <h3>{page.kind.kind}</h3>
                <span className="muted mono">{page.kind.group ? `${page.kind.group}/${page.kind.version}` : page.kind.version}</span>
                <span className="spacer" />
                {page.kind.verbs.includes("create") && (
                  <Button size="small" icon="add" onClick={() => setApplying(page.kind)}>
                    Create / apply YAML
                  </Button>
                )}
              </div>
              {!page.kind.namespaced && namespace && (
                <Callout className="slim" icon="info-sign">
                  {page.kind.kind} objects belong to no namespace; all are shown.
                </Callout>
              )}
              {hasWindow(page.kind) ? (
                <WindowTable
                  key={`${page.kind.group}/${page.kind.plural}`}
                  cluster={cluster}
                  kind={page.kind}
                  namespaces={page.kind.namespaced ? chosenNamespaces : []}
                  onOpen={(object) => setDetail({ kind: page.kind, object })}
                />
              ) : (
                <LiveTable
                  key={`${page.kind.group}/${page.kind.plural}`}
                  cluster={cluster}
                  kind={page.kind}
                  namespaces={page.kind.namespaced ? chosenNamespaces : []}
                  onOpen={(object) => setDetail({ kind: page.kind, object })}
                />
              )}
            </>
          )}
          {kindsError !== null && page.at !== "kind" && <ErrorCallout error={kindsError} />}
        </div>
        {detail && (
          <Detail
            key={detail.object.metadata.uid}
            cluster={cluster}
            kind={detail.kind}
            object={detail.object}
            onClose={() => setDetail(null)}
            onOpenStoreLogs={(pod) => {
              setDetail(null);
              setPage({ at: "logs", pod });
            }}
          />
        )}
      </div>
      {applying && <ApplyDialog cluster={cluster} kind={applying} onClose={() => setApplying(null)} />}
    </div>
  );
}

export function targetOf(kind: DiscoveredKind): WatchTarget {
  return { group: kind.group, version: kind.version, kind: kind.kind, plural: kind.plural, namespaced: kind.namespaced };
}
