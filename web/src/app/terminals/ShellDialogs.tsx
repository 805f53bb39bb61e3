// Opening a console from an object's detail: a shell in one of a pod's containers (with the
// shell to run), or a root shell on a node through a privileged pod (its image and namespace
// shown, and the confirmation every node shell needs: the typed name on production).
import { Button, Callout, Dialog, DialogBody, DialogFooter, FormGroup, HTMLSelect, InputGroup, Checkbox } from "@blueprintjs/core";
import { useState } from "react";
import type { ClusterRecord, ExecShell, KubeObject } from "../../api/commands";
import { GuardPanel } from "../changes/GuardPanel";
import { useDock } from "./Dock";
import { execDriver, nodeShellDriver, nodeShellImage } from "./drivers";

export function containersOf(pod: KubeObject): string[] {
  const spec = (pod as { spec?: { containers?: { name: string }[] } }).spec;
  return (spec?.containers ?? []).map((c) => c.name);
}

const refusedReadOnly = (hint: string) => ({ kind: "refused" as const, message: "This cluster is opened read-only.", hint });

export function ExecDialog({ cluster, pod, onClose }: { cluster: ClusterRecord; pod: KubeObject; onClose: () => void }) {
  const containers = containersOf(pod);
  const [container, setContainer] = useState(containers[0] ?? "");
  const [shell, setShell] = useState<ExecShell>("auto");
  const [typed, setTyped] = useState("");
  const dock = useDock();
  const prod = cluster.environment === "prod";
  const need = cluster.readOnly
    ? refusedReadOnly("Turn off read-only in the cluster settings to open shells.")
    : prod
      ? { kind: "typeName" as const, name: cluster.name }
      : { kind: "none" as const };
  const allowed = need.kind === "none" || (need.kind === "typeName" && typed.trim() === cluster.name);
  const start = () => {
    dock.open({
      kind: "exec",
      title: `${pod.metadata.name}/${container}`,
      cluster,
      note: `${cluster.name} · ${pod.metadata.namespace}/${pod.metadata.name} · container ${container} · ${shell}`,
      driver: execDriver({
        clusterId: cluster.id,
        namespace: pod.metadata.namespace ?? "",
        pod: pod.metadata.name,
        container,
        shell,
        confirmed: prod && allowed,
      }),
    });
    onClose();
  };
  return (
    <Dialog isOpen onClose={onClose} title={`Shell in ${pod.metadata.name}`} className="bp6-dark">
      <DialogBody>
        <FormGroup label="Container">
          <HTMLSelect data-testid="exec-container" value={container} onChange={(e) => setContainer(e.currentTarget.value)} options={containers} fill />
        </FormGroup>
        <FormGroup label="Shell" helperText="Automatic runs bash where the image has it, else sh.">
          <HTMLSelect
            data-testid="exec-shell"
            value={shell}
            onChange={(e) => setShell(e.currentTarget.value as ExecShell)}
            options={[
              { value: "auto", label: "Automatic" },
              { value: "bash", label: "bash" },
              { value: "sh", label: "sh" },
            ]}
            fill
          />
        </FormGroup>
        <GuardPanel need={need} typed={typed} setTyped={setTyped} />
      </DialogBody>
      <DialogFooter
        actions={
          <>
            <Button onClick={onClose}>Cancel</Button>
            <Button intent="primary" data-testid="exec-open" disabled={!allowed || !container} onClick={start}>
              Open shell
            </Button>
          </>
        }
      />
    </Dialog>
  );
}

export function NodeShellDialog({ cluster, node, onClose }: { cluster: ClusterRecord; node: string; onClose: () => void }) {
  const [prefix, setPrefix] = useState("docker.io/library");
  const [typed, setTyped] = useState("");
  const [understood, setUnderstood] = useState(false);
  const dock = useDock();
  const prod = cluster.environment === "prod";
  const need = cluster.readOnly
    ? refusedReadOnly("A node shell is root on the node; turn off read-only to open one.")
    : prod
      ? { kind: "typeName" as const, name: cluster.name }
      : { kind: "none" as const };
  const allowed =
    prefix.trim() !== "" && (need.kind === "typeName" ? typed.trim() === cluster.name : need.kind === "none" && understood);
  const start = () => {
    dock.open({
      kind: "node",
      title: `node ${node}`,
      cluster,
      note: `Starting a pod in kube-system with ${nodeShellImage(prefix.trim())}`,
      driver: nodeShellDriver({
        clusterId: cluster.id,
        node,
        registryPrefix: prefix.trim(),
        confirmation: prod ? typed : node,
      }) as never,
    });
    onClose();
  };
  return (
    <Dialog isOpen onClose={onClose} title={`Root shell on node ${node}`} className="bp6-dark">
      <DialogBody>
        <Callout intent="warning" icon="warning-sign" className="slim">
          Velor starts a privileged pod in <b>kube-system</b> pinned to this node and opens a root shell in the node's
          namespaces. The pod is deleted when the tab is closed.
        </Callout>
        <FormGroup label="Image registry" helperText="The registry path the pod's image is pulled from." className="top-gap">
          <InputGroup data-testid="node-shell-registry" value={prefix} onValueChange={setPrefix} spellCheck={false} />
        </FormGroup>
        <div className="muted mono small" data-testid="node-shell-image">
          Image: {nodeShellImage(prefix.trim() || "…")}
          <br />
          Namespace: kube-system
        </div>
        {need.kind === "none" && (
          <Checkbox className="top-gap" data-testid="node-shell-understood" checked={understood} onChange={(e) => setUnderstood(e.currentTarget.checked)}>
            Open a root shell on {node}
          </Checkbox>
        )}
        <GuardPanel need={need} typed={typed} setTyped={setTyped} />
      </DialogBody>
      <DialogFooter
        actions={
          <>
            <Button onClick={onClose}>Cancel</Button>
            <Button intent="danger" data-testid="node-shell-open" disabled={!allowed} onClick={start}>
              Open node shell
            </Button>
          </>
        }
      />
    </Dialog>
  );
}
