// The actions of an object's kind (scale, restart, rollback, delete, cordon, uncordon, drain,
// evict, trigger, suspend, resume), each through a dialog that shows the cluster's guard.
import { Button, Callout, Dialog, DialogBody, DialogFooter, FormGroup, Icon, NumericInput } from "@blueprintjs/core";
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
  const [revision, setRevision] = useState<number>(Math.max(1, current - 1));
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
    type === "scale" ? { type, replicas } : type === "rollback" ? { type, revision } : type === "delete" ? { type, graceSeconds: null } : { type };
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
            <NumericInput value={revision} min={1} onValueChange={(v) => Number.isFinite(v) && setRevision(v)} />
          </FormGroup>
        )}
        {type === "delete" && <p>The object is deleted from the cluster.</p>}
        {type === "drain" && <p>Every pod of the node is evicted and the node is cordoned.</p>}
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
