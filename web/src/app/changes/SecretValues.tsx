// The keys of a Secret; a value is fetched and shown only when the person asks for that one
// key, and hidden again on a click or when the detail closes. Keys can be set and removed.
import { Button, Callout, Dialog, DialogBody, DialogFooter, FormGroup, HTMLTable, InputGroup, Switch, TextArea } from "@blueprintjs/core";
import { useState } from "react";
import * as api from "../../api/commands";
import type { ClusterRecord, KubeObject } from "../../api/commands";
import { confirmationFor, guardNeed, guardSatisfied } from "../../lib/guard";
import { copyText, ErrorCallout, useNotices } from "../ui";
import { GuardPanel } from "./GuardPanel";

export function SecretValues({ cluster, secret }: { cluster: ClusterRecord; secret: KubeObject }) {
  const keys = Object.keys((secret.data ?? {}) as Record<string, string>).sort();
  const [shown, setShown] = useState<Record<string, { value: string; binary: boolean }>>({});
  const [errors, setErrors] = useState<Record<string, unknown>>({});
  const [editing, setEditing] = useState<{ key: string; remove: boolean } | null>(null);
  const { fail, tell } = useNotices();
  const ns = secret.metadata.namespace ?? "";
  const reveal = async (key: string) => {
    try {
      const value = await api.secretReveal(cluster.id, ns, secret.metadata.name, key);
      setShown((s) => ({ ...s, [key]: value }));
      setErrors((e) => ({ ...e, [key]: null }));
    } catch (e) {
      setErrors((all) => ({ ...all, [key]: e }));
    }
  };
  return (
    <div data-testid="secret-values">
      <Callout className="slim" icon="eye-off">
        Values stay hidden until you reveal one. Each reveal is written to the audit log.
      </Callout>
      <HTMLTable compact className="wide">
        <tbody>
          {keys.map((key) => (
            <tr key={key}>
              <td className="mono">{key}</td>
              <td>
                {shown[key] ? (
                  <pre className="mono secret-value" data-testid={`secret-value-${key}`}>
                    {shown[key].binary ? `(binary, Base64) ${shown[key].value}` : shown[key].value}
                  </pre>
                ) : (
                  <span className="muted">••••••</span>
                )}
                <ErrorCallout error={errors[key]} />
              </td>
              <td className="nowrap">
                {shown[key] ? (
                  <>
                    <Button size="small" icon="eye-off" onClick={() => setShown(({ [key]: _, ...rest }) => rest)}>
                      Hide
                    </Button>
                    <Button size="small" icon="clipboard" onClick={() => copyText(shown[key].value).then(() => tell("Copied."), (e) => fail(e))} />
                  </>
                ) : (
                  <Button size="small" icon="eye-open" onClick={() => reveal(key)} data-testid={`reveal-${key}`}>
                    Reveal
                  </Button>
                )}
                <Button size="small" icon="edit" aria-label={`Set ${key}`} onClick={() => setEditing({ key, remove: false })} />
                <Button size="small" icon="trash" intent="danger" aria-label={`Remove ${key}`} onClick={() => setEditing({ key, remove: true })} />
              </td>
            </tr>
          ))}
        </tbody>
      </HTMLTable>
      <Button size="small" icon="add" onClick={() => setEditing({ key: "", remove: false })}>
        Add a key
      </Button>
      {editing && <KeyDialog cluster={cluster} secret={secret} start={editing} onClose={() => setEditing(null)} />}
    </div>
  );
}

function KeyDialog({
  cluster,
  secret,
  start,
  onClose,
}: {
  cluster: ClusterRecord;
  secret: KubeObject;
  start: { key: string; remove: boolean };
  onClose: () => void;
}) {
  const [key, setKey] = useState(start.key);
  const [value, setValue] = useState("");
  const [binary, setBinary] = useState(false);
  const [typed, setTyped] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [done, setDone] = useState(false);
  const need = guardNeed(cluster);
  const run = async () => {
    setBusy(true);
    setError(null);
    try {
      await api.secretChangeKey({
        id: cluster.id,
        namespace: secret.metadata.namespace ?? "",
        name: secret.metadata.name,
        key,
        change: start.remove ? { type: "remove" } : { type: "set", value, binary },
        confirmation: confirmationFor(need, typed),
      });
      setDone(true);
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog isOpen onClose={onClose} title={start.remove ? `Remove ${start.key}` : start.key ? `Set ${start.key}` : "Add a key"}>
      <DialogBody>
        {!start.key && (
          <FormGroup label="Key">
            <InputGroup value={key} onValueChange={setKey} />
          </FormGroup>
        )}
        {!start.remove && (
          <>
            <FormGroup label="New value">
              <TextArea className="mono" fill rows={4} value={value} onChange={(e) => setValue(e.currentTarget.value)} />
            </FormGroup>
            <Switch checked={binary} label="The value is Base64 of binary data" onChange={(e) => setBinary(e.currentTarget.checked)} />
          </>
        )}
        <GuardPanel need={need} typed={typed} setTyped={setTyped} />
        <ErrorCallout error={error} />
        {done && <Callout intent="success">The Secret was changed.</Callout>}
      </DialogBody>
      <DialogFooter
        actions={
          <>
            <Button onClick={onClose}>{done ? "Close" : "Cancel"}</Button>
            {!done && (
              <Button intent={start.remove ? "danger" : "primary"} loading={busy} disabled={!key || !guardSatisfied(need, typed)} onClick={run}>
                {start.remove ? "Remove" : "Save"}
              </Button>
            )}
          </>
        }
      />
    </Dialog>
  );
}
