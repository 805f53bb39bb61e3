// The log-store settings of one cluster: the central log store and the options of the stores
// found in the cluster, each a form with a Test button; a refusal is shown beside its field.
import { Button, Callout, Checkbox, FormGroup, HTMLSelect, InputGroup, Tag, TextArea } from "@blueprintjs/core";
import { useCallback, useEffect, useState } from "react";
import type { ClusterRecord } from "../../api/commands";
import { errorText, isAppError } from "../../bridge";
import { ErrorCallout, useNotices } from "../ui";
import * as ls from "./api";
import { fieldOfMessage, type FieldKey } from "./logic";


interface Refusal {
  where: string; // "central" or a found store key
  field: FieldKey | null;
  message: string;
}

function refusalOf(error: unknown, where: string): Refusal {
  const message = isAppError(error) ? error.message : errorText(error);
  return { where, field: fieldOfMessage(message), message };
}

function OptionsForm({
  options,
  onChange,
  refusal,
  kind,
  testId,
}: {
  options: ls.StoreOptions;
  onChange: (options: ls.StoreOptions) => void;
  refusal: Refusal | null;
  kind: ls.StoreKind | ls.LogStoreKind;
  testId: string;
}) {
  const helper = (field: FieldKey) => (refusal?.field === field ? refusal.message : undefined);
  const intent = (field: FieldKey) => (refusal?.field === field ? "danger" : "none");
  const auth = options.auth;
  const setAuth = (next: ls.StoreAuth) => onChange({ ...options, auth: next });
  const text = (value: string) => (value === "" ? null : value);
  return (
    <div className="store-options" data-testid={`${testId}-options`}>
      <FormGroup label="Credentials (a Secret in this cluster)" helperText={helper("auth")} intent={intent("auth")}>
        <HTMLSelect
          value={auth.kind}
          data-testid={`${testId}-auth`}
          onChange={(e) => {
            const k = e.currentTarget.value as ls.StoreAuth["kind"];
            if (k === "none") setAuth({ kind: "none" });
            else if (k === "basic") setAuth({ kind: "basic", namespace: "", name: "", userKey: "username", passwordKey: "password" });
            else setAuth({ kind: k, namespace: "", name: "", key: k === "apiKey" ? "api-key" : "token" });
          }}
          options={[
            { value: "none", label: "None" },
            { value: "basic", label: "User and password" },
            { value: "bearer", label: "Bearer token" },
            { value: "apiKey", label: "API key" },
          ]}
        />
        {auth.kind !== "none" && (
          <div className="inline-fields">
            <InputGroup placeholder="namespace" value={auth.namespace} onValueChange={(v) => setAuth({ ...auth, namespace: v })} />
            <InputGroup placeholder="Secret name" value={auth.name} onValueChange={(v) => setAuth({ ...auth, name: v })} />
            {auth.kind === "basic" ? (
              <>
                <InputGroup placeholder="user key" value={auth.userKey} onValueChange={(v) => setAuth({ ...auth, userKey: v })} />
                <InputGroup placeholder="password key" value={auth.passwordKey} onValueChange={(v) => setAuth({ ...auth, passwordKey: v })} />
              </>
            ) : (
              <InputGroup placeholder="key" value={auth.key} onValueChange={(v) => setAuth({ ...auth, key: v })} />
            )}
          </div>
        )}
      </FormGroup>
      <FormGroup label="CA certificates (PEM)" helperText={helper("caPem")} intent={intent("caPem")}>
        <TextArea
          fill
          rows={2}
          className="mono"
          placeholder="-----BEGIN CERTIFICATE-----"
          value={options.caPem ?? ""}
          onChange={(e) => onChange({ ...options, caPem: text(e.currentTarget.value) })}
        />
        <Checkbox
          label="Do not check the store's certificate"
          checked={options.insecure}
          onChange={(e) => onChange({ ...options, insecure: e.currentTarget.checked })}
        />
      </FormGroup>
      {kind !== "loki" && (
        <FormGroup label="Index pattern" helperText={helper("index")} intent={intent("index")}>
          <InputGroup
            placeholder="logs-*,logstash-*"
            value={options.index ?? ""}
            data-testid={`${testId}-index`}
            onValueChange={(v) => onChange({ ...options, index: text(v) })}
          />
        </FormGroup>
      )}
      {kind === "loki" && (
        <FormGroup label="Tenant (X-Scope-OrgID)" helperText={helper("tenant")} intent={intent("tenant")}>
          <InputGroup
            value={options.tenant ?? ""}
            data-testid={`${testId}-tenant`}
            onValueChange={(v) => onChange({ ...options, tenant: text(v) })}
          />
        </FormGroup>
      )}
    </div>
  );
}

function TestResult({ result }: { result: ls.StoreTestResult }) {
  return (
    <Callout className="slim" intent="success" icon="tick" data-testid="store-test-result">
      {result.kind === "loki" ? "Loki" : result.kind === "openSearch" ? "OpenSearch" : "Elasticsearch"} answered in{" "}
      {result.tookMs} ms: {result.lines}
      {result.more ? "+" : ""} lines in the last 15 minutes
      {result.user ? `, as user ${result.user}` : ""}.
      {result.fields && (
        <span className="muted">
          {" "}
          Time field {result.fields.time}, message {result.fields.message}
          {result.fields.pod ? `, pod ${result.fields.pod}` : ""}.
        </span>
      )}
    </Callout>
  );
}

export function StoreSettings({ cluster }: { cluster: ClusterRecord }) {
  const [stores, setStores] = useState<ls.ClusterStores | null>(null);
  const [targets, setTargets] = useState<ls.LogTarget[]>([]);
  const [loadError, setLoadError] = useState<unknown>(null);
  const [refusal, setRefusal] = useState<Refusal | null>(null);
  const [tests, setTests] = useState<Record<string, ls.StoreTestResult>>({});
  const [busy, setBusy] = useState<string | null>(null);
  const { tell } = useNotices();

  const load = useCallback(() => {
    setLoadError(null);
    ls.logstoreSettings(cluster.id).then(setStores, setLoadError);
    ls.logstoreTargets(cluster.id).then(
      (list) => setTargets(list.filter((t) => !t.central)),
      () => setTargets([]),
    );
  }, [cluster.id]);
  useEffect(load, [load]);

  if (loadError) return <ErrorCallout error={loadError} title="The log-store settings could not be read" />;
  if (!stores) return null;

  const central = stores.logs;
  const setCentral = (next: ls.CentralStore | null) => setStores({ ...stores, logs: next });
  const helper = (field: FieldKey) => (refusal?.where === "central" && refusal.field === field ? refusal.message : undefined);
  const intent = (field: FieldKey) => (refusal?.where === "central" && refusal.field === field ? "danger" : "none");

  const save = async () => {
    setBusy("save");
    setRefusal(null);
    try {
      setStores(await ls.logstoreSettingsSave(cluster.id, stores));
      tell("Log-store settings saved.");
    } catch (e) {
      setRefusal(refusalOf(e, "central"));
    } finally {
      setBusy(null);
    }
  };
  const test = async (target: string) => {
    setBusy(target);
    setRefusal(null);
    setTests((old) => {
      const next = { ...old };
      delete next[target];
      return next;
    });
    try {
      const result = await ls.logstoreTest(cluster.id, target, stores);
      setTests((old) => ({ ...old, [target]: result }));
    } catch (e) {
      setRefusal(refusalOf(e, target === "central" ? "central" : target.slice("found:".length)));
    } finally {
      setBusy(null);
    }
  };
  const generalRefusal = refusal && (refusal.field === null || refusal.field === "found") ? refusal : null;

  return (
    <div className="store-settings" data-testid="store-settings">
      <h3>Central log store</h3>
      <FormGroup label="Kind" helperText={helper("kind")} intent={intent("kind")}>
        <HTMLSelect
          value={central?.kind ?? ""}
          data-testid="central-kind"
          onChange={(e) => {
            const kind = e.currentTarget.value as ls.StoreKind | "";
            if (!kind) setCentral(null);
            else setCentral({ kind, url: central?.url ?? "", useProxy: central?.useProxy ?? false, options: central?.options ?? ls.defaultOptions(), clusterLabel: central?.clusterLabel ?? null });
          }}
          options={[
            { value: "", label: "None" },
            { value: "loki", label: "Loki" },
            { value: "elasticsearch", label: "Elasticsearch" },
            { value: "openSearch", label: "OpenSearch" },
          ]}
        />
      </FormGroup>
      {central && (
        <>
          <FormGroup label="Address" helperText={helper("url")} intent={intent("url")}>
            <InputGroup
              placeholder="https://logs.example.com"
              value={central.url}
              data-testid="central-url"
              intent={intent("url")}
              onValueChange={(url) => setCentral({ ...central, url })}
            />
            <Checkbox
              label="Through the proxy of the preferences"
              checked={central.useProxy}
              onChange={(e) => setCentral({ ...central, useProxy: e.currentTarget.checked })}
            />
          </FormGroup>
          <OptionsForm
            options={central.options}
            kind={central.kind}
            testId="central"
            refusal={refusal?.where === "central" ? refusal : null}
            onChange={(options) => setCentral({ ...central, options })}
          />
          <FormGroup
            label="Cluster label (for a store that holds several clusters)"
            helperText={helper("labelName") ?? helper("labelValue")}
            intent={refusal?.where === "central" && (refusal.field === "labelName" || refusal.field === "labelValue") ? "danger" : "none"}
          >
            <div className="inline-fields">
              <InputGroup
                placeholder="label or field, e.g. cluster"
                value={central.clusterLabel?.name ?? ""}
                data-testid="central-label-name"
                onValueChange={(name) =>
                  setCentral({ ...central, clusterLabel: name || central.clusterLabel?.value ? { name, value: central.clusterLabel?.value ?? "" } : null })
                }
              />
              <InputGroup
                placeholder="value naming this cluster"
                value={central.clusterLabel?.value ?? ""}
                data-testid="central-label-value"
                onValueChange={(value) =>
                  setCentral({ ...central, clusterLabel: value || central.clusterLabel?.name ? { name: central.clusterLabel?.name ?? "", value } : null })
                }
              />
            </div>
          </FormGroup>
          <div className="form-actions">
            <Button icon="lab-test" loading={busy === "central"} data-testid="central-test" onClick={() => test("central")}>
              Test
            </Button>
            {tests.central && <TestResult result={tests.central} />}
          </div>
        </>
      )}

      <h3>Stores found in the cluster</h3>
      {targets.length === 0 && <p className="muted">No Loki, Elasticsearch or OpenSearch service was found in this cluster.</p>}
      {targets.map((target) => {
        const key = target.place;
        const options = stores.found[key];
        const where = refusal?.where === key ? refusal : null;
        return (
          <div key={target.id} className="found-store" data-testid={`found-${key}`}>
            <div className="found-head">
              <Tag minimal>{target.label}</Tag>
              <span className="mono">{key}</span>
              <span className="spacer" />
              <Checkbox
                label="Own options"
                checked={options !== undefined}
                data-testid={`found-${key}-own`}
                onChange={(e) => {
                  const found = { ...stores.found };
                  if (e.currentTarget.checked) found[key] = ls.defaultOptions();
                  else delete found[key];
                  setStores({ ...stores, found });
                }}
              />
              <Button size="small" icon="lab-test" loading={busy === target.id} data-testid={`found-${key}-test`} onClick={() => test(target.id)}>
                Test
              </Button>
            </div>
            {options && (
              <OptionsForm
                options={options}
                kind={target.kind}
                testId={`found-${key}`}
                refusal={where}
                onChange={(next) => setStores({ ...stores, found: { ...stores.found, [key]: next } })}
              />
            )}
            {where && where.field === null && <Callout className="slim" intent="danger">{where.message}</Callout>}
            {tests[target.id] && <TestResult result={tests[target.id]} />}
          </div>
        );
      })}

      {generalRefusal && generalRefusal.where === "central" && (
        <Callout className="slim" intent="danger" data-testid="store-refusal">
          {generalRefusal.message}
        </Callout>
      )}
      <div className="form-actions">
        <Button intent="primary" icon="floppy-disk" loading={busy === "save"} data-testid="store-save" onClick={save}>
          Save
        </Button>
        <Button variant="minimal" icon="refresh" onClick={load}>
          Read again
        </Button>
      </div>
    </div>
  );
}
