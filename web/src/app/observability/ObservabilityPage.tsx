// A cluster's observability stacks: what is installed and how it is doing, the plan of a new
// install (rights, storage classes, estimate, images, values, script), the install with the
// progress of its pods, and the removal with the change guard and an explicit choice of data.
import { Button, Callout, Checkbox, Collapse, Dialog, DialogBody, DialogFooter, FormGroup, HTMLSelect, HTMLTable, Icon, InputGroup, NumericInput, Radio, RadioGroup, Spinner, Switch, Tag } from "@blueprintjs/core";
import { useCallback, useEffect, useRef, useState } from "react";
import * as api from "../../api/commands";
import type { ClusterRecord } from "../../api/commands";
import * as obs from "../../api/observability";
import type { InstallProgress, InstalledStack, ObservabilityPlan, ObservabilityStatus, SetupChoices, Stack } from "../../api/observability";
import { bytes } from "../../lib/format";
import { confirmationFor, guardNeed, guardSatisfied } from "../../lib/guard";
import { GuardPanel } from "../changes/GuardPanel";
import { ErrorCallout, copyText, useNotices } from "../ui";

interface Form {
  stack: Stack;
  storageKind: "disk" | "s3";
  sizeGi: number;
  storageClass: string;
  retentionDays: number;
  alertmanager: boolean;
  registry: string;
  pullSecret: string;
  chartRepo: string;
  endpoint: string;
  bucket: string;
  region: string;
  secret: string;
  pathStyle: boolean;
  measure: number;
}

const initialForm: Form = {
  stack: "metrics",
  storageKind: "disk",
  sizeGi: 50,
  storageClass: "",
  retentionDays: 15,
  alertmanager: true,
  registry: "",
  pullSecret: "",
  chartRepo: "",
  endpoint: "",
  bucket: "",
  region: "",
  secret: "",
  pathStyle: true,
  measure: 0,
};

const orNull = (text: string) => (text.trim() === "" ? null : text.trim());

export function choicesOf(form: Form): SetupChoices {
  const storageClass = orNull(form.storageClass);
  return {
    stack: form.stack,
    storage:
      form.storageKind === "disk"
        ? { kind: "disk", storageClass, sizeGi: form.sizeGi }
        : { kind: "s3", endpoint: form.endpoint, bucket: form.bucket, region: form.region, secret: form.secret, pathStyle: form.pathStyle, storageClass },
    retentionDays: form.retentionDays,
    registry: orNull(form.registry),
    pullSecret: orNull(form.pullSecret),
    chartRepo: orNull(form.chartRepo),
    alertmanager: form.stack === "metrics" && form.alertmanager,
  };
}

function StatusTable({ status, onRemove }: { status: ObservabilityStatus; onRemove: (s: InstalledStack) => void }) {
  return (
    <>
      <div className="obs-flags">
        <Tag intent={status.hasMetrics ? "success" : "none"} data-testid="has-metrics">
          Metrics {status.hasMetrics ? "available" : "not found"}
        </Tag>
        <Tag intent={status.hasLogs ? "success" : "none"} data-testid="has-logs">
          Logs {status.hasLogs ? "available" : "not found"}
        </Tag>
      </div>
      {status.installed.length === 0 && <div className="muted">No stack of Velor is installed on this cluster.</div>}
      {status.installed.length > 0 && (
        <HTMLTable compact striped className="wide" data-testid="stacks-table">
          <thead>
            <tr>
              <th>Stack</th>
              <th>Namespace</th>
              <th>Releases</th>
              <th>Health</th>
              <th>Pods ready</th>
              <th>CPU</th>
              <th>Memory</th>
              <th>Disk</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {status.installed.map((s) => (
              <tr key={s.stack} data-testid={`stack-${s.stack}`}>
                <td>{s.stack}</td>
                <td className="mono">{s.namespace}</td>
                <td className="mono">{s.releases.join(", ")}</td>
                <td>
                  <Tag intent={s.healthy ? "success" : "warning"}>{s.healthy ? "healthy" : "not healthy"}</Tag>
                </td>
                <td>
                  {s.podsReady} / {s.pods}
                </td>
                <td>{s.cpuMillis === null ? "—" : `${Math.round(s.cpuMillis)} m`}</td>
                <td>{s.memoryBytes === null ? "—" : bytes(s.memoryBytes)}</td>
                <td>{bytes(s.diskBytes)}</td>
                <td>
                  <Button size="small" intent="danger" variant="minimal" icon="trash" data-testid={`remove-${s.stack}`} onClick={() => onRemove(s)}>
                    Remove
                  </Button>
                </td>
              </tr>
            ))}
          </tbody>
        </HTMLTable>
      )}
    </>
  );
}

function PlanForm({ form, set, plan }: { form: Form; set: (f: Partial<Form>) => void; plan: ObservabilityPlan | null }) {
  const classes = plan?.storageClasses ?? [];
  return (
    <div className="obs-form" data-testid="plan-form">
      <FormGroup label="Stack" inline>
        <HTMLSelect
          data-testid="plan-stack"
          value={form.stack}
          onChange={(e) => {
            const stack = e.currentTarget.value as Stack;
            set({ stack, retentionDays: stack === "metrics" ? 15 : 7, storageKind: stack === "metrics" ? "disk" : form.storageKind });
          }}
        >
          <option value="metrics">Metrics (Prometheus)</option>
          <option value="logs">Logs (Loki and Alloy)</option>
        </HTMLSelect>
      </FormGroup>
      <FormGroup label="Data" inline>
        <RadioGroup inline selectedValue={form.storageKind} onChange={(e) => set({ storageKind: e.currentTarget.value as "disk" | "s3" })}>
          <Radio label="Disk" value="disk" />
          <Radio label="S3 object store" value="s3" disabled={form.stack === "metrics"} />
        </RadioGroup>
      </FormGroup>
      {form.storageKind === "disk" && (
        <FormGroup label="Disk size (GiB)" inline>
          <NumericInput data-testid="plan-size" min={5} max={2048} value={form.sizeGi} onValueChange={(v) => set({ sizeGi: Number.isFinite(v) ? v : 0 })} />
        </FormGroup>
      )}
      {form.storageKind === "s3" && (
        <div className="obs-s3">
          <InputGroup placeholder="Endpoint (host:port)" value={form.endpoint} onValueChange={(v) => set({ endpoint: v })} />
          <InputGroup placeholder="Bucket" value={form.bucket} onValueChange={(v) => set({ bucket: v })} />
          <InputGroup placeholder="Region" value={form.region} onValueChange={(v) => set({ region: v })} />
          <InputGroup placeholder="Secret with the credentials" value={form.secret} onValueChange={(v) => set({ secret: v })} />
          <Checkbox label="Path-style addresses" checked={form.pathStyle} onChange={(e) => set({ pathStyle: e.currentTarget.checked })} />
        </div>
      )}
      <FormGroup label="Storage class" inline>
        <HTMLSelect data-testid="plan-class" value={form.storageClass} onChange={(e) => set({ storageClass: e.currentTarget.value })}>
          <option value="">The cluster's default{plan?.defaultStorageClass ? ` (${plan.defaultStorageClass})` : ""}</option>
          {classes.map((c) => (
            <option key={c} value={c}>
              {c}
            </option>
          ))}
        </HTMLSelect>
      </FormGroup>
      <FormGroup label="Keep data for (days)" inline>
        {form.stack === "metrics" ? (
          <NumericInput data-testid="plan-retention" min={3} max={30} value={form.retentionDays} onValueChange={(v) => set({ retentionDays: Number.isFinite(v) ? v : 0 })} />
        ) : (
          <HTMLSelect data-testid="plan-retention" value={form.retentionDays} onChange={(e) => set({ retentionDays: Number(e.currentTarget.value) })}>
            {[1, 3, 7, 14].map((d) => (
              <option key={d} value={d}>
                {d}
              </option>
            ))}
          </HTMLSelect>
        )}
      </FormGroup>
      {form.stack === "metrics" && <Switch label="Alertmanager" checked={form.alertmanager} onChange={(e) => set({ alertmanager: e.currentTarget.checked })} />}
      {form.stack === "logs" && (
        <FormGroup label="Measure the log rate for (seconds)" inline>
          <NumericInput min={0} max={120} value={form.measure} onValueChange={(v) => set({ measure: Number.isFinite(v) ? Math.max(0, v) : 0 })} />
        </FormGroup>
      )}
      <div className="obs-s3">
        <InputGroup placeholder="Registry mirror (optional)" value={form.registry} onValueChange={(v) => set({ registry: v })} />
        <InputGroup placeholder="Image pull Secret (optional)" value={form.pullSecret} onValueChange={(v) => set({ pullSecret: v })} />
        <InputGroup placeholder="Chart repository (optional)" value={form.chartRepo} onValueChange={(v) => set({ chartRepo: v })} />
      </div>
    </div>
  );
}

function PlanView({ plan, clusterName }: { plan: ObservabilityPlan; clusterName: string }) {
  const [valuesOpen, setValuesOpen] = useState(false);
  const { tell, fail } = useNotices();
  const denied = plan.rights.filter((r) => !r.allowed).length;
  return (
    <div className="obs-plan" data-testid="plan">
      <div className="muted">
        {plan.nodes} nodes, {plan.pods} running pods
      </div>
      <h4>Rights {denied > 0 ? <Tag intent="danger">{denied} missing</Tag> : <Tag intent="success">all granted</Tag>}</h4>
      <ul className="obs-rights" data-testid="plan-rights">
        {plan.rights.map((r) => (
          <li key={r.what}>
            <Icon icon={r.allowed ? "tick-circle" : "cross-circle"} intent={r.allowed ? "success" : "danger"} /> {r.what}
          </li>
        ))}
      </ul>
      <h4>Storage classes</h4>
      <div data-testid="plan-classes">
        {plan.storageClasses.length === 0 && <span className="muted">None listed.</span>}
        {plan.storageClasses.map((c) => (
          <Tag key={c} minimal intent={c === plan.defaultStorageClass ? "primary" : "none"} className="obs-class">
            {c}
            {c === plan.defaultStorageClass ? " (default)" : ""}
          </Tag>
        ))}
      </div>
      <h4>Estimate</h4>
      <HTMLTable compact className="wide" data-testid="plan-estimate">
        <thead>
          <tr>
            <th>Workload</th>
            <th>Copies</th>
            <th>CPU request</th>
            <th>Memory request</th>
            <th>Memory limit</th>
          </tr>
        </thead>
        <tbody>
          {plan.cost.components.map((c) => (
            <tr key={c.name}>
              <td>{c.name}</td>
              <td>{c.perNode ? `${c.count} (one per node)` : c.count}</td>
              <td>{c.cpuRequestM} m</td>
              <td>{c.memoryRequestMi} Mi</td>
              <td>{c.memoryLimitMi} Mi</td>
            </tr>
          ))}
          <tr className="obs-total">
            <td>Total</td>
            <td />
            <td>{plan.cost.totalCpuM} m</td>
            <td>{plan.cost.totalMemoryRequestMi} Mi</td>
            <td>{plan.cost.totalMemoryLimitMi} Mi</td>
          </tr>
        </tbody>
      </HTMLTable>
      <div data-testid="plan-disk">
        Suggested disk: <b>{plan.cost.suggestedDiskGi} GiB</b> <span className="muted">— {plan.cost.diskBasis}</span>
      </div>
      <h4>Images</h4>
      <HTMLTable compact className="wide" data-testid="plan-images">
        <tbody>
          {plan.images.map((i) => (
            <tr key={i.source}>
              <td className="mono">{i.pulledFrom}</td>
              <td className="muted mono">{i.pulledFrom !== i.source ? `mirror of ${i.source}` : ""}</td>
            </tr>
          ))}
        </tbody>
      </HTMLTable>
      <h4>
        Values{" "}
        <Button size="small" variant="minimal" icon={valuesOpen ? "chevron-up" : "chevron-down"} onClick={() => setValuesOpen(!valuesOpen)}>
          {plan.values.map((v) => `${v.release} ${v.version}`).join(", ")}
        </Button>
      </h4>
      <Collapse isOpen={valuesOpen}>
        {plan.values.map((v) => (
          <pre key={v.release} className="obs-code">
            {v.yaml}
          </pre>
        ))}
      </Collapse>
      <h4>
        Install by hand{" "}
        <Button size="small" icon="duplicate" data-testid="script-copy" onClick={() => copyText(plan.commands).then(() => tell("The script is copied."), (e) => fail(e))}>
          Copy
        </Button>{" "}
        <Button
          size="small"
          icon="floppy-disk"
          data-testid="script-save"
          onClick={() => api.fileSaveText(`install-${clusterName}`, "sh", plan.commands).catch((e) => fail(e))}
        >
          Save
        </Button>
      </h4>
      <pre className="obs-code" data-testid="plan-script">
        {plan.commands}
      </pre>
    </div>
  );
}

function ProgressView({ progress, result, error }: { progress: InstallProgress | null; result: string | null; error: unknown }) {
  return (
    <div data-testid="install-progress" className="obs-progress">
      {!result && !error && (
        <div className="obs-actions">
          <Spinner size={16} /> <span>Installing… the pods of the stack as they come:</span>
        </div>
      )}
      {progress && (
        <>
          <HTMLTable compact className="wide">
            <tbody>
              {progress.pods.map((p) => (
                <tr key={p.name}>
                  <td className="mono">{p.name}</td>
                  <td>
                    <Tag intent={p.ready ? "success" : "warning"} minimal>
                      {p.state || "—"}
                    </Tag>
                  </td>
                </tr>
              ))}
              {progress.pods.length === 0 && (
                <tr>
                  <td className="muted">No pods yet.</td>
                </tr>
              )}
            </tbody>
          </HTMLTable>
          {progress.event && <div className="muted" data-testid="install-event">Latest event: {progress.event}</div>}
        </>
      )}
      {result && (
        <Callout intent="success" title="Installed" data-testid="install-result">
          <pre className="obs-code">{result}</pre>
        </Callout>
      )}
      <ErrorCallout error={error} title="The install stopped" />
    </div>
  );
}

function RemoveDialog({ cluster, stack, onClose, onDone }: { cluster: ClusterRecord; stack: InstalledStack; onClose: () => void; onDone: (report: string) => void }) {
  const need = guardNeed(cluster);
  const [typed, setTyped] = useState("");
  const [data, setData] = useState<"keep" | "delete" | "">("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  return (
    <Dialog isOpen title={`Remove the ${stack.stack} stack`} onClose={onClose} data-testid="remove-dialog">
      <DialogBody>
        <p>
          The releases {stack.releases.map((r) => r.split(" ")[0]).join(", ")} are uninstalled from <span className="mono">{stack.namespace}</span>.
        </p>
        <FormGroup label="The stored data">
          <RadioGroup selectedValue={data} onChange={(e) => setData(e.currentTarget.value as "keep" | "delete")}>
            <Radio value="keep" label="Keep the namespace and its disks" data-testid="remove-keep" />
            <Radio value="delete" label="Delete the namespace and its disks (only when Velor created it)" data-testid="remove-delete" />
          </RadioGroup>
        </FormGroup>
        <GuardPanel need={need} typed={typed} setTyped={setTyped} />
        <ErrorCallout error={error} />
      </DialogBody>
      <DialogFooter
        actions={
          <>
            <Button onClick={onClose}>Cancel</Button>
            <Button
              intent="danger"
              data-testid="remove-run"
              loading={busy}
              disabled={!data || !guardSatisfied(need, typed)}
              onClick={async () => {
                setBusy(true);
                setError(null);
                try {
                  onDone(await obs.observabilityRemove(cluster.id, stack.stack, data === "delete", confirmationFor(need, typed)));
                } catch (e) {
                  setError(e);
                } finally {
                  setBusy(false);
                }
              }}
            >
              Remove
            </Button>
          </>
        }
      />
    </Dialog>
  );
}

export function ObservabilityPage({ cluster }: { cluster: ClusterRecord }) {
  const [status, setStatus] = useState<ObservabilityStatus | null>(null);
  const [statusError, setStatusError] = useState<unknown>(null);
  const [form, setForm] = useState<Form>(initialForm);
  const [plan, setPlan] = useState<ObservabilityPlan | null>(null);
  const [planError, setPlanError] = useState<unknown>(null);
  const [planning, setPlanning] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [progress, setProgress] = useState<InstallProgress | null>(null);
  const [installResult, setInstallResult] = useState<string | null>(null);
  const [installError, setInstallError] = useState<unknown>(null);
  const [removing, setRemoving] = useState<InstalledStack | null>(null);
  const [report, setReport] = useState<string | null>(null);
  const [typed, setTyped] = useState("");
  const poll = useRef<number | null>(null);
  const need = guardNeed(cluster);

  const loadStatus = useCallback(() => {
    setStatusError(null);
    obs.observabilityStatus(cluster.id).then(setStatus, setStatusError);
  }, [cluster.id]);
  useEffect(loadStatus, [loadStatus]);
  useEffect(() => () => {
    if (poll.current !== null) window.clearInterval(poll.current);
  }, []);

  const set = (f: Partial<Form>) => {
    setForm((old) => ({ ...old, ...f }));
  };

  const runPlan = async () => {
    setPlanning(true);
    setPlanError(null);
    try {
      setPlan(await obs.observabilityPlan(cluster.id, choicesOf(form), form.stack === "logs" ? form.measure : 0));
    } catch (e) {
      setPlan(null);
      setPlanError(e);
    } finally {
      setPlanning(false);
    }
  };

  const install = async () => {
    setInstalling(true);
    setInstallResult(null);
    setInstallError(null);
    setProgress(null);
    const stack = form.stack;
    const read = () => obs.observabilityProgress(cluster.id, stack).then(setProgress, () => undefined);
    void read();
    poll.current = window.setInterval(read, 1500);
    try {
      setInstallResult(await obs.observabilityInstall(cluster.id, choicesOf(form), plan?.cost.logBytesPerSec ?? null, confirmationFor(need, typed)));
    } catch (e) {
      setInstallError(e);
    } finally {
      if (poll.current !== null) window.clearInterval(poll.current);
      poll.current = null;
      await read();
      setInstalling(false);
      loadStatus();
    }
  };

  return (
    <div data-testid="observability-page" className="obs-page">
      <div className="list-head">
        <h3>Observability</h3>
        <Button size="small" variant="minimal" icon="refresh" onClick={loadStatus} aria-label="Read again" />
      </div>
      <ErrorCallout error={statusError} />
      {!status && !statusError && <Spinner size={20} />}
      {status && <StatusTable status={status} onRemove={(s) => { setReport(null); setRemoving(s); }} />}
      {report && (
        <Callout intent="success" title="Removed" data-testid="remove-report">
          <pre className="obs-code">{report}</pre>
        </Callout>
      )}
      <h3>Plan an install</h3>
      <PlanForm form={form} set={set} plan={plan} />
      <div className="obs-actions">
        <Button data-testid="plan-run" icon="search-template" loading={planning} onClick={runPlan}>
          Plan
        </Button>
      </div>
      <ErrorCallout error={planError} title="No plan" />
      {plan && <PlanView plan={plan} clusterName={cluster.name} />}
      {plan && (
        <div className="obs-install">
          <GuardPanel need={need} typed={typed} setTyped={setTyped} />
          <Button intent="primary" icon="import" data-testid="install-run" loading={installing} disabled={!guardSatisfied(need, typed)} onClick={install}>
            Install the {form.stack} stack
          </Button>
        </div>
      )}
      {(installing || installResult || installError !== null) && <ProgressView progress={progress} result={installResult} error={installError} />}
      {removing && (
        <RemoveDialog
          cluster={cluster}
          stack={removing}
          onClose={() => setRemoving(null)}
          onDone={(text) => {
            setRemoving(null);
            setReport(text);
            loadStatus();
          }}
        />
      )}
    </div>
  );
}
