// The actions of an object's kind (scale, restart, rollback, delete, cordon, uncordon, drain,
// evict, trigger, suspend, resume), each through a dialog that shows the cluster's guard.
import { Button, Callout, Checkbox, Dialog, DialogBody, DialogFooter, FormGroup, HTMLSelect, Icon, NumericInput } from "@blueprintjs/core";
import { useEffect, useState } from "react";
import * as api from "../../api/commands";
import type { ActionResult, ClusterRecord, DiscoveredKind, KubeObject, ObjectAction } from "../../api/commands";
import { confirmationFor, guardNeed, guardSatisfied } from "../../lib/guard";
import { ErrorCallout } from "../ui";
import { targetOf } from "../browser/Browser";
import { GuardPanel } from "./GuardPanel";

export type ActionType = ObjectAction["type"];

/** The actions the backend accepts for a kind, by group and plural. */
export function actionsFor(kind: Pick<DiscoveredKind, "group" | "plural" | "verbs">): ActionType[] {
  const g = kind.group;
  const p = kind.plural;
  const out: ActionType[] = [];
  if (g === "apps" && ["deployments", "statefulsets", "replicasets"].includes(p)) out.push("scale");
  if (g === "apps" && ["deployments", "statefulsets", "daemonsets"].includes(p)) out.push("restart");
  if (g === "apps" && p === "deployments") out.push("rollback");
  if (g === "" && p === "nodes") out.push("cordon", "uncordon", "drain");
  if (g === "" && p === "pods") out.push("evict");
  if (g === "batch" && p === "cronjobs") out.push("trigger", "suspend", "resume");
  if (kind.verbs.includes("delete")) out.push("delete");
  return out;
}

export const actionTitles: Record<ActionType, string> = {
  scale: "Scale",
  restart: "Restart",
  rollback: "Roll back",
  delete: "Delete",
  cordon: "Cordon",
  uncordon: "Uncordon",
  drain: "Drain",
  evict: "Evict",
  trigger: "Run now",
  suspend: "Suspend",
  resume: "Resume",
};

export function ActionsBar({
  cluster,
  kind,
  object,
  gone = false,
}: {
  cluster: ClusterRecord;
  kind: DiscoveredKind;
  object: KubeObject;
  /** The object was deleted: no action is offered, but an open dialog keeps its answer. */
  gone?: boolean;
}) {
  const [open, setOpen] = useState<ActionType | null>(null);
  const actions = actionsFor(kind);
  if (actions.length === 0) return null;
  const dialog = open && <ActionDialog cluster={cluster} kind={kind} object={object} type={open} onClose={() => setOpen(null)} />;
  if (gone) return <>{dialog}</>;
  // A read-only cluster refuses every change: the buttons say so before anyone tries.
  const refused = guardNeed(cluster);
  const reason = refused.kind === "refused" ? `${refused.message} ${refused.hint}` : undefined;
  return (
    <div className="actions-bar" data-testid="actions">
      {actions.map((a) => (
        <Button
          key={a}
          size="small"
          intent={a === "delete" || a === "drain" ? "danger" : "none"}
          variant={a === "delete" ? "outlined" : "solid"}
          data-testid={`action-${a}`}
          disabled={reason !== undefined}
          title={reason}
          onClick={() => setOpen(a)}
        >
          {actionTitles[a]}
        </Button>
      ))}
      {reason && (
        <span className="muted read-only-note" data-testid="read-only-reason">
          <Icon icon="lock" size={12} /> {reason}
        </span>
      )}
      {dialog}
    </div>
  );
}

export function ActionDialog({
  cluster,
  kind,
  object,
  type,
  onClose,
}: {
  cluster: ClusterRecord;
  kind: DiscoveredKind;
  object: KubeObject;
  type: ActionType;
  onClose: () => void;
}) {
  const spec = (object.spec ?? {}) as { replicas?: number };
  const [replicas, setReplicas] = useState<number>(spec.replicas ?? 1);
  const current = Number((object.metadata as { annotations?: Record<string, string> }).annotations?.["deployment.kubernetes.io/revision"] ?? 0);
  const [chosenRevision, setRevision] = useState<number | null>(null);
  const revisions = useRevisions(cluster, kind, object, type === "rollback");
  // Until a person chooses, the newest revision before the current one (derived, so the list
  // arriving late never overrides a choice).
  const revision = chosenRevision ?? revisions?.find((r) => r.revision !== current)?.revision ?? Math.max(1, current - 1);
  const [grace, setGrace] = useState<number | null>(null);
  const [force, setForce] = useState(false);
  const [typed, setTyped] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [result, setResult] = useState<ActionResult | null>(null);
  const [remembered, setRemembered] = useState<number | null>(null);
  // A workload scaled to zero offers the count it had before.
  useEffect(() => {
    if (type !== "scale" || (spec.replicas ?? 0) !== 0) return;
    api.scaleMemoryList(cluster.id).then(
      (entries) => {
        const entry = entries.find(
          (e) => e.group === kind.group && e.plural === kind.plural && e.name === object.metadata.name && (e.namespace ?? null) === (object.metadata.namespace ?? null),
        );
        if (entry) {
          setRemembered(entry.replicas);
          setReplicas(entry.replicas);
        }
      },
      () => setRemembered(null),
    );
    // The dialog is for one object of one kind.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  const need = guardNeed(cluster);
  const action: ObjectAction =
    type === "scale" ? { type, replicas } : type === "rollback" ? { type, revision } : type === "delete" ? { type, graceSeconds: force ? 0 : grace } : { type };
  const run = async () => {
    setBusy(true);
    setError(null);
    try {
      setResult(
        await api.resourceAction({
          id: cluster.id,
          target: targetOf(kind),
          namespace: object.metadata.namespace ?? null,
          name: object.metadata.name,
          action,
          confirmation: confirmationFor(need, typed),
        }),
      );
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog isOpen onClose={onClose} title={`${actionTitles[type]} ${kind.kind} ${object.metadata.name}`} data-testid="action-dialog">
      <DialogBody>
        {type === "scale" && (
          <FormGroup label="Replicas (0 to 500)" helperText={remembered !== null ? `It ran ${remembered} before it was scaled to zero.` : undefined}>
            <NumericInput value={replicas} min={0} max={500} onValueChange={(v) => Number.isFinite(v) && setReplicas(v)} data-testid="scale-replicas" />
          </FormGroup>
        )}
        {type === "rollback" && (
          <FormGroup label={`Revision to return to${current ? ` (now at ${current})` : ""}`}>
            {revisions && revisions.filter((r) => r.revision !== current).length > 0 ? (
              <HTMLSelect
                value={String(revision)}
                data-testid="rollback-revision"
                onChange={(e) => setRevision(Number(e.currentTarget.value))}
                options={revisions
                  .filter((r) => r.revision !== current)
                  .map((r) => ({ value: String(r.revision), label: `${r.revision}: ${r.images}` }))}
              />
            ) : revisions ? (
              <p className="muted">This deployment keeps no earlier revision.</p>
            ) : (
              <NumericInput value={revision} min={1} onValueChange={(v) => Number.isFinite(v) && setRevision(v)} />
            )}
          </FormGroup>
        )}
        {type === "delete" && (
          <>
            <p>The object is deleted from the cluster.</p>
            <FormGroup label="Grace period in seconds" helperText="Empty: the object's own grace period.">
              <NumericInput
                value={force ? 0 : (grace ?? "")}
                min={0}
                disabled={force}
                data-testid="delete-grace"
                onValueChange={(v) => setGrace(Number.isFinite(v) && v >= 0 ? Math.floor(v) : null)}
              />
            </FormGroup>
            <Checkbox
              checked={force}
              data-testid="delete-force"
              label="Force: remove it at once, without waiting for its processes to end"
              onChange={(e) => setForce(e.currentTarget.checked)}
            />
          </>
        )}
        {type === "drain" && (
          <p>
            The node is cordoned and the pods that a controller brings back elsewhere are evicted, within their disruption
            budgets. DaemonSet pods, static pods and pods that no controller manages stay on the node.
          </p>
        )}
        <p className="muted">
          On {cluster.name}
          {object.metadata.namespace && `, namespace ${object.metadata.namespace}`}.
        </p>
        <GuardPanel need={need} typed={typed} setTyped={setTyped} />
        <ErrorCallout error={error} />
        {result && (
          <Callout intent="success" data-testid="action-result">
            {result.message}
            {result.items.length > 0 && (
              <ul>
                {result.items.map((i) => (
                  <li key={i.name}>
                    {i.name}: {i.outcome}
                  </li>
                ))}
              </ul>
            )}
          </Callout>
        )}
      </DialogBody>
      <DialogFooter
        actions={
          <>
            <Button onClick={onClose}>{result ? "Close" : "Cancel"}</Button>
            {!result && (
              <Button
                intent={type === "delete" || type === "drain" || cluster.environment === "prod" ? "danger" : "primary"}
                loading={busy}
                disabled={!guardSatisfied(need, typed)}
                onClick={run}
                data-testid="action-run"
              >
                {actionTitles[type]}
              </Button>
            )}
          </>
        }
      />
    </Dialog>
  );
}

interface Revision {
  revision: number;
  images: string;
}

/** The revisions a deployment keeps: the revision numbers of the ReplicaSets it owns, newest first. */
function useRevisions(cluster: ClusterRecord, kind: DiscoveredKind, object: KubeObject, wanted: boolean): Revision[] | null {
  const [revisions, setRevisions] = useState<Revision[] | null>(null);
  useEffect(() => {
    if (!wanted || kind.plural !== "deployments") return;
    const target = { group: "apps", version: "v1", kind: "ReplicaSet", plural: "replicasets", namespaced: true };
    api.resourceList(cluster.id, target, { namespace: object.metadata.namespace ?? null }).then(
      (list) => setRevisions(revisionsOf(list, object.metadata.name)),
      () => setRevisions(null),
    );
  }, [cluster.id, kind.plural, object.metadata.namespace, object.metadata.name, wanted]);
  return revisions;
}

export function revisionsOf(replicaSets: KubeObject[], deployment: string): Revision[] {
  return replicaSets
    .filter((rs) => rs.metadata.ownerReferences?.some((o) => o.kind === "Deployment" && o.name === deployment))
    .map((rs) => {
      const annotations = (rs.metadata as { annotations?: Record<string, string> }).annotations ?? {};
      const containers = ((rs.spec as { template?: { spec?: { containers?: { image?: string }[] } } } | undefined)?.template?.spec?.containers ?? []);
      return { revision: Number(annotations["deployment.kubernetes.io/revision"] ?? NaN), images: containers.map((c) => c.image ?? "").join(", ") };
    })
    .filter((r) => Number.isInteger(r.revision) && r.revision > 0)
    .sort((a, b) => b.revision - a.revision);
}
