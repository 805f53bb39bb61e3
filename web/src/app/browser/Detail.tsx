// The detail of one object: describe text, its YAML, metrics where the cluster has them,
// pod logs, the values of a Secret (each shown only on an explicit reveal) and the kind's
// actions with the cluster's guard.
import { Button, Callout, HTMLTable, Spinner, Tab, Tabs, Tag } from "@blueprintjs/core";
import { useEffect, useState } from "react";
import { stringify } from "yaml";
import * as api from "../../api/commands";
import type { ClusterRecord, DiscoveredKind, KubeObject, Usage } from "../../api/commands";
import { bytes } from "../../lib/format";
import { ActionsBar } from "../changes/ActionsBar";
import { ApplyDialog } from "../changes/ApplyDialog";
import { SecretValues } from "../changes/SecretValues";
import { ErrorCallout } from "../ui";
import { targetOf } from "./Browser";
import { PodLogs } from "./PodLogs";

/** The YAML a person reads and edits: without the server's bookkeeping. */
export function objectYaml(object: KubeObject): string {
  const copy = structuredClone(object) as KubeObject & { metadata: Record<string, unknown> };
  delete copy.metadata.managedFields;
  return stringify(copy, { lineWidth: 0 });
}

export function Detail({
  cluster,
  kind,
  object,
  onClose,
  onOpenStoreLogs,
}: {
  cluster: ClusterRecord;
  kind: DiscoveredKind;
  object: KubeObject;
  onClose: () => void;
  /** Opens the log explorer filtered to this pod. */
  onOpenStoreLogs?: (pod: { namespace: string; pod: string }) => void;
}) {
  const isPod = kind.group === "" && kind.plural === "pods";
  const isNode = kind.group === "" && kind.plural === "nodes";
  const isSecret = kind.group === "" && kind.plural === "secrets";
  const [tab, setTab] = useState<string>("describe");
  const [editing, setEditing] = useState(false);
  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape" && document.activeElement?.tagName !== "INPUT") onClose();
    };
    window.addEventListener("keydown", key);
    return () => window.removeEventListener("keydown", key);
  }, [onClose]);
  return (
    <aside className="detail" data-testid="detail">
      <div className="detail-head">
        <div>
          <div className="muted">{kind.kind}</div>
          <h3 className="detail-name">{object.metadata.name}</h3>
          {object.metadata.namespace && <Tag minimal>{object.metadata.namespace}</Tag>}
        </div>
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
        <Button variant="minimal" icon="cross" aria-label="Close the detail" onClick={onClose} />
      </div>
      <ActionsBar cluster={cluster} kind={kind} object={object} />
      <Tabs id="detail-tabs" selectedTabId={tab} onChange={(t) => setTab(String(t))} renderActiveTabPanelOnly>
        <Tab id="describe" title="Describe" panel={<Describe cluster={cluster} kind={kind} object={object} />} />
        <Tab
          id="yaml"
          title="YAML"
          panel={
            <div>
              <div className="panel-tools">
                {kind.verbs.includes("patch") && (
                  <Button size="small" icon="edit" onClick={() => setEditing(true)}>
                    Edit and apply
                  </Button>
                )}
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
        {isPod && <Tab id="logs" title="Logs" panel={<PodLogs cluster={cluster} pod={object} />} />}
        {(isPod || isNode) && <Tab id="metrics" title="Metrics" panel={<Metrics cluster={cluster} object={object} node={isNode} />} />}
        {isSecret && <Tab id="values" title="Values" panel={<SecretValues cluster={cluster} secret={object} />} />}
      </Tabs>
      {editing && (
        <ApplyDialog cluster={cluster} kind={kind} initial={objectYaml(object)} current={object} onClose={() => setEditing(false)} />
      )}
    </aside>
  );
}

function Describe({ cluster, kind, object }: { cluster: ClusterRecord; kind: DiscoveredKind; object: KubeObject }) {
  const [text, setText] = useState<string | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [round, setRound] = useState(0);
  useEffect(() => {
    setText(null);
    setError(null);
    api.resourceDescribe(cluster.id, targetOf(kind), object.metadata.namespace ?? null, object.metadata.name).then(setText, setError);
  }, [cluster.id, kind, object.metadata.namespace, object.metadata.name, round]);
  return (
    <div>
      <div className="panel-tools">
        <Button size="small" variant="minimal" icon="refresh" onClick={() => setRound((r) => r + 1)}>
          Describe again
        </Button>
      </div>
      <ErrorCallout error={error} title="The object could not be described" />
      {text === null && !error && <Spinner size={20} />}
      {text !== null && (
        <pre className="mono text-block" data-testid="describe">
          {text}
        </pre>
      )}
    </div>
  );
}

function Metrics({ cluster, object, node }: { cluster: ClusterRecord; object: KubeObject; node: boolean }) {
  const [usage, setUsage] = useState<Usage | null | undefined>(undefined);
  const [available, setAvailable] = useState(true);
  const [error, setError] = useState<unknown>(null);
  useEffect(() => {
    api.clusterMetrics(cluster.id, node || !object.metadata.namespace ? [] : [object.metadata.namespace]).then((m) => {
      setAvailable(m.available);
      const list = node ? m.nodes : m.pods;
      setUsage(list.find((u) => u.name === object.metadata.name && (node || u.namespace === object.metadata.namespace)) ?? null);
    }, setError);
  }, [cluster.id, node, object.metadata.name, object.metadata.namespace]);
  if (error) return <ErrorCallout error={error} title="The metrics could not be read" />;
  if (usage === undefined) return <Spinner size={20} />;
  if (!available) return <p className="muted">This cluster serves no metrics (metrics-server is not installed).</p>;
  if (!usage) return <p className="muted">No usage figures for this object yet.</p>;
  return (
    <HTMLTable compact>
      <tbody>
        <tr>
          <th>CPU</th>
          <td>{Math.round(usage.cpuMillis)}m</td>
        </tr>
        <tr>
          <th>Memory</th>
          <td>{bytes(usage.memoryBytes)}</td>
        </tr>
      </tbody>
    </HTMLTable>
  );
}
