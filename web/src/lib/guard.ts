// What a change on a cluster needs before it is sent, as the backend's change guard decides
// it: refused on a read-only cluster, a typed cluster name on a confirming prod cluster, a
// plain confirmation on other confirming clusters. Shown to the person before they try.
import type { ClusterRecord } from "../api/commands";

export type GuardNeed =
  | { kind: "refused"; message: string; hint: string }
  | { kind: "typeName"; name: string }
  | { kind: "confirm" }
  | { kind: "none" };

export function guardNeed(
  cluster: Pick<ClusterRecord, "readOnly" | "confirmChanges" | "environment" | "name">,
  dryRun = false,
): GuardNeed {
  if (cluster.readOnly)
    return {
      kind: "refused",
      message: "This cluster is opened read-only.",
      hint: "Turn off read-only in the cluster settings to make changes.",
    };
  if (dryRun || !cluster.confirmChanges) return { kind: "none" };
  if (cluster.environment === "prod") return { kind: "typeName", name: cluster.name };
  return { kind: "confirm" };
}

/** Whether what was typed lets the change go, by the same rule as the backend. */
export function guardSatisfied(need: GuardNeed, typed: string): boolean {
  switch (need.kind) {
    case "refused":
      return false;
    case "typeName":
      return typed.trim() === need.name;
    default:
      return true;
  }
}

/** The confirmation argument to send: null when the cluster asks for none. */
export function confirmationFor(need: GuardNeed, typed: string): string | null {
  switch (need.kind) {
    case "typeName":
      return typed;
    case "confirm":
      return "confirmed";
    default:
      return null;
  }
}
