// The resource browser of one cluster: the kinds it serves (built-in and custom, grouped),
// the namespace choice, the overview with counts, the lists, and the detail of an object.
import { Button, Callout, InputGroup, Spinner, Tag, showContextMenu } from "@blueprintjs/core";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import * as api from "../../api/commands";
import type { ClusterRecord, DiscoveredKind, KubeObject, WatchTarget } from "../../api/commands";
import { clusterColor, environmentIntent, environmentLabel } from "../clusters/env";
import { ErrorCallout, useNotices } from "../ui";
import { ApplyDialog } from "../changes/ApplyDialog";
import { ActionDialog, type ActionType } from "../changes/ActionsBar";
import type { LinkTarget } from "../../lib/links";
import { NamespacePicker } from "./NamespacePicker";
import { RowMenu } from "./RowMenu";
import { useProblemCounts } from "./problems";
import { ShortcutsDialog, useBrowserKeys } from "./Shortcuts";
import { Split } from "./Split";
import { Detail } from "./Detail";
import { LiveTable } from "./LiveTable";
import { NodeDisks } from "./NodeDisks";
import { Overview } from "./Overview";
import { WindowTable, hasWindow } from "./WindowTable";
import { ClusterPages, ClusterPagesNav } from "../health/ClusterPages";
import { ToolPages, ToolsSection, useOpenObject, type ToolPage } from "../clustertools/ClusterTools";
import { AlertsPage } from "../observability/AlertsPage";
import { MetricsPage } from "../observability/MetricsPage";
import { ObservabilityPage } from "../observability/ObservabilityPage";
import type { PodFilter } from "../logstore/logic";
import { LogStorePage } from "../logstore/LogStorePage";

export type Page =
  | { at: "overview" }
  | { at: "disks" }
  | { at: "kind"; kind: DiscoveredKind; filter: string; quick: string | null; round: number }
  | { at: "health" }
  | { at: "news" }
  | { at: "observability" }
  | { at: "metrics" }
  | { at: "alerts" }
  | { at: "logs"; pod?: PodFilter | null }
  | ToolPage;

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
  const [chosen, setChosen] = useState<string[]>(cluster.defaultNamespace ? [cluster.defaultNamespace] : []);
  const [namespaces, setNamespaces] = useState<string[]>([]);
  const [kindFilter, setKindFilter] = useState("");
  const [detail, setDetail] = useState<DetailState | null>(null);
  const [maximised, setMaximised] = useState(false);
  const [applying, setApplying] = useState<DiscoveredKind | null>(null);
  const [acting, setActing] = useState<{ kind: DiscoveredKind; object: KubeObject; type: ActionType } | null>(null);
  const [shortcuts, setShortcuts] = useState(false);
  const tableArea = useRef<HTMLDivElement>(null);
  const problems = useProblemCounts(cluster.id, chosen);
  const { fail } = useNotices();
  const showObject = useCallback((kind: DiscoveredKind, object: KubeObject) => {
    setPage((p) => ({ at: "kind", kind, filter: "", quick: null, round: (p.at === "kind" ? p.round : 0) + 1 }));
    setDetail({ kind, object, gone: false });
  }, []);
  const openObject = useOpenObject(cluster, kinds, showObject);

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
  useBrowserKeys({ openShortcuts: () => setShortcuts(true), toTable: () => focusTable(tableArea.current) });

  const groups = useMemo(() => (kinds ? groupKinds(kinds) : []), [kinds]);
  const shownGroups = groups
    .map((g) => ({ ...g, kinds: g.kinds.filter((k) => k.kind.toLowerCase().includes(kindFilter.toLowerCase())) }))
    .filter((g) => g.kinds.length > 0);
  const prod = cluster.environment === "prod";
  const openKind = (kind: DiscoveredKind, filter = "", quick: string | null = null) => {
    setPage((p) => ({ at: "kind", kind, filter, quick, round: (p.at === "kind" ? p.round : 0) + 1 }));
    setDetail(null);
  };
  const open = (kind: DiscoveredKind, object: KubeObject) => setDetail({ kind, object, gone: false });
  // A change seen by the list: the newest version of the object, or its deletion.
  const onFollow = useCallback((object: KubeObject | null) => {
    setDetail((d) => {
      if (!d) return d;
      if (!object) return d.gone ? d : { ...d, gone: true };
      if (!d.gone && object.metadata.resourceVersion === d.object.metadata.resourceVersion) return d;
      return { ...d, object, gone: false };
    });
  }, []);
  const followLink = async (link: LinkTarget) => {
    const kind = kinds?.find((k) => k.group === link.group && k.kind === link.kind && k.verbs.includes("list"));
    if (!kind) {
      fail(new Error(`${cluster.name} serves no ${link.kind} kind that can be listed.`), "The link cannot be followed");
      return;
    }
    if (link.namespace && chosen.length > 0 && !chosen.includes(link.namespace)) setChosen([...chosen, link.namespace].sort());
    if (!link.name) {
      openKind(kind, link.filter ?? "");
      return;
    }
    try {
      const found = await api.resourceList(cluster.id, targetOf(kind), {
        namespace: kind.namespaced ? link.namespace : null,
        fieldSelector: `metadata.name=${link.name}`,
      });
      const object = found.find((o) => o.metadata.name === link.name);
      if (!object) throw new Error(`${link.kind} ${link.name} no longer exists.`);
      openKind(kind);
      setDetail({ kind, object, gone: false });
    } catch (e) {
      fail(e, `${link.kind} ${link.name} could not be opened`);
    }
  };
  const rowMenu = (kind: DiscoveredKind) => (object: KubeObject, e: React.MouseEvent) =>
    showContextMenu({
      content: (
        <RowMenu
          cluster={cluster}
          kind={kind}
          object={object}
          onOpen={() => open(kind, object)}
          onAction={(type) => setActing({ kind, object, type })}
          onLink={followLink}
        />
      ),
      targetOffset: { left: e.clientX, top: e.clientY },
    });

  const listPart = (
    <div className="list-area" ref={tableArea}>
      {page.at === "overview" && (
        <Overview cluster={cluster} kinds={kinds ?? []} namespaces={chosen} open={(k, filter, quick) => openKind(k, filter, quick)} onLink={followLink} />
      )}
      {page.at === "disks" && <NodeDisks cluster={cluster} />}
      {page.at === "observability" && <ObservabilityPage cluster={cluster} />}
      {page.at === "metrics" && <MetricsPage cluster={cluster} />}
      {page.at === "alerts" && <AlertsPage cluster={cluster} />}
      {page.at === "logs" && <LogStorePage cluster={cluster} pod={page.pod} />}
      <ClusterPages cluster={cluster} page={page} openObject={openObject} />
      <ToolPages page={page} cluster={cluster} openObject={openObject} />
      {page.at === "kind" && (
        <>
          <div className="list-head">
            <h3>{page.kind.kind}</h3>
            <span className="muted mono">{page.kind.group ? `${page.kind.group}/${page.kind.version}` : page.kind.version}</span>
            <span className="spacer" />
            {page.kind.verbs.includes("create") && (
              <Button
                size="small"
                icon="add"
                onClick={() => setApplying(page.kind)}
                disabled={cluster.readOnly}
                title={cluster.readOnly ? readOnlyReason : undefined}
                data-testid="create-open"
              >
                Create / apply YAML
              </Button>
            )}
          </div>
          {!page.kind.namespaced && chosen.length > 0 && (
            <Callout className="slim" icon="info-sign">
              {page.kind.kind} objects belong to no namespace; all are shown.
            </Callout>
          )}
          {(() => {
            const props = {
              key: `${page.kind.group}/${page.kind.plural}/${page.round}`,
              cluster,
              kind: page.kind,
              namespaces: page.kind.namespaced ? chosen : [],
              onOpen: (object: KubeObject) => open(page.kind, object),
              follow: detail && sameKind(detail.kind, page.kind) ? detail.object.metadata.uid : null,
              onFollow,
              initialFilter: page.filter,
              onMenu: rowMenu(page.kind),
              problems,
            };
            return hasWindow(page.kind) ? <WindowTable {...props} initialQuick={page.quick} /> : <LiveTable {...props} />;
          })()}
        </>
      )}
      {kindsError !== null && page.at !== "kind" && <ErrorCallout error={kindsError} />}
    </div>
  );

  return (
    <div className={`browser${prod ? " is-prod" : ""}`} data-testid="browser">
      <div className="cluster-band" style={{ borderColor: clusterColor(cluster) }}>
        <Tag large intent={environmentIntent[cluster.environment]} minimal={!prod} data-testid="env-badge">
          {environmentLabel[cluster.environment]}
        </Tag>
        <span className="band-name">{cluster.name}</span>
        {prod && <span className="band-warning">Production: every change asks for the cluster name.</span>}
        {cluster.readOnly && (
          <Tag icon="lock" minimal title={readOnlyReason}>
            read-only
          </Tag>
        )}
        <span className="spacer" />
        <Button size="small" variant="minimal" icon="key-command" onClick={() => setShortcuts(true)} aria-label="Keyboard shortcuts (?)" title="Keyboard shortcuts (?)" />
        <label className="ns-choice">
          Namespace
          <NamespacePicker namespaces={namespaces} chosen={chosen} onChange={setChosen} />
        </label>
      </div>
      <div className="browser-main">
        <aside className="kinds" data-testid="kinds">
          <a
            className="skip-link"
            href="#list"
            onClick={(e) => {
              e.preventDefault();
              focusTable(tableArea.current);
            }}
          >
            Skip to the list
          </a>
          <InputGroup size="small" leftIcon="search" placeholder="Kinds" value={kindFilter} onValueChange={setKindFilter} />
          <div className="kinds-list">
            <button className={`kind-item${page.at === "overview" ? " selected" : ""}`} onClick={() => setPage({ at: "overview" })} data-testid="kind-overview">
              Overview
            </button>
            <button className={`kind-item${page.at === "disks" ? " selected" : ""}`} onClick={() => setPage({ at: "disks" })}>
              Node disks
            </button>
            <ClusterPagesNav page={page} setPage={setPage} />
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
            <ToolsSection page={page} setPage={setPage} />
            {!kinds && !kindsError && <Spinner size={20} />}
            {kindsError !== null && (
              <Button size="small" icon="refresh" onClick={() => discover(true)}>
                Read the kinds again
              </Button>
            )}
            {shownGroups.map((g) => (
              <div key={g.title} className="kind-group">
                <div className="kind-group-title" title={g.title}>
                  {g.title} {g.custom && <Tag minimal>custom</Tag>}
                </div>
                {g.kinds.map((k) => (
                  <button
                    key={`${k.group}/${k.plural}`}
                    data-testid={`kind-${k.group || "core"}-${k.plural}`}
                    className={`kind-item${page.at === "kind" && sameKind(page.kind, k) ? " selected" : ""}`}
                    title={k.kind}
                    onClick={() => openKind(k)}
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
        <Split
          list={listPart}
          maximised={maximised}
          detail={
            detail && (
              <Detail
                key={detail.object.metadata.uid}
                cluster={cluster}
                kind={detail.kind}
                object={detail.object}
                gone={detail.gone}
                maximised={maximised}
                onMaximise={() => setMaximised((m) => !m)}
                onLink={followLink}
                onClose={() => {
                  setDetail(null);
                  setMaximised(false);
                }}
                onOpenStoreLogs={(pod) => {
                  setDetail(null);
                  setMaximised(false);
                  setPage({ at: "logs", pod });
                }}
              />
            )
          }
        />
      </div>
      {applying && <ApplyDialog cluster={cluster} kind={applying} namespace={chosen[0] ?? cluster.defaultNamespace} onClose={() => setApplying(null)} />}
      {acting && (
        <ActionDialog cluster={cluster} kind={acting.kind} object={acting.object} type={acting.type} onClose={() => setActing(null)} />
      )}
      {shortcuts && <ShortcutsDialog onClose={() => setShortcuts(false)} />}
    </div>
  );
}

interface DetailState {
  kind: DiscoveredKind;
  object: KubeObject;
  /** The list no longer holds the object: it was deleted. */
  gone: boolean;
}

export const readOnlyReason = "This cluster is opened read-only; turn off read-only in its settings to make changes.";

export function sameKind(a: Pick<DiscoveredKind, "group" | "plural">, b: Pick<DiscoveredKind, "group" | "plural">): boolean {
  return a.group === b.group && a.plural === b.plural;
}

function focusTable(area: HTMLElement | null) {
  const target = area?.querySelector<HTMLElement>(".vbody") ?? area?.querySelector<HTMLElement>("button, [tabindex='0']");
  target?.focus();
}

export function targetOf(kind: DiscoveredKind): WatchTarget {
  return { group: kind.group, version: kind.version, kind: kind.kind, plural: kind.plural, namespaced: kind.namespaced };
}
