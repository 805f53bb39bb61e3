import { describe, expect, it } from "vitest";
import type { ReleaseSummary } from "../../api/commands";
import { matchesChart, releaseNamespaces, statusIntent } from "./model";

describe("Helm screens", () => {
  it("lists each namespace of the releases once, sorted", () => {
    const r = (namespace: string) => ({ namespace }) as ReleaseSummary;
    expect(releaseNamespaces([r("shop"), r("base"), r("shop")])).toEqual(["base", "shop"]);
  });

  it.each([
    ["deployed", "success"],
    ["failed", "danger"],
    ["unknown", "danger"],
    ["pending-upgrade", "warning"],
    ["superseded", "none"],
  ])("shows the status %s as %s", (status, intent) => {
    expect(statusIntent(status)).toBe(intent);
  });

  it("finds charts by every word in name, repository or description", () => {
    const chart = { repo: "bitnami", name: "redis", description: "In-memory data store" };
    expect(matchesChart(chart, "")).toBe(true);
    expect(matchesChart(chart, "bitnami/red")).toBe(true);
    expect(matchesChart(chart, "MEMORY redis")).toBe(true);
    expect(matchesChart(chart, "redis postgres")).toBe(false);
  });
});
