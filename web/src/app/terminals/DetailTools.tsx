// The console and forward actions of an object's detail: a shell in a pod, a root shell on a
// node, a port forward of a pod or a service.
import { Button } from "@blueprintjs/core";
import { useState } from "react";
import type { ClusterRecord, DiscoveredKind, KubeObject } from "../../api/commands";
import { ForwardDialog } from "../forwards/Forwards";
import { ExecDialog, NodeShellDialog } from "./ShellDialogs";

export function DetailTools({ cluster, kind, object }: { cluster: ClusterRecord; kind: DiscoveredKind; object: KubeObject }) {
  const [open, setOpen] = useState<"exec" | "node" | "forward" | null>(null);
  if (kind.group !== "") return null;
  const isPod = kind.plural === "pods";
  const isNode = kind.plural === "nodes";
  const isService = kind.plural === "services";
  if (!isPod && !isNode && !isService) return null;
  return (
    <div className="detail-tools">
      {isPod && (
        <Button size="small" icon="console" data-testid="open-exec" onClick={() => setOpen("exec")}>
          Shell
        </Button>
      )}
      {isNode && (
        <Button size="small" icon="console" data-testid="open-node-shell" onClick={() => setOpen("node")}>
          Node shell
        </Button>
      )}
      {(isPod || isService) && (
        <Button size="small" icon="exchange" data-testid="open-forward" onClick={() => setOpen("forward")}>
          Forward a port
        </Button>
      )}
      {open === "exec" && <ExecDialog cluster={cluster} pod={object} onClose={() => setOpen(null)} />}
      {open === "node" && <NodeShellDialog cluster={cluster} node={object.metadata.name} onClose={() => setOpen(null)} />}
      {open === "forward" && (
        <ForwardDialog cluster={cluster} kind={isPod ? "pod" : "service"} object={object} onClose={() => setOpen(null)} />
      )}
    </div>
  );
}
