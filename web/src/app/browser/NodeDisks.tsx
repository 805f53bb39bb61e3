// Disk usage of every node: its root file system and the image file system of its runtime.
import { Button, HTMLTable, ProgressBar, Spinner } from "@blueprintjs/core";
import { useCallback, useEffect, useState } from "react";
import * as api from "../../api/commands";
import type { ClusterRecord, FsStats, NodeDisk } from "../../api/commands";
import { bytes } from "../../lib/format";
import { ErrorCallout } from "../ui";

function Usage({ fs }: { fs: FsStats | null }) {
  if (!fs || fs.capacityBytes === null) return <span className="muted">—</span>;
  const used = fs.usedBytes ?? (fs.availableBytes !== null ? fs.capacityBytes - fs.availableBytes : 0);
  const share = fs.capacityBytes ? used / fs.capacityBytes : 0;
  return (
    <div className="disk-usage">
      <ProgressBar value={share} stripes={false} intent={share > 0.9 ? "danger" : share > 0.75 ? "warning" : "success"} />
      <span className="mono">
        {bytes(used)} / {bytes(fs.capacityBytes)} ({Math.round(share * 100)}%)
      </span>
    </div>
  );
}

export function NodeDisks({ cluster }: { cluster: ClusterRecord }) {
  const [disks, setDisks] = useState<NodeDisk[] | null>(null);
  const [error, setError] = useState<unknown>(null);
  const load = useCallback(() => {
    setDisks(null);
    setError(null);
    api.nodeDisks(cluster.id).then(setDisks, setError);
  }, [cluster.id]);
  useEffect(load, [load]);
  return (
    <div data-testid="node-disks">
      <div className="list-head">
        <h3>Node disks</h3>
        <Button size="small" variant="minimal" icon="refresh" onClick={load} aria-label="Read again" />
      </div>
      <ErrorCallout error={error} />
      {!disks && !error && <Spinner size={20} />}
      {disks && (
        <HTMLTable compact striped className="wide">
          <thead>
            <tr>
              <th>Node</th>
              <th>Root file system</th>
              <th>Image file system</th>
            </tr>
          </thead>
          <tbody>
            {disks.map((d) => (
              <tr key={d.name}>
                <td>{d.name}</td>
                <td>{d.error ? <ErrorCallout error={d.error} /> : <Usage fs={d.fs} />}</td>
                <td>
                  <Usage fs={d.imageFs} />
                </td>
              </tr>
            ))}
          </tbody>
        </HTMLTable>
      )}
    </div>
  );
}
