// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { clusterRecord } from "../../test/fixtures";
import { reorder } from "./railOrder";

const rail = ["a", "b", "c", "d"].map((id, order) => clusterRecord({ id, name: id, order }));

describe("ordering the rail by drag and drop", () => {
  it.each([
    ["d", "a", [{ id: "d", order: 0 }, { id: "a", order: 1 }, { id: "b", order: 2 }, { id: "c", order: 3 }]],
    ["a", "c", [{ id: "b", order: 0 }, { id: "c", order: 1 }, { id: "a", order: 2 }]],
    ["b", "c", [{ id: "c", order: 1 }, { id: "b", order: 2 }]],
    ["b", "b", []],
    ["b", "gone", []],
  ])("drops %s on %s", (dragged, target, updates) => {
    expect(reorder(rail, dragged, target)).toEqual(updates);
  });

  it("numbers a rail with gaps or ties from zero", () => {
    const gaps = [clusterRecord({ id: "x", order: 5 }), clusterRecord({ id: "y", order: 5 }), clusterRecord({ id: "z", order: 9 })];
    expect(reorder(gaps, "z", "x")).toEqual([{ id: "z", order: 0 }, { id: "x", order: 1 }, { id: "y", order: 2 }]);
  });
});
