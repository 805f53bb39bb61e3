// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import type { KubeObject } from "../../api/commands";
import { columnsFor, nodeRoles, nodeStatus } from "./columns";
import { filterAndSort } from "./LiveTable";
import { restartState } from "./PodLogs";
import { podResources } from "./Metrics";
import { clampDetail } from "./Split";

const pod = (name: string, node: string, status: Record<string, unknown>, labels: Record<string, string> = {}): KubeObject =>
  ({ metadata: { uid: name, name, namespace: "shop", labels }, spec: { nodeName: node, containers: [{ name: "app", image: "nginx:1.27" }] }, status }) as KubeObject;

describe("the live list's filter over its visible columns", () => {
  const pods = [
    pod("web-1", "node-1", { phase: "Running", podIP: "10.0.0.1" }),
    pod("web-2", "node-2", { phase: "Running", podIP: "10.0.0.2" }, { tier: "front" }),
    pod("db-1", "node-2", { phase: "Pending" }),
  ];
  const columns = columnsFor("Pod", true);
  const name = columns[0];
  const names = (filter: string, visible = columns) => filterAndSort(pods, filter, name, false, 0, visible).map((p) => p.metadata.name);
  it.each([
    ["node-2", ["db-1", "web-2"]],
    ["pending", ["db-1"]],
    ["10.0.0.1", ["web-1"]],
    ["tier=front", ["web-2"]],
    ["running node-1", ["web-1"]],
    ["", ["db-1", "web-1", "web-2"]],
  ])("%j keeps %j", (filter, expected) => {
    expect(names(filter)).toEqual(expected);
  });
  it("matches only the columns shown", () => {
    const withoutNode = columns.filter((c) => c.id !== "node");
    expect(names("node-2", withoutNode)).toEqual([]);
  });
});

describe("node facts", () => {
  const node = {
    metadata: { uid: "n", name: "node-1", labels: { "node-role.kubernetes.io/control-plane": "", "node-role.kubernetes.io/etcd": "" } },
    spec: { unschedulable: true },
    status: { conditions: [{ type: "Ready", status: "True" }] },
  } as unknown as KubeObject;
  it("reads roles and status", () => {
    expect(nodeRoles(node)).toBe("control-plane,etcd");
    expect(nodeStatus(node)).toBe("Ready,SchedulingDisabled");
    expect(nodeRoles({ metadata: { uid: "x", name: "x" } } as KubeObject)).toBe("<none>");
  });
});

describe("a container between runs", () => {
  it("is restarting while it waits after earlier runs", () => {
    const p = pod("c", "n", { containerStatuses: [{ name: "app", restartCount: 4, state: { waiting: { reason: "CrashLoopBackOff" } } }] });
    expect(restartState(p, "app")).toMatchObject({ restarting: true, reason: "CrashLoopBackOff", restarts: 4 });
  });
  it("is not restarting before its first run or while it runs, and a new run is a new attempt", () => {
    const first = pod("c", "n", { containerStatuses: [{ name: "app", restartCount: 0, state: { waiting: { reason: "ContainerCreating" } } }] });
    expect(restartState(first, "app").restarting).toBe(false);
    const running = pod("c", "n", { containerStatuses: [{ name: "app", restartCount: 5, state: { running: { startedAt: "t1" } } }] });
    expect(restartState(running, "app").restarting).toBe(false);
    const again = pod("c", "n", { containerStatuses: [{ name: "app", restartCount: 6, state: { running: { startedAt: "t2" } } }] });
    expect(restartState(again, "app").attempt).not.toBe(restartState(running, "app").attempt);
  });
});

describe("requests and limits of a pod", () => {
  it("adds the containers' figures, and gives none when one container sets none", () => {
    const p = {
      metadata: { uid: "p", name: "p" },
      spec: {
        containers: [
          { name: "a", resources: { requests: { cpu: "100m", memory: "64Mi" }, limits: { cpu: "1" } } },
          { name: "b", resources: { requests: { cpu: "250m", memory: "64Mi" } } },
        ],
      },
    } as unknown as KubeObject;
    const r = podResources(p);
    expect(r.cpuRequest).toBeCloseTo(350);
    expect(r.memoryRequest).toBe(128 * 2 ** 20);
    expect(r.cpuLimit).toBeNull();
  });
});

describe("the splitter", () => {
  it("keeps room for the list and for the detail", () => {
    expect(clampDetail(100, 1400)).toBe(320);
    expect(clampDetail(1300, 1400)).toBe(880);
    expect(clampDetail(600, 1400)).toBe(600);
  });
});
