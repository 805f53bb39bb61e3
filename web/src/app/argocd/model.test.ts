import { describe, expect, it } from "vitest";
import type { ArgoAppSummary, ArgoTreeNode } from "../../api/commands";
import { applyWatchEvent, buildTree, filterApps, linkedCluster } from "./model";

const app = (name: string, over: Partial<ArgoAppSummary> = {}): ArgoAppSummary =>
  ({ name, namespace: "argocd", project: "default", sync: "Synced", health: "Healthy", sources: [], destServer: null, destName: null, destNamespace: "shop", ...over }) as ArgoAppSummary;
const node = (uid: string, kind: string, name: string, parents: string[] = []): ArgoTreeNode => ({
  uid,
  group: kind === "Deployment" || kind === "ReplicaSet" ? "apps" : "",
  version: "v1",
  kind,
  namespace: "shop",
  name,
  parents,
  health: "Healthy",
  healthMessage: null,
  info: [],
  images: [],
  createdAt: null,
  orphaned: false,
});

describe("live application list", () => {
  it("takes a snapshot, then upserts and deletions", () => {
    let apps = applyWatchEvent(null, { type: "snapshot", apps: [app("b"), app("a")] });
    expect(apps?.map((a) => a.name)).toEqual(["a", "b"]);
    apps = applyWatchEvent(apps, { type: "upsert", apps: [app("a", { sync: "OutOfSync" }), app("c")] });
    expect(apps?.map((a) => `${a.name}:${a.sync}`)).toEqual(["a:OutOfSync", "b:Synced", "c:Synced"]);
    apps = applyWatchEvent(apps, { type: "deleted", keys: ["argocd/b", "argocd/b", "argocd/none"] });
    expect(apps?.map((a) => a.name)).toEqual(["a", "c"]);
    expect(applyWatchEvent(apps, { type: "live" })).toBe(apps);
  });

  it("filters by words, health, sync and project", () => {
    const apps = [app("shop-web", { health: "Degraded" }), app("shop-db", { project: "data" }), app("billing", { sync: "OutOfSync", destNamespace: "money" })];
    const f = { text: "", health: "", sync: "", project: "" };
    expect(filterApps(apps, { ...f, text: "shop" }).map((a) => a.name)).toEqual(["shop-web", "shop-db"]);
    expect(filterApps(apps, { ...f, health: "Degraded" }).map((a) => a.name)).toEqual(["shop-web"]);
    expect(filterApps(apps, { ...f, sync: "OutOfSync" }).map((a) => a.name)).toEqual(["billing"]);
    expect(filterApps(apps, { ...f, project: "data", text: "db" }).map((a) => a.name)).toEqual(["shop-db"]);
  });
});

describe("resource tree", () => {
  it("puts nodes under their parents with their sync state, roots sorted", () => {
    const nodes = [
      node("p1", "Pod", "web-1", ["rs"]),
      node("rs", "ReplicaSet", "web-abc", ["dep"]),
      node("dep", "Deployment", "web"),
      node("svc", "Service", "web"),
      node("p0", "Pod", "web-0", ["rs", "gone"]),
    ];
    const tree = buildTree(nodes, [{ group: "apps", version: "v1", kind: "Deployment", namespace: "shop", name: "web", sync: "OutOfSync", health: null, healthMessage: null, hook: false, requiresPruning: false }]);
    expect(tree.map((t) => t.node.uid)).toEqual(["dep", "svc"]);
    expect(tree[0].sync).toBe("OutOfSync");
    expect(tree[1].sync).toBeNull();
    expect(tree[0].children[0].children.map((c) => c.node.name)).toEqual(["web-0", "web-1"]);
  });

  it("cuts a cycle and keeps every node", () => {
    const tree = buildTree([node("a", "X", "a", ["b"]), node("b", "X", "b", ["a"])]);
    const uids: string[] = [];
    const walk = (t: (typeof tree)[number]) => {
      uids.push(t.node.uid);
      t.children.forEach(walk);
    };
    tree.forEach(walk);
    expect(uids.sort()).toEqual(["a", "b"]);
  });
});

describe("linked cluster", () => {
  const clusters = [
    { id: "c1", server: "https://10.0.0.1:6443" },
    { id: "c2", server: "https://kube.example:443/" },
  ];
  it.each([
    [null, {}, null],
    ["https://kube.example:443", {}, "c2"],
    ["https://kubernetes.default.svc", { "https://kubernetes.default.svc": "c1" }, "c1"],
    ["https://kubernetes.default.svc", { "https://kubernetes.default.svc": "removed" }, null],
    ["https://elsewhere", {}, null],
  ] as const)("the destination %j with links %j is %j", (server, links, id) => {
    expect(linkedCluster(server, { ...links }, clusters)).toBe(id);
  });
});
