// Kubernetes quantities as numbers: CPU in millicores, memory in bytes; and the tone of a
// status text so that trouble stands out in a list.
const suffixes: Record<string, number> = {
  Ki: 2 ** 10, Mi: 2 ** 20, Gi: 2 ** 30, Ti: 2 ** 40, Pi: 2 ** 50, Ei: 2 ** 60,
  n: 1e-9, u: 1e-6, m: 1e-3, "": 1, k: 1e3, K: 1e3, M: 1e6, G: 1e9, T: 1e12, P: 1e15, E: 1e18,
};

/** The number of a quantity text ("3800m", "16Gi", "1e3"); null when it is none. */
export function quantity(text: unknown): number | null {
  if (typeof text === "number") return Number.isFinite(text) ? text : null;
  if (typeof text !== "string") return null;
  const m = /^\s*([+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?)\s*([a-zA-Z]{0,2})\s*$/.exec(text);
  if (!m || !(m[2] in suffixes)) return null;
  return Number(m[1]) * suffixes[m[2]];
}

export function cpuMillis(text: unknown): number | null {
  const q = quantity(text);
  return q === null ? null : q * 1000;
}

export type Tone = "danger" | "warning" | "success" | null;

const goodStatus = new Set(["Running", "Ready", "Succeeded", "Completed", "Active", "Bound", "Available", "True"]);
const pendingStatus = /^(Pending|ContainerCreating|PodInitializing|Terminating|Init:\d|SchedulingDisabled)/;

export function statusTone(status: string): Tone {
  if (status === "") return null;
  if (goodStatus.has(status)) return "success";
  if (pendingStatus.test(status) || status.includes("SchedulingDisabled")) return "warning";
  return "danger";
}

/** A used amount against a total, as "1.2 / 4 (30%)". */
export function usedOf(used: number | null, total: number | null, show: (n: number) => string): string {
  if (used === null) return total ? `— / ${show(total)}` : "";
  if (!total) return show(used);
  return `${show(used)} / ${show(total)} (${Math.round((used / total) * 100)}%)`;
}
