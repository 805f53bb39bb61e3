// The audit log's filter without React: free text over every shown column, and choices of
// cluster, environment, action and outcome.
import type { AuditEntry } from "../api/audit";

export interface AuditFilter {
  text: string;
  cluster: string | null;
  environment: string | null;
  action: string | null;
  outcome: "all" | "done" | "failed";
}

export const anyEntry: AuditFilter = { text: "", cluster: null, environment: null, action: null, outcome: "all" };

export function objectText(e: AuditEntry): string {
  return `${e.kind} ${e.namespace ? `${e.namespace}/` : ""}${e.name}`;
}

/** The user shown for an entry: the computer's user name, or the account's when the computer
 * gave none. */
export function userText(e: AuditEntry, accountUser: string | null): string {
  return e.user === "unknown" && accountUser ? accountUser : e.user;
}

export function filterEntries(entries: AuditEntry[], filter: AuditFilter, accountUser: string | null = null): AuditEntry[] {
  const words = filter.text.toLowerCase().split(/\s+/).filter(Boolean);
  return entries.filter((e) => {
    if (filter.cluster !== null && e.clusterName !== filter.cluster) return false;
    if (filter.environment !== null && e.environment !== filter.environment) return false;
    if (filter.action !== null && e.action !== filter.action) return false;
    if (filter.outcome === "done" && e.error !== null) return false;
    if (filter.outcome === "failed" && e.error === null) return false;
    if (words.length === 0) return true;
    const hay = [userText(e, accountUser), e.clusterName, e.environment, e.action, objectText(e), e.group, e.error ?? "", e.time]
      .join(" ")
      .toLowerCase();
    return words.every((w) => hay.includes(w));
  });
}

/** The distinct values of a column, sorted, for the filter's choices. */
export function choicesOf(entries: AuditEntry[], pick: (e: AuditEntry) => string): string[] {
  return [...new Set(entries.map(pick))].sort();
}

export function localTime(time: string): string {
  const d = new Date(time);
  return Number.isNaN(d.getTime()) ? time : d.toLocaleString();
}
