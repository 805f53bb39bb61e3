// The alerts one Prometheus of the cluster knows, as the backend orders them: firing first,
// the most severe first, then by name.
import { Button, HTMLTable, NonIdealState, Spinner, Tag } from "@blueprintjs/core";
import type { Intent } from "@blueprintjs/core";
import { useCallback, useEffect, useState } from "react";
import type { ClusterRecord } from "../../api/commands";
import * as obs from "../../api/observability";
import type { PromAlert } from "../../api/observability";
import { ErrorCallout } from "../ui";
import { TargetChoice, useTargets } from "./targets";

export function severityIntent(severity: string): Intent {
  if (severity === "critical") return "danger";
  if (severity === "warning") return "warning";
  if (severity === "info") return "primary";
  return "none";
}

export function AlertsPage({ cluster }: { cluster: ClusterRecord }) {
  const { targets, error, target, chosen, setChosen } = useTargets(cluster.id);
  const [alerts, setAlerts] = useState<PromAlert[] | null>(null);
  const [alertsError, setAlertsError] = useState<unknown>(null);
  const load = useCallback(() => {
    if (!target) return;
    setAlerts(null);
    setAlertsError(null);
    obs.monitoringAlerts(cluster.id, obs.refOf(target)).then(setAlerts, setAlertsError);
  }, [cluster.id, target]);
  useEffect(load, [load]);
  return (
    <div data-testid="alerts-page" className="obs-page">
      <div className="list-head">
        <h3>Alerts</h3>
        {targets && targets.length > 0 && <TargetChoice targets={targets} chosen={chosen} setChosen={setChosen} />}
        <Button size="small" variant="minimal" icon="refresh" onClick={load} aria-label="Read again" />
      </div>
      <ErrorCallout error={error ?? alertsError} />
      {((!targets && !error) || (target && !alerts && !alertsError)) && <Spinner size={20} />}
      {targets && targets.length === 0 && <NonIdealState icon="notifications" title="No Prometheus in this cluster" />}
      {alerts && alerts.length === 0 && <NonIdealState icon="tick-circle" title="No alerts" />}
      {alerts && alerts.length > 0 && (
        <HTMLTable compact striped className="wide" data-testid="alerts-table">
          <thead>
            <tr>
              <th>State</th>
              <th>Severity</th>
              <th>Alert</th>
              <th>Summary</th>
              <th>Active since</th>
            </tr>
          </thead>
          <tbody>
            {alerts.map((a, i) => (
              <tr key={`${a.name}-${i}`} data-testid="alert-row" title={a.description}>
                <td>
                  <Tag minimal intent={a.state === "firing" ? "danger" : "none"}>{a.state || "—"}</Tag>
                </td>
                <td>
                  <Tag intent={severityIntent(a.severity)}>{a.severity}</Tag>
                </td>
                <td className="mono">{a.name || "—"}</td>
                <td>
                  {a.summary}
                  {a.description && <div className="muted">{a.description}</div>}
                </td>
                <td className="mono">{a.activeAt ? new Date(a.activeAt).toLocaleString() : "—"}</td>
              </tr>
            ))}
          </tbody>
        </HTMLTable>
      )}
    </div>
  );
}
