import { describe, expect, it } from "vitest";
import { clusterNoteId, clusterNoteText, isClusterNote, withClusterNote } from "./notes";

describe("a cluster's notes", () => {
  it("live in a tab of their own beside the global ones", () => {
    const global = { tabs: [{ id: "a1", title: "Todo", text: "x" }], active: "a1" };
    const id = "2b1c9a4e-0d6f-4c1a-9b8e-1f2d3c4b5a69";
    const one = withClusterNote(global, id, "sim-prod", "rotate certs");
    expect(one.tabs).toHaveLength(2);
    expect(clusterNoteText(one, id)).toBe("rotate certs");
    expect(one.active).toBe("a1");
    const two = withClusterNote(one, id, "sim-prod", "done");
    expect(two.tabs).toHaveLength(2);
    expect(clusterNoteText(two, id)).toBe("done");
    expect(isClusterNote(two.tabs[1].id)).toBe(true);
    expect(isClusterNote("a1")).toBe(false);
  });

  it("keep to the tab rules: id of letters, digits and '-', at most 64; a title of at most 40 characters", () => {
    expect(clusterNoteId("a_b.c")).toBe("cluster-a-b-c");
    expect(clusterNoteId("x".repeat(80))).toHaveLength(64);
    expect(withClusterNote({ tabs: [], active: null }, "c", "n".repeat(50), "").tabs[0].title).toHaveLength(40);
    expect(withClusterNote({ tabs: [], active: null }, "c", "  ", "").tabs[0].title).toBe("Cluster");
  });
});
