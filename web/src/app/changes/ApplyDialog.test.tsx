// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import type { EditorView } from "@codemirror/view";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { DiscoveredKind, KubeObject } from "../../api/commands";
import { clusterRecord } from "../../test/fixtures";

// Each test sets the answers; calls are recorded here.
const calls: { command: string; args: Record<string, unknown> }[] = [];
let answer: (command: string, args: Record<string, unknown>) => Promise<unknown> = async () => null;
vi.mock("../../api/commands", () => ({
  resourceApply: (args: Record<string, unknown>) => {
    calls.push({ command: "resource_apply", args });
    return answer("resource_apply", args);
  },
  resourceCreate: (args: Record<string, unknown>) => {
    calls.push({ command: "resource_create", args });
    return answer("resource_create", args);
  },
}));

const { ApplyDialog, readManifest, dryRunDiff } = await import("./ApplyDialog");

const configmaps: DiscoveredKind = {
  group: "",
  version: "v1",
  kind: "ConfigMap",
  plural: "configmaps",
  namespaced: true,
  verbs: ["create", "patch", "list", "watch"],
};
const current: KubeObject = {
  apiVersion: "v1",
  kind: "ConfigMap",
  metadata: { uid: "u", name: "settings", namespace: "shop", resourceVersion: "7" },
  data: { mode: "slow" },
};
const prod = clusterRecord({ context: "x" });
const yaml = "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: settings\n  namespace: shop\ndata:\n  mode: fast\n";

beforeEach(() => {
  calls.length = 0;
  answer = async (_, args) => ({ ...current, data: (args.manifest as { data: unknown }).data, metadata: { ...current.metadata, resourceVersion: "8" } });
});
afterEach(cleanup);

const button = (id: string) => screen.getByTestId(id) as HTMLButtonElement;

describe("create and apply from YAML", () => {
  it("sends a dry run first, shows its diff, and applies only with the typed name on prod", async () => {
    render(<ApplyDialog cluster={prod} kind={configmaps} initial={yaml} current={current} onClose={() => {}} />);
    expect(button("apply-run").disabled).toBe(true);
    await act(async () => fireEvent.click(button("dry-run")));
    expect(calls[0]).toMatchObject({ command: "resource_apply", args: { dryRun: true, confirmation: null, force: false } });
    const diff = screen.getByTestId("dry-run-diff").textContent ?? "";
    expect(diff).toContain("-   mode: slow");
    expect(diff).toContain("+   mode: fast");
    expect(button("apply-run").disabled).toBe(true);
    fireEvent.change(screen.getByTestId("guard-typed"), { target: { value: "Payments" } });
    expect(button("apply-run").disabled).toBe(false);
    await act(async () => fireEvent.click(button("apply-run")));
    expect(calls[1]).toMatchObject({ command: "resource_apply", args: { dryRun: false, confirmation: "Payments" } });
    expect(screen.getByTestId("apply-done").textContent).toContain("settings was applied");
  });

  it("asks for a new dry run once the YAML changes after one", async () => {
    const cluster = { ...prod, environment: "test" as const, confirmChanges: false };
    render(<ApplyDialog cluster={cluster} kind={configmaps} initial={yaml} current={current} onClose={() => {}} />);
    await act(async () => fireEvent.click(button("dry-run")));
    expect(button("apply-run").disabled).toBe(false);
    const editor = (screen.getByTestId("yaml-editor").querySelector(".yaml-editor-host") as HTMLElement & { velorEditor: EditorView }).velorEditor;
    act(() => editor.dispatch({ changes: { from: 0, to: editor.state.doc.length, insert: yaml.replace("fast", "faster") } }));
    expect(button("apply-run").disabled).toBe(true);
    expect(screen.getByTestId("dry-run-diff").textContent).toContain("run it again");
  });

  it("shows the backend's refusal of a dry run with its hint", async () => {
    answer = () =>
      Promise.reject({ code: "invalid_input", message: "Secret values are hidden in Velor; applying them would erase them.", detail: null, hint: "Remove the keys you do not change from data, or reveal and edit them one by one." });
    render(<ApplyDialog cluster={prod} kind={configmaps} initial={yaml} onClose={() => {}} />);
    await act(async () => fireEvent.click(button("dry-run")));
    expect(screen.getByTestId("error").textContent).toContain("reveal and edit them one by one");
    expect(button("apply-run").disabled).toBe(true);
  });
});

describe("apply conflicts and the namespace in view", () => {
  const cluster = { ...prod, environment: "test" as const, confirmChanges: false };
  it("says which manager owns which fields and takes them over on request", async () => {
    let first = true;
    answer = async (_, args) => {
      if (first) {
        first = false;
        return Promise.reject({
          code: "conflict",
          message: "Another tool owns some of the fields you changed.",
          detail: 'conflicts with "helm" using v1:\n- .data.mode\n- .data.size',
          hint: null,
        });
      }
      return { ...current, data: (args.manifest as { data: unknown }).data };
    };
    render(<ApplyDialog cluster={cluster} kind={configmaps} initial={yaml} current={current} onClose={() => {}} />);
    await act(async () => fireEvent.click(button("dry-run")));
    expect(screen.getByTestId("apply-conflict").textContent).toContain('The fields .data.mode, .data.size are owned by "helm".');
    await act(async () => fireEvent.click(button("take-over")));
    expect(calls[1]).toMatchObject({ command: "resource_apply", args: { dryRun: true, force: true } });
    expect(screen.queryByTestId("apply-conflict")).toBeNull();
    expect(button("apply-run").disabled).toBe(false);
  });

  it("puts a new object into the namespace in view", async () => {
    render(<ApplyDialog cluster={cluster} kind={configmaps} namespace="ops" onClose={() => {}} />);
    const editor = (screen.getByTestId("yaml-editor").querySelector(".yaml-editor-host") as HTMLElement & { velorEditor: EditorView }).velorEditor;
    expect(editor.state.doc.toString()).toContain("namespace: ops");
    act(() => editor.dispatch({ changes: { from: 0, to: editor.state.doc.length, insert: "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: x\n" } }));
    await act(async () => fireEvent.click(button("dry-run")));
    expect(calls[0].args.manifest).toMatchObject({ metadata: { name: "x", namespace: "ops" } });
  });
});

describe("readManifest", () => {
  it.each([
    ["", "The YAML is empty."],
    ["a: 1\n---\nb: 2\n", "Give one object at a time."],
    ["- a\n- b\n", "The YAML must describe one object."],
  ])("%j is refused: %s", (text, problem) => {
    expect(readManifest(text)).toEqual({ problem });
  });

  it("reads one object", () => {
    expect(readManifest(yaml)).toEqual({
      manifest: { apiVersion: "v1", kind: "ConfigMap", metadata: { name: "settings", namespace: "shop" }, data: { mode: "fast" } },
    });
  });

  it("leaves the server's bookkeeping out of the diff", () => {
    const changed = dryRunDiff(current, { ...current, metadata: { ...current.metadata, resourceVersion: "9" } });
    expect(changed.every((d) => d.op === " ")).toBe(true);
  });
});
