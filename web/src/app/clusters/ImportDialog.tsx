// Import of clusters: a kubeconfig from the scan of known folders, a chosen file or pasted
// text is inspected; each usable context is shown with its findings and can be tested, named
// and given an environment; invalid contexts are listed with their reasons. In re-import mode
// one context replaces the stored kubeconfig of an existing cluster.
import {
  Button,
  Callout,
  Checkbox,
  Dialog,
  DialogBody,
  DialogFooter,
  HTMLSelect,
  InputGroup,
  NonIdealState,
  Spinner,
  Tab,
  Tabs,
  Tag,
  TextArea,
} from "@blueprintjs/core";
import { useEffect, useRef, useState } from "react";
import * as api from "../../api/commands";
import type {
  ClusterHealth,
  ClusterRecord,
  ContextSummary,
  Environment,
  ImportSource,
  InspectResult,
  ScanEntry,
} from "../../api/commands";
import { openDialog } from "../../bridge";
import { ErrorCallout } from "../ui";
import { environmentLabel } from "./env";
import { HealthView } from "./ClusterRail";

interface Choice {
  take: boolean;
  name: string;
  environment: Environment;
}

type TestState = { busy: true } | { health: ClusterHealth } | { error: unknown };

/** A guess of a context's environment from its name, for the first proposal. */
export function guessEnvironment(name: string): Environment {
  const n = name.toLowerCase();
  if (/(^|[^a-z])(prod|prd|production|live)([^a-z]|$)/.test(n)) return "prod";
  if (/(preprod|staging|stage|stg|uat)/.test(n)) return "preprod";
  return "test";
}

function authText(c: ContextSummary): string {
  switch (c.auth.kind) {
    case "exec":
      return `runs ${c.auth.command || "a program"}`;
    case "authProvider":
      return `auth provider ${c.auth.name}`;
    case "clientCertificate":
      return "client certificate";
    default:
      return c.auth.kind;
  }
}

export function ImportDialog({
  reimport,
  onClose,
  onImported,
}: {
  reimport?: ClusterRecord;
  onClose: () => void;
  onImported: (records: ClusterRecord[]) => Promise<void>;
}) {
  const [inspection, setInspection] = useState<InspectResult | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [choices, setChoices] = useState<Record<string, Choice>>({});
  const [tests, setTests] = useState<Record<string, TestState>>({});
  const session = useRef<string | null>(null);

  // An import session left open is discarded when the dialog closes.
  useEffect(
    () => () => {
      if (session.current) void api.kubeconfigDiscard(session.current).catch(() => {});
    },
    [],
  );

  const inspect = async (source: ImportSource) => {
    setBusy(true);
    setError(null);
    try {
      if (session.current) await api.kubeconfigDiscard(session.current).catch(() => {});
      const result = await api.kubeconfigInspect(source);
      session.current = result.sessionId;
      setInspection(result);
      const next: Record<string, Choice> = {};
      for (const c of result.summary.contexts)
        next[c.name] = {
          take: reimport ? c.name === reimport.context : result.summary.contexts.length === 1 || c.name === result.summary.currentContext,
          name: c.name,
          environment: guessEnvironment(c.name),
        };
      setChoices(next);
      setTests({});
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };

  const test = async (context: string) => {
    if (!inspection) return;
    setTests((t) => ({ ...t, [context]: { busy: true } }));
    try {
      const health = await api.kubeconfigTest(inspection.sessionId, context);
      setTests((t) => ({ ...t, [context]: { health } }));
    } catch (e) {
      setTests((t) => ({ ...t, [context]: { error: e } }));
    }
  };

  const chosen = Object.entries(choices).filter(([, c]) => c.take);
  const submit = async () => {
    if (!inspection) return;
    setBusy(true);
    setError(null);
    try {
      let records: ClusterRecord[];
      if (reimport) {
        records = [await api.clustersReimport(reimport.id, inspection.sessionId, chosen[0][0])];
      } else {
        records = await api.clustersImport(
          inspection.sessionId,
          chosen.map(([context, c]) => ({ context, name: c.name, environment: c.environment })),
        );
      }
      session.current = null; // consumed by the import
      await onImported(records);
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };

  const setChoice = (context: string, patch: Partial<Choice>) =>
    setChoices((all) => {
      const next = { ...all };
      if (reimport && patch.take) for (const k of Object.keys(next)) next[k] = { ...next[k], take: false };
      next[context] = { ...next[context], ...patch };
      return next;
    });

  return (
    <Dialog
      isOpen
      onClose={onClose}
      title={reimport ? `Re-import ${reimport.name}` : "Import clusters"}
      className="import-dialog"
      data-testid="import-dialog"
    >
      <DialogBody>
        {!inspection ? (
          <SourcePicker busy={busy} inspect={inspect} />
        ) : (
          <div data-testid="import-contexts">
            <div className="import-source">
              <Tag minimal icon="document">{inspection.sourceLabel}</Tag>
              <Button size="small" variant="minimal" icon="arrow-left" onClick={() => setInspection(null)}>
                Another kubeconfig
              </Button>
            </div>
            {inspection.summary.contexts.length === 0 && (
              <Callout intent="warning">This kubeconfig has no usable context.</Callout>
            )}
            {inspection.summary.contexts.map((c) => {
              const choice = choices[c.name];
              const t = tests[c.name];
              return (
                <div key={c.name} className={`context-card${choice?.take ? " chosen" : ""}`} data-testid={`context-${c.name}`}>
                  <div className="context-head">
                    <Checkbox
                      checked={choice?.take ?? false}
                      onChange={(e) => setChoice(c.name, { take: e.currentTarget.checked })}
                      label={c.name}
                      className="context-take"
                    />
                    {c.name === inspection.summary.currentContext && <Tag minimal>current</Tag>}
                    <span className="mono muted">{c.server}</span>
                  </div>
                  <div className="context-facts muted">
                    user {c.user || "(none)"} · signs in with {authText(c)}
                    {c.namespace && ` · namespace ${c.namespace}`}
                    {c.insecureSkipTlsVerify && " · TLS verification off"}
                    {c.proxyUrl && ` · proxy ${c.proxyUrl}`}
                    {c.viaRancher && " · through Rancher"}
                  </div>
                  {c.warnings.map((w) => (
                    <Callout key={w} intent="warning" className="context-warning" icon="warning-sign">
                      {w}
                    </Callout>
                  ))}
                  {choice?.take && !reimport && (
                    <div className="form-row">
                      <InputGroup
                        aria-label="Cluster name"
                        value={choice.name}
                        onValueChange={(name) => setChoice(c.name, { name })}
                      />
                      <HTMLSelect
                        aria-label="Environment"
                        value={choice.environment}
                        onChange={(e) => setChoice(c.name, { environment: e.currentTarget.value as Environment })}
                        options={Object.entries(environmentLabel).map(([value, label]) => ({ value, label }))}
                      />
                    </div>
                  )}
                  <div className="context-test">
                    <Button size="small" icon="pulse" loading={t !== undefined && "busy" in t} onClick={() => test(c.name)}>
                      Test connection
                    </Button>
                    {t && "health" in t && <HealthView health={t.health} />}
                    {t && "error" in t && <ErrorCallout error={t.error} title="The connection test failed" />}
                  </div>
                </div>
              );
            })}
            {inspection.summary.invalid.length > 0 && (
              <div className="invalid-contexts">
                <h4>Contexts that cannot be imported</h4>
                <ul>
                  {inspection.summary.invalid.map((i) => (
                    <li key={i.name}>
                      <b>{i.name}</b>: {i.reason}
                    </li>
                  ))}
                </ul>
              </div>
            )}
          </div>
        )}
        <ErrorCallout error={error} />
      </DialogBody>
      <DialogFooter
        actions={
          <>
            <Button onClick={onClose}>Cancel</Button>
            {inspection && (
              <Button
                intent="primary"
                loading={busy}
                disabled={chosen.length === 0 || (reimport !== undefined && chosen.length !== 1)}
                onClick={submit}
                data-testid="import-submit"
              >
                {reimport ? "Re-import" : `Import ${chosen.length || ""}`}
              </Button>
            )}
          </>
        }
      />
    </Dialog>
  );
}

function SourcePicker({ busy, inspect }: { busy: boolean; inspect: (s: ImportSource) => Promise<void> }) {
  const [tab, setTab] = useState<string>("scan");
  const [scan, setScan] = useState<ScanEntry[] | null>(null);
  const [scanError, setScanError] = useState<unknown>(null);
  const [text, setText] = useState("");
  useEffect(() => {
    api.kubeconfigScan().then(setScan, setScanError);
  }, []);
  const choose = async () => {
    const path = await openDialog({
      title: "Choose a kubeconfig file",
      filters: [{ name: "Kubeconfig", extensions: ["yaml", "yml", "conf", "config", "*"] }],
    });
    if (path) await inspect({ kind: "file", path });
  };
  return (
    <Tabs id="import-source" selectedTabId={tab} onChange={(t) => setTab(String(t))}>
      <Tab
        id="scan"
        title="Found on this computer"
        panel={
          <div data-testid="scan-list">
            {!scan && !scanError && <Spinner size={24} />}
            <ErrorCallout error={scanError} title="The kubeconfig folders could not be searched" />
            {scan?.length === 0 && (
              <NonIdealState icon="search" title="No kubeconfig found" description="Choose a file or paste its text." />
            )}
            {scan?.map((entry) => (
              <div key={entry.path} className="scan-entry" data-testid="scan-entry">
                <div>
                  <b>{entry.fileName}</b> <Tag minimal>{entry.location}</Tag>
                  <div className="mono muted">{entry.path}</div>
                </div>
                <span className="muted">
                  {entry.contextCount} context(s), {entry.newContexts} new
                </span>
                <Button size="small" loading={busy} onClick={() => inspect({ kind: "file", path: entry.path })}>
                  Open
                </Button>
              </div>
            ))}
          </div>
        }
      />
      <Tab
        id="file"
        title="Choose a file"
        panel={
          <Button icon="folder-open" loading={busy} onClick={() => void choose().catch(setScanError)}>
            Choose a kubeconfig file…
          </Button>
        }
      />
      <Tab
        id="paste"
        title="Paste"
        panel={
          <div>
            <TextArea
              className="mono paste-area"
              fill
              rows={12}
              value={text}
              placeholder="apiVersion: v1&#10;kind: Config&#10;…"
              onChange={(e) => setText(e.currentTarget.value)}
            />
            <Button icon="search" loading={busy} disabled={!text.trim()} onClick={() => inspect({ kind: "pasted", text })}>
              Read the contexts
            </Button>
          </div>
        }
      />
    </Tabs>
  );
}
