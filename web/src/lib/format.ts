// Small formatting helpers of the screens.
import type { KubeObject } from "../api/commands";

/** The age of a timestamp as kubectl shows it: 12s, 5m, 3h, 4d. */
export function age(timestamp: string | undefined, now: number): string {
  if (!timestamp) return "";
  const then = Date.parse(timestamp);
  if (Number.isNaN(then)) return "";
  const s = Math.max(0, Math.floor((now - then) / 1000));
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m`;
  if (s < 86400) return `${Math.floor(s / 3600)}h`;
  return `${Math.floor(s / 86400)}d`;
}

export function bytes(value: number | null | undefined): string {
  if (value === null || value === undefined) return "—";
  const units = ["B", "KiB", "MiB", "GiB", "TiB"];
  let v = value;
  let unit = 0;
  while (v >= 1024 && unit < units.length - 1) {
    v /= 1024;
    unit++;
  }
  return `${v.toFixed(unit === 0 ? 0 : 1)} ${units[unit]}`;
}

/** The seconds of a throttle message such as "Too many tries. Wait 30 seconds.". */
export function waitSeconds(message: string): number | null {
  const found = /Wait (\d+) seconds?/.exec(message);
  return found ? Number(found[1]) : null;
}

interface ContainerStatus {
  ready?: boolean;
  restartCount?: number;
  state?: { waiting?: { reason?: string }; terminated?: { reason?: string } };
}

/** Ready containers, restarts and a status text of a pod for its row. */
export function podSummary(pod: KubeObject): { ready: string; restarts: number; status: string } {
  const status = (pod.status ?? {}) as {
    phase?: string;
    reason?: string;
    containerStatuses?: ContainerStatus[];
  };
  const spec = (pod.spec ?? {}) as { containers?: unknown[] };
  const statuses = status.containerStatuses ?? [];
  const ready = statuses.filter((c) => c.ready).length;
  const total = statuses.length || spec.containers?.length || 0;
  let text = status.reason || status.phase || "Unknown";
  for (const c of statuses) {
    const reason = c.state?.waiting?.reason || c.state?.terminated?.reason;
    if (reason) {
      text = reason;
      break;
    }
  }
  if (pod.metadata.deletionTimestamp) text = "Terminating";
  return {
    ready: `${ready}/${total}`,
    restarts: statuses.reduce((n, c) => n + (c.restartCount ?? 0), 0),
    status: text,
  };
}

/** Builds a line diff (longest common subsequence) of two texts for the dry-run view. */
export function lineDiff(before: string, after: string): { op: " " | "-" | "+"; line: string }[] {
  const a = before.split("\n");
  const b = after.split("\n");
  const n = a.length;
  const m = b.length;
  // Texts of one object stay small; a table of their lines is cheap.
  const table: number[][] = Array.from({ length: n + 1 }, () => new Array<number>(m + 1).fill(0));
  for (let i = n - 1; i >= 0; i--)
    for (let j = m - 1; j >= 0; j--)
      table[i][j] = a[i] === b[j] ? table[i + 1][j + 1] + 1 : Math.max(table[i + 1][j], table[i][j + 1]);
  const out: { op: " " | "-" | "+"; line: string }[] = [];
  let i = 0;
  let j = 0;
  while (i < n && j < m) {
    if (a[i] === b[j]) {
      out.push({ op: " ", line: a[i] });
      i++;
      j++;
    } else if (table[i + 1][j] >= table[i][j + 1]) {
      out.push({ op: "-", line: a[i++] });
    } else {
      out.push({ op: "+", line: b[j++] });
    }
  }
  while (i < n) out.push({ op: "-", line: a[i++] });
  while (j < m) out.push({ op: "+", line: b[j++] });
  return out;
}
