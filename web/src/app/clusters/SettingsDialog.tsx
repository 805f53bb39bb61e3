// A cluster's settings: name, environment, colour, default namespace, read-only, confirmation
// of changes, group and Argo CD address. Only the changed fields are sent.
import { Button, Dialog, DialogBody, DialogFooter, FormGroup, HTMLSelect, InputGroup, Switch } from "@blueprintjs/core";
import { useState } from "react";
import * as api from "../../api/commands";
import type { ClusterRecord, ClusterUpdate, Environment } from "../../api/commands";
import { ErrorCallout } from "../ui";
import { clusterColor, environmentLabel } from "./env";

export function settingsPatch(before: ClusterRecord, after: ClusterRecord): ClusterUpdate {
  const patch: ClusterUpdate = {};
  const text = (v: string | null) => v ?? "";
  if (after.name !== before.name) patch.name = after.name;
  if (after.environment !== before.environment) patch.environment = after.environment;
  if (text(after.color) !== text(before.color)) patch.color = text(after.color);
  if (text(after.defaultNamespace) !== text(before.defaultNamespace))
    patch.defaultNamespace = text(after.defaultNamespace);
  if (after.readOnly !== before.readOnly) patch.readOnly = after.readOnly;
  if (after.confirmChanges !== before.confirmChanges) patch.confirmChanges = after.confirmChanges;
  if (text(after.group) !== text(before.group)) patch.group = text(after.group);
  if (text(after.argocdUrl) !== text(before.argocdUrl)) patch.argocdUrl = text(after.argocdUrl);
  return patch;
}

export function SettingsDialog({
  cluster,
  onClose,
  onSaved,
}: {
  cluster: ClusterRecord;
  onClose: () => void;
  onSaved: () => Promise<void>;
}) {
  const [draft, setDraft] = useState<ClusterRecord>(cluster);
  const [error, setError] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  const set = (patch: Partial<ClusterRecord>) => setDraft((d) => ({ ...d, ...patch }));
  const save = async () => {
    setBusy(true);
    setError(null);
    try {
      const patch = settingsPatch(cluster, draft);
      if (Object.keys(patch).length > 0) await api.clustersUpdate(cluster.id, patch);
      await onSaved();
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog isOpen onClose={onClose} title={`Settings of ${cluster.name}`} data-testid="settings-dialog">
      <DialogBody>
        <FormGroup label="Name">
          <InputGroup value={draft.name} onValueChange={(name) => set({ name })} />
        </FormGroup>
        <FormGroup label="Environment" helperText="PROD clusters ask for the typed cluster name before a change.">
          <HTMLSelect
            value={draft.environment}
            onChange={(e) => set({ environment: e.currentTarget.value as Environment })}
            options={Object.entries(environmentLabel).map(([value, label]) => ({ value, label }))}
          />
        </FormGroup>
        <FormGroup label="Colour" helperText="# and six hexadecimal digits; empty for the environment's colour.">
          <div className="form-row">
            <InputGroup value={draft.color ?? ""} placeholder={clusterColor({ ...draft, color: null })} onValueChange={(v) => set({ color: v || null })} />
            <input
              type="color"
              aria-label="Pick a colour"
              value={clusterColor(draft)}
              onChange={(e) => set({ color: e.currentTarget.value })}
            />
          </div>
        </FormGroup>
        <FormGroup label="Default namespace">
          <InputGroup value={draft.defaultNamespace ?? ""} onValueChange={(v) => set({ defaultNamespace: v || null })} />
        </FormGroup>
        <FormGroup label="Group" helperText="Empty groups the cluster under its environment.">
          <InputGroup value={draft.group ?? ""} onValueChange={(v) => set({ group: v || null })} />
        </FormGroup>
        <FormGroup label="Argo CD address">
          <InputGroup value={draft.argocdUrl ?? ""} placeholder="https://argocd.example.com" onValueChange={(v) => set({ argocdUrl: v || null })} />
        </FormGroup>
        <Switch checked={draft.readOnly} label="Read-only: refuse every change" onChange={(e) => set({ readOnly: e.currentTarget.checked })} />
        <Switch checked={draft.confirmChanges} label="Confirm every change" onChange={(e) => set({ confirmChanges: e.currentTarget.checked })} />
        <ErrorCallout error={error} />
      </DialogBody>
      <DialogFooter
        actions={
          <>
            <Button onClick={onClose}>Cancel</Button>
            <Button intent="primary" loading={busy} onClick={save} data-testid="settings-save">
              Save
            </Button>
          </>
        }
      />
    </Dialog>
  );
}
