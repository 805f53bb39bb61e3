import { describe, expect, it } from "vitest";
import { yamlProblems } from "./yamlLint";

describe("YAML problems", () => {
  it("finds none in valid text, also across documents", () => {
    expect(yamlProblems("a: 1\nb:\n  - x\n---\nc: [1, 2]\n")).toEqual([]);
    expect(yamlProblems("")).toEqual([]);
  });

  it.each([
    ["a: 1\n  b: 2\n", 1],
    ["a: [1, 2\n", 1],
    ["ok: 1\n---\nkey: \"open\n", 3],
    ["a: 1\na: 2\n", 2],
  ])("places the error of %j on line %i", (text, line) => {
    const problems = yamlProblems(text);
    expect(problems.length).toBeGreaterThan(0);
    expect(problems[0].line).toBe(line);
    expect(problems[0].to).toBeLessThanOrEqual(text.length);
    expect(problems[0].message).not.toBe("");
  });
});
