// The accepted findings of a cluster, with their scope, reason and end, and taking one back.
import { Button, HTMLTable, Spinner, Tag } from "@blueprintjs/core";
import type { Acceptance } from "../../api/health";
import { scopeText, utcToday } from "../../lib/health";
import { ErrorCallout } from "../ui";

export function AcceptedList({
  accepted,
  error,
  onUnaccept,
  onReload,
}: {
  accepted: Acceptance[] | null;
  error: unknown;
  onUnaccept: (a: Acceptance) => void;
  onReload: () => void;
}) {
  const today = utcToday();
  return (
    <div className="health-accepted" data-testid="health-accepted">
      <div className="panel-tools">
        <Button size="small" variant="minimal" icon="refresh" onClick={onReload}>
          Read again
        </Button>
      </div>
      <ErrorCallout error={error} />
      {!accepted && !error && <Spinner size={20} />}
      {accepted && accepted.length === 0 && <p className="muted">No finding of this cluster is accepted.</p>}
      {accepted && accepted.length > 0 && (
        <HTMLTable compact striped className="full-width">
          <thead>
            <tr>
              <th>Finding</th>
              <th>Scope</th>
              <th>Reason</th>
              <th>Until</th>
              <th>Accepted on</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {accepted.map((a) => (
              <tr key={a.id} data-testid={`accepted-${a.rule}`}>
                <td>
                  {a.title || a.rule} <span className="muted mono">{a.rule}</span>
                </td>
                <td>{scopeText(a)}</td>
                <td>{a.reason}</td>
                <td>
                  {a.until ?? "no end"}{" "}
                  {a.until !== null && a.until < today && (
                    <Tag minimal intent="warning">
                      ended
                    </Tag>
                  )}
                </td>
                <td>{a.created}</td>
                <td>
                  <Button size="small" icon="undo" onClick={() => onUnaccept(a)} data-testid="unaccept">
                    Unaccept
                  </Button>
                </td>
              </tr>
            ))}
          </tbody>
        </HTMLTable>
      )}
    </div>
  );
}
