// Create or apply an object from YAML: the YAML is read in the page, sent as a server-side
// dry run first and the answer shown as a diff against the current object; only then can the
// change be sent, through the cluster's guard.
import { Button, Callout, Dialog, DialogBody, DialogFooter, Radio, RadioGroup, Switch } from "@blueprintjs/core";
import { useMemo, useState } from "react";
import { parseAllDocuments } from "yaml";
import * as api from "../../api/commands";
import type { ClusterRecord, DiscoveredKind, KubeObject } from "../../api/commands";
import { lineDiff } from "../../lib/format";
import { confirmationFor, guardNeed, guardSatisfied } from "../../lib/guard";
import { targetOf } from "../browser/Browser";
import { objectYaml } from "../browser/Detail";
import { isAppError } from "../../bridge";
import { explainConflict, withNamespace } from "../../lib/yamlClean";
import { ErrorCallout } from "../ui";
import { GuardPanel } from "./GuardPanel";
import { YamlEditor } from "../editor/YamlEditor";

/** Reads the YAML of one object; a text of several documents or none is refused. */
export function readManifest(text: string): { manifest: unknown } | { problem: string } {
  const docs = parseAllDocuments(text).filter((d) => d.contents !== null);
  if (docs.length !== 1) return { problem: docs.length === 0 ? "The YAML is empty." : "Give one object at a time." };
  const doc = docs[0];
  if (doc.errors.length > 0) return { problem: doc.errors[0].message };
  const manifest = doc.toJS();
  if (typeof manifest !== "object" || manifest === null || Array.isArray(manifest)) return { problem: "The YAML must describe one object." };
  return { manifest };
}

/** The line diff shown after a dry run, the current object (if any) against its answer. */
export function dryRunDiff(current: KubeObject | null, answer: KubeObject) {
  const clean = (o: KubeObject) => {
    const copy = structuredClone(o) as KubeObject & { metadata: Record<string, unknown> };
    for (const k of ["resourceVersion", "generation", "managedFields", "uid", "creationTimestamp"]) delete copy.metadata[k];
    delete (copy as Record<string, unknown>).status;
    return objectYaml(copy);
  };
  return lineDiff(current ? clean(current) : "", clean(answer));
}

function template(kind: DiscoveredKind, namespace: string | null): string {
  const apiVersion = kind.group ? `${kind.group}/${kind.version}` : kind.version;
  return `apiVersion: ${apiVersion}\nkind: ${kind.kind}\nmetadata:\n  name: \n${kind.namespaced ? `  namespace: ${namespace || "default"}\n` : ""}`;
}

export function ApplyDialog({
  cluster,
  kind,
  initial,
  current,
  namespace = null,
  onClose,
}: {
  cluster: ClusterRecord;
  kind: DiscoveredKind;
  initial?: string;
  current?: KubeObject;
  /** The namespace in view: a new object of a namespaced kind goes there unless it names one. */
  namespace?: string | null;
  onClose: () => void;
}) {
  const [text, setText] = useState(initial ?? template(kind, namespace));
  const [mode, setMode] = useState<"apply" | "create">(current ? "apply" : "create");
  const [force, setForce] = useState(false);
  const [typed, setTyped] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [dry, setDry] = useState<{ text: string; answer: KubeObject } | null>(null);
  const [done, setDone] = useState<KubeObject | null>(null);
  const read = useMemo(() => readManifest(text), [text]);
  const need = guardNeed(cluster);
  const dryNeed = guardNeed(cluster, true);

  const send = async (dryRun: boolean, forced = force) => {
    if (!("manifest" in read)) return;
    setBusy(true);
    setError(null);
    try {
      const common = {
        id: cluster.id,
        target: targetOf(kind),
        manifest: withNamespace(read.manifest, kind.namespaced, namespace),
        dryRun,
        confirmation: dryRun ? null : confirmationFor(need, typed),
      };
      const answer = mode === "create" ? await api.resourceCreate(common) : await api.resourceApply({ ...common, force: forced });
      if (dryRun) setDry({ text, answer });
      else setDone(answer);
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };
  const dryCurrent = dry?.text === text;
  const conflict = isAppError(error) && error.code === "conflict" ? explainConflict(error.detail) : null;
  return (
    <Dialog isOpen onClose={onClose} title={`${mode === "create" ? "Create" : "Apply"} ${kind.kind} on ${cluster.name}`} className="apply-dialog" data-testid="apply-dialog">
      <DialogBody>
        <RadioGroup inline selectedValue={mode} onChange={(e) => setMode(e.currentTarget.value as "apply" | "create")}>
          <Radio value="apply" label="Apply (create or update)" />
          <Radio value="create" label="Create only" />
        </RadioGroup>
        {mode === "apply" && (
          <Switch checked={force} label="Take over fields that another manager owns (force)" onChange={(e) => setForce(e.currentTarget.checked)} />
        )}
        <YamlEditor value={text} onChange={setText} minHeight={320} maxHeight={520} testId="yaml-editor" />
        {"problem" in read && <Callout intent="warning" className="slim">{read.problem}</Callout>}
        {dryNeed.kind === "refused" && <GuardPanel need={dryNeed} typed="" setTyped={() => {}} />}
        {dry && (
          <div className="diff mono" data-testid="dry-run-diff">
            <div className="muted">Dry run on the cluster{dryCurrent ? "" : " (the YAML changed since: run it again)"}:</div>
            {dryRunDiff(current ?? null, dry.answer).map((d, i) => (
              <div key={i} className={`diff-line ${d.op === "+" ? "add" : d.op === "-" ? "del" : ""}`}>
                {d.op} {d.line}
              </div>
            ))}
          </div>
        )}
        {dry && dryCurrent && !done && <GuardPanel need={need} typed={typed} setTyped={setTyped} />}
        {conflict && mode === "apply" && (
          <Callout intent="warning" title="Other managers own fields this YAML sets" data-testid="apply-conflict">
            <ul>
              {conflict.map((line) => (
                <li key={line}>{line}</li>
              ))}
            </ul>
            <p>Applying anyway makes Velor the owner of these fields; the other manager may set them back later.</p>
            <Button
              size="small"
              intent="warning"
              icon="hand"
              onClick={() => {
                setForce(true);
                void send(true, true);
              }}
              data-testid="take-over"
            >
              Take these fields over (dry run first)
            </Button>
          </Callout>
        )}
        <ErrorCallout error={error} />
        {done && (
          <Callout intent="success" data-testid="apply-done">
            {kind.kind} {done.metadata.name} was {mode === "create" ? "created" : "applied"}.
          </Callout>
        )}
      </DialogBody>
      <DialogFooter
        actions={
          <>
            <Button onClick={onClose}>{done ? "Close" : "Cancel"}</Button>
            {!done && (
              <Button loading={busy && !dryCurrent} disabled={!("manifest" in read)} onClick={() => send(true)} data-testid="dry-run">
                Dry run
              </Button>
            )}
            {!done && (
              <Button
                intent={cluster.environment === "prod" ? "danger" : "primary"}
                loading={busy && dryCurrent}
                disabled={!dryCurrent || !guardSatisfied(need, typed)}
                title={dryCurrent ? undefined : "Run the dry run of this YAML first"}
                onClick={() => send(false)}
                data-testid="apply-run"
              >
                {mode === "create" ? "Create" : "Apply"}
              </Button>
            )}
          </>
        }
      />
    </Dialog>
  );
}
