// Helm on one cluster: its releases (namespace filter, status, chart, app version, revision,
// updated) with a release's history, values, manifest, notes and resources; upgrade with a
// values editor and a dry-run preview, rollback to a chosen revision, uninstall, each with the
// cluster's guard; and the chart repositories with their charts (ChartBrowser).
import { Button, HTMLSelect, HTMLTable, InputGroup, NonIdealState, Spinner, Tab, Tabs, Tag } from "@blueprintjs/core";
import { useCallback, useEffect, useMemo, useState } from "react";
import * as api from "../../api/commands";
import type { ClusterRecord, ReleaseDetails, ReleaseSummary } from "../../api/commands";
import type { OpenObject } from "../clustertools/ClusterTools";
import { YamlEditor } from "../editor/YamlEditor";
import { ErrorCallout, useNotices } from "../ui";
import { ChartBrowser, RepositoriesPanel } from "./Charts";
import { RollbackDialog, UninstallDialog, UpgradeDialog } from "./ReleaseChanges";
import { releaseNamespaces, statusIntent, when } from "./model";
import "./helm.css";

export function HelmPage({ cluster, openObject }: { cluster: ClusterRecord; openObject: OpenObject }) {
  const [tab, setTab] = useState("releases");
  return (
    <div className="helm-page" data-testid="helm-page">
      <Tabs id="helm-tabs" selectedTabId={tab} onChange={(t) => setTab(String(t))} renderActiveTabPanelOnly>
        <Tab id="releases" title="Releases" panel={<Releases cluster={cluster} openObject={openObject} />} />
        <Tab id="charts" title="Charts" panel={<ChartBrowser cluster={cluster} />} />
        <Tab id="repos" title="Repositories" panel={<RepositoriesPanel />} />
      </Tabs>
    </div>
  );
}

function Releases({ cluster, openObject }: { cluster: ClusterRecord; openObject: OpenObject }) {
  const [releases, setReleases] = useState<ReleaseSummary[] | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [namespace, setNamespace] = useState("");
  const [filter, setFilter] = useState("");
  const [chosen, setChosen] = useState<ReleaseSummary | null>(null);
  const load = useCallback(() => {
    setError(null);
    api.helmReleases(cluster.id, []).then(setReleases, setError);
  }, [cluster.id]);
  useEffect(load, [load]);
  const namespaces = useMemo(() => releaseNamespaces(releases ?? []), [releases]);
  const shown = (releases ?? []).filter(
    (r) => (!namespace || r.namespace === namespace) && (!filter || `${r.name} ${r.chart}`.toLowerCase().includes(filter.toLowerCase())),
  );
  return (
    <div className="helm-releases">
      <div className="list-head">
        <h3>Helm releases</h3>
        <HTMLSelect
          data-testid="helm-namespace"
          value={namespace}
          onChange={(e) => setNamespace(e.currentTarget.value)}
          options={[{ value: "", label: "All namespaces" }, ...namespaces.map((n) => ({ value: n, label: n }))]}
        />
        <InputGroup size="small" leftIcon="search" placeholder="Release or chart" value={filter} onValueChange={setFilter} />
        <span className="spacer" />
        <Button size="small" variant="minimal" icon="refresh" onClick={load}>
          Refresh
        </Button>
      </div>
      <ErrorCallout error={error} title="The releases could not be read" />
      {!releases && !error && <Spinner size={20} />}
      {releases && shown.length === 0 && <NonIdealState icon="box" title="No Helm releases" />}
      <div className="helm-split">
        {shown.length > 0 && (
          <div className="helm-table">
          <HTMLTable compact interactive>
            <thead>
              <tr>
                <th>Name</th>
                <th>Namespace</th>
                <th>Status</th>
                <th>Chart</th>
                <th>App version</th>
                <th>Revision</th>
                <th>Updated</th>
              </tr>
            </thead>
            <tbody>
              {shown.map((r) => (
                <tr
                  key={`${r.namespace}/${r.name}`}
                  data-testid={`release-${r.name}`}
                  className={chosen?.name === r.name && chosen.namespace === r.namespace ? "chosen" : ""}
                  onClick={() => setChosen(r)}
                >
                  <td>{r.name}</td>
                  <td>{r.namespace}</td>
                  <td>
                    <Tag minimal intent={statusIntent(r.status)}>
                      {r.status}
                    </Tag>
                  </td>
                  <td className="mono">
                    {r.chart}-{r.chartVersion}
                  </td>
                  <td className="mono">{r.appVersion}</td>
                  <td>{r.revision}</td>
                  <td className="nowrap">{when(r.updated)}</td>
                </tr>
              ))}
            </tbody>
          </HTMLTable>
          </div>
        )}
        {chosen && (
          <ReleaseDetail
            key={`${chosen.namespace}/${chosen.name}`}
            cluster={cluster}
            summary={chosen}
            openObject={openObject}
            onClose={() => setChosen(null)}
            onChanged={load}
          />
        )}
      </div>
    </div>
  );
}

function ReleaseDetail({
  cluster,
  summary,
  openObject,
  onClose,
  onChanged,
}: {
  cluster: ClusterRecord;
  summary: ReleaseSummary;
  openObject: OpenObject;
  onClose: () => void;
  onChanged: () => void;
}) {
  const [details, setDetails] = useState<ReleaseDetails | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [tab, setTab] = useState("history");
  const [allValues, setAllValues] = useState(false);
  const [change, setChange] = useState<"upgrade" | "rollback" | "uninstall" | null>(null);
  const [round, setRound] = useState(0);
  const { fail, tell } = useNotices();
  useEffect(() => {
    setError(null);
    api.helmRelease(cluster.id, summary.namespace, summary.name).then(setDetails, setError);
  }, [cluster.id, summary.namespace, summary.name, round]);
  const changed = () => {
    setRound((r) => r + 1);
    onChanged();
  };
  const save = (what: string) =>
    api.helmExport(cluster.id, summary.namespace, summary.name, null, what).then(
      (path) => path && tell(`Saved to ${path}`),
      (e) => fail(e, "The file could not be saved"),
    );
  return (
    <aside className="detail helm-detail" data-testid="release-detail">
      <div className="detail-head">
        <div>
          <div className="muted">Helm release</div>
          <h3 className="detail-name">{summary.name}</h3>
          <Tag minimal>{summary.namespace}</Tag>{" "}
          <Tag minimal intent={statusIntent(summary.status)}>
            {summary.status}
          </Tag>
        </div>
        <Button variant="minimal" icon="cross" aria-label="Close the release" onClick={onClose} />
      </div>
      <div className="detail-tools">
        <Button size="small" icon="upload" data-testid="helm-upgrade" disabled={!details} onClick={() => setChange("upgrade")}>
          Upgrade
        </Button>
        <Button size="small" icon="undo" data-testid="helm-rollback" disabled={!details || details.history.length < 2} onClick={() => setChange("rollback")}>
          Roll back
        </Button>
        <Button size="small" icon="trash" intent="danger" data-testid="helm-uninstall" onClick={() => setChange("uninstall")}>
          Uninstall
        </Button>
      </div>
      <ErrorCallout error={error} title="The release could not be read" />
      {!details && !error && <Spinner size={20} />}
      {details && (
        <Tabs id="release-tabs" selectedTabId={tab} onChange={(t) => setTab(String(t))} renderActiveTabPanelOnly>
          <Tab
            id="history"
            title="History"
            panel={
              <HTMLTable compact className="wide" data-testid="release-history">
                <thead>
                  <tr>
                    <th>Revision</th>
                    <th>Status</th>
                    <th>Chart</th>
                    <th>App</th>
                    <th>Updated</th>
                    <th>Description</th>
                  </tr>
                </thead>
                <tbody>
                  {details.history.map((h) => (
                    <tr key={h.revision} data-testid={`revision-${h.revision}`}>
                      <td>{h.revision}</td>
                      <td>
                        <Tag minimal intent={statusIntent(h.status)}>
                          {h.status}
                        </Tag>
                      </td>
                      <td className="mono">
                        {h.chart}-{h.chartVersion}
                      </td>
                      <td className="mono">{h.appVersion}</td>
                      <td className="nowrap">{when(h.updated)}</td>
                      <td>{h.description}</td>
                    </tr>
                  ))}
                </tbody>
              </HTMLTable>
            }
          />
          <Tab
            id="values"
            title="Values"
            panel={
              <div>
                <div className="panel-tools">
                  <HTMLSelect
                    value={allValues ? "all" : "user"}
                    onChange={(e) => setAllValues(e.currentTarget.value === "all")}
                    options={[
                      { value: "user", label: "Supplied values" },
                      { value: "all", label: "All values (with the chart's defaults)" },
                    ]}
                  />
                  <Button size="small" variant="minimal" icon="download" onClick={() => save(allValues ? "all-values" : "values")}>
                    Save…
                  </Button>
                </div>
                <YamlEditor readOnly value={(allValues ? details.allValues : details.userValues) || "# no values\n"} maxHeight={520} testId="release-values" />
              </div>
            }
          />
          <Tab
            id="manifest"
            title="Manifest"
            panel={
              <div>
                <div className="panel-tools">
                  <Button size="small" variant="minimal" icon="download" onClick={() => save("manifest")}>
                    Save…
                  </Button>
                </div>
                <YamlEditor readOnly value={details.manifest} maxHeight={560} testId="release-manifest" />
              </div>
            }
          />
          <Tab
            id="notes"
            title="Notes"
            panel={<pre className="mono text-block">{details.notes || "This release has no notes."}</pre>}
          />
          <Tab
            id="resources"
            title="Resources"
            panel={
              <HTMLTable compact className="wide" data-testid="release-resources">
                <tbody>
                  {details.resources.map((o) => (
                    <tr key={`${o.apiVersion}/${o.kind}/${o.namespace}/${o.name}`}>
                      <td className="muted">{o.kind}</td>
                      <td>
                        <a
                          href="#"
                          onClick={(e) => {
                            e.preventDefault();
                            openObject({ ...o, namespace: o.namespace ?? summary.namespace });
                          }}
                        >
                          {o.name}
                        </a>
                      </td>
                      <td className="muted">{o.namespace ?? summary.namespace}</td>
                      <td className="muted mono">{o.apiVersion}</td>
                    </tr>
                  ))}
                </tbody>
              </HTMLTable>
            }
          />
        </Tabs>
      )}
      {change === "upgrade" && details && <UpgradeDialog cluster={cluster} details={details} onClose={() => setChange(null)} onDone={changed} />}
      {change === "rollback" && details && <RollbackDialog cluster={cluster} details={details} onClose={() => setChange(null)} onDone={changed} />}
      {change === "uninstall" && (
        <UninstallDialog
          cluster={cluster}
          release={summary}
          onClose={() => setChange(null)}
          onDone={() => {
            onChanged();
            onClose();
          }}
        />
      )}
    </aside>
  );
}
