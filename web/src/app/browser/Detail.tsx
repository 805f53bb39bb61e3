// The detail of one object, following its changes: describe text, its YAML, its links and
// relations, metrics where the cluster has them, pod logs, the values of a Secret (each shown
// only on an explicit reveal) and the kind's actions with the cluster's guard.
import { Button, Callout, Spinner, Tab, Tabs, Tag } from "@blueprintjs/core";
import { useEffect, useRef, useState } from "react";
import { stringify } from "yaml";
import * as api from "../../api/commands";
import type { ClusterRecord, DiscoveredKind, KubeObject } from "../../api/commands";
import type { LinkTarget } from "../../lib/links";
import { cleanForEdit } from "../../lib/yamlClean";
import { ActionsBar } from "../changes/ActionsBar";
import { ApplyDialog } from "../changes/ApplyDialog";
import { SecretValues } from "../changes/SecretValues";
import { DetailTools } from "../terminals/DetailTools";
import { ErrorCallout } from "../ui";
import { readOnlyReason, targetOf } from "./Browser";
import { Metrics } from "./Metrics";
import { LinksRow, OwnerChain, WorkloadPods } from "./Relations";
import { PodLogs } from "./PodLogs";

/** The YAML a person reads: without the field-manager bookkeeping. */
export function objectYaml(object: KubeObject): string {
  const copy = structuredClone(object) as KubeObject & { metadata: Record<string, unknown> };
  delete copy.metadata.managedFields;
  return stringify(copy, { lineWidth: 0 });
}

export function Detail({
  cluster,
  kind,
  object,
  gone = false,
  maximised = false,
  onMaximise,
  onLink,
  onClose,
  onOpenStoreLogs,
}: {
  cluster: ClusterRecord;
  kind: DiscoveredKind;
  object: KubeObject;
  /** The object was deleted: the panel says so and offers nothing that needs it. */
  gone?: boolean;
  maximised?: boolean;
  onMaximise?: () => void;
  onLink?: (l: LinkTarget) => void;
  onClose: () => void;
  /** Opens the log explorer filtered to this pod. */
  onOpenStoreLogs?: (pod: { namespace: string; pod: string }) => void;
}) {
  const isPod = kind.group === "" && kind.plural === "pods";
  const isNode = kind.group === "" && kind.plural === "nodes";
  const isSecret = kind.group === "" && kind.plural === "secrets";
  const isWorkload = workloadKinds.has(`${kind.group}/${kind.plural}`);
  const [tab, setTab] = useState<string>("describe");
  const [editing, setEditing] = useState(false);
  const link = onLink ?? (() => {});
  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape" && document.activeElement?.tagName !== "INPUT" && !document.querySelector(".bp6-dialog")) onClose();
    };
    window.addEventListener("keydown", key);
    return () => window.removeEventListener("keydown", key);
  }, [onClose]);
  return (
    <aside className={`detail${gone ? " is-gone" : ""}`} data-testid="detail">
      <div className="detail-head">
        <div>
          <div className="muted">{kind.kind}</div>
          <h3 className="detail-name">{object.metadata.name}</h3>
          {object.metadata.namespace && <Tag minimal>{object.metadata.namespace}</Tag>}
        </div>
        <div className="detail-buttons">
          {isPod && onOpenStoreLogs && (
            <Button
              size="small"
              icon="search-template"
              data-testid="open-store-logs"
              onClick={() => onOpenStoreLogs({ namespace: object.metadata.namespace ?? "", pod: object.metadata.name })}
            >
              Stored logs
            </Button>
          )}
          {onMaximise && (
            <Button
              variant="minimal"
              icon={maximised ? "minimize" : "maximize"}
              aria-label={maximised ? "Show the list again" : "Give the detail the whole width"}
              title={maximised ? "Show the list again" : "Give the detail the whole width"}
              onClick={onMaximise}
              data-testid="detail-maximise"
            />
          )}
          <Button variant="minimal" icon="cross" aria-label="Close the detail" onClick={onClose} />
        </div>
      </div>
      {gone && (
        <Callout intent="warning" icon="trash" data-testid="detail-gone">
          This {kind.kind} no longer exists on the cluster: it was deleted. What follows is its last known state.
        </Callout>
      )}
      <ActionsBar cluster={cluster} kind={kind} object={object} gone={gone} />
      {!gone && <DetailTools cluster={cluster} kind={kind} object={object} />}
      <LinksRow kind={kind.kind} object={object} onLink={link} />
      {isPod && <OwnerChain cluster={cluster} object={object} onLink={link} />}
      <Tabs id="detail-tabs" selectedTabId={tab} onChange={(t) => setTab(String(t))} renderActiveTabPanelOnly>
        <Tab id="describe" title="Describe" panel={<Describe cluster={cluster} kind={kind} object={object} gone={gone} />} />
        <Tab
          id="yaml"
          title="YAML"
          panel={
            <div>
              <div className="panel-tools">
                {kind.verbs.includes("patch") && !gone && (
                  <Button
                    size="small"
                    icon="edit"
                    onClick={() => setEditing(true)}
                    disabled={cluster.readOnly}
                    title={cluster.readOnly ? readOnlyReason : undefined}
                    data-testid="edit-open"
                  >
                    Edit and apply
                  </Button>
                )}
                <span className="muted">resourceVersion {object.metadata.resourceVersion ?? "?"}</span>
              </div>
              {isSecret && (
                <Callout className="slim" icon="eye-off">
                  Secret values are hidden here; reveal them one by one on the Values tab.
                </Callout>
              )}
              <pre className="mono text-block" data-testid="yaml">
                {objectYaml(object)}
              </pre>
            </div>
          }
        />
        {isWorkload && <Tab id="pods" title="Pods" panel={<WorkloadPods cluster={cluster} object={object} onLink={link} />} />}
        {isPod && <Tab id="logs" title="Logs" panel={<PodLogs cluster={cluster} pod={object} />} />}
        {(isPod || isNode) && <Tab id="metrics" title="Metrics" panel={<Metrics cluster={cluster} object={object} node={isNode} />} />}
        {isSecret && <Tab id="values" title="Values" panel={<SecretValues cluster={cluster} secret={object} />} />}
      </Tabs>
      {editing && (
        <ApplyDialog cluster={cluster} kind={kind} initial={editYaml(object)} current={object} onClose={() => setEditing(false)} />
      )}
    </aside>
  );
}

const workloadKinds = new Set(["apps/deployments", "apps/statefulsets", "apps/daemonsets", "apps/replicasets", "batch/jobs"]);

/** The YAML of an object opened for editing: without what the server manages. */
export function editYaml(object: KubeObject): string {
  return stringify(cleanForEdit(object), { lineWidth: 0 });
}

/** The describe text, read again (after a short pause) whenever the object changes. */
function Describe({ cluster, kind, object, gone }: { cluster: ClusterRecord; kind: DiscoveredKind; object: KubeObject; gone: boolean }) {
  const [text, setText] = useState<string | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [round, setRound] = useState(0);
  const version = object.metadata.resourceVersion;
  const first = useRef(true);
  useEffect(() => {
    if (gone) return;
    let live = true;
    const read = () => {
      setError(null);
      api.resourceDescribe(cluster.id, targetOf(kind), object.metadata.namespace ?? null, object.metadata.name).then(
        (t) => live && setText(t),
        (e) => live && setError(e),
      );
    };
    // The first read goes at once; a burst of changes is described once it settles.
    const delay = first.current ? 0 : 400;
    first.current = false;
    const t = setTimeout(read, delay);
    return () => {
      live = false;
      clearTimeout(t);
    };
  }, [cluster.id, kind, object.metadata.namespace, object.metadata.name, version, round, gone]);
  return (
    <div>
      <div className="panel-tools">
        <Button size="small" variant="minimal" icon="refresh" onClick={() => setRound((r) => r + 1)} disabled={gone}>
          Describe again
        </Button>
        <span className="muted">Follows the object's changes.</span>
      </div>
      <ErrorCallout error={error} title="The object could not be described" />
      {text === null && !error && <Spinner size={20} />}
      {text !== null && (
        <pre className="mono text-block" data-testid="describe" data-version={version}>
          {text}
        </pre>
      )}
    </div>
  );
}
