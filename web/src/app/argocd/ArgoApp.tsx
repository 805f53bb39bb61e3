// One Argo CD application: the resource tree with health and sync per node (links to the
// cluster's objects where the destination is this cluster), live and desired state side by
// side, events, history with revision metadata and rollback, logs; and the changes: sync
// (options, resources, revision), refresh, terminate, sync policy, each behind the PROD guard.
import { Button, Callout, Checkbox, Dialog, DialogBody, DialogFooter, FormGroup, HTMLSelect, HTMLTable, InputGroup, Spinner, Tab, Tabs, Tag } from "@blueprintjs/core";
import { useEffect, useMemo, useState } from "react";
import * as api from "../../api/commands";
import type { ArgoAppDetail, ArgoAppEvent, ArgoAppRef, ArgoAppSummary, ArgoInstanceView, ArgoLogLine, ArgoResourceDiff, ArgoRevisionMeta, ArgoSyncOptions, ArgoTreeNode, ClusterRecord } from "../../api/commands";
import { errorText } from "../../bridge";
import type { OpenObject } from "../clustertools/ClusterTools";
import { DiffView } from "../editor/DiffView";
import { ErrorCallout, useNotices } from "../ui";
import { when } from "../helm/model";
import { buildTree, healthIntent, linkedCluster, syncIntent, type TreeItem } from "./model";

function useLoad<T>(load: () => Promise<T>, deps: unknown[]): [T | null, unknown, () => void] {
  const [value, setValue] = useState<T | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [round, setRound] = useState(0);
  useEffect(() => {
    let live = true;
    setError(null);
    load().then(
      (v) => live && setValue(v),
      (e) => live && setError(e),
    );
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [...deps, round]);
  return [value, error, () => setRound((r) => r + 1)];
}

export function ArgoApp({
  view,
  summary,
  cluster,
  openObject,
  onClose,
}: {
  view: ArgoInstanceView;
  summary: ArgoAppSummary;
  cluster: ClusterRecord;
  openObject: OpenObject;
  onClose: () => void;
}) {
  const id = view.instance.id;
  const ref: ArgoAppRef = { namespace: summary.namespace, name: summary.name };
  // The summary changes with the live list; the detail follows its reconciliation.
  const [detail, detailError, reloadDetail] = useLoad(() => api.argocdApp(id, ref.namespace, ref.name), [id, ref.namespace, ref.name, summary.reconciledAt, summary.sync, summary.health]);
  const [tab, setTab] = useState("tree");
  const [change, setChange] = useState<"sync" | "policy" | "terminate" | "rollback" | null>(null);
  const [rollbackTo, setRollbackTo] = useState<number | null>(null);
  const { fail, tell } = useNotices();
  const here = linkedCluster(summary.destServer, view.instance.clusterLinks, [cluster]) === cluster.id;
  const refresh = (hard: boolean) =>
    api.argocdRefresh(id, [ref], hard).then(
      (r) => (r[0]?.error ? fail(r[0].error, "The refresh failed") : tell(`Refreshing ${ref.name}.`)),
      (e) => fail(e, "The refresh failed"),
    );
  return (
    <aside className="detail argo-detail" data-testid="argo-detail">
      <div className="detail-head">
        <div>
          <div className="muted">Argo CD application · {summary.project}</div>
          <h3 className="detail-name">{summary.name}</h3>
          <Tag minimal intent={healthIntent(summary.health)} data-testid="argo-health">
            {summary.health}
          </Tag>{" "}
          <Tag minimal intent={syncIntent(summary.sync)} data-testid="argo-sync">
            {summary.sync}
          </Tag>{" "}
          {summary.revision && <span className="mono small muted">{summary.revision.slice(0, 12)}</span>}
        </div>
        <Button variant="minimal" icon="cross" aria-label="Close the application" onClick={onClose} />
      </div>
      <div className="detail-tools">
        <Button size="small" intent="primary" icon="refresh" data-testid="argo-sync-open" onClick={() => setChange("sync")}>
          Sync
        </Button>
        <Button size="small" icon="repeat" onClick={() => refresh(false)}>
          Refresh
        </Button>
        <Button size="small" variant="minimal" onClick={() => refresh(true)}>
          Hard refresh
        </Button>
        {summary.operation?.phase === "Running" && (
          <Button size="small" intent="danger" icon="stop" onClick={() => setChange("terminate")}>
            Terminate
          </Button>
        )}
        <Button size="small" icon="automatic-updates" onClick={() => setChange("policy")}>
          Sync policy
        </Button>
        <Button size="small" variant="minimal" icon="share" onClick={() => api.argocdInstanceOpen(id, ref.namespace, ref.name).catch((e) => fail(e, "Argo CD could not be opened"))} />
      </div>
      {summary.operation && (
        <Callout className="slim" intent={summary.operation.phase === "Failed" || summary.operation.phase === "Error" ? "danger" : "none"} data-testid="argo-operation">
          Last operation: {summary.operation.phase} {summary.operation.dryRun && "(dry run)"} · {summary.operation.message}
        </Callout>
      )}
      {summary.conditions.map((c, n) => (
        <Callout key={n} intent="warning" className="slim">
          {c.kind}: {c.message}
        </Callout>
      ))}
      <ErrorCallout error={detailError} title="The application could not be read" />
      <Tabs id="argo-tabs" selectedTabId={tab} onChange={(t) => setTab(String(t))} renderActiveTabPanelOnly>
        <Tab id="tree" title="Resources" panel={<Tree id={id} app={ref} detail={detail} openObject={here ? openObject : null} />} />
        <Tab id="diff" title="Diff" panel={<Diff id={id} app={ref} />} />
        <Tab id="events" title="Events" panel={<Events load={() => api.argocdEvents(id, ref.namespace, ref.name)} />} />
        <Tab
          id="history"
          title="History"
          panel={
            <History
              id={id}
              app={ref}
              detail={detail}
              onRollback={(h) => {
                setRollbackTo(h);
                setChange("rollback");
              }}
            />
          }
        />
        <Tab id="logs" title="Logs" panel={<Logs id={id} app={ref} />} />
        <Tab id="activity" title="Activity" panel={<Events load={() => api.argocdActivity(id)} withApp />} />
      </Tabs>
      {change && (
        <ChangeDialog
          kind={change}
          view={view}
          summary={summary}
          detail={detail}
          rollbackTo={rollbackTo}
          onClose={() => setChange(null)}
          onDone={reloadDetail}
        />
      )}
    </aside>
  );
}

function Tree({ id, app, detail, openObject }: { id: string; app: ArgoAppRef; detail: ArgoAppDetail | null; openObject: OpenObject | null }) {
  const [nodes, error] = useLoad(() => api.argocdTree(id, app.namespace, app.name), [id, app.namespace, app.name, detail]);
  const tree = useMemo(() => (nodes ? buildTree(nodes, detail?.resources ?? []) : null), [nodes, detail]);
  if (error) return <ErrorCallout error={error} title="The resource tree could not be read" />;
  if (!tree) return <Spinner size={20} />;
  if (tree.length === 0) return <p className="muted">No resources.</p>;
  return (
    <ul className="argo-tree" data-testid="argo-tree">
      {tree.map((t) => (
        <TreeRow key={t.node.uid} item={t} openObject={openObject} />
      ))}
    </ul>
  );
}

function TreeRow({ item, openObject }: { item: TreeItem; openObject: OpenObject | null }) {
  const [open, setOpen] = useState(true);
  const n = item.node;
  const open_ = () => openObject?.({ apiVersion: n.group ? `${n.group}/${n.version}` : n.version, kind: n.kind, name: n.name, namespace: n.namespace || null });
  return (
    <li>
      <div className="argo-node" data-testid={`argo-node-${n.kind}-${n.name}`}>
        {item.children.length > 0 ? (
          <button className="argo-toggle" onClick={() => setOpen(!open)} aria-label={open ? "Fold" : "Unfold"}>
            {open ? "▾" : "▸"}
          </button>
        ) : (
          <span className="argo-toggle" />
        )}
        <span className="muted small argo-kind">{n.kind}</span>
        {openObject ? (
          <a href="#" onClick={(e) => { e.preventDefault(); open_(); }}>
            {n.name}
          </a>
        ) : (
          <span>{n.name}</span>
        )}
        {n.health && (
          <Tag minimal intent={healthIntent(n.health)} title={n.healthMessage ?? undefined}>
            {n.health}
          </Tag>
        )}
        {item.sync && (
          <Tag minimal intent={syncIntent(item.sync)}>
            {item.sync}
          </Tag>
        )}
        {n.orphaned && <Tag minimal>orphaned</Tag>}
        {n.info.length > 0 && <span className="muted small">{n.info.join(" · ")}</span>}
      </div>
      {open && item.children.length > 0 && (
        <ul>
          {item.children.map((c) => (
            <TreeRow key={c.node.uid} item={c} openObject={openObject} />
          ))}
        </ul>
      )}
    </li>
  );
}

function Diff({ id, app }: { id: string; app: ArgoAppRef }) {
  const [diffs, error] = useLoad(() => api.argocdDiff(id, app.namespace, app.name), [id, app.namespace, app.name]);
  const [onlyModified, setOnlyModified] = useState(true);
  if (error) return <ErrorCallout error={error} title="The diff could not be read" />;
  if (!diffs) return <Spinner size={20} />;
  const shown = diffs.filter((d: ArgoResourceDiff) => !onlyModified || d.modified);
  return (
    <div data-testid="argo-diff">
      <Checkbox checked={onlyModified} onChange={(e) => setOnlyModified(e.currentTarget.checked)} label={`Only changed resources (${diffs.filter((d) => d.modified).length} of ${diffs.length})`} />
      {shown.map((d) => (
        <div key={`${d.group}/${d.kind}/${d.namespace}/${d.name}`} className="argo-diff-item">
          <h4>
            {d.kind} {d.namespace && `${d.namespace}/`}
            {d.name} {d.modified && <Tag minimal intent="warning">changed</Tag>}
          </h4>
          {d.kind === "Secret" ? <p className="muted">The values of a Secret are not shown.</p> : <DiffView before={d.live} after={d.desired} leftTitle="Live" rightTitle="Desired" />}
        </div>
      ))}
    </div>
  );
}

function Events({ load, withApp = false }: { load: () => Promise<ArgoAppEvent[]>; withApp?: boolean }) {
  const [events, error] = useLoad(load, []);
  if (error) return <ErrorCallout error={error} title="The events could not be read" />;
  if (!events) return <Spinner size={20} />;
  if (events.length === 0) return <p className="muted">No events.</p>;
  return (
    <HTMLTable compact className="wide">
      <tbody>
        {events.map((e, n) => (
          <tr key={n}>
            <td className="nowrap small">{when(e.time)}</td>
            {withApp && <td>{e.app}</td>}
            <td>
              <Tag minimal intent={e.kind === "Warning" ? "warning" : "none"}>{e.reason}</Tag>
            </td>
            <td className="small">
              {e.message}
              {e.count > 1 && <span className="muted"> ×{e.count}</span>}
            </td>
          </tr>
        ))}
      </tbody>
    </HTMLTable>
  );
}

function History({ id, app, detail, onRollback }: { id: string; app: ArgoAppRef; detail: ArgoAppDetail | null; onRollback: (historyId: number) => void }) {
  const [meta, setMeta] = useState<Record<string, ArgoRevisionMeta | string>>({});
  if (!detail) return <Spinner size={20} />;
  const look = (revision: string) =>
    api.argocdRevision(id, app.namespace, app.name, revision).then(
      (m) => setMeta((x) => ({ ...x, [revision]: m })),
      (e) => setMeta((x) => ({ ...x, [revision]: errorText(e) })),
    );
  return (
    <HTMLTable compact className="wide" data-testid="argo-history">
      <tbody>
        {detail.history.map((h, n) => {
          const m = meta[h.revision];
          return (
            <tr key={`${h.id}-${n}`}>
              <td>{h.id}</td>
              <td className="mono small">
                {h.revision.slice(0, 12)}
                {m === undefined ? (
                  h.revision && (
                    <Button size="small" variant="minimal" onClick={() => look(h.revision)}>
                      details
                    </Button>
                  )
                ) : typeof m === "string" ? (
                  <div className="row-error">{m}</div>
                ) : (
                  <div className="small argo-meta">
                    {m.message} <span className="muted">· {m.author} · {when(m.date)}</span> {m.tags.map((t) => <Tag key={t} minimal>{t}</Tag>)}
                  </div>
                )}
              </td>
              <td className="nowrap small">{when(h.deployedAt)}</td>
              <td className="small">{h.automated ? "automated" : (h.initiatedBy ?? "")}</td>
              <td>
                {n > 0 && (
                  <Button size="small" variant="minimal" icon="undo" onClick={() => onRollback(h.id)}>
                    Roll back
                  </Button>
                )}
              </td>
            </tr>
          );
        })}
      </tbody>
    </HTMLTable>
  );
}

function Logs({ id, app }: { id: string; app: ArgoAppRef }) {
  const [nodes] = useLoad(() => api.argocdTree(id, app.namespace, app.name), [id, app.namespace, app.name]);
  const pods = (nodes ?? []).filter((n: ArgoTreeNode) => n.kind === "Pod" && n.group === "");
  const [pod, setPod] = useState("");
  const [lines, setLines] = useState<ArgoLogLine[] | null>(null);
  const [error, setError] = useState<unknown>(null);
  useEffect(() => {
    const chosen = pods.find((p) => p.name === pod) ?? pods[0];
    if (!chosen) return;
    setLines(null);
    setError(null);
    api.argocdLogs(id, app.namespace, app.name, { namespace: chosen.namespace, pod: chosen.name, tail: 500 }).then(setLines, setError);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [id, app.namespace, app.name, pod, nodes]);
  if (nodes && pods.length === 0) return <p className="muted">This application has no pods.</p>;
  return (
    <div>
      <div className="panel-tools">
        <HTMLSelect value={pod || pods[0]?.name || ""} onChange={(e) => setPod(e.currentTarget.value)} options={pods.map((p) => p.name)} />
      </div>
      <ErrorCallout error={error} title="The logs could not be read" />
      {lines && (
        <pre className="mono text-block small" data-testid="argo-logs">
          {lines.map((l) => `${l.time ?? ""} ${l.text}`).join("\n") || "No lines."}
        </pre>
      )}
    </div>
  );
}

const noOptions: ArgoSyncOptions = { prune: false, dryRun: false, force: false, applyOnly: false, replace: false, serverSideApply: false };

function ChangeDialog({
  kind,
  view,
  summary,
  detail,
  rollbackTo,
  onClose,
  onDone,
}: {
  kind: "sync" | "policy" | "terminate" | "rollback";
  view: ArgoInstanceView;
  summary: ArgoAppSummary;
  detail: ArgoAppDetail | null;
  rollbackTo: number | null;
  onClose: () => void;
  onDone: () => void;
}) {
  const id = view.instance.id;
  const ref: ArgoAppRef = { namespace: summary.namespace, name: summary.name };
  const [prod, setProd] = useState<boolean | null>(null);
  const [typed, setTyped] = useState("");
  const [options, setOptions] = useState<ArgoSyncOptions>(noOptions);
  const [revision, setRevision] = useState("");
  const [chosen, setChosen] = useState<Set<string>>(new Set());
  const [policy, setPolicy] = useState({ autoSync: summary.autoSync, selfHeal: summary.selfHeal, prune: summary.autoPrune });
  const [prune, setPrune] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  const { tell } = useNotices();
  useEffect(() => {
    api.argocdIsProd(id, [ref]).then(setProd, () => setProd(true));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [id, ref.namespace, ref.name]);
  const dryRun = kind === "sync" ? options.dryRun : false;
  const needName = prod === true && !dryRun;
  const allowed = prod !== null && (!needName || typed.trim() === view.instance.name);
  const confirmation = needName ? typed : null;
  const resources = detail?.resources ?? [];
  const rkey = (r: { group: string; kind: string; namespace: string; name: string }) => `${r.group}/${r.kind}/${r.namespace}/${r.name}`;
  const run = async () => {
    setBusy(true);
    setError(null);
    try {
      if (kind === "sync") {
        const picked = resources.filter((r) => chosen.has(rkey(r))).map((r) => ({ group: r.group, kind: r.kind, namespace: r.namespace, name: r.name }));
        const results = await api.argocdSync(id, [ref], { ...options, revision: revision.trim() || null, resources: picked.length ? picked : null }, confirmation);
        if (results[0]?.error) throw results[0].error;
        tell(options.dryRun ? `Dry-run sync of ${ref.name} started.` : `Sync of ${ref.name} started.`);
      } else if (kind === "terminate") {
        await api.argocdTerminate(id, ref, confirmation);
        tell(`The operation of ${ref.name} is being terminated.`);
      } else if (kind === "rollback") {
        await api.argocdRollback(id, ref, rollbackTo ?? 0, prune, false, confirmation);
        tell(`${ref.name} is rolling back.`);
      } else {
        await api.argocdSyncPolicy(id, ref, policy.autoSync, policy.autoSync && policy.selfHeal, policy.autoSync && policy.prune, confirmation);
        tell(`The sync policy of ${ref.name} was changed.`);
      }
      onDone();
      onClose();
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };
  const title = { sync: `Sync ${ref.name}`, terminate: `Terminate the operation of ${ref.name}`, rollback: `Roll ${ref.name} back to history ${rollbackTo}`, policy: `Sync policy of ${ref.name}` }[kind];
  const flag = (k: keyof ArgoSyncOptions, label: string) => (
    <Checkbox checked={Boolean(options[k])} onChange={(e) => setOptions((o) => ({ ...o, [k]: e.currentTarget.checked }))} label={label} data-testid={`sync-${k}`} />
  );
  return (
    <Dialog isOpen onClose={onClose} title={title} className="bp6-dark argo-dialog">
      <DialogBody>
        {kind === "sync" && (
          <>
            <div className="argo-options">
              {flag("prune", "Prune")}
              {flag("dryRun", "Dry run")}
              {flag("force", "Force")}
              {flag("applyOnly", "Apply only (no hooks)")}
              {flag("replace", "Replace")}
              {flag("serverSideApply", "Server-side apply")}
            </div>
            <FormGroup label="Revision (optional)" helperText={`Empty: the target revision ${summary.sources[0]?.targetRevision ?? ""}`}>
              <InputGroup value={revision} onValueChange={setRevision} data-testid="sync-revision" />
            </FormGroup>
            {resources.length > 0 && (
              <FormGroup label="Resources (none chosen: all)">
                <div className="argo-resources">
                  {resources.map((r) => (
                    <Checkbox
                      key={rkey(r)}
                      checked={chosen.has(rkey(r))}
                      onChange={(e) => {
                        const next = new Set(chosen);
                        if (e.currentTarget.checked) next.add(rkey(r));
                        else next.delete(rkey(r));
                        setChosen(next);
                      }}
                    >
                      <span className="muted small">{r.kind}</span> {r.name} <Tag minimal intent={syncIntent(r.sync)}>{r.sync}</Tag>
                    </Checkbox>
                  ))}
                </div>
              </FormGroup>
            )}
          </>
        )}
        {kind === "policy" && (
          <>
            <Checkbox checked={policy.autoSync} onChange={(e) => setPolicy((p) => ({ ...p, autoSync: e.currentTarget.checked }))} label="Sync automatically" />
            <Checkbox disabled={!policy.autoSync} checked={policy.selfHeal} onChange={(e) => setPolicy((p) => ({ ...p, selfHeal: e.currentTarget.checked }))} label="Self heal" />
            <Checkbox disabled={!policy.autoSync} checked={policy.prune} onChange={(e) => setPolicy((p) => ({ ...p, prune: e.currentTarget.checked }))} label="Prune" />
          </>
        )}
        {kind === "rollback" && <Checkbox checked={prune} onChange={(e) => setPrune(e.currentTarget.checked)} label="Prune" />}
        {prod === null && <Spinner size={16} />}
        {needName && (
          <Callout intent="danger" icon="warning-sign" title="This touches PRODUCTION" data-testid="argo-guard-prod">
            <FormGroup label={<>Type the Argo CD instance name <b className="mono">{view.instance.name}</b> to confirm.</>}>
              <InputGroup data-testid="argo-guard-typed" value={typed} onValueChange={setTyped} autoComplete="off" spellCheck={false} />
            </FormGroup>
          </Callout>
        )}
        <ErrorCallout error={error} title="Argo CD refused the change" />
      </DialogBody>
      <DialogFooter
        actions={
          <>
            <Button onClick={onClose}>Cancel</Button>
            <Button intent={kind === "terminate" ? "danger" : "primary"} data-testid="argo-change-run" loading={busy} disabled={!allowed} onClick={run}>
              {kind === "sync" ? (options.dryRun ? "Dry run" : "Sync") : kind === "policy" ? "Save" : kind === "rollback" ? "Roll back" : "Terminate"}
            </Button>
          </>
        }
      />
    </Dialog>
  );
}
