// Port forwards: the start dialog of a pod's or a service's detail (one of the object's ports,
// an optional local port, https or not), and the page of the cluster's forwards: running and
// remembered ones with their state, the local address that opens in the browser, and edit,
// resume, stop and remove; a failed start is shown in its row with the backend's message.
import {
  Button,
  ButtonGroup,
  Checkbox,
  Dialog,
  DialogBody,
  DialogFooter,
  FormGroup,
  HTMLSelect,
  HTMLTable,
  InputGroup,
  NonIdealState,
  Tag,
} from "@blueprintjs/core";
import { useCallback, useEffect, useState } from "react";
import * as api from "../../api/commands";
import type { ClusterRecord, ForwardKind, KubeObject, PortForwardInfo } from "../../api/commands";
import { errorText } from "../../bridge";
import { ErrorCallout, useNotices } from "../ui";
import { forwardAddress, forwardRows, looksHttps, objectPorts, readLocalPort, type ForwardRow } from "./model";

export function ForwardDialog({
  cluster,
  kind,
  object,
  onClose,
  onStarted,
}: {
  cluster: ClusterRecord;
  kind: ForwardKind;
  object: KubeObject;
  onClose: () => void;
  onStarted?: (forward: PortForwardInfo) => void;
}) {
  const ports = objectPorts(kind, object);
  const [port, setPort] = useState(ports[0] ? String(ports[0].port) : "");
  const [local, setLocal] = useState("");
  const [https, setHttps] = useState(ports[0] ? looksHttps(ports[0].port) : false);
  const [error, setError] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  const [started, setStarted] = useState<PortForwardInfo | null>(null);
  const { fail } = useNotices();
  const remote = readLocalPort(port);
  const localPort = readLocalPort(local);
  const valid = remote !== null && remote > 0 && localPort !== null;
  const start = async () => {
    if (!valid) return;
    setBusy(true);
    setError(null);
    try {
      const f = await api.portforwardStart({
        id: cluster.id,
        namespace: object.metadata.namespace ?? "",
        kind,
        name: object.metadata.name,
        port: remote,
        localPort,
        https,
      });
      setStarted(f);
      onStarted?.(f);
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog isOpen onClose={onClose} title={`Forward a port of ${kind} ${object.metadata.name}`} className="bp6-dark">
      <DialogBody>
        <FormGroup label={kind === "service" ? "Service port" : "Pod port"}>
          {ports.length > 0 ? (
            <HTMLSelect
              data-testid="forward-port"
              value={port}
              onChange={(e) => {
                setPort(e.currentTarget.value);
                setHttps(looksHttps(Number(e.currentTarget.value)));
              }}
              options={ports.map((p) => ({ value: String(p.port), label: p.label }))}
              fill
            />
          ) : (
            <InputGroup data-testid="forward-port-text" value={port} onValueChange={setPort} placeholder="The port number" />
          )}
        </FormGroup>
        <FormGroup label="Local port" helperText="Leave it empty for a free port." intent={localPort === null ? "danger" : "none"}>
          <InputGroup data-testid="forward-local" value={local} onValueChange={setLocal} placeholder="any free port" />
        </FormGroup>
        <Checkbox checked={https} onChange={(e) => setHttps(e.currentTarget.checked)} label="Open with https" />
        <ErrorCallout error={error} title="The port forward could not be started" />
        {started && (
          <div className="forward-started" data-testid="forward-started">
            Forwarding{" "}
            <a
              href="#"
              className="mono"
              onClick={(e) => {
                e.preventDefault();
                api.portforwardOpen(started.id).catch((x) => fail(x, "The browser could not be opened"));
              }}
            >
              {forwardAddress(started.localPort, started.https)}
            </a>{" "}
            to {started.pod}:{started.remotePort}
          </div>
        )}
      </DialogBody>
      <DialogFooter
        actions={
          started ? (
            <Button intent="primary" onClick={onClose}>
              Done
            </Button>
          ) : (
            <>
              <Button onClick={onClose}>Cancel</Button>
              <Button intent="primary" data-testid="forward-start" loading={busy} disabled={!valid} onClick={start}>
                Start forward
              </Button>
            </>
          )
        }
      />
    </Dialog>
  );
}

export function ForwardsPage({ cluster }: { cluster: ClusterRecord }) {
  const [rows, setRows] = useState<ForwardRow[] | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [rowErrors, setRowErrors] = useState<Record<string, string>>({});
  const [editing, setEditing] = useState<ForwardRow | null>(null);
  const { fail } = useNotices();
  const load = useCallback(async () => {
    try {
      const [saved, running] = await Promise.all([api.portforwardSaved(cluster.id), api.portforwardList()]);
      setRows(forwardRows(cluster.id, saved, running));
      setError(null);
    } catch (e) {
      setError(e);
    }
  }, [cluster.id]);
  useEffect(() => {
    void load();
    const timer = setInterval(() => void load(), 3000);
    return () => clearInterval(timer);
  }, [load]);
  const act = async (row: ForwardRow, work: () => Promise<unknown>) => {
    setRowErrors((m) => ({ ...m, [row.key]: "" }));
    try {
      await work();
    } catch (e) {
      setRowErrors((m) => ({ ...m, [row.key]: errorText(e) }));
    }
    await load();
  };
  return (
    <div className="forwards-page" data-testid="forwards-page">
      <div className="list-head">
        <h3>Port forwards</h3>
        <span className="muted">Start one from a pod's or a service's detail.</span>
        <span className="spacer" />
        <Button size="small" variant="minimal" icon="refresh" onClick={() => void load()}>
          Refresh
        </Button>
      </div>
      <ErrorCallout error={error} title="The port forwards could not be read" />
      {rows && rows.length === 0 && <NonIdealState icon="exchange" title="No port forwards" description="Open a pod or a service and choose Forward a port." />}
      {rows && rows.length > 0 && (
        <HTMLTable compact striped className="forwards-table">
          <thead>
            <tr>
              <th>Status</th>
              <th>Namespace</th>
              <th>Target</th>
              <th>Port</th>
              <th>Local address</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {rows.map((r) => {
              const message = rowErrors[r.key] || r.error;
              return (
                <tr key={r.key} data-testid={`forward-row-${r.kind}-${r.name}`}>
                  <td>
                    <Tag minimal intent={r.status === "running" ? "success" : r.status === "failed" ? "danger" : "none"} data-testid="forward-status">
                      {r.status}
                    </Tag>
                  </td>
                  <td>{r.namespace}</td>
                  <td className="mono">
                    {r.kind}/{r.name}
                    {r.running && r.kind === "service" && <div className="muted small">pod {r.running.pod}</div>}
                  </td>
                  <td className="mono">{r.port}</td>
                  <td className="mono">
                    {r.running ? (
                      <a
                        href="#"
                        data-testid="forward-address"
                        onClick={(e) => {
                          e.preventDefault();
                          void act(r, () => api.portforwardOpen(r.running!.id));
                        }}
                      >
                        {forwardAddress(r.running.localPort, r.running.https)}
                      </a>
                    ) : (
                      <span className="muted">{r.localPort ? `127.0.0.1:${r.localPort}` : "any free port"}</span>
                    )}
                    {r.https && <Tag minimal className="left-gap">https</Tag>}
                    {message && (
                      <div className="row-error" data-testid="forward-error">
                        {message}
                      </div>
                    )}
                  </td>
                  <td>
                    <ButtonGroup variant="minimal">
                      {r.saved && (
                        <Button size="small" icon="edit" onClick={() => setEditing(r)}>
                          Edit
                        </Button>
                      )}
                      {r.saved && !r.running && (
                        <Button size="small" icon="play" data-testid="forward-resume" onClick={() => act(r, () => api.portforwardResume(r.saved!))}>
                          Resume
                        </Button>
                      )}
                      {r.running && (
                        <Button size="small" icon="stop" data-testid="forward-stop" onClick={() => act(r, () => api.portforwardStop(r.running!.id))}>
                          Stop
                        </Button>
                      )}
                      {r.saved && (
                        <Button size="small" icon="trash" intent="danger" data-testid="forward-remove" onClick={() => act(r, () => api.portforwardRemove([r.saved!]))}>
                          Remove
                        </Button>
                      )}
                    </ButtonGroup>
                  </td>
                </tr>
              );
            })}
          </tbody>
        </HTMLTable>
      )}
      {editing && (
        <EditForward
          row={editing}
          onClose={() => setEditing(null)}
          onSaved={() => {
            setEditing(null);
            void load();
          }}
          fail={fail}
        />
      )}
    </div>
  );
}

function EditForward({ row, onClose, onSaved }: { row: ForwardRow; onClose: () => void; onSaved: () => void; fail: (e: unknown, what?: string) => void }) {
  const [local, setLocal] = useState(row.localPort ? String(row.localPort) : "");
  const [https, setHttps] = useState(row.https);
  const [error, setError] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  const localPort = readLocalPort(local);
  const save = async () => {
    if (localPort === null || !row.saved) return;
    setBusy(true);
    try {
      await api.portforwardEdit(row.saved, localPort, https);
      onSaved();
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog isOpen onClose={onClose} title={`Edit the forward of ${row.kind}/${row.name}:${row.port}`} className="bp6-dark">
      <DialogBody>
        <FormGroup label="Local port" helperText="Leave it empty for a free port. A running forward moves to the new port." intent={localPort === null ? "danger" : "none"}>
          <InputGroup data-testid="forward-edit-local" value={local} onValueChange={setLocal} />
        </FormGroup>
        <Checkbox checked={https} onChange={(e) => setHttps(e.currentTarget.checked)} label="Open with https" />
        <ErrorCallout error={error} title="The forward could not be changed" />
      </DialogBody>
      <DialogFooter
        actions={
          <>
            <Button onClick={onClose}>Cancel</Button>
            <Button intent="primary" loading={busy} disabled={localPort === null} onClick={save}>
              Save
            </Button>
          </>
        }
      />
    </Dialog>
  );
}
