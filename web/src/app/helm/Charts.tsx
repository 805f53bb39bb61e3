// The chart browser (charts of the configured repositories with icons and search; a chart's
// versions, README as Markdown and default values; install) and the repositories (add with
// credentials, update the indexes, remove).
import { Button, Callout, Dialog, DialogBody, DialogFooter, FormGroup, HTMLSelect, HTMLTable, InputGroup, NonIdealState, Spinner, Tab, Tabs, Tag } from "@blueprintjs/core";
import { useCallback, useEffect, useState } from "react";
import { Readme } from "./Readme";
import * as api from "../../api/commands";
import type { ChartInfo, ChartList, ChartRow, ChartVersion, ClusterRecord } from "../../api/commands";
import { YamlEditor } from "../editor/YamlEditor";
import { ErrorCallout, useNotices } from "../ui";
import { matchesChart, when } from "./model";
import { InstallDialog } from "./ReleaseChanges";

function ChartIcon({ chart }: { chart: ChartRow }) {
  const [src, setSrc] = useState<string | null>(null);
  useEffect(() => {
    if (!chart.hasIcon) return;
    let live = true;
    api.helmChartIcon(chart.repo, chart.name).then((s) => live && setSrc(s), () => {});
    return () => {
      live = false;
    };
  }, [chart.repo, chart.name, chart.hasIcon]);
  return src ? <img className="chart-icon" src={src} alt="" /> : <span className="chart-icon chart-icon-none">⎈</span>;
}

export function ChartBrowser({ cluster }: { cluster: ClusterRecord }) {
  const [list, setList] = useState<ChartList | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [query, setQuery] = useState("");
  const [chosen, setChosen] = useState<ChartRow | null>(null);
  const [loading, setLoading] = useState(false);
  const load = useCallback((refresh: boolean, force = false) => {
    setLoading(true);
    setError(null);
    api
      .helmCharts(refresh, force)
      .then(setList, setError)
      .finally(() => setLoading(false));
  }, []);
  useEffect(() => load(true), [load]);
  const shown = (list?.charts ?? []).filter((c) => matchesChart(c, query));
  return (
    <div className="chart-browser">
      <div className="list-head">
        <h3>Charts</h3>
        <InputGroup size="small" leftIcon="search" placeholder="Search charts" value={query} onValueChange={setQuery} data-testid="chart-search" />
        <span className="muted">{list ? `${shown.length} of ${list.charts.length}` : ""}</span>
        <span className="spacer" />
        <Button size="small" variant="minimal" icon="refresh" loading={loading} onClick={() => load(true, true)}>
          Update the indexes
        </Button>
      </div>
      <ErrorCallout error={error} title="The charts could not be read" />
      {list?.repos
        .filter((r) => r.error)
        .map((r) => (
          <Callout key={r.name} intent="warning" className="slim">
            {r.name}: {r.error}
          </Callout>
        ))}
      {!list && !error && <Spinner size={20} />}
      {list && list.repos.length === 0 && <NonIdealState icon="folder-open" title="No chart repositories" description="Add one on the Repositories tab." />}
      <div className="helm-split">
        <div className="chart-list">
          {shown.slice(0, 500).map((c) => (
            <button
              key={`${c.repo}/${c.name}`}
              className={`chart-item${chosen?.repo === c.repo && chosen.name === c.name ? " selected" : ""}`}
              data-testid={`chart-${c.repo}-${c.name}`}
              onClick={() => setChosen(c)}
            >
              <ChartIcon chart={c} />
              <span className="chart-text">
                <b>{c.name}</b> <span className="muted">{c.repo}</span> {c.deprecated && <Tag minimal intent="warning">deprecated</Tag>}
                <span className="muted small chart-desc">{c.description}</span>
              </span>
              <span className="mono small muted">{c.version}</span>
            </button>
          ))}
        </div>
        {chosen && <ChartDetail key={`${chosen.repo}/${chosen.name}`} cluster={cluster} chart={chosen} />}
      </div>
    </div>
  );
}

function ChartDetail({ cluster, chart }: { cluster: ClusterRecord; chart: ChartRow }) {
  const [versions, setVersions] = useState<ChartVersion[] | null>(null);
  const [version, setVersion] = useState(chart.version);
  const [info, setInfo] = useState<ChartInfo | null>(null);
  const [values, setValues] = useState<string | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [tab, setTab] = useState("readme");
  const [installing, setInstalling] = useState(false);
  useEffect(() => {
    api.helmChartVersions(chart.repo, chart.name).then(setVersions, setError);
  }, [chart.repo, chart.name]);
  useEffect(() => {
    setInfo(null);
    setValues(null);
    setError(null);
    api.helmChartInfo(chart.repo, chart.name, version).then(setInfo, setError);
    api.helmChartValues(chart.repo, chart.name, version).then(setValues, setError);
  }, [chart.repo, chart.name, version]);
  return (
    <aside className="detail chart-detail" data-testid="chart-detail">
      <div className="detail-head">
        <div className="chart-title">
          <ChartIcon chart={chart} />
          <div>
            <div className="muted">{chart.repo}</div>
            <h3 className="detail-name">{chart.name}</h3>
          </div>
        </div>
      </div>
      <div className="detail-tools">
        <HTMLSelect
          value={version}
          onChange={(e) => setVersion(e.currentTarget.value)}
          options={(versions ?? [{ version: chart.version, appVersion: chart.appVersion } as ChartVersion]).map((v) => ({
            value: v.version,
            label: `${v.version} (app ${v.appVersion})${v.deprecated ? " deprecated" : ""}${v.created ? ` · ${when(v.created)}` : ""}`,
          }))}
        />
        <Button size="small" intent="primary" icon="download" data-testid="chart-install" disabled={values === null} onClick={() => setInstalling(true)}>
          Install
        </Button>
      </div>
      <ErrorCallout error={error} title="The chart could not be read" />
      {info && (
        <div className="chart-meta muted small">
          {info.meta.description}
          {info.meta.home && (
            <>
              {" · "}
              <span className="mono">{info.meta.home}</span>
            </>
          )}
          {info.meta.maintainers.length > 0 && <> · {info.meta.maintainers.join(", ")}</>}
          {info.meta.keywords.map((k) => (
            <Tag key={k} minimal className="left-gap">
              {k}
            </Tag>
          ))}
        </div>
      )}
      <Tabs id="chart-tabs" selectedTabId={tab} onChange={(t) => setTab(String(t))} renderActiveTabPanelOnly>
        <Tab
          id="readme"
          title="README"
          panel={
            info ? (
              <div className="markdown" data-testid="chart-readme">
                {info.readme ? <Readme text={info.readme} /> : <p className="muted">This chart has no README.</p>}
              </div>
            ) : (
              <Spinner size={20} />
            )
          }
        />
        <Tab id="values" title="Default values" panel={values === null ? <Spinner size={20} /> : <YamlEditor readOnly value={values} maxHeight={560} />} />
      </Tabs>
      {installing && values !== null && (
        <InstallDialog cluster={cluster} repo={chart.repo} chart={chart.name} version={version} defaults={values} onClose={() => setInstalling(false)} />
      )}
    </aside>
  );
}

export function RepositoriesPanel() {
  const [list, setList] = useState<ChartList | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [adding, setAdding] = useState(false);
  const [updating, setUpdating] = useState(false);
  const { fail, tell } = useNotices();
  const load = useCallback((refresh = false) => {
    setError(null);
    setUpdating(refresh);
    api
      .helmCharts(refresh, refresh)
      .then(setList, setError)
      .finally(() => setUpdating(false));
  }, []);
  useEffect(() => load(false), [load]);
  return (
    <div className="helm-repos">
      <div className="list-head">
        <h3>Chart repositories</h3>
        {list && <span className="muted mono small">{list.configFile}</span>}
        <span className="spacer" />
        <Button size="small" icon="add" data-testid="repo-add" onClick={() => setAdding(true)}>
          Add
        </Button>
        <Button size="small" icon="refresh" loading={updating} onClick={() => load(true)}>
          Update all
        </Button>
      </div>
      <ErrorCallout error={error} title="The repositories could not be read" />
      {list && list.repos.length === 0 && <NonIdealState icon="folder-open" title="No chart repositories" />}
      {list && list.repos.length > 0 && (
        <HTMLTable compact className="wide">
          <thead>
            <tr>
              <th>Name</th>
              <th>Address</th>
              <th>Charts</th>
              <th>Updated</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {list.repos.map((r) => (
              <tr key={r.name} data-testid={`repo-${r.name}`}>
                <td>{r.name}</td>
                <td className="mono">
                  {r.url}
                  {r.error && <div className="row-error">{r.error}</div>}
                </td>
                <td>{r.charts}</td>
                <td className="nowrap">{when(r.updated)}</td>
                <td>
                  <Button
                    size="small"
                    variant="minimal"
                    intent="danger"
                    icon="trash"
                    onClick={() =>
                      api.helmRepoRemove(r.name).then(
                        () => {
                          tell(`Removed the repository ${r.name}.`);
                          load(false);
                        },
                        (e) => fail(e, "The repository could not be removed"),
                      )
                    }
                  >
                    Remove
                  </Button>
                </td>
              </tr>
            ))}
          </tbody>
        </HTMLTable>
      )}
      {adding && (
        <AddRepo
          onClose={() => setAdding(false)}
          onAdded={() => {
            setAdding(false);
            load(true);
          }}
        />
      )}
    </div>
  );
}

function AddRepo({ onClose, onAdded }: { onClose: () => void; onAdded: () => void }) {
  const [name, setName] = useState("");
  const [url, setUrl] = useState("https://");
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const [error, setError] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  const add = async () => {
    setBusy(true);
    setError(null);
    try {
      await api.helmRepoAdd({ name: name.trim(), url: url.trim(), username: username.trim() || null, password: password || null });
      onAdded();
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog isOpen onClose={onClose} title="Add a chart repository" className="bp6-dark">
      <DialogBody>
        <FormGroup label="Name">
          <InputGroup data-testid="repo-name" value={name} onValueChange={setName} />
        </FormGroup>
        <FormGroup label="Address">
          <InputGroup data-testid="repo-url" value={url} onValueChange={setUrl} />
        </FormGroup>
        <div className="form-row">
          <FormGroup label="User name (optional)">
            <InputGroup value={username} onValueChange={setUsername} autoComplete="off" />
          </FormGroup>
          <FormGroup label="Password (optional)">
            <InputGroup type="password" value={password} onValueChange={setPassword} autoComplete="off" />
          </FormGroup>
        </div>
        <ErrorCallout error={error} title="The repository could not be added" />
      </DialogBody>
      <DialogFooter
        actions={
          <>
            <Button onClick={onClose}>Cancel</Button>
            <Button intent="primary" loading={busy} disabled={!name.trim() || !url.trim()} onClick={add} data-testid="repo-add-run">
              Add
            </Button>
          </>
        }
      />
    </Dialog>
  );
}
