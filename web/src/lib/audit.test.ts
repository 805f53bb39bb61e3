import { describe, expect, it } from "vitest";
import type { AuditEntry } from "../api/audit";
import { anyEntry, choicesOf, filterEntries, userText } from "./audit";

const entry = (over: Partial<AuditEntry>): AuditEntry => ({
  time: "2026-03-01T10:00:00Z",
  user: "ada",
  clusterId: "c1",
  clusterName: "sim-prod",
  environment: "prod",
  action: "scale",
  group: "apps",
  version: "v1",
  kind: "Deployment",
  namespace: "shop",
  name: "web",
  force: false,
  changeHash: "h",
  error: null,
  ...over,
});

const entries = [
  entry({}),
  entry({ action: "delete", kind: "Pod", name: "web-1", error: "forbidden" }),
  entry({ clusterName: "lab", environment: "test", action: "health-accept", kind: "HealthAcceptance", namespace: null, name: "crash-loop", user: "unknown" }),
];

describe("the audit log's filter", () => {
  it.each([
    [{ ...anyEntry }, 3],
    [{ ...anyEntry, cluster: "lab" }, 1],
    [{ ...anyEntry, environment: "prod" }, 2],
    [{ ...anyEntry, action: "delete" }, 1],
    [{ ...anyEntry, outcome: "failed" as const }, 1],
    [{ ...anyEntry, outcome: "done" as const }, 2],
    [{ ...anyEntry, text: "shop/web-1" }, 1],
    [{ ...anyEntry, text: "FORBIDDEN pod" }, 1],
    [{ ...anyEntry, text: "grace" }, 1],
    [{ ...anyEntry, text: "grace", cluster: "sim-prod" }, 0],
  ])("keeps the matching entries %#", (filter, count) => {
    expect(filterEntries(entries, filter, "grace")).toHaveLength(count);
  });

  it("shows the account's user name where the computer gave none", () => {
    expect(userText(entries[2], "grace")).toBe("grace");
    expect(userText(entries[0], "grace")).toBe("ada");
    expect(userText(entries[2], null)).toBe("unknown");
  });

  it("offers each value once, sorted", () => {
    expect(choicesOf(entries, (e) => e.clusterName)).toEqual(["lab", "sim-prod"]);
  });
});
