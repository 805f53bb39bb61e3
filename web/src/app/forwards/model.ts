// The forwards page's rows: every remembered forward of the cluster with its running forward
// and its last start failure, then the forwards that run without being remembered.
import type { ForwardKind, PortForwardInfo, SavedForwardStatus } from "../../api/commands";

export interface ForwardRow {
  key: string;
  namespace: string;
  kind: ForwardKind;
  name: string;
  port: number;
  localPort: number;
  https: boolean;
  status: "running" | "stopped" | "failed";
  running: PortForwardInfo | null;
  saved: string | null;
  error: string | null;
}

export function forwardAddress(localPort: number, https: boolean): string {
  return `${https ? "https" : "http"}://127.0.0.1:${localPort}/`;
}

export function forwardRows(clusterId: string, saved: SavedForwardStatus[], running: PortForwardInfo[]): ForwardRow[] {
  const rows: ForwardRow[] = saved.map(({ saved: s, running: r, error }) => ({
    key: `saved-${s.id}`,
    namespace: s.namespace,
    kind: s.kind,
    name: s.name,
    port: s.port,
    localPort: r?.localPort ?? s.localPort,
    https: r?.https ?? s.https,
    status: r ? "running" : error ? "failed" : "stopped",
    running: r,
    saved: s.id,
    error: r ? null : error,
  }));
  const known = new Set(saved.map((s) => s.running?.id).filter((id) => id !== undefined));
  for (const r of running) {
    if (r.clusterId !== clusterId || known.has(r.id)) continue;
    const [kind, ...name] = r.target.split("/");
    rows.push({
      key: `running-${r.id}`,
      namespace: r.namespace,
      kind: kind === "service" ? "service" : "pod",
      name: name.join("/"),
      port: r.remotePort,
      localPort: r.localPort,
      https: r.https,
      status: "running",
      running: r,
      saved: null,
      error: null,
    });
  }
  return rows;
}

/** The ports a pod's containers or a service declare, for the start dialog's choice. */
export function objectPorts(kind: ForwardKind, object: unknown): { port: number; label: string }[] {
  const spec = (object as { spec?: Record<string, unknown> }).spec ?? {};
  const seen = new Set<number>();
  const out: { port: number; label: string }[] = [];
  const add = (port: unknown, label: string) => {
    if (typeof port !== "number" || port < 1 || port > 65535 || seen.has(port)) return;
    seen.add(port);
    out.push({ port, label });
  };
  if (kind === "service") {
    for (const p of (spec.ports as { port?: number; name?: string; protocol?: string }[] | undefined) ?? [])
      add(p.port, [p.port, p.name, p.protocol ?? "TCP"].filter(Boolean).join(" · "));
  } else {
    for (const c of (spec.containers as { name: string; ports?: { containerPort?: number; name?: string; protocol?: string }[] }[] | undefined) ?? [])
      for (const p of c.ports ?? []) add(p.containerPort, [p.containerPort, p.name, c.name, p.protocol ?? "TCP"].filter(Boolean).join(" · "));
  }
  return out;
}

/** Whether a port is most likely served with TLS. */
export const looksHttps = (port: number) => port === 443 || port === 8443;

/** Reads the optional local port field: empty is 0 (any free port); otherwise 1 to 65535. */
export function readLocalPort(text: string): number | null {
  const t = text.trim();
  if (t === "") return 0;
  if (!/^\d{1,5}$/.test(t)) return null;
  const n = Number(t);
  return n >= 1 && n <= 65535 ? n : null;
}
