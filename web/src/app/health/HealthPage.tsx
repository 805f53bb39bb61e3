// A cluster's health page: the score and grade with the trend over the stored days, the
// findings grouped by category and namespace with filters, accepting a finding, the list of
// acceptances, and the health preferences. It follows the cluster's live diagnostics.
import { Button, Callout, Card, Checkbox, HTMLSelect, InputGroup, Spinner, Tab, Tabs, Tag } from "@blueprintjs/core";
import { useCallback, useEffect, useMemo, useState } from "react";
import type { ClusterRecord } from "../../api/commands";
import type { Acceptance, ObjectRef, Severity } from "../../api/health";
import * as health from "../../api/health";
import {
  type FindingFilter,
  type FindingRow,
  categories,
  filterRows,
  findingRows,
  gradeIntent,
  groupRows,
  noFilter,
  severities,
} from "../../lib/health";
import { ErrorCallout, useNotices } from "../ui";
import { AcceptDialog } from "./AcceptDialog";
import { AcceptedList } from "./AcceptedList";
import { useDiagnostics } from "./diagnostics";
import { HealthPrefsForm } from "./HealthPrefsForm";
import { TrendChart } from "./TrendChart";
import "./health.css";

const severityIntent: Record<Severity, "danger" | "warning" | "none"> = { critical: "danger", warning: "warning", info: "none" };

export function HealthPage({ cluster, openObject }: { cluster: ClusterRecord; openObject: (ref: ObjectRef) => void }) {
  const view = useDiagnostics(cluster.id);
  const [tab, setTab] = useState<"findings" | "accepted" | "prefs">("findings");
  const [filter, setFilter] = useState<FindingFilter>(noFilter);
  const [accepting, setAccepting] = useState<FindingRow | null>(null);
  const [accepted, setAccepted] = useState<Acceptance[] | null>(null);
  const [acceptedError, setAcceptedError] = useState<unknown>(null);
  const { fail, tell } = useNotices();

  const loadAccepted = useCallback(() => {
    setAcceptedError(null);
    health.healthAccepted(cluster.id).then(setAccepted, setAcceptedError);
  }, [cluster.id]);
  useEffect(loadAccepted, [loadAccepted]);

  const event = view?.status === "live" ? view.event : null;
  const report = event?.health ?? null;
  const rows = useMemo(() => (report && event ? findingRows(report, event.findings) : []), [report, event]);
  const shown = useMemo(() => groupRows(filterRows(rows, filter)), [rows, filter]);
  const namespaces = useMemo(
    () => [...new Set(rows.map((r) => r.object.namespace ?? ""))].sort(),
    [rows],
  );

  const unaccept = async (a: Acceptance) => {
    try {
      await health.healthUnaccept(cluster.id, a.id);
      tell(`The acceptance of ${a.title || a.rule} was taken back.`);
      loadAccepted();
    } catch (e) {
      fail(e, "The acceptance could not be taken back");
    }
  };

  return (
    <div className="health-page" data-testid="health-page">
      <div className="list-head">
        <h3>Health</h3>
        {report && (
          <>
            <span className="health-score" data-testid="health-score">
              {report.score}
            </span>
            <Tag large intent={gradeIntent(report.score)} data-testid="health-grade">
              {report.grade}
            </Tag>
            <span className="muted" data-testid="health-counts">
              {rows.length} finding{rows.length === 1 ? "" : "s"} · {report.accepted} accepted
            </span>
          </>
        )}
        {event && !event.ready && (
          <span className="muted">
            <Spinner size={14} className="inline-spinner" /> reading the cluster…
          </span>
        )}
      </div>
      {view?.status === "opening" && <Spinner size={24} />}
      {view?.status === "failed" && <ErrorCallout error={view.error} title="The diagnostics could not start" />}
      {event?.error && <ErrorCallout error={event.error} title="The diagnostics stopped" />}
      {report && (
        <div className="health-summary">
          <Card className="health-trend-card">
            <h4>Score over the stored days</h4>
            {report.trend.length > 0 ? (
              <TrendChart points={report.trend} />
            ) : (
              <p className="muted">No day has been stored yet.</p>
            )}
          </Card>
          <div className="health-categories">
            {report.categories.map((c) => (
              <Card
                key={c.category}
                interactive
                className={`health-category${filter.category === c.category ? " selected" : ""}`}
                data-testid={`health-category-${c.category}`}
                onClick={() => setFilter((f) => ({ ...f, category: f.category === c.category ? null : c.category }))}
              >
                <div className="count-value">{c.unchecked || c.score === null ? "—" : c.score}</div>
                <div className="muted">{c.category}</div>
                <div className="health-category-counts">
                  {c.critical > 0 && <Tag minimal intent="danger">{c.critical} critical</Tag>}
                  {c.warnings > 0 && <Tag minimal intent="warning">{c.warnings} warnings</Tag>}
                  {c.unchecked && <span className="muted">not checked</span>}
                </div>
              </Card>
            ))}
          </div>
        </div>
      )}
      <Tabs id="health-tabs" selectedTabId={tab} onChange={(id) => setTab(id as typeof tab)}>
        <Tab id="findings" title="Findings" />
        <Tab id="accepted" title={`Accepted${accepted ? ` (${accepted.length})` : ""}`} data-testid="health-tab-accepted" />
        <Tab id="prefs" title="Preferences" data-testid="health-tab-prefs" />
      </Tabs>
      {tab === "findings" && (
        <>
          <div className="panel-tools health-filters">
            <InputGroup
              size="small"
              leftIcon="search"
              placeholder="Search findings"
              value={filter.text}
              data-testid="health-search"
              onValueChange={(text) => setFilter((f) => ({ ...f, text }))}
            />
            {severities.map((s) => (
              <Checkbox
                key={s}
                inline
                label={s}
                checked={filter.severities.includes(s)}
                onChange={(e) => {
                  const on = e.currentTarget.checked;
                  setFilter((f) => ({ ...f, severities: on ? [...f.severities, s] : f.severities.filter((x) => x !== s) }));
                }}
              />
            ))}
            <HTMLSelect
              value={filter.category ?? ""}
              onChange={(e) => setFilter((f) => ({ ...f, category: (e.currentTarget.value || null) as FindingFilter["category"] }))}
              options={[{ value: "", label: "All categories" }, ...categories.map((c) => ({ value: c, label: c }))]}
            />
            <HTMLSelect
              value={filter.namespace ?? "*all*"}
              onChange={(e) => setFilter((f) => ({ ...f, namespace: e.currentTarget.value === "*all*" ? null : e.currentTarget.value }))}
              options={[
                { value: "*all*", label: "All namespaces" },
                ...namespaces.map((n) => ({ value: n, label: n || "(no namespace)" })),
              ]}
            />
            {filter !== noFilter && (
              <Button size="small" variant="minimal" onClick={() => setFilter(noFilter)}>
                Clear filters
              </Button>
            )}
          </div>
          {report && rows.length === 0 && event?.ready && (
            <Callout intent="success" icon="tick" className="compact-callout">
              No findings.
            </Callout>
          )}
          {rows.length > 0 && shown.length === 0 && <p className="muted">No finding matches the filters.</p>}
          <div className="health-findings" data-testid="health-findings">
            {shown.map((c) => (
              <section key={c.category} className="health-group" data-testid={`findings-${c.category}`}>
                <h4>
                  <span className="capitalized">{c.category}</span>{" "}
                  {c.critical > 0 && <Tag minimal intent="danger">{c.critical} critical</Tag>}{" "}
                  {c.warnings > 0 && <Tag minimal intent="warning">{c.warnings} warnings</Tag>}
                </h4>
                {c.namespaces.map((n) => (
                  <div key={n.namespace ?? ""} className="health-namespace">
                    <div className="kind-group-title">{n.namespace ?? "cluster-wide objects"}</div>
                    {n.rows.map((r) => (
                      <FindingItem key={r.id} row={r} openObject={openObject} onAccept={() => setAccepting(r)} />
                    ))}
                  </div>
                ))}
              </section>
            ))}
          </div>
        </>
      )}
      {tab === "accepted" && (
        <AcceptedList accepted={accepted} error={acceptedError} onUnaccept={unaccept} onReload={loadAccepted} />
      )}
      {tab === "prefs" && <HealthPrefsForm />}
      {accepting && (
        <AcceptDialog
          cluster={cluster}
          row={accepting}
          onClose={() => setAccepting(null)}
          onAccepted={(a) => {
            setAccepting(null);
            tell(`${a.title || a.rule} is accepted.`);
            loadAccepted();
          }}
        />
      )}
    </div>
  );
}

function FindingItem({ row, openObject, onAccept }: { row: FindingRow; openObject: (ref: ObjectRef) => void; onAccept: () => void }) {
  return (
    <div className="finding" data-testid={`finding-${row.rule}-${row.object.name}`}>
      <div className="finding-head">
        <Tag minimal intent={severityIntent[row.severity]} className="finding-severity">
          {row.severity}
        </Tag>
        <span className="finding-title">{row.title}</span>
        <Button
          size="small"
          variant="minimal"
          className="mono finding-object"
          title="Open in the browser"
          onClick={() => openObject(row.object)}
        >
          {row.object.kind} {row.object.name}
          {row.container ? ` · ${row.container}` : ""}
        </Button>
        <span className="spacer" />
        <span className="muted mono">{row.rule}</span>
        <Button size="small" icon="endorsed" onClick={onAccept} data-testid="finding-accept">
          Accept…
        </Button>
      </div>
      <div className="finding-detail">{row.detail}</div>
      {row.suggestion && <div className="finding-suggestion muted">{row.suggestion}</div>}
      {row.facts.length > 0 && (
        <div className="finding-facts">
          {row.facts.map((f) => (
            <span key={f.label} className="finding-fact">
              <span className="muted">{f.label}</span> {f.value}
            </span>
          ))}
        </div>
      )}
    </div>
  );
}
