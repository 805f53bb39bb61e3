import { describe, expect, it } from "vitest";
import type { KubeObject } from "../api/commands";
import { retryDelay, isUnreachable } from "./backoff";
import { arrange, emptySettings, moveColumn, parseSettings, setWidth, toggleHidden, trackOf } from "./columnSettings";
import { linksOf, selectorFilter } from "./links";
import { filterWords, rowMatches } from "./tableFilter";
import { cleanForEdit, explainConflict, parseConflict, withNamespace } from "./yamlClean";

const obj = (over: Partial<KubeObject> & Record<string, unknown>): KubeObject =>
  ({ metadata: { uid: "u1", name: "web-1", namespace: "shop" }, ...over }) as KubeObject;

describe("the free-text filter over the row's columns", () => {
  const texts = ["web-1", "shop", "CrashLoopBackOff", "node-7", "10.1.2.3", "nginx:1.27"];
  it.each([
    ["", true],
    ["crash", true],
    ["node-7 10.1.2", true],
    ["NGINX", true],
    ["web-1 node-8", false],
    ["running", false],
  ])("%j matches: %s", (filter, expected) => {
    expect(rowMatches(filterWords(filter), texts)).toBe(expected);
  });
  it("does not match across two columns", () => {
    expect(rowMatches(filterWords("shopcrash"), texts)).toBe(false);
  });
});

describe("column settings", () => {
  const columns = [{ id: "name" }, { id: "namespace" }, { id: "status" }, { id: "node" }, { id: "age" }];
  it("keeps the saved order and puts unknown columns at the end", () => {
    const s = { ...emptySettings, order: ["status", "name", "gone"] };
    expect(arrange(columns, s).map((c) => c.id)).toEqual(["status", "name", "namespace", "node", "age"]);
  });
  it("hides and shows a column but never the name", () => {
    let s = toggleHidden(emptySettings, "node");
    expect(arrange(columns, s).map((c) => c.id)).toEqual(["name", "namespace", "status", "age"]);
    s = toggleHidden(toggleHidden(s, "name"), "node");
    expect(arrange(columns, s).map((c) => c.id)).toEqual(columns.map((c) => c.id));
  });
  it("moves a column and stops at the edges", () => {
    const s = moveColumn(columns, emptySettings, "node", -1);
    expect(arrange(columns, s).map((c) => c.id)).toEqual(["name", "namespace", "node", "status", "age"]);
    expect(moveColumn(columns, emptySettings, "name", -1)).toBe(emptySettings);
    expect(moveColumn(columns, emptySettings, "age", 1)).toBe(emptySettings);
  });
  it("bounds a dragged width and uses it as the track", () => {
    expect(setWidth(emptySettings, "node", 3).widths.node).toBe(48);
    expect(trackOf({ id: "node", width: "1fr" }, setWidth(emptySettings, "node", 201.6))).toBe("202px");
    expect(trackOf({ id: "age", width: "60px" }, emptySettings)).toBe("60px");
  });
  it("reads damaged saved settings as the defaults", () => {
    expect(parseSettings("{not json")).toEqual(emptySettings);
    expect(parseSettings(JSON.stringify({ order: ["a", 3], hidden: "x", widths: { a: 90, b: "wide" } }))).toEqual({
      order: ["a"],
      hidden: [],
      widths: { a: 90 },
    });
  });
});

describe("link targets", () => {
  it("links a pod to its controller and its node", () => {
    const pod = obj({
      metadata: { uid: "p", name: "web-1", namespace: "shop", ownerReferences: [{ apiVersion: "apps/v1", kind: "ReplicaSet", name: "web-5d", controller: true } as never] },
      spec: { nodeName: "node-7" },
    });
    expect(linksOf("Pod", pod)).toEqual([
      { relation: "Controlled by", group: "apps", kind: "ReplicaSet", namespace: "shop", name: "web-5d" },
      { relation: "Node", group: "", kind: "Node", namespace: null, name: "node-7" },
    ]);
  });
  it("links a Service and a workload to the pods they select", () => {
    expect(linksOf("Service", obj({ spec: { selector: { app: "web", tier: "front" } } }))).toEqual([
      { relation: "Selects pods", group: "", kind: "Pod", namespace: "shop", filter: "app=web tier=front" },
    ]);
    expect(linksOf("Deployment", obj({ spec: { selector: { matchLabels: { app: "web" } } } }))[0].filter).toBe("app=web");
    expect(linksOf("Service", obj({ spec: { type: "ExternalName" } }))).toEqual([]);
    expect(selectorFilter(null)).toBeNull();
  });
  it("links an event to its object, core group and named group alike", () => {
    const event = obj({ regarding: { kind: "Deployment", apiVersion: "apps/v1", name: "web", namespace: "shop" } });
    expect(linksOf("Event", event)).toEqual([{ relation: "About", group: "apps", kind: "Deployment", namespace: "shop", name: "web" }]);
    const core = obj({ involvedObject: { kind: "Node", apiVersion: "v1", name: "node-2" } });
    expect(linksOf("Event", core)[0]).toMatchObject({ group: "", kind: "Node", name: "node-2" });
  });
});

describe("YAML for editing", () => {
  it("strips what the server manages", () => {
    const o = obj({
      metadata: {
        uid: "u",
        name: "web",
        namespace: "shop",
        resourceVersion: "42",
        creationTimestamp: "2026-01-01T00:00:00Z",
        managedFields: [{}],
        annotations: { "kubectl.kubernetes.io/last-applied-configuration": "{}", team: "a" },
      } as never,
      spec: { replicas: 2 },
      status: { readyReplicas: 2 },
    });
    expect(cleanForEdit(o)).toEqual({ metadata: { name: "web", namespace: "shop", annotations: { team: "a" } }, spec: { replicas: 2 } });
    expect((o.metadata as Record<string, unknown>).resourceVersion).toBe("42");
  });
  it("fills in the namespace in view only where none is named", () => {
    expect(withNamespace({ metadata: { name: "a" } }, true, "shop")).toEqual({ metadata: { name: "a", namespace: "shop" } });
    expect(withNamespace({ metadata: { name: "a", namespace: "x" } }, true, "shop")).toEqual({ metadata: { name: "a", namespace: "x" } });
    expect(withNamespace({ metadata: { name: "a" } }, false, "shop")).toEqual({ metadata: { name: "a" } });
    expect(withNamespace({ metadata: { name: "a" } }, true, null)).toEqual({ metadata: { name: "a" } });
  });
  it("explains one conflict and several, by manager", () => {
    expect(explainConflict('conflict with "kubectl": .spec.replicas')).toEqual(['The field .spec.replicas is owned by "kubectl".']);
    const several = 'conflicts with "helm" using apps/v1:\n- .spec.replicas\n- .spec.template.spec.containers[name="web"].image\nconflicts with "kubectl":\n- .metadata.labels.app';
    expect(parseConflict(several)).toEqual([
      { manager: "helm", fields: [".spec.replicas", '.spec.template.spec.containers[name="web"].image'] },
      { manager: "kubectl", fields: [".metadata.labels.app"] },
    ]);
    expect(explainConflict("Apply failed with 1 conflict: conflict with \"kube-controller-manager\" using apps/v1: .spec.replicas")).toEqual([
      'The field .spec.replicas is owned by "kube-controller-manager".',
    ]);
    expect(explainConflict("the object has been modified")).toBeNull();
    expect(explainConflict(null)).toBeNull();
  });
});

describe("retrying an unreachable cluster", () => {
  it("doubles the wait up to a ceiling", () => {
    expect([0, 1, 2, 3, 10].map((n) => retryDelay(n))).toEqual([2000, 4000, 8000, 16000, 60000]);
  });
  it("tells unreachable from refused", () => {
    expect(isUnreachable({ code: "connection" })).toBe(true);
    expect(isUnreachable({ code: "forbidden" })).toBe(false);
    expect(isUnreachable("text")).toBe(false);
  });
});

describe("quantities and status tones", async () => {
  const { quantity, cpuMillis, statusTone, usedOf } = await import("./quantity");
  it.each([
    ["3800m", 3.8],
    ["16Gi", 16 * 2 ** 30],
    ["16323932Ki", 16323932 * 1024],
    ["2", 2],
    ["1e3", 1000],
    ["five", null],
    ["3Xi", null],
  ])("%s is %s", (text, value) => {
    if (value === null) expect(quantity(text)).toBeNull();
    else expect(quantity(text)).toBeCloseTo(value);
  });
  it("reads CPU in millicores and tones statuses", () => {
    expect(cpuMillis("250m")).toBeCloseTo(250);
    expect(cpuMillis("4")).toBe(4000);
    expect(statusTone("CrashLoopBackOff")).toBe("danger");
    expect(statusTone("Running")).toBe("success");
    expect(statusTone("Ready,SchedulingDisabled")).toBe("warning");
    expect(statusTone("Pending")).toBe("warning");
    expect(usedOf(500, 2000, (n) => `${n}m`)).toBe("500m / 2000m (25%)");
    expect(usedOf(null, 2000, String)).toBe("— / 2000");
    expect(usedOf(null, null, String)).toBe("");
  });
});

describe("warning counts per object", async () => {
  const { countProblems } = await import("./problems");
  it("counts warning events and findings by the object's uid", () => {
    const events = [
      { metadata: { uid: "e1", name: "e1" }, type: "Warning", regarding: { uid: "pod-a" } },
      { metadata: { uid: "e2", name: "e2" }, type: "Warning", involvedObject: { uid: "pod-a" } },
      { metadata: { uid: "e3", name: "e3" }, type: "Normal", regarding: { uid: "pod-b" } },
      { metadata: { uid: "e4", name: "e4" }, type: "Warning", regarding: {} },
    ] as unknown as KubeObject[];
    const findings = [{ id: "f", rule: "r", severity: "warning", title: "t", object: { kind: "Pod", namespace: "x", name: "b", uid: "pod-b" } }];
    expect(countProblems(events, findings)).toEqual({ "pod-a": 2, "pod-b": 1 });
    expect(countProblems([], [])).toEqual({});
  });
});

describe("columns that fit a narrow list", async () => {
  const { fitColumns, trackMin } = await import("./columnSettings");
  const columns = [
    { id: "name" },
    { id: "namespace", drop: 1 },
    { id: "status" },
    { id: "image", drop: 3 },
    { id: "ip", drop: 3 },
    { id: "age", drop: 2 },
  ];
  const tracks = ["minmax(150px, 3fr)", "minmax(90px, 1fr)", "minmax(100px, 1fr)", "minmax(120px, 1fr)", "90px", "60px"];
  const ids = (width: number) => fitColumns(columns, tracks, width).map((c) => c.id);
  it("reads the least width of a track", () => {
    expect([trackMin("64px"), trackMin("minmax(120px, 1fr)"), trackMin("1fr")]).toEqual([64, 120, 0]);
  });
  it.each([
    [2000, ["name", "namespace", "status", "image", "ip", "age"]],
    [600, ["name", "namespace", "status", "image", "age"]],
    [430, ["name", "namespace", "status", "age"]],
    [420, ["name", "namespace", "status"]],
    [340, ["name", "status"]],
    [100, ["name", "status"]],
  ])("at %ipx keeps %j", (width, expected) => {
    expect(ids(width)).toEqual(expected);
  });
});
