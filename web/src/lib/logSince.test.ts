import { describe, expect, it } from "vitest";
import { sinceOf } from "./logSince";

describe("where a log starts", () => {
  it.each([
    ["all", "", { sinceSeconds: null, sinceTime: null }],
    ["900", "", { sinceSeconds: 900, sinceTime: null }],
    ["time", "", { sinceSeconds: null, sinceTime: null }],
    ["time", "not a time", { sinceSeconds: null, sinceTime: null }],
  ] as const)("%s %s", (choice, local, expected) => {
    expect(sinceOf(choice, local)).toEqual(expected);
  });

  it("sends a local moment as UTC with whole seconds", () => {
    const local = "2026-03-01T10:30";
    expect(sinceOf("time", local)).toEqual({ sinceSeconds: null, sinceTime: new Date(local).toISOString().replace(".000Z", "Z") });
    expect(sinceOf("time", local).sinceTime).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
  });
});
