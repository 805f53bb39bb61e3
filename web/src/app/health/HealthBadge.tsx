// The score and grade of a cluster, small: on the cluster rail and on the overview. Both follow
// the cluster's live diagnostics.
import { Card, Spinner, Tag } from "@blueprintjs/core";
import { gradeIntent } from "../../lib/health";
import { useDiagnostics } from "./diagnostics";
import "./health.css";

export function HealthBadge({ clusterId }: { clusterId: string }) {
  const view = useDiagnostics(clusterId);
  const report = view?.status === "live" ? view.event.health : null;
  if (!report) return null;
  return (
    <Tag
      minimal
      round
      intent={gradeIntent(report.score)}
      className="health-badge"
      title={`Health score ${report.score}, grade ${report.grade}`}
      data-testid="rail-health"
    >
      {report.score} {report.grade}
    </Tag>
  );
}

export function HealthCard({ clusterId }: { clusterId: string }) {
  const view = useDiagnostics(clusterId);
  const event = view?.status === "live" ? view.event : null;
  const report = event?.health ?? null;
  return (
    <Card className="overview-card health-card" data-testid="overview-health">
      <h4>Health</h4>
      {!report && view?.status !== "failed" && <Spinner size={16} />}
      {view?.status === "failed" && <span className="muted">The diagnostics could not start.</span>}
      {report && (
        <div className="health-card-body">
          <span className="health-score">{report.score}</span>
          <Tag large intent={gradeIntent(report.score)}>
            {report.grade}
          </Tag>
          <span className="muted">
            {report.groups.reduce((n, g) => n + g.items.length, 0)} findings · {report.accepted} accepted
            {event && !event.ready ? " · reading…" : ""}
          </span>
        </div>
      )}
    </Card>
  );
}
