// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { DiscoveredKind, KubeObject } from "../../api/commands";
import { clusterRecord } from "../../test/fixtures";

// The command's answer, set by each test; calls are recorded by the spy.
let answer: () => Promise<unknown> = () => Promise.resolve(null);
const resourceAction = vi.fn();
let remembered: unknown[] = [];
vi.mock("../../api/commands", () => ({
  resourceAction: (a: unknown) => {
    resourceAction(a);
    return answer();
  },
  scaleMemoryList: async () => remembered,
  resourceList: async () => replicaSets,
}));
let replicaSets: KubeObject[] = [];

const { ActionDialog, ActionsBar, actionsFor } = await import("./ActionsBar");

const deployments: DiscoveredKind = {
  group: "apps",
  version: "v1",
  kind: "Deployment",
  plural: "deployments",
  namespaced: true,
  verbs: ["get", "list", "watch", "patch", "delete"],
};
const web: KubeObject = { metadata: { uid: "u1", name: "web", namespace: "shop" }, spec: { replicas: 2 } };

const cluster = clusterRecord;

const runButton = () => screen.getByTestId("action-run") as HTMLButtonElement;

beforeEach(() => resourceAction.mockReset());
afterEach(cleanup);

describe("the guard in the action dialog", () => {
  it("on prod, runs only once the cluster name is typed, and sends what was typed", async () => {
    answer = async () => ({ message: "Scaled web to 5", items: [] });
    render(<ActionDialog cluster={cluster({})} kind={deployments} object={web} type="scale" onClose={() => {}} />);
    expect(screen.getByTestId("guard-prod")).toBeTruthy();
    expect(runButton().disabled).toBe(true);
    fireEvent.change(screen.getByTestId("guard-typed"), { target: { value: "payments" } });
    expect(runButton().disabled).toBe(true);
    fireEvent.change(screen.getByTestId("guard-typed"), { target: { value: "Payments" } });
    expect(runButton().disabled).toBe(false);
    const replicas = screen.getByTestId("scale-replicas").querySelector("input") ?? screen.getByTestId("scale-replicas");
    fireEvent.change(replicas, { target: { value: "5" } });
    fireEvent.click(runButton());
    await screen.findByTestId("action-result");
    expect(resourceAction).toHaveBeenCalledWith({
      id: "c1",
      target: { group: "apps", version: "v1", kind: "Deployment", plural: "deployments", namespaced: true },
      namespace: "shop",
      name: "web",
      action: { type: "scale", replicas: 5 },
      confirmation: "Payments",
    });
    expect(screen.getByTestId("action-result").textContent).toContain("Scaled web to 5");
  });

  it("explains a read-only cluster and offers no way to run", () => {
    render(<ActionDialog cluster={cluster({ readOnly: true })} kind={deployments} object={web} type="restart" onClose={() => {}} />);
    expect(screen.getByTestId("guard-refused").textContent).toContain("Turn off read-only");
    expect(runButton().disabled).toBe(true);
  });

  it("sends no confirmation where the cluster asks for none", async () => {
    answer = async () => ({ message: "Restarting the pods of web", items: [] });
    render(
      <ActionDialog cluster={cluster({ environment: "test", confirmChanges: false })} kind={deployments} object={web} type="restart" onClose={() => {}} />,
    );
    fireEvent.click(runButton());
    await waitFor(() => expect(resourceAction).toHaveBeenCalledTimes(1));
    expect(resourceAction.mock.calls[0][0].confirmation).toBeNull();
  });

  it("shows a refused command's message and hint and keeps the dialog open", async () => {
    answer = () => Promise.reject({ code: "internal", message: "This command is not built yet.", detail: null, hint: "Update Velor." });
    render(<ActionDialog cluster={cluster({ environment: "test", confirmChanges: false })} kind={deployments} object={web} type="restart" onClose={() => {}} />);
    fireEvent.click(runButton());
    const shown = await screen.findByTestId("error");
    expect(shown.textContent).toContain("This command is not built yet.");
    expect(shown.textContent).toContain("Update Velor.");
    expect(runButton().disabled).toBe(false);
  });
});

describe("scaling up from zero", () => {
  it("offers the count the workload had before", async () => {
    remembered = [
      { group: "apps", plural: "deployments", namespace: "other", name: "web", replicas: 9 },
      { group: "apps", plural: "deployments", namespace: "shop", name: "web", replicas: 4 },
    ];
    const stopped = { ...web, spec: { replicas: 0 } };
    render(<ActionDialog cluster={cluster({ confirmChanges: false })} kind={deployments} object={stopped} type="scale" onClose={() => {}} />);
    await screen.findByText("It ran 4 before it was scaled to zero.");
    const input = screen.getByTestId("scale-replicas").querySelector("input") ?? screen.getByTestId("scale-replicas");
    expect((input as HTMLInputElement).value).toBe("4");
  });
});

describe("actionsFor", () => {
  it.each([
    [{ group: "apps", plural: "deployments", verbs: ["delete"] }, ["scale", "restart", "rollback", "delete"]],
    [{ group: "apps", plural: "daemonsets", verbs: [] }, ["restart"]],
    [{ group: "", plural: "nodes", verbs: ["delete"] }, ["cordon", "uncordon", "drain", "delete"]],
    [{ group: "", plural: "pods", verbs: ["delete"] }, ["evict", "delete"]],
    [{ group: "batch", plural: "cronjobs", verbs: [] }, ["trigger", "suspend", "resume"]],
    [{ group: "", plural: "configmaps", verbs: ["get"] }, []],
  ])("%j offers %j", (kind, actions) => {
    expect(actionsFor(kind)).toEqual(actions);
  });
});

describe("rollback, delete and drain", () => {
  const replicaSet = (name: string, owner: string, revision: string, image: string): KubeObject => ({
    metadata: {
      uid: name,
      name,
      namespace: "shop",
      ownerReferences: [{ kind: "Deployment", name: owner }],
      annotations: { "deployment.kubernetes.io/revision": revision },
    } as KubeObject["metadata"],
    spec: { template: { spec: { containers: [{ image }] } } },
  });
  const test = { environment: "test" as const, confirmChanges: false };

  it("offers the revisions the deployment keeps, without the current one, and sends the chosen", async () => {
    replicaSets = [
      replicaSet("web-a", "web", "1", "shop/web:1"),
      replicaSet("web-b", "web", "2", "shop/web:2"),
      replicaSet("web-c", "web", "3", "shop/web:3"),
      replicaSet("api-a", "api", "7", "shop/api:7"),
    ];
    answer = async () => ({ message: "Rolled back", items: [] });
    const at3 = { ...web, metadata: { ...web.metadata, annotations: { "deployment.kubernetes.io/revision": "3" } } as KubeObject["metadata"] };
    render(<ActionDialog cluster={cluster(test)} kind={deployments} object={at3} type="rollback" onClose={() => {}} />);
    const choice = (await screen.findByTestId("rollback-revision")) as HTMLSelectElement;
    expect([...choice.options].map((o) => o.textContent)).toEqual(["2: shop/web:2", "1: shop/web:1"]);
    fireEvent.change(choice, { target: { value: "1" } });
    fireEvent.click(runButton());
    await waitFor(() => expect(resourceAction).toHaveBeenCalledTimes(1));
    expect(resourceAction.mock.calls[0][0].action).toEqual({ type: "rollback", revision: 1 });
  });

  it.each([
    [null, false, null],
    ["30", false, 30],
    ["30", true, 0],
  ])("deletes with grace period %s and force %s", async (grace, force, sent) => {
    answer = async () => ({ message: "Deleted", items: [] });
    render(<ActionDialog cluster={cluster(test)} kind={deployments} object={web} type="delete" onClose={() => {}} />);
    if (grace !== null) {
      const input = screen.getByTestId("delete-grace").querySelector("input") ?? screen.getByTestId("delete-grace");
      fireEvent.change(input, { target: { value: grace } });
    }
    if (force) fireEvent.click(screen.getByTestId("delete-force").querySelector("input") ?? screen.getByTestId("delete-force"));
    fireEvent.click(runButton());
    await waitFor(() => expect(resourceAction).toHaveBeenCalledTimes(1));
    expect(resourceAction.mock.calls[0][0].action).toEqual({ type: "delete", graceSeconds: sent });
  });

  it("says what a drain keeps", () => {
    const nodes = { ...deployments, group: "", plural: "nodes", kind: "Node", namespaced: false };
    render(<ActionDialog cluster={cluster(test)} kind={nodes} object={{ metadata: { uid: "n", name: "node-1" } }} type="drain" onClose={() => {}} />);
    expect(screen.getByText(/DaemonSet pods, static pods and pods that no controller manages stay on the node/)).toBeTruthy();
  });
});

describe("the actions of a read-only cluster", () => {
  it("are shown turned off, with the reason beside them", () => {
    render(<ActionsBar cluster={cluster({ readOnly: true })} kind={deployments} object={web} />);
    for (const a of ["scale", "restart", "rollback", "delete"]) expect((screen.getByTestId(`action-${a}`) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByTestId("read-only-reason").textContent).toContain("read-only");
  });
  it("are on for a cluster that takes changes", () => {
    render(<ActionsBar cluster={cluster()} kind={deployments} object={web} />);
    expect((screen.getByTestId("action-scale") as HTMLButtonElement).disabled).toBe(false);
    expect(screen.queryByTestId("read-only-reason")).toBeNull();
  });
});
