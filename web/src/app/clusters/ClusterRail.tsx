// The rail of clusters: grouped, in their order, each with its colour and environment badge;
// a menu per cluster for its settings, health probe, re-import, export, disconnect and removal.
import { Button, Menu, MenuDivider, MenuItem, Popover, Spinner, Tag } from "@blueprintjs/core";
import { useEffect, useState } from "react";
import * as api from "../../api/commands";
import type { ClusterHealth, ClusterRecord } from "../../api/commands";
import { ErrorCallout, useNotices } from "../ui";
import { Dialog, DialogBody, DialogFooter } from "@blueprintjs/core";
import { clusterColor, environmentIntent, environmentLabel, groupClusters } from "./env";
import { ImportDialog } from "./ImportDialog";
import { SettingsDialog } from "./SettingsDialog";
import { HealthBadge } from "../health/HealthBadge";
import { useRailDrag } from "./railOrder";

type Open =
  | { what: "import" }
  | { what: "reimport"; cluster: ClusterRecord }
  | { what: "settings"; cluster: ClusterRecord }
  | { what: "health"; cluster: ClusterRecord }
  | { what: "remove"; cluster: ClusterRecord };

export function ClusterRail({
  clusters,
  selected,
  onSelect,
  onChanged,
}: {
  clusters: ClusterRecord[] | null;
  selected: string | null;
  onSelect: (id: string) => void;
  onChanged: () => Promise<void>;
}) {
  const [open, setOpen] = useState<Open | null>(null);
  const { fail, tell } = useNotices();
  const close = () => setOpen(null);
  const drag = useRailDrag(clusters, onChanged);
  const move = async (c: ClusterRecord, by: number) => {
    try {
      await api.clustersUpdate(c.id, { order: Math.max(0, c.order + by) });
      await onChanged();
    } catch (e) {
      fail(e, "The cluster could not be moved");
    }
  };
  return (
    <nav className="rail" data-testid="cluster-rail" aria-label="Clusters">
      <div className="rail-head">
        <span>Clusters</span>
        <Button size="small" icon="add" intent="primary" data-testid="import-open" onClick={() => setOpen({ what: "import" })}>
          Import
        </Button>
      </div>
      {!clusters && <Spinner size={20} />}
      {clusters &&
        groupClusters(clusters).map((group) => (
          <div key={group.label} className="rail-group">
            <div className="rail-group-label">{group.label}</div>
            {group.clusters.map((c) => (
              <div
                key={c.id}
                role="button"
                tabIndex={0}
                className={`rail-item${c.id === selected ? " selected" : ""}${c.environment === "prod" ? " prod" : ""}`}
                data-testid={`cluster-${c.name}`}
                {...drag.itemProps(c)}
                // Clicks in the cluster's menu (its button and its portal) select nothing.
                onClick={(e) => !(e.target as HTMLElement).closest(".rail-menu, .bp6-portal") && onSelect(c.id)}
                onKeyDown={(e) => {
                  if (e.key === "Enter") onSelect(c.id);
                }}
              >
                <span className="swatch" style={{ backgroundColor: clusterColor(c) }} />
                <span className="rail-name">{c.name}</span>
                <Tag
                  minimal={c.environment !== "prod"}
                  intent={environmentIntent[c.environment]}
                  className="env-badge"
                >
                  {environmentLabel[c.environment]}
                </Tag>
                {c.readOnly && <Tag minimal icon="lock" title="Read-only" />}
                {c.id === selected && <HealthBadge clusterId={c.id} />}
                <Popover
                  className="rail-menu"
                  placement="right-start"
                  content={
                    <Menu>
                      <MenuItem icon="cog" text="Settings…" onClick={() => setOpen({ what: "settings", cluster: c })} />
                      <MenuItem icon="pulse" text="Health probe" onClick={() => setOpen({ what: "health", cluster: c })} />
                      <MenuItem icon="arrow-up" text="Move up" onClick={() => move(c, -1)} />
                      <MenuItem icon="arrow-down" text="Move down" onClick={() => move(c, 1)} />
                      <MenuDivider />
                      <MenuItem icon="import" text="Re-import…" onClick={() => setOpen({ what: "reimport", cluster: c })} />
                      <MenuItem
                        icon="export"
                        text="Export kubeconfig…"
                        onClick={() =>
                          api.clustersExport(c.id).then(
                            (path) => path && tell(`Exported to ${path}.`),
                            (e) => fail(e, "The kubeconfig could not be exported"),
                          )
                        }
                      />
                      <MenuItem
                        icon="offline"
                        text="Disconnect"
                        onClick={() =>
                          api.clusterDisconnect(c.id).then(
                            () => tell(`${c.name} is disconnected.`),
                            (e) => fail(e, "Disconnecting failed"),
                          )
                        }
                      />
                      <MenuDivider />
                      <MenuItem icon="trash" intent="danger" text="Remove…" onClick={() => setOpen({ what: "remove", cluster: c })} />
                    </Menu>
                  }
                >
                  <Button
                    size="small"
                    variant="minimal"
                    icon="more"
                    aria-label={`Actions of ${c.name}`}
                    data-testid={`cluster-menu-${c.name}`}
                  />
                </Popover>
              </div>
            ))}
          </div>
        ))}
      {open?.what === "import" && (
        <ImportDialog
          onClose={close}
          onImported={async (records) => {
            close();
            await onChanged();
            if (records[0]) onSelect(records[0].id);
            tell(`${records.length} cluster(s) imported.`);
          }}
        />
      )}
      {open?.what === "reimport" && (
        <ImportDialog
          reimport={open.cluster}
          onClose={close}
          onImported={async () => {
            close();
            await onChanged();
            tell(`${open.cluster.name} was re-imported.`);
          }}
        />
      )}
      {open?.what === "settings" && (
        <SettingsDialog cluster={open.cluster} onClose={close} onSaved={async () => { close(); await onChanged(); }} />
      )}
      {open?.what === "health" && <HealthDialog cluster={open.cluster} onClose={close} />}
      {open?.what === "remove" && (
        <RemoveDialog cluster={open.cluster} onClose={close} onRemoved={async () => { close(); await onChanged(); }} />
      )}
    </nav>
  );
}

export function HealthView({ health }: { health: ClusterHealth }) {
  return (
    <table className="facts" data-testid="health">
      <tbody>
        <tr><th>Server version</th><td>{health.serverVersion}</td></tr>
        <tr><th>Platform</th><td>{health.platform}</td></tr>
        <tr><th>Nodes</th><td>{health.nodeCount ?? "unknown"}</td></tr>
        <tr><th>Answer time</th><td>{health.latencyMs} ms</td></tr>
        <tr><th>TLS trust</th><td>{health.tlsTrust === "disabled" ? "verification disabled" : `from the ${health.tlsTrust}`}</td></tr>
        {health.proxyUrl && <tr><th>Proxy</th><td>{health.proxyUrl}</td></tr>}
        {health.viaRancher && <tr><th>Route</th><td>through Rancher</td></tr>}
        {health.notes.map((n) => (
          <tr key={n}><th>Note</th><td>{n}</td></tr>
        ))}
      </tbody>
    </table>
  );
}

function HealthDialog({ cluster, onClose }: { cluster: ClusterRecord; onClose: () => void }) {
  const [health, setHealth] = useState<ClusterHealth | null>(null);
  const [error, setError] = useState<unknown>(null);
  useEffect(() => {
    api.clustersHealth(cluster.id).then(setHealth, setError);
  }, [cluster.id]);
  return (
    <Dialog isOpen onClose={onClose} title={`Health of ${cluster.name}`}>
      <DialogBody>
        {!health && !error && <Spinner size={24} />}
        {health && <HealthView health={health} />}
        <ErrorCallout error={error} />
      </DialogBody>
      <DialogFooter actions={<Button onClick={onClose}>Close</Button>} />
    </Dialog>
  );
}

function RemoveDialog({
  cluster,
  onClose,
  onRemoved,
}: {
  cluster: ClusterRecord;
  onClose: () => void;
  onRemoved: () => Promise<void>;
}) {
  const [error, setError] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  return (
    <Dialog isOpen onClose={onClose} title={`Remove ${cluster.name}?`}>
      <DialogBody>
        <p>
          Velor forgets this cluster and deletes its stored kubeconfig. The cluster itself is not
          touched. You can import it again later.
        </p>
        <ErrorCallout error={error} />
      </DialogBody>
      <DialogFooter
        actions={
          <>
            <Button onClick={onClose}>Cancel</Button>
            <Button
              intent="danger"
              loading={busy}
              onClick={async () => {
                setBusy(true);
                try {
                  await api.clustersRemove(cluster.id);
                  await onRemoved();
                } catch (e) {
                  setError(e);
                } finally {
                  setBusy(false);
                }
              }}
            >
              Remove
            </Button>
          </>
        }
      />
    </Dialog>
  );
}
