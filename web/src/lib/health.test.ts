import { describe, expect, it } from "vitest";
import type { Acceptance, Finding, HealthReport, ObjectRef } from "../api/health";
import {
  acceptanceOf,
  covers,
  draftFor,
  draftProblems,
  filterRows,
  findingRows,
  groupRows,
  healthPrefsProblems,
  noFilter,
} from "./health";

const pod = (namespace: string | null, name: string): ObjectRef => ({ kind: "Pod", namespace, name, uid: `${namespace}/${name}` });

function report(): { report: HealthReport; findings: Finding[] } {
  const items = [
    { id: "a", object: pod("shop", "web-1"), container: "app", detail: "Restarted 12 times" },
    { id: "b", object: pod("billing", "api-1"), container: null, detail: "Restarted 5 times" },
  ];
  const node = { id: "c", object: { kind: "Node", namespace: null, name: "node-1", uid: "n1" }, container: null, detail: "Disk pressure" };
  const report: HealthReport = {
    score: 71,
    grade: "C",
    categories: [],
    groups: [
      { rule: "crash-loop", title: "Crash loop", severity: "critical", category: "pods", suggestion: "Read the logs.", items },
      { rule: "no-limits", title: "No limits", severity: "warning", category: "pods", suggestion: "", items: [{ ...items[0], id: "d" }] },
      { rule: "node-pressure", title: "Node pressure", severity: "warning", category: "nodes", suggestion: "", items: [node] },
    ],
    namespaces: [],
    accepted: 0,
    excluded: [],
    trend: [],
  };
  const findings: Finding[] = [
    { id: "a", rule: "crash-loop", severity: "critical", object: items[0].object, container: "app", title: "Crash loop", detail: "", suggestion: "", facts: [{ label: "Restarts", value: "12" }], since: null },
  ];
  return { report, findings };
}

describe("findings of the health page", () => {
  it("groups by category in the fixed order, then by namespace with cluster-wide objects first and the most severe first", () => {
    const { report: r, findings } = report();
    const groups = groupRows(findingRows(r, findings));
    expect(groups.map((g) => g.category)).toEqual(["pods", "nodes"]);
    expect(groups[0].namespaces.map((n) => n.namespace)).toEqual(["billing", "shop"]);
    expect(groups[0].namespaces[1].rows.map((x) => x.rule)).toEqual(["crash-loop", "no-limits"]);
    expect(groups[0]).toMatchObject({ critical: 2, warnings: 1 });
    expect(groups[1].namespaces[0].namespace).toBeNull();
    // The finding's facts come from the findings list.
    expect(groups[0].namespaces[1].rows[0].facts).toEqual([{ label: "Restarts", value: "12" }]);
  });

  it.each([
    [{ ...noFilter, severities: ["critical" as const] }, ["a", "b"]],
    [{ ...noFilter, category: "nodes" as const }, ["c"]],
    [{ ...noFilter, namespace: "shop" }, ["a", "d"]],
    [{ ...noFilter, namespace: "" }, ["c"]],
    [{ ...noFilter, text: "API restarted" }, ["b"]],
    [{ ...noFilter, text: "node-1" }, ["c"]],
  ])("filters %#", (filter, ids) => {
    const { report: r, findings } = report();
    expect(filterRows(findingRows(r, findings), filter).map((x) => x.id).sort()).toEqual(ids);
  });
});

describe("accepting a finding", () => {
  const { report: r, findings } = report();
  const row = findingRows(r, findings)[0];

  it("builds the scope the person chose", () => {
    const base = { ...draftFor(row), reason: "  known, fixed next sprint " };
    expect(acceptanceOf(row, base)).toMatchObject({ rule: "crash-loop", scope: "object", kind: "Pod", namespace: "shop", name: "web-1", reason: "known, fixed next sprint", until: null });
    expect(acceptanceOf(row, { ...base, scope: "namespace", namespace: " shop " })).toMatchObject({ scope: "namespace", namespace: "shop" });
    const rule = acceptanceOf(row, { ...base, scope: "rule", until: "2030-01-31" });
    expect(rule).toMatchObject({ scope: "rule", until: "2030-01-31" });
    expect("namespace" in rule).toBe(false);
  });

  it.each([
    [{ reason: "   " }, { reason: "Say why it is accepted (up to 500 characters)." }],
    [{ reason: "é".repeat(500) }, {}],
    [{ reason: "x".repeat(501) }, { reason: "Say why it is accepted (up to 500 characters)." }],
    [{ reason: "ok", until: "2030-02-30" }, { until: "The end date is YYYY-MM-DD." }],
    [{ reason: "ok", scope: "namespace" as const, namespace: "Team-A" }, { namespace: '"Team-A" is not a namespace name (a trailing * is allowed).' }],
    [{ reason: "ok", scope: "namespace" as const, namespace: "team-*" }, {}],
  ])("checks a draft as the backend does %#", (change, problems) => {
    expect(draftProblems({ ...draftFor(row), ...change })).toEqual(problems);
  });

  const acceptance = (scope: Partial<Acceptance>): Acceptance =>
    ({ id: "1", rule: "crash-loop", title: "", reason: "r", until: null, created: "2026-01-01", scope: "rule", ...scope }) as Acceptance;

  it.each([
    [{ scope: "rule" as const }, true],
    [{ scope: "rule" as const, rule: "other" }, false],
    [{ scope: "namespace" as const, namespace: "shop" }, true],
    [{ scope: "namespace" as const, namespace: "sho*" }, false],
    [{ scope: "object" as const, kind: "Pod", namespace: "shop", name: "web-1" }, true],
    [{ scope: "object" as const, kind: "Pod", namespace: null, name: "web-1" }, false],
    [{ scope: "rule" as const, until: "2026-03-01" }, true],
    [{ scope: "rule" as const, until: "2026-02-28" }, false],
  ])("an acceptance's cover on 2026-03-01 %#", (scope, expected) => {
    expect(covers(acceptance(scope), row, "2026-03-01")).toBe(expected);
  });
});

describe("health preferences", () => {
  it.each([
    [{ excluded: ["kube-*", "team-a"], registries: ["registry.example.com/"] }, {}],
    [{ excluded: ["a*b"], registries: [] }, { excluded: '"a*b" is not a namespace name (a trailing * is allowed).' }],
    [{ excluded: ["*"], registries: [] }, { excluded: '"*" is not a namespace name (a trailing * is allowed).' }],
    [{ excluded: [], registries: ["https://ghcr.io"] }, { registries: '"https://ghcr.io" is not a registry (like registry.example.com, without https://).' }],
    [{ excluded: [], registries: ["///"] }, {}],
    [{ excluded: Array(201).fill("x"), registries: [] }, { excluded: "Too many entries." }],
  ])("are checked before the save %#", (prefs, problems) => {
    expect(healthPrefsProblems(prefs)).toEqual(problems);
  });
});
