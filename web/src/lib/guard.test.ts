import { describe, expect, it } from "vitest";
import { confirmationFor, guardNeed, guardSatisfied } from "./guard";

const cluster = (over: Partial<{ readOnly: boolean; confirmChanges: boolean; environment: "prod" | "test" | "preprod" | "vyn" }>) => ({
  name: "Payments",
  readOnly: false,
  confirmChanges: true,
  environment: "prod" as const,
  ...over,
});

describe("guardNeed", () => {
  it.each([
    ["read-only refuses, dry runs too", cluster({ readOnly: true, confirmChanges: false }), true, "refused"],
    ["a dry run needs no confirmation", cluster({}), true, "none"],
    ["no confirmation asked", cluster({ confirmChanges: false }), false, "none"],
    ["prod needs the typed name", cluster({}), false, "typeName"],
    ["test needs a plain confirmation", cluster({ environment: "test" }), false, "confirm"],
  ] as const)("%s", (_, c, dryRun, kind) => {
    expect(guardNeed(c, dryRun).kind).toBe(kind);
  });

  it("explains a read-only cluster with the backend's words", () => {
    const need = guardNeed(cluster({ readOnly: true }));
    expect(need).toEqual({
      kind: "refused",
      message: "This cluster is opened read-only.",
      hint: "Turn off read-only in the cluster settings to make changes.",
    });
  });
});

describe("typed confirmation on prod", () => {
  const need = guardNeed(cluster({}));
  it.each([
    ["Payments", true],
    ["  Payments  ", true],
    ["payments", false],
    ["Payments!", false],
    ["", false],
  ])("%j lets the change go: %s", (typed, ok) => {
    expect(guardSatisfied(need, typed)).toBe(ok);
  });

  it("sends what was typed on prod, a confirmation elsewhere, nothing where none is asked", () => {
    expect(confirmationFor(need, " Payments")).toBe(" Payments");
    expect(confirmationFor(guardNeed(cluster({ environment: "vyn" })), "")).not.toBeNull();
    expect(confirmationFor(guardNeed(cluster({ confirmChanges: false })), "x")).toBeNull();
  });
});
