// The audit log as a searchable, filterable table, and the settings of the audit sink that
// ships it to Loki or Elasticsearch/OpenSearch (the password or key kept in the keyring), with
// a test and the shipper's status.
import {
  Button,
  Callout,
  DialogBody,
  DialogFooter,
  FormGroup,
  HTMLSelect,
  HTMLTable,
  InputGroup,
  NumericInput,
  Spinner,
  Switch,
  Tab,
  Tabs,
  Tag,
  TextArea,
} from "@blueprintjs/core";
import { useCallback, useEffect, useMemo, useState } from "react";
import type { AuditEntry, SinkConfig, SinkStatus } from "../../api/audit";
import * as audit from "../../api/audit";
import { anyEntry, choicesOf, filterEntries, localTime, objectText, userText } from "../../lib/audit";
import { ErrorCallout, useNotices } from "../ui";
import "./tools.css";

export function AuditTool({ onClose, accountUser }: { onClose: () => void; accountUser: string | null }) {
  const [tab, setTab] = useState<"log" | "sink">("log");
  return (
    <>
      <DialogBody>
        <Tabs id="audit-tabs" selectedTabId={tab} onChange={(id) => setTab(id as typeof tab)}>
          <Tab id="log" title="Changes" panel={<AuditLog accountUser={accountUser} />} />
          <Tab id="sink" title="Shipping" panel={<SinkSettings />} data-testid="audit-tab-sink" />
        </Tabs>
      </DialogBody>
      <DialogFooter actions={<Button onClick={onClose}>Close</Button>} />
    </>
  );
}

function AuditLog({ accountUser }: { accountUser: string | null }) {
  const [limit, setLimit] = useState(500);
  const [entries, setEntries] = useState<AuditEntry[] | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [filter, setFilter] = useState(anyEntry);
  const load = useCallback(() => {
    setError(null);
    audit.auditRecent(limit).then(setEntries, setError);
  }, [limit]);
  useEffect(load, [load]);
  const all = entries ?? [];
  const shown = useMemo(() => filterEntries(all, filter, accountUser), [all, filter, accountUser]);
  const choice = (key: "cluster" | "environment" | "action", label: string, values: string[]) => (
    <HTMLSelect
      value={filter[key] ?? ""}
      data-testid={`audit-${key}`}
      onChange={(e) => setFilter({ ...filter, [key]: e.currentTarget.value || null })}
      options={[{ value: "", label }, ...values.map((v) => ({ value: v, label: v }))]}
    />
  );
  return (
    <div data-testid="audit-log">
      <div className="audit-filters">
        <InputGroup size="small" leftIcon="search" placeholder="Search" value={filter.text} data-testid="audit-search" onValueChange={(text) => setFilter({ ...filter, text })} />
        {choice("cluster", "All clusters", choicesOf(all, (e) => e.clusterName))}
        {choice("environment", "All environments", choicesOf(all, (e) => e.environment))}
        {choice("action", "All actions", choicesOf(all, (e) => e.action))}
        <HTMLSelect
          value={filter.outcome}
          onChange={(e) => setFilter({ ...filter, outcome: e.currentTarget.value as typeof filter.outcome })}
          options={[
            { value: "all", label: "Done and failed" },
            { value: "done", label: "Done" },
            { value: "failed", label: "Failed" },
          ]}
        />
        <label className="inline-label">
          Newest
          <NumericInput value={limit} min={1} max={5000} stepSize={100} onValueChange={(v) => Number.isFinite(v) && v > 0 && setLimit(v)} className="tail-input" />
        </label>
        <Button size="small" icon="refresh" onClick={load} data-testid="audit-reload">
          Read again
        </Button>
      </div>
      <ErrorCallout error={error} />
      {!entries && !error && <Spinner size={20} />}
      {entries && entries.length === 0 && <p className="muted">No change has been recorded yet.</p>}
      {entries && entries.length > 0 && (
        <>
          <div className="muted" data-testid="audit-count">
            {shown.length} of {entries.length} changes
          </div>
          <div className="audit-table">
            <HTMLTable compact striped className="full-width">
              <thead>
                <tr>
                  <th>Time</th>
                  <th>User</th>
                  <th>Cluster</th>
                  <th>Environment</th>
                  <th>Action</th>
                  <th>Object</th>
                  <th>Result</th>
                </tr>
              </thead>
              <tbody>
                {shown.map((e, i) => (
                  <tr key={`${e.time}-${i}`} data-testid="audit-row">
                    <td className="nowrap" title={e.time}>
                      {localTime(e.time)}
                    </td>
                    <td title={e.user === "unknown" ? "The computer gave no user name; this is the signed-in account." : undefined}>
                      {userText(e, accountUser)}
                    </td>
                    <td>{e.clusterName}</td>
                    <td>
                      <Tag minimal intent={e.environment === "prod" ? "danger" : "none"}>
                        {e.environment}
                      </Tag>
                    </td>
                    <td>
                      {e.action}
                      {e.force && (
                        <Tag minimal intent="warning">
                          force
                        </Tag>
                      )}
                    </td>
                    <td className="mono">{objectText(e)}</td>
                    <td>{e.error ? <span className="danger-text">{e.error}</span> : "done"}</td>
                  </tr>
                ))}
              </tbody>
            </HTMLTable>
          </div>
        </>
      )}
    </div>
  );
}

interface SinkDraft {
  enabled: boolean;
  kind: "loki" | "elasticsearch";
  url: string;
  index: string;
  labels: string;
  auth: "none" | "basic" | "apiKey";
  username: string;
  secret: string;
}

function draftOf(config: SinkConfig | null): SinkDraft {
  const d: SinkDraft = { enabled: true, kind: "loki", url: "", index: "velor-audit", labels: "", auth: "none", username: "", secret: "" };
  if (!config) return d;
  d.enabled = config.enabled;
  d.kind = config.target.kind;
  d.url = config.target.url;
  if (config.target.kind === "elasticsearch") d.index = config.target.index;
  else d.labels = Object.entries(config.target.labels).map(([k, v]) => `${k}=${v}`).join("\n");
  d.auth = config.auth.kind;
  if (config.auth.kind === "basic") d.username = config.auth.username;
  return d;
}

function configOf(d: SinkDraft): SinkConfig {
  const labels: Record<string, string> = {};
  for (const line of d.labels.split("\n")) {
    const at = line.indexOf("=");
    if (at > 0) labels[line.slice(0, at).trim()] = line.slice(at + 1).trim();
  }
  return {
    enabled: d.enabled,
    target: d.kind === "loki" ? { kind: "loki", url: d.url.trim(), labels } : { kind: "elasticsearch", url: d.url.trim(), index: d.index.trim() },
    auth: d.auth === "basic" ? { kind: "basic", username: d.username } : { kind: d.auth },
  };
}

function SinkSettings() {
  const [status, setStatus] = useState<SinkStatus | null>(null);
  const [draft, setDraft] = useState<SinkDraft | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [tested, setTested] = useState<{ ok: string } | { error: unknown } | null>(null);
  const [busy, setBusy] = useState<"save" | "test" | "remove" | null>(null);
  const { tell } = useNotices();
  const show = (s: SinkStatus) => {
    setStatus(s);
    setDraft(draftOf(s.config));
  };
  useEffect(() => {
    audit.auditSinkGet().then(show, setError);
  }, []);
  if (!draft) return error ? <ErrorCallout error={error} /> : <Spinner size={20} />;
  const secret = draft.secret === "" ? null : draft.secret;
  const run = async (what: "save" | "test" | "remove") => {
    setBusy(what);
    setError(null);
    if (what === "test") setTested(null);
    try {
      if (what === "test") setTested({ ok: await audit.auditSinkTest(configOf(draft), secret) });
      else {
        const s = await audit.auditSinkSet(what === "remove" ? null : configOf(draft), what === "remove" ? null : secret);
        show(s);
        tell(what === "remove" ? "The audit log is no longer shipped." : "The shipping settings were saved.");
      }
    } catch (e) {
      if (what === "test") setTested({ error: e });
      else setError(e);
    } finally {
      setBusy(null);
    }
  };
  const put = (change: Partial<SinkDraft>) => setDraft({ ...draft, ...change });
  return (
    <div className="sink-form form-narrow" data-testid="audit-sink">
      <p className="muted">Every line of the audit log can be copied to a log store as well.</p>
      {status && (
        <Callout className="compact-callout" icon="exchange" data-testid="sink-status">
          {status.config ? (status.config.enabled ? "Shipping is on." : "Shipping is paused.") : "No log store is set."}{" "}
          <span data-testid="sink-shipped">{status.shipped}</span> entries shipped since Velor started.
          {status.lastOk && <> Last delivery: {localTime(status.lastOk)}.</>}
          {status.lastError && <div className="danger-text">Last failure: {status.lastError}</div>}
          <Button
            size="small"
            variant="minimal"
            icon="refresh"
            data-testid="sink-status-reload"
            onClick={() => audit.auditSinkGet().then(setStatus, setError)}
          >
            Read the status again
          </Button>
        </Callout>
      )}
      <Switch checked={draft.enabled} label="Ship the audit log" onChange={(e) => put({ enabled: e.currentTarget.checked })} />
      <FormGroup label="Log store" inline>
        <HTMLSelect
          value={draft.kind}
          onChange={(e) => put({ kind: e.currentTarget.value as SinkDraft["kind"] })}
          options={[
            { value: "loki", label: "Loki" },
            { value: "elasticsearch", label: "Elasticsearch or OpenSearch" },
          ]}
        />
      </FormGroup>
      <FormGroup label="Address">
        <InputGroup value={draft.url} placeholder="https://logs.example.com" onValueChange={(url) => put({ url })} data-testid="sink-url" />
      </FormGroup>
      {draft.kind === "elasticsearch" ? (
        <FormGroup label="Index">
          <InputGroup value={draft.index} onValueChange={(index) => put({ index })} />
        </FormGroup>
      ) : (
        <FormGroup label="Extra labels" helperText="One name=value per line.">
          <TextArea fill rows={3} className="mono" value={draft.labels} onChange={(e) => put({ labels: e.currentTarget.value })} />
        </FormGroup>
      )}
      <FormGroup label="Sign-in" inline>
        <HTMLSelect
          value={draft.auth}
          onChange={(e) => put({ auth: e.currentTarget.value as SinkDraft["auth"] })}
          options={[
            { value: "none", label: "None" },
            { value: "basic", label: "User name and password" },
            { value: "apiKey", label: "API key" },
          ]}
        />
      </FormGroup>
      {draft.auth === "basic" && (
        <FormGroup label="User name">
          <InputGroup value={draft.username} onValueChange={(username) => put({ username })} />
        </FormGroup>
      )}
      {draft.auth !== "none" && (
        <FormGroup
          label={draft.auth === "basic" ? "Password" : "API key"}
          helperText={status?.hasSecret ? "One is stored in the keyring; leave empty to keep it." : "Kept in the keyring, never in a file."}
        >
          <InputGroup type="password" value={draft.secret} onValueChange={(s) => put({ secret: s })} />
        </FormGroup>
      )}
      {tested && "ok" in tested && (
        <Callout intent="success" className="compact-callout" data-testid="sink-test-ok">
          {tested.ok}
        </Callout>
      )}
      {tested && "error" in tested && <ErrorCallout error={tested.error} title="The test failed" />}
      <ErrorCallout error={error} />
      <div className="form-actions">
        <Button onClick={() => void run("test")} loading={busy === "test"} data-testid="sink-test">
          Test
        </Button>
        {status?.config && (
          <Button intent="danger" variant="minimal" onClick={() => void run("remove")} loading={busy === "remove"}>
            Stop shipping and forget
          </Button>
        )}
        <Button intent="primary" onClick={() => void run("save")} loading={busy === "save"} data-testid="sink-save">
          Save
        </Button>
      </div>
    </div>
  );
}
