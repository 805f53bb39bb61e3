import { describe, expect, it } from "vitest";
import { foldUnchanged, sideBySide } from "./diff";

const shape = (before: string, after: string) =>
  sideBySide(before, after).map((r) => `${r.kind}:${r.left?.line ?? "-"}:${r.right?.line ?? "-"}`);

describe("side-by-side diff", () => {
  it("faces unchanged lines, pairs a replaced run, and keeps additions and removals alone", () => {
    expect(shape("a\nb\nc\nd\n", "a\nB\nc\nd\ne\n")).toEqual(["same:1:1", "changed:2:2", "same:3:3", "same:4:4", "added:-:5"]);
    expect(shape("a\nb\nc\n", "a\nc\n")).toEqual(["same:1:1", "removed:2:-", "same:3:2"]);
    expect(shape("", "x\n")).toEqual(["added:-:1"]);
    expect(shape("x", "")).toEqual(["removed:1:-"]);
  });

  it("pairs a longer removal with a shorter addition", () => {
    const rows = sideBySide("k: 1\nold1\nold2\nold3\nz: 9", "k: 1\nnew1\nz: 9");
    expect(rows.map((r) => r.kind)).toEqual(["same", "changed", "removed", "removed", "same"]);
    expect(rows[1].left?.text).toBe("old1");
    expect(rows[1].right?.text).toBe("new1");
  });

  it("finds moved-around common lines in the middle", () => {
    const rows = sideBySide("a\nx\nb\ny\nc", "a\nb\nc");
    expect(rows.filter((r) => r.kind === "same").map((r) => r.left?.text)).toEqual(["a", "b", "c"]);
  });

  it("folds long unchanged runs", () => {
    const before = Array.from({ length: 20 }, (_, i) => `l${i}`).join("\n");
    const after = before.replace("l10", "L10");
    const shown = foldUnchanged(sideBySide(before, after), 2);
    expect(shown.map((r) => (r.kind === "gap" ? `gap${r.hidden}` : r.kind))).toEqual([
      "gap8",
      "same",
      "same",
      "changed",
      "same",
      "same",
      "gap7",
    ]);
  });
});
