// The changes of a Helm release: upgrade (values editor, optional chart version from a
// repository, dry-run preview of the rendered manifest against the current one), rollback to a
// chosen revision (with a dry run) and uninstall; each shows the cluster's guard first and the
// backend's error where it fails.
import { Button, Callout, Checkbox, Dialog, DialogBody, DialogFooter, FormGroup, HTMLSelect, InputGroup, Tab, Tabs } from "@blueprintjs/core";
import { useEffect, useState } from "react";
import * as api from "../../api/commands";
import type { ClusterRecord, HelmChangeResult, ReleaseDetails, ReleaseSummary } from "../../api/commands";
import { confirmationFor, guardNeed, guardSatisfied } from "../../lib/guard";
import { GuardPanel } from "../changes/GuardPanel";
import { DiffView } from "../editor/DiffView";
import { YamlEditor } from "../editor/YamlEditor";
import { ErrorCallout, useNotices } from "../ui";

function useChange() {
  const [busy, setBusy] = useState<"dry" | "real" | null>(null);
  const [error, setError] = useState<unknown>(null);
  const run = async <T,>(kind: "dry" | "real", work: () => Promise<T>): Promise<T | null> => {
    setBusy(kind);
    setError(null);
    try {
      return await work();
    } catch (e) {
      setError(e);
      return null;
    } finally {
      setBusy(null);
    }
  };
  return { busy, error, run };
}

export function DryRunResult({ result, current }: { result: HelmChangeResult; current: string | null }) {
  const [tab, setTab] = useState(current !== null ? "diff" : "manifest");
  return (
    <div className="dry-run" data-testid="dry-run">
      <pre className="mono text-block small" data-testid="dry-run-output">
        {result.output}
      </pre>
      {result.manifest !== null && (
        <Tabs id="dry-run-tabs" selectedTabId={tab} onChange={(t) => setTab(String(t))} renderActiveTabPanelOnly>
          {current !== null && (
            <Tab id="diff" title="Change" panel={<DiffView before={current} after={result.manifest} leftTitle="Now" rightTitle="After the change" testId="dry-run-diff" />} />
          )}
          <Tab id="manifest" title="Rendered manifest" panel={<YamlEditor readOnly value={result.manifest} maxHeight={420} />} />
        </Tabs>
      )}
    </div>
  );
}

export function UpgradeDialog({ cluster, details, onClose, onDone }: { cluster: ClusterRecord; details: ReleaseDetails; onClose: () => void; onDone: () => void }) {
  const release = details.release;
  const [values, setValues] = useState(details.userValues);
  const [valuesBroken, setValuesBroken] = useState(false);
  const [repos, setRepos] = useState<{ name: string }[]>([]);
  const [repo, setRepo] = useState("");
  const [versions, setVersions] = useState<string[]>([]);
  const [version, setVersion] = useState("");
  const [typed, setTyped] = useState("");
  const [preview, setPreview] = useState<HelmChangeResult | null>(null);
  const { busy, error, run } = useChange();
  const { tell } = useNotices();
  useEffect(() => {
    api.helmRepoList().then(setRepos, () => setRepos([]));
  }, []);
  useEffect(() => {
    setVersions([]);
    setVersion("");
    if (!repo) return;
    api.helmChartVersions(repo, release.chart).then(
      (v) => {
        setVersions(v.map((x) => x.version));
        setVersion(v[0]?.version ?? "");
      },
      () => setVersions([]),
    );
  }, [repo, release.chart]);
  const need = guardNeed(cluster);
  const target = repo && version ? { repo, version } : null;
  const call = (dryRun: boolean) =>
    api.helmUpgrade({
      id: cluster.id,
      namespace: release.namespace,
      name: release.name,
      values,
      target,
      dryRun,
      confirmation: dryRun ? null : confirmationFor(need, typed),
    });
  return (
    <Dialog isOpen onClose={onClose} title={`Upgrade ${release.name}`} className="bp6-dark helm-dialog">
      <DialogBody>
        <div className="form-row">
          <FormGroup label="Chart from">
            <HTMLSelect
              data-testid="upgrade-repo"
              value={repo}
              onChange={(e) => setRepo(e.currentTarget.value)}
              options={[{ value: "", label: `the release's chart (${release.chart}-${release.chartVersion})` }, ...repos.map((r) => ({ value: r.name, label: `repository ${r.name}` }))]}
            />
          </FormGroup>
          {repo && (
            <FormGroup label="Version">
              <HTMLSelect value={version} onChange={(e) => setVersion(e.currentTarget.value)} options={versions.length ? versions : ["no versions"]} />
            </FormGroup>
          )}
        </div>
        <FormGroup label="Values (the supplied values; the chart's defaults apply under them)">
          <YamlEditor value={values} onChange={setValues} onProblems={(p) => setValuesBroken(p.length > 0)} minHeight={200} maxHeight={320} testId="upgrade-values" />
        </FormGroup>
        <GuardPanel need={need} typed={typed} setTyped={setTyped} />
        <ErrorCallout error={error} title="The upgrade failed" />
        {preview && <DryRunResult result={preview} current={details.manifest} />}
      </DialogBody>
      <DialogFooter
        actions={
          <>
            <Button onClick={onClose}>Cancel</Button>
            <Button
              icon="eye-open"
              data-testid="upgrade-dry-run"
              loading={busy === "dry"}
              disabled={valuesBroken || need.kind === "refused" || (!!repo && !version)}
              onClick={async () => setPreview(await run("dry", () => call(true)))}
            >
              Dry run
            </Button>
            <Button
              intent="primary"
              data-testid="upgrade-run"
              loading={busy === "real"}
              disabled={valuesBroken || !guardSatisfied(need, typed) || (!!repo && !version)}
              onClick={async () => {
                const done = await run("real", () => call(false));
                if (done) {
                  tell(`Upgraded ${release.name}.`);
                  onDone();
                  onClose();
                }
              }}
            >
              Upgrade
            </Button>
          </>
        }
      />
    </Dialog>
  );
}

export function RollbackDialog({ cluster, details, onClose, onDone }: { cluster: ClusterRecord; details: ReleaseDetails; onClose: () => void; onDone: () => void }) {
  const release = details.release;
  const older = details.history.filter((h) => h.revision !== release.revision);
  const [revision, setRevision] = useState(older[0]?.revision ?? 0);
  const [typed, setTyped] = useState("");
  const [preview, setPreview] = useState<HelmChangeResult | null>(null);
  const { busy, error, run } = useChange();
  const { tell } = useNotices();
  const need = guardNeed(cluster);
  const call = (dryRun: boolean) =>
    api.helmRollback({ id: cluster.id, namespace: release.namespace, name: release.name, revision, dryRun, confirmation: dryRun ? null : confirmationFor(need, typed) });
  return (
    <Dialog isOpen onClose={onClose} title={`Roll back ${release.name}`} className="bp6-dark">
      <DialogBody>
        <FormGroup label="Back to revision">
          <HTMLSelect
            data-testid="rollback-revision"
            value={String(revision)}
            onChange={(e) => setRevision(Number(e.currentTarget.value))}
            options={older.map((h) => ({ value: String(h.revision), label: `${h.revision} · ${h.chart}-${h.chartVersion} · ${h.status} · ${h.description}` }))}
          />
        </FormGroup>
        <GuardPanel need={need} typed={typed} setTyped={setTyped} />
        <ErrorCallout error={error} title="The rollback failed" />
        {preview && <pre className="mono text-block small">{preview.output}</pre>}
      </DialogBody>
      <DialogFooter
        actions={
          <>
            <Button onClick={onClose}>Cancel</Button>
            <Button loading={busy === "dry"} disabled={!revision || need.kind === "refused"} onClick={async () => setPreview(await run("dry", () => call(true)))}>
              Dry run
            </Button>
            <Button
              intent="primary"
              data-testid="rollback-run"
              loading={busy === "real"}
              disabled={!revision || !guardSatisfied(need, typed)}
              onClick={async () => {
                if (await run("real", () => call(false))) {
                  tell(`Rolled ${release.name} back to revision ${revision}.`);
                  onDone();
                  onClose();
                }
              }}
            >
              Roll back
            </Button>
          </>
        }
      />
    </Dialog>
  );
}

export function UninstallDialog({ cluster, release, onClose, onDone }: { cluster: ClusterRecord; release: ReleaseSummary; onClose: () => void; onDone: () => void }) {
  const [typed, setTyped] = useState("");
  const { busy, error, run } = useChange();
  const { tell } = useNotices();
  const need = guardNeed(cluster);
  return (
    <Dialog isOpen onClose={onClose} title={`Uninstall ${release.name}`} className="bp6-dark">
      <DialogBody>
        <Callout intent="danger" icon="trash" className="slim">
          Helm deletes every object of the release {release.name} in {release.namespace}.
        </Callout>
        <GuardPanel need={need} typed={typed} setTyped={setTyped} />
        <ErrorCallout error={error} title="The uninstall failed" />
      </DialogBody>
      <DialogFooter
        actions={
          <>
            <Button onClick={onClose}>Cancel</Button>
            <Button
              intent="danger"
              data-testid="uninstall-run"
              loading={busy === "real"}
              disabled={!guardSatisfied(need, typed)}
              onClick={async () => {
                if (await run("real", () => api.helmUninstall(cluster.id, release.namespace, release.name, confirmationFor(need, typed)))) {
                  tell(`Uninstalled ${release.name}.`);
                  onDone();
                  onClose();
                }
              }}
            >
              Uninstall
            </Button>
          </>
        }
      />
    </Dialog>
  );
}

export function InstallDialog({
  cluster,
  repo,
  chart,
  version,
  defaults,
  onClose,
}: {
  cluster: ClusterRecord;
  repo: string;
  chart: string;
  version: string;
  defaults: string;
  onClose: () => void;
}) {
  const [name, setName] = useState(chart);
  const [namespace, setNamespace] = useState(cluster.defaultNamespace ?? "default");
  const [createNamespace, setCreateNamespace] = useState(false);
  const [values, setValues] = useState("");
  const [valuesBroken, setValuesBroken] = useState(false);
  const [typed, setTyped] = useState("");
  const [preview, setPreview] = useState<HelmChangeResult | null>(null);
  const { busy, error, run } = useChange();
  const { tell } = useNotices();
  const need = guardNeed(cluster);
  const call = (dryRun: boolean) =>
    api.helmInstall({ id: cluster.id, namespace, name, repo, chart, version, values, createNamespace, dryRun, confirmation: dryRun ? null : confirmationFor(need, typed) });
  const ready = name.trim() !== "" && namespace.trim() !== "" && !valuesBroken;
  return (
    <Dialog isOpen onClose={onClose} title={`Install ${repo}/${chart} ${version}`} className="bp6-dark helm-dialog">
      <DialogBody>
        <div className="form-row">
          <FormGroup label="Release name">
            <InputGroup data-testid="install-name" value={name} onValueChange={setName} />
          </FormGroup>
          <FormGroup label="Namespace">
            <InputGroup data-testid="install-namespace" value={namespace} onValueChange={setNamespace} />
          </FormGroup>
        </div>
        <Checkbox checked={createNamespace} onChange={(e) => setCreateNamespace(e.currentTarget.checked)} label="Create the namespace when it does not exist" />
        <FormGroup
          label="Values"
          helperText={
            <a href="#" onClick={(e) => { e.preventDefault(); setValues(defaults); }}>
              Start from the chart's default values
            </a>
          }
        >
          <YamlEditor value={values} onChange={setValues} onProblems={(p) => setValuesBroken(p.length > 0)} minHeight={180} maxHeight={300} testId="install-values" />
        </FormGroup>
        <GuardPanel need={need} typed={typed} setTyped={setTyped} />
        <ErrorCallout error={error} title="The install failed" />
        {preview && <DryRunResult result={preview} current={null} />}
      </DialogBody>
      <DialogFooter
        actions={
          <>
            <Button onClick={onClose}>Cancel</Button>
            <Button icon="eye-open" loading={busy === "dry"} disabled={!ready || need.kind === "refused"} onClick={async () => setPreview(await run("dry", () => call(true)))}>
              Dry run
            </Button>
            <Button
              intent="primary"
              data-testid="install-run"
              loading={busy === "real"}
              disabled={!ready || !guardSatisfied(need, typed)}
              onClick={async () => {
                if (await run("real", () => call(false))) {
                  tell(`Installed ${name}.`);
                  onClose();
                }
              }}
            >
              Install
            </Button>
          </>
        }
      />
    </Dialog>
  );
}
