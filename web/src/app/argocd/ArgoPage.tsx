// Argo CD: the configured instances (add with a connection test that shows the four
// permissions, sign in with a password or a token, remove), the live application list of the
// chosen instance with filters, and an application's detail (ArgoApp).
import { Button, Callout, Checkbox, Dialog, DialogBody, DialogFooter, FormGroup, HTMLSelect, HTMLTable, InputGroup, NonIdealState, Radio, RadioGroup, Spinner, Tag } from "@blueprintjs/core";
import { useEffect, useMemo, useState } from "react";
import * as api from "../../api/commands";
import type { ArgoAppSummary, ArgoCredentials, ArgoInstanceView, ArgoTestResult, ArgoWatchEvent, ClusterRecord, Environment } from "../../api/commands";
import { environments } from "../../api/commands";
import { Channel } from "../../bridge";
import type { OpenObject } from "../clustertools/ClusterTools";
import { environmentLabel } from "../clusters/env";
import { ErrorCallout, useNotices } from "../ui";
import { ArgoApp } from "./ArgoApp";
import { appKey, applyWatchEvent, distinct, filterApps, healthIntent, syncIntent } from "./model";
import "../helm/helm.css";
import "./argocd.css";

export function ArgoPage({ cluster, openObject }: { cluster: ClusterRecord; openObject: OpenObject }) {
  const [instances, setInstances] = useState<ArgoInstanceView[] | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [chosen, setChosen] = useState<string>("");
  const [editing, setEditing] = useState<ArgoInstanceView | "new" | null>(null);
  const { fail, tell } = useNotices();
  const load = () =>
    api.argocdInstances().then((list) => {
      setInstances(list);
      setChosen((c) => (list.some((i) => i.instance.id === c) ? c : (list[0]?.instance.id ?? "")));
    }, setError);
  useEffect(() => {
    void load();
  }, []);
  const instance = instances?.find((i) => i.instance.id === chosen) ?? null;
  return (
    <div className="argo-page" data-testid="argo-page">
      <div className="list-head">
        <h3>Argo CD</h3>
        {instances && instances.length > 0 && (
          <HTMLSelect
            data-testid="argo-instance"
            value={chosen}
            onChange={(e) => setChosen(e.currentTarget.value)}
            options={instances.map((i) => ({ value: i.instance.id, label: `${i.instance.name} (${environmentLabel[i.instance.environment]})` }))}
          />
        )}
        {instance && (
          <>
            <Tag minimal intent={instance.instance.environment === "prod" ? "danger" : "none"}>
              {environmentLabel[instance.instance.environment]}
            </Tag>
            {!instance.hasCredential && (
              <Tag minimal intent="warning" icon="key">
                not signed in
              </Tag>
            )}
            <Button size="small" variant="minimal" icon="edit" onClick={() => setEditing(instance)}>
              Edit / sign in
            </Button>
            <Button size="small" variant="minimal" icon="share" onClick={() => api.argocdInstanceOpen(instance.instance.id, null, null).catch((e) => fail(e, "Argo CD could not be opened"))}>
              Open
            </Button>
            <Button
              size="small"
              variant="minimal"
              intent="danger"
              icon="trash"
              onClick={() =>
                api.argocdInstanceDelete(instance.instance.id).then(
                  () => {
                    tell(`Removed ${instance.instance.name}.`);
                    void load();
                  },
                  (e) => fail(e, "The instance could not be removed"),
                )
              }
            >
              Remove
            </Button>
          </>
        )}
        <span className="spacer" />
        <Button size="small" icon="add" data-testid="argo-add" onClick={() => setEditing("new")}>
          Add an instance
        </Button>
      </div>
      <ErrorCallout error={error} title="The Argo CD instances could not be read" />
      {instances && instances.length === 0 && <NonIdealState icon="git-branch" title="No Argo CD instances" description="Add one to follow its applications." />}
      {instance && <Applications key={instance.instance.id} view={instance} cluster={cluster} openObject={openObject} />}
      {editing && (
        <InstanceDialog
          view={editing === "new" ? null : editing}
          onClose={() => setEditing(null)}
          onSaved={() => {
            setEditing(null);
            void load();
          }}
        />
      )}
    </div>
  );
}

function Applications({ view, cluster, openObject }: { view: ArgoInstanceView; cluster: ClusterRecord; openObject: OpenObject }) {
  const id = view.instance.id;
  const [apps, setApps] = useState<ArgoAppSummary[] | null>(null);
  const [live, setLive] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [filter, setFilter] = useState({ text: "", health: "", sync: "", project: "" });
  const [chosen, setChosen] = useState<string | null>(null);
  useEffect(() => {
    let subscription: number | null = null;
    let gone = false;
    const channel = new Channel<ArgoWatchEvent>((event) => {
      if (event.type === "live") setLive(true);
      else if (event.type === "error") setError((event as { error?: unknown }).error ?? event);
      else setApps((a) => applyWatchEvent(a, event));
    });
    api.argocdWatch(id, channel).then(
      (s) => {
        subscription = s;
        if (gone) void api.argocdUnwatch(s);
      },
      (e) => setError(e),
    );
    return () => {
      gone = true;
      channel.close();
      if (subscription !== null) void api.argocdUnwatch(subscription);
    };
  }, [id]);
  const shown = useMemo(() => filterApps(apps ?? [], filter), [apps, filter]);
  const chosenApp = apps?.find((a) => appKey(a) === chosen) ?? null;
  const set = (k: keyof typeof filter) => (v: string) => setFilter((f) => ({ ...f, [k]: v }));
  return (
    <div className="argo-apps">
      <div className="list-head">
        <InputGroup size="small" leftIcon="search" placeholder="Applications" value={filter.text} onValueChange={set("text")} data-testid="argo-filter" />
        <HTMLSelect value={filter.health} onChange={(e) => set("health")(e.currentTarget.value)} options={[{ value: "", label: "Any health" }, ...distinct((apps ?? []).map((a) => a.health))]} />
        <HTMLSelect value={filter.sync} onChange={(e) => set("sync")(e.currentTarget.value)} options={[{ value: "", label: "Any sync" }, ...distinct((apps ?? []).map((a) => a.sync))]} />
        <HTMLSelect value={filter.project} onChange={(e) => set("project")(e.currentTarget.value)} options={[{ value: "", label: "Any project" }, ...distinct((apps ?? []).map((a) => a.project))]} />
        <span className="muted" data-testid="argo-count">
          {apps ? `${shown.length} of ${apps.length}` : ""}
        </span>
        <Tag minimal intent={live ? "success" : "none"}>{live ? "live" : "connecting"}</Tag>
      </div>
      <ErrorCallout error={error} title="The applications could not be followed" />
      {!apps && !error && <Spinner size={20} />}
      <div className="helm-split">
        {apps && (
          <div className="helm-table">
          <HTMLTable compact interactive>
            <thead>
              <tr>
                <th>Application</th>
                <th>Health</th>
                <th>Sync</th>
                <th>Revision</th>
                <th>Project</th>
                <th>Destination</th>
              </tr>
            </thead>
            <tbody>
              {shown.map((a) => (
                <tr key={appKey(a)} data-testid={`argo-app-${a.name}`} className={chosen === appKey(a) ? "chosen" : ""} onClick={() => setChosen(appKey(a))}>
                  <td>
                    {a.name}
                    {a.operation && a.operation.phase === "Running" && (
                      <Tag minimal intent="primary" className="left-gap">
                        syncing
                      </Tag>
                    )}
                  </td>
                  <td>
                    <Tag minimal intent={healthIntent(a.health)}>{a.health}</Tag>
                  </td>
                  <td>
                    <Tag minimal intent={syncIntent(a.sync)}>{a.sync}</Tag>
                    {a.autoSync && <span className="muted small left-gap">auto</span>}
                  </td>
                  <td className="mono small">{a.revision?.slice(0, 10) ?? ""}</td>
                  <td>{a.project}</td>
                  <td className="small">
                    {a.destName ?? a.destServer ?? ""}
                    {a.destNamespace && <span className="muted"> / {a.destNamespace}</span>}
                  </td>
                </tr>
              ))}
            </tbody>
          </HTMLTable>
          </div>
        )}
        {chosenApp && <ArgoApp key={chosen} view={view} summary={chosenApp} cluster={cluster} openObject={openObject} onClose={() => setChosen(null)} />}
      </div>
    </div>
  );
}

function InstanceDialog({ view, onClose, onSaved }: { view: ArgoInstanceView | null; onClose: () => void; onSaved: () => void }) {
  const i = view?.instance;
  const [name, setName] = useState(i?.name ?? "");
  const [url, setUrl] = useState(i?.url ?? "https://");
  const [environment, setEnvironment] = useState<Environment>(i?.environment ?? "test");
  const [insecure, setInsecure] = useState(i?.insecure ?? false);
  const [useProxy, setUseProxy] = useState(i?.useProxy ?? false);
  const [caPem, setCaPem] = useState(i?.caPem ?? "");
  const [how, setHow] = useState<"keep" | "password" | "token">(view?.hasCredential ? "keep" : "password");
  const [username, setUsername] = useState(i?.username ?? "admin");
  const [password, setPassword] = useState("");
  const [token, setToken] = useState("");
  const [tested, setTested] = useState<ArgoTestResult | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [busy, setBusy] = useState<"test" | "save" | null>(null);
  const input = { id: i?.id ?? null, name: name.trim(), url: url.trim(), environment, insecure, useProxy, alerts: i?.alerts ?? true, caPem: caPem.trim() || null };
  const credentials: ArgoCredentials | null = how === "token" ? { kind: "token", token } : how === "password" ? { kind: "password", username, password } : null;
  const act = async (kind: "test" | "save") => {
    setBusy(kind);
    setError(null);
    try {
      if (kind === "test") setTested(await api.argocdInstanceTest(input, credentials));
      else {
        await api.argocdInstanceSave(input, credentials);
        onSaved();
      }
    } catch (e) {
      setError(e);
      if (kind === "test") setTested(null);
    } finally {
      setBusy(null);
    }
  };
  return (
    <Dialog isOpen onClose={onClose} title={i ? `Argo CD instance ${i.name}` : "Add an Argo CD instance"} className="bp6-dark">
      <DialogBody>
        <div className="form-row">
          <FormGroup label="Name">
            <InputGroup data-testid="argo-name" value={name} onValueChange={setName} />
          </FormGroup>
          <FormGroup label="Environment">
            <HTMLSelect value={environment} onChange={(e) => setEnvironment(e.currentTarget.value as Environment)} options={environments.map((e) => ({ value: e, label: environmentLabel[e] }))} data-testid="argo-environment" />
          </FormGroup>
        </div>
        <FormGroup label="Address">
          <InputGroup data-testid="argo-url" value={url} onValueChange={setUrl} />
        </FormGroup>
        <Checkbox checked={insecure} onChange={(e) => setInsecure(e.currentTarget.checked)} label="Do not check the server's certificate" />
        <Checkbox checked={useProxy} onChange={(e) => setUseProxy(e.currentTarget.checked)} label="Use the proxy" />
        <FormGroup label="Extra trusted certificates (PEM, optional)">
          <textarea className="bp6-input bp6-fill mono small" rows={2} value={caPem} onChange={(e) => setCaPem(e.currentTarget.value)} />
        </FormGroup>
        <RadioGroup inline label="Sign in" selectedValue={how} onChange={(e) => setHow(e.currentTarget.value as typeof how)}>
          {view?.hasCredential ? <Radio value="keep" label="Keep the stored sign-in" /> : null}
          <Radio value="password" label="User name and password" />
          <Radio value="token" label="API token" />
        </RadioGroup>
        {how === "password" && (
          <div className="form-row">
            <FormGroup label="User name">
              <InputGroup data-testid="argo-username" value={username} onValueChange={setUsername} autoComplete="off" />
            </FormGroup>
            <FormGroup label="Password">
              <InputGroup data-testid="argo-password" type="password" value={password} onValueChange={setPassword} autoComplete="off" />
            </FormGroup>
          </div>
        )}
        {how === "token" && (
          <FormGroup label="Token">
            <InputGroup data-testid="argo-token" type="password" value={token} onValueChange={setToken} autoComplete="off" />
          </FormGroup>
        )}
        <ErrorCallout error={error} title={busy === "save" ? "The instance could not be saved" : "The connection test failed"} />
        {tested && (
          <Callout intent="success" className="slim" data-testid="argo-tested">
            Argo CD {tested.version}
            {tested.username && <> · signed in as {tested.username}</>}
            <div className="argo-permissions">
              {(["get", "sync", "update", "logs"] as const).map((p) => (
                <Tag key={p} minimal intent={tested.permissions[p] ? "success" : "danger"} icon={tested.permissions[p] ? "tick" : "cross"} data-testid={`argo-permission-${p}`}>
                  {p === "get" ? "read applications" : p === "sync" ? "sync" : p === "update" ? "change applications" : "read logs"}
                </Tag>
              ))}
            </div>
          </Callout>
        )}
      </DialogBody>
      <DialogFooter
        actions={
          <>
            <Button onClick={onClose}>Cancel</Button>
            <Button icon="pulse" data-testid="argo-test" loading={busy === "test"} onClick={() => act("test")}>
              Test
            </Button>
            <Button intent="primary" data-testid="argo-save" loading={busy === "save"} disabled={!name.trim() || !url.trim()} onClick={() => act("save")}>
              Save
            </Button>
          </>
        }
      />
    </Dialog>
  );
}
