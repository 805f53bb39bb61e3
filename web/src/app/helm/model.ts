// Small rules of the Helm screens.
import type { Intent } from "@blueprintjs/core";
import type { ReleaseSummary } from "../../api/commands";

export function releaseNamespaces(releases: ReleaseSummary[]): string[] {
  return [...new Set(releases.map((r) => r.namespace))].sort();
}

export function statusIntent(status: string): Intent {
  if (status === "deployed") return "success";
  if (status === "failed" || status === "unknown") return "danger";
  if (status.startsWith("pending") || status === "uninstalling") return "warning";
  return "none";
}

/** A stored time as the person reads it, in their own zone; the text itself when unreadable. */
export function when(time: string | null): string {
  if (!time) return "";
  const t = Date.parse(time);
  return Number.isNaN(t) ? time : new Date(t).toLocaleString();
}

/** Filters charts by words in their name, repository or description; all words must match. */
export function matchesChart(chart: { repo: string; name: string; description: string }, query: string): boolean {
  const hay = `${chart.repo}/${chart.name} ${chart.description}`.toLowerCase();
  return query
    .toLowerCase()
    .split(/\s+/)
    .filter(Boolean)
    .every((w) => hay.includes(w));
}
