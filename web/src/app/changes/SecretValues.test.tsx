// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { KubeObject } from "../../api/commands";
import { clusterRecord } from "../../test/fixtures";

const reveals: unknown[][] = [];
let answer: () => Promise<unknown> = async () => ({ value: "hunter2", binary: false });
vi.mock("../../api/commands", () => ({
  secretReveal: (...args: unknown[]) => {
    reveals.push(args);
    return answer();
  },
}));

const { SecretValues } = await import("./SecretValues");

// As the backend hands a Secret out: its values blanked.
const secret: KubeObject = { metadata: { uid: "s", name: "db", namespace: "shop" }, type: "Opaque", data: { password: "", user: "" } };

beforeEach(() => {
  reveals.length = 0;
  answer = async () => ({ value: "hunter2", binary: false });
});
afterEach(cleanup);

describe("Secret values", () => {
  it("shows no value until one key is revealed, and hides it again", async () => {
    render(<SecretValues cluster={clusterRecord()} secret={secret} />);
    expect(screen.queryByText("hunter2")).toBeNull();
    expect(reveals).toHaveLength(0);
    await act(async () => fireEvent.click(screen.getByTestId("reveal-password")));
    expect(reveals).toEqual([["c1", "shop", "db", "password"]]);
    expect(screen.getByTestId("secret-value-password").textContent).toBe("hunter2");
    // The other key stays hidden.
    expect(screen.queryByTestId("secret-value-user")).toBeNull();
    fireEvent.click(screen.getByText("Hide"));
    expect(screen.queryByText("hunter2")).toBeNull();
  });

  it("marks a binary value as Base64 and shows a refused reveal beside its key", async () => {
    answer = async () => ({ value: "AAEC", binary: true });
    render(<SecretValues cluster={clusterRecord()} secret={secret} />);
    await act(async () => fireEvent.click(screen.getByTestId("reveal-user")));
    expect(screen.getByTestId("secret-value-user").textContent).toContain("(binary, Base64) AAEC");
    answer = () => Promise.reject({ code: "internal", message: "This command is not built yet.", detail: null, hint: null });
    await act(async () => fireEvent.click(screen.getByTestId("reveal-password")));
    expect(screen.getByTestId("error").textContent).toContain("This command is not built yet.");
    expect(screen.queryByTestId("secret-value-password")).toBeNull();
  });
});
