import { Button, Callout, Card, HTMLTable, NonIdealState, Spinner, Tag } from "@blueprintjs/core";
import type { Intent } from "@blueprintjs/core";
import { clustersList, type ClusterRecord, type Environment } from "../api/commands";
import { useCommand } from "./useCommand";

const environmentIntent: Record<Environment, Intent> = {
  prod: "danger",
  preprod: "warning",
  test: "success",
  vyn: "primary",
};

function ClusterRows({ clusters }: { clusters: ClusterRecord[] }) {
  return (
    <HTMLTable className="cluster-table" compact striped interactive>
      <thead>
        <tr>
          <th>Name</th>
          <th>Environment</th>
          <th>Context</th>
          <th>Server</th>
        </tr>
      </thead>
      <tbody>
        {clusters.map((c) => (
          <tr key={c.id}>
            <td>
              <span className="cluster-swatch" style={{ backgroundColor: c.color ?? undefined }} />
              {c.name}
            </td>
            <td>
              <Tag minimal intent={environmentIntent[c.environment]}>
                {c.group ?? c.environment}
              </Tag>
            </td>
            <td className="mono">{c.context}</td>
            <td className="mono">{c.server}</td>
          </tr>
        ))}
      </tbody>
    </HTMLTable>
  );
}

export function ClusterList() {
  const [state, reload] = useCommand(clustersList);
  let body;
  if (state.status === "loading") {
    body = <Spinner size={32} />;
  } else if (state.status === "failed") {
    body = (
      <Callout intent="danger" title="The cluster list could not be read">
        {state.error}
      </Callout>
    );
  } else if (state.value.length === 0) {
    body = (
      <NonIdealState
        icon="layout-auto"
        title="No clusters yet"
        description="Import a kubeconfig file to add your first cluster."
      />
    );
  } else {
    body = <ClusterRows clusters={state.value} />;
  }
  return (
    <Card className="panel" data-testid="clusters">
      <div className="panel-head">
        <h2>Clusters</h2>
        <Button variant="minimal" icon="refresh" aria-label="Reload the cluster list" onClick={reload} />
      </div>
      <div className="panel-body">{body}</div>
    </Card>
  );
}
